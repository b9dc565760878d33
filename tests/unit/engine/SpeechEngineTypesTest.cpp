/*
 * Unit tests for the speech engine's value-level rules: transcription error texts and retry flags,
 * the real-time factor, canonical engine identifiers, locale resolution from stored choices,
 * supported lists and the environment, take deadlines, partial-text throttling and dictation error
 * remedies. Most checks call static functions with fixed inputs. The persisted-locale test changes
 * the locale of the shared engine singleton, and the environment test sets locale variables for
 * the process, so both act on state that other tests in the same process can see.
 */
#include "Base/DictationErrorKind.h"
#include "Engine/SpeechEngine.h"

#include <gtest/gtest.h>

#include "Engine/FileTranscriber.h"
#include "Platform/UUID.h"
#include "support/TempDir.h"

using K = TranscriptionError::Kind;

TEST(TranscriptionError, DetailsUseTheRawIdentifierAndMessagesTheLanguageName) {
    // One row per factory: the detail string is the raw kind name followed by each argument,
    // joined with ": ", and the flag says whether a retry may succeed.
    struct Row {
        TranscriptionError error;
        const char* detail;
        bool retryable;
    };
    for (const Row& row :
         {Row{TranscriptionError::engineUnavailable("busy"), "engineUnavailable: busy", true},
          Row{TranscriptionError::audioFileNotFound("/x.wav"), "audioFileNotFound: /x.wav", false},
          Row{TranscriptionError::transcriptionFailed("why"), "transcriptionFailed: why", true},
          Row{TranscriptionError::onDeviceUnavailable("en_GB"), "onDeviceUnavailable: en_GB", false},
          Row{TranscriptionError::speechModelNotInstalled("en_GB"), "speechModelNotInstalled: en_GB", false},
          Row{TranscriptionError::speechModelInstallFailed("de_DE", "network"), "speechModelInstallFailed: de_DE: network",
              true},
          Row{TranscriptionError::unsupportedLocale("xx_ZZ"), "unsupportedLocale: xx_ZZ", false},
          Row{TranscriptionError::speechModelDownloading(), "speechModelDownloading", true},
          Row{TranscriptionError::notAuthorized(), "notAuthorized", false},
          Row{TranscriptionError::emptyTranscript(), "emptyTranscript", false},
          Row{TranscriptionError::audioTooShort(), "audioTooShort", false}}) {
        EXPECT_EQ(row.error.diagnosticDetail(), row.detail);
        EXPECT_EQ(row.error.isRetryable(), row.retryable) << row.detail;
        EXPECT_FALSE(row.error.errorDescription().empty());
    }
    // A known locale is named by its language inside the message, so en_GB yields "English"; an
    // unknown one, as on the next line, falls back to "this language".
    EXPECT_NE(TranscriptionError::unsupportedLocale("en_GB").errorDescription().find("English"), std::string::npos);
    EXPECT_EQ(TranscriptionError::languageName("qq_QQ"), "this language");
    EXPECT_EQ(TranscriptionError::emptyTranscript().errorDescription(), "No speech was detected in that recording.");
}

// A missing language model has one remedy, whichever road found it missing.
TEST(TranscriptionError, AMissingLanguageModelNamesThePackageToInstall) {
    // Both kinds end in the same instruction to install the model package, so the remedy does not
    // depend on which check found the model missing.
    EXPECT_EQ(TranscriptionError::onDeviceUnavailable("qq_QQ").errorDescription(),
              "On-device dictation isn't available for this language. Ondira never sends audio to the internet, so it "
              "stopped instead. Install the pocketsphinx model package for the language.");
    EXPECT_EQ(TranscriptionError::speechModelNotInstalled("qq_QQ").errorDescription(),
              "The offline speech model for this language isn't installed yet. Install the pocketsphinx model package "
              "for the language, then try again.");
}

// With 8 s of audio, an unset or negative processing time gives 0 rather than a division result,
// and 2 s of processing gives 8 / 2 = 4.
TEST(TranscriptionResult, RealTimeFactorIsAudioOverProcessing) {
    TranscriptionResult r;
    r.audioSeconds = 8;
    EXPECT_EQ(r.realTimeFactor(), 0.0);
    r.transcriptionSeconds = -1;
    EXPECT_EQ(r.realTimeFactor(), 0.0);
    r.transcriptionSeconds = 2;
    EXPECT_EQ(r.realTimeFactor(), 4.0);
}

// Each stored spelling maps to the identifier the engine uses now, and a current identifier maps
// to itself, so reading a setting twice is harmless.
TEST(EngineIdentifier, StoredNamesOfEveryPathReadAsTodaysNames) {
    EXPECT_EQ(EngineIdentifier::canonical("apple_speechanalyzer_ondevice"), EngineIdentifier::contextDecoder());
    EXPECT_EQ(EngineIdentifier::canonical("apple_dictationtranscriber_ondevice"), EngineIdentifier::personalDecoder());
    EXPECT_EQ(EngineIdentifier::canonical("apple_sfspeech_ondevice"), EngineIdentifier::incrementalDecoder());
    EXPECT_EQ(EngineIdentifier::canonical("apple_sfspeech_ondevice_file"), EngineIdentifier::fileTranscription());
    EXPECT_EQ(EngineIdentifier::canonical(EngineIdentifier::incrementalDecoder()), EngineIdentifier::incrementalDecoder());
}

