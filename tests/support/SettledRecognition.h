#pragma once
// The end of what a test's takes left running, for a test whose data folder
// is a temporary one of its own. Declared alone (no engine header), so tests
// that also include X11's headers can wait for it too.

// A decode the take gave up on at its deadline finishes on its own thread,
// and every finished utterance then saves what was learned about the input,
// off the caller's thread, into the data folder of the moment. Both are over
// once this returns: nothing is written into the folder while it is removed,
// nor into the session's own once the variable naming it is restored.
void waitForRecognitionToSettle();
