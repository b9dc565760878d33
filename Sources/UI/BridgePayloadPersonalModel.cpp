#include "UI/BridgePayload.h"

namespace BridgePayload {

namespace {

// The road named in "Last observed attach", as the user knows it.
const char* roadInPlainWords(PersonalModel::RequestKind kind) {
    switch (kind) {
        case PersonalModel::RequestKind::streamingBuffer: return "the live preview while a dictation was spoken";
        case PersonalModel::RequestKind::audioFile: return "a dictation's recording, decoded after the key was released";
        case PersonalModel::RequestKind::dictationTranscriber:
            return "a dictation's recording, decoded by the whole-take decoder with personal model";
    }
    return "";
}

}  // namespace

std::vector<std::string> personalModelExplanations(const PersonalModel::Status& s) {
    std::vector<std::string> out;
    // The model learned from the history as it was at its build, which can
    // be well behind the history now: a build waits for a batch of new ones.
    if (s.cachedLocale && s.builtAtTimestamp) {
        std::string history =
            "Corpus entries counts the dictations in your history now; Compiled from counts those the model was built "
            "from.";
        // Switched off, it is not rebuilt however the history grows: no date is promised.
        if (s.enabled && s.cachedEntryCount && *s.cachedEntryCount >= 0 && s.corpusEntries > *s.cachedEntryCount)
            history += " The model is rebuilt when the history reaches " +
                       std::to_string(*s.cachedEntryCount + PersonalModel::rebuildThreshold) + " entries.";
        out.push_back(std::move(history));
    }
    if (PersonalModel::classifyAttachObservation(s.lastAttach, s.cachedModelVersion).kind ==
        PersonalModel::AttachObservation::Kind::current)
        out.push_back(std::string("Last observed attach names the recognition that carried the model: \"") +
                      PersonalModel::rawValue(s.lastAttach->requestKind) + "\" is " +
                      roadInPlainWords(s.lastAttach->requestKind) + ".");
    // Phrases made only of words the stock model already expects are read
    // from the history and left out of the model.
    if (s.lastOutcome && s.lastOutcome->succeeded && s.lastOutcome->phrasesRead && s.lastOutcome->phraseCount >= 0 &&
        *s.lastOutcome->phrasesRead > s.lastOutcome->phraseCount) {
        const auto& o = *s.lastOutcome;
        out.push_back("Phrases compiled counts the phrases in the model: " + std::to_string(o.phraseCount) + " of the " +
                      std::to_string(*o.phrasesRead) + " read from the history. The other " +
                      std::to_string(*o.phrasesRead - o.phraseCount) +
                      " hold only words the recogniser already expects, so they are left out.");
    }
    return out;
}

// The page prints the lines as they are, so the hub and the command line's
// report can never disagree about the model; what the numbers mean goes
// beside them.
json personalModelPayload(const PersonalModel::Status& status) {
    return json{{"enabled", status.enabled},
                {"attached", PersonalModel::isAttachable(status)},
                {"lines", PersonalModel::statusLines(status)},
                {"explained", personalModelExplanations(status)}};
}

}  // namespace BridgePayload