TEST(RecognitionLanguage, StoredChoiceResolution) {
    struct Row {
        std::optional<std::string> stored;
        const char* system;
        const char* expected;
    };
    // An absent value, a blank one and "SYSTEM" all fall back to the system locale; hyphens become
    // underscores and surrounding whitespace is trimmed.
    for (const Row& row : {Row{std::nullopt, "en-US", "en_US"}, Row{std::string("  "), "en-US", "en_US"},
                           Row{std::string("SYSTEM"), "en-US", "en_US"}, Row{std::string("es-ES"), "en-US", "es_ES"},
                           Row{std::string(" de_DE\n"), "en_US", "de_DE"}})
        EXPECT_EQ(SpeechEngine::resolveConfiguredLocaleIdentifier(row.stored, row.system), row.expected);
}

TEST(RecognitionLanguage, IncrementalPathTakesTheSameLanguageWhenTheRegionIsMissing) {
    // The list mixes hyphen and underscore spellings, so matching has to normalize them: en_GB
    // matches "en-GB".
    const std::vector<std::string> supported = {"pt-PT", "en-US", "en-GB", "pt_BR"};
    EXPECT_EQ(SpeechEngine::resolveLegacyLocale("en_GB", supported), "en_GB");
    // No pt_XX exists, so the pt entries compete and pt_BR sorts before pt_PT.
    EXPECT_EQ(SpeechEngine::resolveLegacyLocale("pt_XX", supported), "pt_BR");  // lowest identifier of the language
    EXPECT_EQ(SpeechEngine::resolveLegacyLocale("ja_JP", supported), std::nullopt);
    EXPECT_EQ(SpeechEngine::resolveLegacyLocale("", supported), std::nullopt);
}

TEST(RecognitionLanguage, DisplayNamesComeFromTheWholeIdentifierOrItsParts) {
    // The second argument is the locale the name is written in, which is why de_DE comes out in
    // German.
    EXPECT_EQ(SpeechEngine::displayName("en_US", "en_US"), "English (United States)");
    EXPECT_EQ(SpeechEngine::displayName("de_DE", "de_DE"), "Deutsch (Deutschland)");
    // A language ICU does not know is named from its parts.
    EXPECT_EQ(SpeechEngine::displayName("qq_Latn_GB", "en_US"), "qq (Latin, United Kingdom)");
    EXPECT_EQ(SpeechEngine::displayName("qq_translit", "en_US"), "qq (Transliteration)");
}

TEST(RecognitionLanguage, ApplyingTheStoredChoiceThatEqualsTheSystemFollowsTheSystem) {
    // A fresh domain per run, named with a new UUID, keeps this test from reading an earlier run's
    // choice; the domain is removed at the end.
    auto store =
        platform::SettingsStore::open(std::filesystem::temp_directory_path(), "ondira-test-locale-" + platform::newUUID());
    auto& engine = SpeechEngine::shared();
    const std::string system = SpeechEngine::currentSystemLocaleIdentifier();
    SpeechEngine::persistLocale(system, *store);
    engine.applyPersistedLocale(*store);
    // Storing the system's own identifier still leaves the engine following the system.
    EXPECT_EQ(engine.locale(), system);
    SpeechEngine::persistLocale(std::string("ja_JP"), *store);
    engine.applyPersistedLocale(*store);
    EXPECT_EQ(engine.locale(), "ja_JP");
    SpeechEngine::persistLocale(std::nullopt, *store);
    // Clearing the choice stores nothing, and loading then reports the "system" sentinel.
    EXPECT_EQ(SpeechEngine::loadPersistedLocale(*store), "system");
    engine.applyPersistedLocale(*store);
    EXPECT_EQ(engine.locale(), system);
    store->removePersistentDomain(store->domain());
}

TEST(Deadlines, WholeTakeAndIncrementalLimits) {
    // For these inputs the expected values are 15 s for a 4 s take, 200 s for 100 s and 600 s for
    // 400 s; the incremental timeouts below follow their own table of 30, 80 and 600.
    EXPECT_EQ(SpeechEngine::analyzerDeadlineSeconds(4), 15);
    EXPECT_EQ(SpeechEngine::analyzerDeadlineSeconds(100), 200);
    EXPECT_EQ(SpeechEngine::analyzerDeadlineSeconds(400), 600);
    EXPECT_EQ(SpeechEngine::classicTimeoutSeconds(5), 30);
    EXPECT_EQ(SpeechEngine::classicTimeoutSeconds(20), 80);
    EXPECT_EQ(SpeechEngine::classicTimeoutSeconds(200), 600);
}

