/*
 * Waits for the shared decoder pool to have every decoder back, then for the pending input save.
 */
#include "support/SettledRecognition.h"

#include <gtest/gtest.h>

#include "Engine/SphinxRecognizer.h"

void waitForRecognitionToSettle() {
    // EXPECT only records the failure, so the save is still waited for after a timeout.
    EXPECT_TRUE(DecoderPool::shared().waitUntilAllGivenBackForTesting(60))
        << "a decode was still running a minute after its test";
    InputAdaptation::waitForSave();
}
