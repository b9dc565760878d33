#pragma once
// The end of what a test's takes left running, for a test whose data folder
// is a temporary one of its own.
#include <gtest/gtest.h>

#include "Engine/SphinxRecognizer.h"

// A decode the take gave up on at its deadline finishes on its own thread,
// and every finished utterance then saves what was learned about the input,
// off the caller's thread, into the data folder of the moment. Both are over
// once this returns: nothing is written into the folder while it is removed,
// nor into the session's own once the variable naming it is restored.
inline void waitForRecognitionToSettle() {
    EXPECT_TRUE(DecoderPool::shared().waitUntilAllGivenBackForTesting(60))
        << "a decode was still running a minute after its test";
    InputAdaptation::waitForSave();
}