TEST(PartialText, ThrottleDecision) {
    const SystemTime now = std::chrono::system_clock::now();
    auto ago = [&](double s) {
        return std::optional<SystemTime>(
            now - std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(s)));
    };
    const std::optional<std::string> hello = std::string("hello");
    // Whitespace-only text is never shown, and the first real text is shown with no earlier
    // emission to compare against.
    EXPECT_FALSE(shouldEmitPartial(" \n ", std::nullopt, std::nullopt, now, 0.25));
    EXPECT_TRUE(shouldEmitPartial("hello", std::nullopt, std::nullopt, now, 0.25));
    // Unchanged text stays hidden however long ago it was shown; changed text needs at least the
    // 0.25 s interval, and the bound is inclusive.
    EXPECT_FALSE(shouldEmitPartial("hello", hello, ago(10), now, 0.25));
    EXPECT_TRUE(shouldEmitPartial("hello you", hello, ago(0.25), now, 0.25));
    EXPECT_FALSE(shouldEmitPartial("hello you", hello, ago(0.05), now, 0.25));
    // A last-emission stamp later than now counts as too recent, so a clock step backwards does
    // not let updates through.
    EXPECT_FALSE(shouldEmitPartial("hello you", hello, ago(-1), now, 0.25));  // stamped after now
}

TEST(PartialText, CoalescerDeliversAcceptedTextOnTheMainQueueInOrder) {
    std::vector<std::string> shown;
    PartialTextCoalescer coalescer([&](const std::string& t) { shown.push_back(t); });
    const SystemTime t0 = std::chrono::system_clock::now();
    // By the expected list, the empty text is dropped, the change at +50 ms is held back as too
    // soon, the same text at +300 ms goes through and a shorter text at +700 ms is shown again.
    coalescer.consider("", t0);
    coalescer.consider("hello", t0);
    coalescer.consider("hello world", t0 + std::chrono::milliseconds(50));
    coalescer.consider("hello world", t0 + std::chrono::milliseconds(300));
    coalescer.consider("hello", t0 + std::chrono::milliseconds(700));
    EXPECT_TRUE(shown.empty());  // nothing runs on the caller's thread
    // Pumps the main queue until three deliveries arrive or half a second passes.
    platform::MainQueue::pump(0.5, [&] { return shown.size() >= 3; });
    EXPECT_EQ(shown, (std::vector<std::string>{"hello", "hello world", "hello"}));
}

TEST(DictationErrors, RemediesOpenAPaneOnlyForMicrophoneAndAccessibility) {
    // The first and last kinds anchor the order of allCases, and exactly three of the nine kinds
    // carry a remedy.
    ASSERT_EQ(DictationErrorKinds::allCases().size(), 9u);
    EXPECT_EQ(DictationErrorKinds::allCases().front(), DictationErrorKind::microphonePermissionDenied);
    EXPECT_EQ(DictationErrorKinds::allCases().back(), DictationErrorKind::shortHold);
    int panes = 0;
    for (auto kind : DictationErrorKinds::allCases()) panes += remedy(kind).has_value();
    EXPECT_EQ(panes, 3);
    EXPECT_EQ(remedy(DictationErrorKind::microphoneAccessOff), ErrorRemedy::openSystemPane(SettingsPane::microphone));
    EXPECT_EQ(remedy(DictationErrorKind::accessibilityNotTrusted), ErrorRemedy::openSystemPane(SettingsPane::accessibility));
    EXPECT_NE(ErrorRemedy::openSystemPane(SettingsPane::microphone),
              ErrorRemedy::openSystemPane(SettingsPane::accessibility));
    EXPECT_EQ(settingsPaneRawValue(SettingsPane::microphone), "microphone");
}

// A file transcribed without --locale and a dictation hear the same system
// language: both roads read it through one rule.
TEST(RecognitionLanguage, TheFileRoadAndDictationReadTheSameSystemLanguage) {
    // Rows give LC_ALL, LC_MESSAGES and LANG in that order: a set LC_ALL wins, an empty one is
    // skipped, "C" yields en_US, codeset and @modifier suffixes are dropped, and with none set the
    // result is en_US.
    const struct {
        std::optional<std::string> all, messages, lang;
        const char* expected;
    } rows[] = {
        {std::nullopt, std::nullopt, "en_GB.UTF-8", "en_GB"},
        {"", "de_DE@euro", "en_GB.UTF-8", "de_DE"},
        {"C", std::nullopt, "en_GB.UTF-8", "en_US"},
        {std::nullopt, std::nullopt, "en-GB", "en_GB"},
        {std::nullopt, std::nullopt, std::nullopt, "en_US"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.expected);
        ScopedEnv all{"LC_ALL", row.all}, messages{"LC_MESSAGES", row.messages}, lang{"LANG", row.lang};
        EXPECT_EQ(SpeechEngine::currentSystemLocaleIdentifier(), row.expected);
        // The file transcriber must reach the same answer from the same environment, so a file
        // transcribed without --locale and a dictation use one language.
        EXPECT_EQ(FileTranscriber::currentLocaleIdentifier(), row.expected);
    }
}
