/*
 * Turns a recorded take into text with pocketsphinx decoders leased from a shared pool. While a
 * take is recorded, transcribeStreaming starts an AheadDecode that feeds each buffer to a warm
 * decoder and hashes the samples. When the take ends, transcribeDetailed reads the file; if
 * AheadDecode::matches confirms the same settings and identical samples, that utterance is only
 * finished. Otherwise a DecodeJob decodes the file on a detached thread under a deadline, and any
 * error of this whole-take path falls back to transcribeLegacy's incremental decode. State shared
 * between calls (configured locale, last result, test hooks) is guarded by stateLock_.
 */
#include "Engine/SpeechEngine.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <set>
#include <thread>

#include "Base/AppPaths.h"
#include "Engine/SphinxRecognizer.h"
#include "Learning/ScreenContext.h"
#include "Platform/FileIO.h"
#include "Platform/LinuxNames.h"
#include "Platform/Log.h"
#include "Platform/Unicode.h"

namespace fs = std::filesystem;

// Read only by ensureSpeechModelInstalled to choose which error a missing model raises; nothing in
// this file downloads a model.
std::atomic<bool> SpeechEngine::allowsModelAssetDownload{true};

namespace {

SystemTime now() { return std::chrono::system_clock::now(); }

// Identifiers are compared and stored with underscores, so "en-us" becomes "en_us".
std::string underscored(std::string identifier) {
    std::replace(identifier.begin(), identifier.end(), '-', '_');
    return identifier;
}

// Non-empty pieces of `text` between `separator`s.
std::vector<std::string> pieces(const std::string& text, char separator) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // Empty pieces are dropped: "en__US" gives "en" and "US", and an empty text gives none. The
    // `<=` lets a piece that ends the text be taken before start passes the end.
    while (start <= text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string::npos) end = text.size();
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::vector<std::string> installedIdentifiers() {
    std::vector<std::string> ids;
    for (const auto& model : SphinxModels::installed()) ids.push_back(model.localeIdentifier);
    return ids;
}

// What a recognition asks of the recogniser.
struct RecognitionRequest {
    bool requiresOnDeviceRecognition = true;
    bool shouldReportPartialResults = true;
    std::vector<std::string> contextualStrings;
    std::optional<PersonalModel::Configuration> customizedLanguageModel;
};

// The samples of a recording at the recogniser's rate, as the file holds them.
std::optional<std::vector<std::int16_t>> recordingSamples(const fs::path& audioURL) {
    auto file = AudioFile::openForReading(audioURL, nullptr);
    if (!file) return std::nullopt;
    // At 16 kHz the stored samples are used unchanged, which is what matches compares with the
    // samples an AheadDecode was fed.
    if (file->fileFormat().sampleRate == 16000.0) return file->readMono16(nullptr);
    // Another rate: convert once, whole.
    std::vector<float> mono = file->readMonoFloat(nullptr);
    const AudioFormat monoFormat{file->fileFormat().sampleRate, 1};
    auto converter = AudioConverter::make(monoFormat, AudioFormat{16000.0, 1});
    auto input = AudioPCMBuffer::fromInterleaved(monoFormat, mono.data(), mono.size());
    // The output holds the expected frame count plus two frames of slack, so 48000 frames at 48
    // kHz leave room for 16002. finish() then yields what the converter still holds, and both
    // buffers are appended in that order.
    auto output = AudioPCMBuffer::make(
        AudioFormat{16000.0, 1},
        static_cast<std::size_t>(static_cast<double>(mono.size()) * 16000.0 / monoFormat.sampleRate) + 2);
    // Any step that fails makes the whole recording count as unreadable.
    if (!converter || !input || !output || !converter->convert(*input, *output, nullptr)) return std::nullopt;
    auto rest = converter->finish(nullptr);
    if (!rest) return std::nullopt;
    std::vector<std::int16_t> samples;
    for (const auto& part : {output, rest})
        for (std::size_t i = 0; i < part->frameLength(); ++i) samples.push_back(floatToInt16(part->channelData(0)[i]));
    return samples;
}

// Folds the raw bytes of the samples into `hash` one byte at a time (xor, then multiply). Hashing
// a take in several pieces therefore gives the same digest as hashing it whole from fnvOffset,
// which is what lets AheadDecode hash per buffer and matches hash the file once.
std::uint64_t fnv1a(std::uint64_t hash, const std::int16_t* samples, std::size_t count) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(samples);
    for (std::size_t i = 0; i < count * sizeof(std::int16_t); ++i) {
        hash ^= bytes[i];
        hash *= 1099511628211ULL;
    }
    return hash;
}
constexpr std::uint64_t fnvOffset = 14695981039346656037ULL;

// Takes channel 0 only and converts each float with floatToInt16, the form both the decoder and
// the digest use.
std::vector<std::int16_t> quantised(const AudioPCMBuffer& buffer) {
    std::vector<std::int16_t> samples(buffer.frameLength());
    const float* data = buffer.channelData(0);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = floatToInt16(data[i]);
    return samples;
}

// One decode of a whole recording on a worker thread, so the caller can
// give up at a deadline while the decoder finishes on its own. What it has
// heard so far is kept whether or not anyone watches it: a caller that gives
// up answers with those words, not with nothing.
struct DecodeJob {
    std::mutex mutex;
    std::condition_variable done;
    std::string latest;
    std::string finalText;
    bool finished = false;
    std::optional<std::string> failure;
    std::atomic<bool> cancelled{false};
    // When set, the deadline passes as soon as this many samples are heard,
    // however fast the machine: a cut at a known place in the take.
    std::optional<std::size_t> deadlineAfterSamples;

    // The worker thread owns the lease and the samples. It and the caller each hold the job
    // through a shared_ptr, so a caller that stops waiting leaves a job that lives until the
    // thread ends.
    static std::shared_ptr<DecodeJob> start(DecoderPool::Lease lease, std::vector<std::int16_t> samples, std::size_t chunk,
                                            std::function<void(const std::string&)> onPartial,
                                            std::optional<std::size_t> deadlineAfterSamples = std::nullopt) {
        auto job = std::make_shared<DecodeJob>();
        job->deadlineAfterSamples = deadlineAfterSamples;
        std::thread([job, lease = std::move(lease), samples = std::move(samples), chunk,
                     onPartial = std::move(onPartial)]() mutable {
            auto [text, failure] = job->decode(*lease, samples, chunk, onPartial);
            // The decoder is back in the pool before the caller hears the
            // result, so a fallback it starts right away finds the warm one.
            lease = DecoderPool::Lease();
            job->finish(std::move(text), std::move(failure));
        }).detach();
        return job;
    }

    std::pair<std::string, std::optional<std::string>> decode(SphinxDecoder& decoder,
                                                               const std::vector<std::int16_t>& samples,
                                                               std::size_t chunk,
                                                               const std::function<void(const std::string&)>& onPartial) {
        if (!decoder.startUtterance()) return {{}, "the decoder could not start an utterance"};
        // `cancelled` is checked before each chunk, so a caller that gave up stops the decode at
        // the next chunk boundary; the utterance is then finished on what was heard.
        for (std::size_t at = 0; at < samples.size() && !cancelled; at += chunk) {
            const std::size_t n = std::min(chunk, samples.size() - at);
            if (!decoder.process(samples.data() + at, n)) {
                // The utterance is closed before the failure is reported, so the decoder does not
                // go back to the pool with an open utterance.
                decoder.finishUtterance();
                return {{}, "the decoder refused the audio"};
            }
            std::string hyp = decoder.partialHypothesis();
            bool expired = false;
            {
                std::lock_guard<std::mutex> guard(mutex);
                latest = hyp;
                // With deadlineAfterSamples at 24000 and chunks of 16000, the first chunk ends at
                // 16000 and the decode goes on. The second ends at 32000 ≥ 24000, so the job
                // cancels itself and wakes the waiter.
                expired = deadlineAfterSamples && at + n >= *deadlineAfterSamples;
                if (expired) cancelled = true;
            }
            if (expired) done.notify_all();
            // onPartial runs on this worker thread, outside the lock.
            if (onPartial) onPartial(hyp);
        }
        return {decoder.finishUtterance(), std::nullopt};
    }

    void finish(std::string text, std::optional<std::string> why) {
        {
            std::lock_guard<std::mutex> guard(mutex);
            finished = true;
            finalText = std::move(text);
            // A failure is only ever set, never cleared.
            if (why) failure = std::move(why);
            // A caller that gave up keeps the words it was given.
            else if (!cancelled) latest = finalText;
        }
        done.notify_all();
    }

    // True when the job finished before its deadline: `seconds`, or the
    // samples it was told to stop at.
    bool waitFor(double seconds) {
        std::unique_lock<std::mutex> guard(mutex);
        // The predicate also ends the wait when the job cancelled itself at its sample deadline,
        // so such a job returns false. Setting `cancelled` afterwards, whatever the outcome, makes
        // a decode that is still running stop at its next chunk.
        done.wait_for(guard, std::chrono::duration<double>(seconds), [this] { return finished || cancelled; });
        const bool ok = finished && !cancelled;
        cancelled = true;
        return ok;
    }
};

}  // namespace

// A whole-take decode that runs while the take is being recorded. It hears
// the samples exactly as the recording file stores them and keeps a digest
// of them, so the recognition of the file can use its text only when the
// file holds precisely what it decoded.
class AheadDecode {
public:
    SpeechEngine::RecognitionPath path;
    std::string localeIdentifier;
    std::vector<std::string> terms;
    std::optional<PersonalModel::Configuration> personal;
    DecoderPool::Lease decoder;
    // A running digest of every sample fed, started from the same value that matches uses to hash
    // the file.
    std::uint64_t digest = fnvOffset;
    std::size_t sampleCount = 0;
    // Turns false when the decoder refuses a buffer or when release is called; from then on feed
    // ignores buffers and matches fails.
    bool healthy = true;

    void feed(const AudioPCMBuffer& buffer) {
        if (!healthy) return;
        std::vector<std::int16_t> samples = quantised(buffer);
        digest = fnv1a(digest, samples.data(), samples.size());
        sampleCount += samples.size();
        // The digest and count already include the refused buffer, but `healthy` going false keeps
        // matches from using them.
        healthy = decoder->process(samples.data(), samples.size());
    }

    bool matches(SpeechEngine::RecognitionPath p, const std::string& locale, const std::vector<std::string>& t,
                 const std::optional<PersonalModel::Configuration>& own, const std::vector<std::int16_t>& samples) const {
        // Any difference in path, locale, context terms, personal-model files or version, or the
        // samples themselves means the ahead decode heard something else, so the file is decoded
        // afresh.
        if (!healthy || p != path || locale != localeIdentifier || t != terms) return false;
        if (own.has_value() != personal.has_value()) return false;
        if (own && (own->languageModelPath != personal->languageModelPath ||
                    own->dictionaryPath != personal->dictionaryPath || own->modelVersion != personal->modelVersion))
            return false;
        // The sample count is compared first, so the file is hashed only when its length agrees.
        return samples.size() == sampleCount && fnv1a(fnvOffset, samples.data(), samples.size()) == digest;
    }

    // Hands the decoder back to the pool once the take no longer needs it.
    // It is the warm one: while it is held, any other decode of the take
    // (the file, the incremental fallback) would load a second.
    void release() {
        healthy = false;
        decoder = DecoderPool::Lease();
    }
};

// ---- Engine identifiers and errors ----

namespace EngineIdentifier {
const char* contextDecoder() { return LinuxNames::engineContextDecoder; }
const char* personalDecoder() { return LinuxNames::enginePersonalDecoder; }
const char* incrementalDecoder() { return LinuxNames::engineIncrementalDecoder; }
const char* fileTranscription() { return LinuxNames::engineFileDecoder; }
std::string canonical(const std::string& stored) {
    // An identifier listed as a stored alias is mapped to its current name, the first matching
    // alias winning; any other identifier passes through unchanged.
    for (const auto& alias : LinuxNames::engineIdentifierAliases)
        if (stored == alias.stored) return alias.current;
    return stored;
}
}  // namespace EngineIdentifier

std::string TranscriptionError::languageName(const std::string& localeIdentifier) {
    std::string id = localeIdentifier;
    // Underscores become hyphens so ICU reads the identifier as a BCP 47 tag, for instance "en_GB"
    // as "en-GB".
    std::replace(id.begin(), id.end(), '_', '-');
    icu::Locale current = icu::Locale::getDefault();
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale = icu::Locale::forLanguageTag(id.c_str(), status);
    // A tag ICU rejects, or one without a language, gives the neutral "this language".
    if (U_FAILURE(status) || locale.isBogus() || std::string(locale.getLanguage()).empty()) return "this language";
    icu::UnicodeString language;
    locale.getDisplayLanguage(current, language);
    std::string languageText;
    language.toUTF8String(languageText);
    // ICU returns the code itself when it has no name for a language; that echo is also treated as
    // unnamed.
    if (languageText.empty() || languageText == locale.getLanguage()) return "this language";
    icu::UnicodeString whole;
    locale.getDisplayName(current, whole);
    std::string out;
    whole.toUTF8String(out);
    // The full display name in the default locale, region included, is preferred; the language's
    // name alone is the fallback.
    return out.empty() ? languageText : out;
}

std::string TranscriptionError::errorDescription() const {
    switch (kind) {
        case Kind::engineUnavailable: return "Speech recognition isn't available right now. Try again in a moment.";
        case Kind::audioFileNotFound: return "The recording couldn't be found. Please try dictating again.";
        case Kind::transcriptionFailed: return "Transcription failed. Please try again.";
        case Kind::onDeviceUnavailable:
            return "On-device dictation isn't available for " + languageName(value) +
                   ". Ondira never sends audio to the internet, so it stopped instead. " +
                   LinuxNames::addDictationLanguageSentence;
        case Kind::speechModelNotInstalled:
            return "The offline speech model for " + languageName(value) + " isn't installed yet. " +
                   LinuxNames::installSpeechModelSentence;
        case Kind::speechModelInstallFailed:
            return "Couldn't install the offline speech model for " + languageName(value) + ": " + underlying;
        case Kind::unsupportedLocale:
            return "Dictation isn't supported for " + languageName(value) + " on " + LinuxNames::thisComputer + ".";
        case Kind::speechModelDownloading:
            return std::string(LinuxNames::modelDownloader) +
                   " is still downloading the offline speech model. Try again shortly.";
        case Kind::notAuthorized:
            return std::string("Ondira needs permission to use speech recognition. ") +
                   LinuxNames::speechRecognitionAccessRemedy;
        case Kind::emptyTranscript: return "No speech was detected in that recording.";
        case Kind::audioTooShort: return "That recording was too short to transcribe.";
    }
    return {};
}

std::string TranscriptionError::diagnosticDetail() const {
    switch (kind) {
        case Kind::engineUnavailable: return "engineUnavailable: " + value;
        case Kind::audioFileNotFound: return "audioFileNotFound: " + value;
        case Kind::transcriptionFailed: return "transcriptionFailed: " + value;
        case Kind::onDeviceUnavailable: return "onDeviceUnavailable: " + value;
        case Kind::speechModelNotInstalled: return "speechModelNotInstalled: " + value;
        case Kind::speechModelInstallFailed: return "speechModelInstallFailed: " + value + ": " + underlying;
        case Kind::unsupportedLocale: return "unsupportedLocale: " + value;
        case Kind::speechModelDownloading: return "speechModelDownloading";
        case Kind::notAuthorized: return "notAuthorized";
        case Kind::emptyTranscript: return "emptyTranscript";
        case Kind::audioTooShort: return "audioTooShort";
    }
    return {};
}

// Only these four kinds count as retryable; every other kind is reported as final.
bool TranscriptionError::isRetryable() const {
    return kind == Kind::engineUnavailable || kind == Kind::transcriptionFailed || kind == Kind::speechModelInstallFailed ||
           kind == Kind::speechModelDownloading;
}

std::string TranscriptionEngineProtocol::transcribe(const fs::path& audioURL, const std::vector<std::string>& contextTerms) {
    // The text of a detailed transcription made without a recording-stop time.
    return transcribeDetailed(audioURL, contextTerms, std::nullopt).text;
}

// ---- The engine ----

const char* SpeechEngine::name(RecognitionPath path) {
    return path == RecognitionPath::speechTranscriber ? "speechTranscriber" : "dictationTranscriber";
}

SpeechEngine::Capabilities SpeechEngine::capabilities() { return Capabilities{}; }

SpeechEngine& SpeechEngine::shared() {
    // Allocated once and never deleted, so the instance outlives static destruction;
    // initialisation of a function-local static is thread-safe.
    static SpeechEngine* instance = new SpeechEngine();
    return *instance;
}

SpeechEngine::SpeechEngine() {
    // The dictation-transcriber path stays off until this setting is turned on.
    platform::SettingsStore::registerDefaults({{dictationTranscriberEnabledDefaultsKey, false}});
    // The personal model's words are spoken as this recogniser speaks them.
    PersonalModel::shared().setPronunciationSources({[](const std::string& localeIdentifier) -> std::optional<fs::path> {
                                                         auto model = SphinxModels::forLocale(localeIdentifier);
                                                         return model ? std::optional<fs::path>(model->dictionary)
                                                                      : std::nullopt;
                                                     },
                                                     &Pronunciations::guess,
                                                     [](const std::string& localeIdentifier) -> std::optional<fs::path> {
                                                         auto model = SphinxModels::forLocale(localeIdentifier);
                                                         return model ? std::optional<fs::path>(model->languageModel)
                                                                      : std::nullopt;
                                                     }});
}

bool SpeechEngine::isDictationTranscriberEnabled() {
    return AppPaths::userDefaults()->boolValue(dictationTranscriberEnabledDefaultsKey);
}

void SpeechEngine::setDictationTranscriberEnabled(bool enabled) {
    AppPaths::userDefaults()->setBool(dictationTranscriberEnabledDefaultsKey, enabled);
}

std::string SpeechEngine::locale() const {
    std::lock_guard<std::mutex> guard(stateLock_);
    // With no configured locale, the system's current locale is read on every call.
    return configuredLocale_ ? *configuredLocale_ : currentSystemLocaleIdentifier();
}

void SpeechEngine::setLocale(const std::string& localeIdentifier) {
    std::lock_guard<std::mutex> guard(stateLock_);
    configuredLocale_ = localeIdentifier;
}

void SpeechEngine::resetLocaleToSystem() {
    std::lock_guard<std::mutex> guard(stateLock_);
    configuredLocale_.reset();
}

std::string SpeechEngine::configuredOrSystemLocale() const { return locale(); }

std::optional<TranscriptionResult> SpeechEngine::lastResult() const {
    std::lock_guard<std::mutex> guard(stateLock_);
    return lastResultStorage_;
}

std::optional<double> SpeechEngine::lastEndToEndLatencySeconds() const {
    auto result = lastResult();
    if (!result) return std::nullopt;
    return result->endToEndSeconds;
}

void SpeechEngine::expireAnalyzerDeadlineAfterAudioForTesting(std::optional<double> audioSeconds) {
    std::lock_guard<std::mutex> guard(stateLock_);
    analyzerDeadlineAfterAudio_ = audioSeconds;
}

void SpeechEngine::beforeReadingRecordingForTesting(std::function<void(const fs::path&)> hook) {
    std::lock_guard<std::mutex> guard(stateLock_);
    beforeReadingRecording_ = std::move(hook);
}

// ---- Recognition language ----

void SpeechEngine::persistLocale(const std::optional<std::string>& identifier, platform::SettingsStore& userDefaults) {
    // A missing or blank identifier is stored as the system-language sentinel, so the setting
    // always holds a string.
    std::string value = identifier ? platform::text::trimmed(*identifier) : std::string();
    userDefaults.setString(localeDefaultsKey, value.empty() ? systemLanguageSentinel : value);
}

std::optional<std::string> SpeechEngine::loadPersistedLocale(const platform::SettingsStore& userDefaults) {
    auto value = userDefaults.object(localeDefaultsKey);
    // A missing key or a value that is not a string reads as nothing stored.
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::string SpeechEngine::resolveConfiguredLocaleIdentifier(const std::optional<std::string>& stored,
                                                            const std::string& system) {
    const std::string systemIdentifier = underscored(system);
    if (!stored) return systemIdentifier;
    // For example, a stored " en-GB " is trimmed and underscored to "en_GB". The sentinel in any
    // letter case, a blank value, or nothing stored all give the underscored system identifier.
    std::string value = platform::text::trimmed(*stored);
    if (value.empty()) return systemIdentifier;
    value = underscored(value);
    if (platform::text::lowercased(value) == systemLanguageSentinel) return systemIdentifier;
    return value;
}

void SpeechEngine::applyPersistedLocale(const platform::SettingsStore& userDefaults) {
    const std::string system = underscored(currentSystemLocaleIdentifier());
    const std::string resolved = resolveConfiguredLocaleIdentifier(loadPersistedLocale(userDefaults), system);
    std::lock_guard<std::mutex> guard(stateLock_);
    // A stored locale equal to the system's is not pinned, so locale() keeps following the system
    // if the system's language later changes.
    if (resolved == system) configuredLocale_.reset();
    else configuredLocale_ = resolved;
}

std::string SpeechEngine::currentSystemLocaleIdentifier() { return SphinxModels::systemLocaleIdentifier(); }

namespace {
std::string icuName(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}
}  // namespace

std::string SpeechEngine::displayName(const std::string& identifier, const std::string& displayLocale) {
    const icu::Locale display(displayLocale.c_str());
    const icu::Locale whole(identifier.c_str());
    const std::vector<std::string> parts = pieces(identifier, '_');
    // The whole identifier counts as named only when ICU knows each of its parts.
    bool wholeKnown = !whole.isBogus() && !parts.empty();
    icu::UnicodeString scratch;
    // ICU echoes a code it cannot name. An echoed language, script or country marks the whole
    // identifier as unknown, and the part-by-part fallback takes over.
    if (wholeKnown && icuName(whole.getDisplayLanguage(display, scratch)) == whole.getLanguage()) wholeKnown = false;
    if (wholeKnown && *whole.getScript() && icuName(whole.getDisplayScript(display, scratch.remove())) == whole.getScript())
        wholeKnown = false;
    if (wholeKnown && *whole.getCountry() &&
        icuName(whole.getDisplayCountry(display, scratch.remove())) == whole.getCountry())
        wholeKnown = false;
    if (wholeKnown) {
        std::string name = icuName(whole.getDisplayName(display, scratch.remove()));
        // A display name equal to the identifier itself is not accepted as a name.
        if (!name.empty() && name != identifier) return name;
    }
    // In the fallback, the first part is the language. A two-letter upper-case part is a region,
    // "translit" in any case becomes "Transliteration", and any other part is tried as a script or
    // else shown with its first letter capitalised. So "sr_Latn_translit" gives the language, then
    // the script's name and "Transliteration".
    if (parts.empty()) return identifier;
    icu::Locale languageOnly(parts[0].c_str());
    std::string language = icuName(languageOnly.getDisplayLanguage(display, scratch.remove()));
    if (language.empty()) language = parts[0];
    std::vector<std::string> qualifiers;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const std::string& part = parts[i];
        if (part.size() == 2 && platform::text::uppercased(part) == part) {
            // Regions and scripts are looked up on an undetermined-language locale ("und_") so
            // that only that one part is named.
            icu::Locale region(("und_" + part).c_str());
            std::string name = icuName(region.getDisplayCountry(display, scratch.remove()));
            qualifiers.push_back(name.empty() ? part : name);
        } else if (platform::text::lowercased(part) == "translit") {
            qualifiers.push_back("Transliteration");
        } else {
            icu::Locale script(("und_" + part).c_str());
            std::string name = icuName(script.getDisplayScript(display, scratch.remove()));
            if (name.empty() || name == part) name = platform::text::uppercasingFirst(part);
            qualifiers.push_back(name);
        }
    }
    if (qualifiers.empty()) return language;
    return language + " (" + platform::text::join(qualifiers, ", ") + ")";
}

std::vector<SpeechEngine::LanguageRow> SpeechEngine::availableLanguages(const std::string& displayLocale) {
    std::vector<LanguageRow> rows;
    std::set<std::string> taken;
    for (const auto& id : installedIdentifiers()) {
        std::string identifier = underscored(id);
        // Identifiers are deduplicated after underscoring, so two spellings of one model give one
        // row. Each row's last field is the model identifier that serves it.
        if (!taken.insert(identifier).second) continue;
        rows.push_back({identifier, displayName(identifier, displayLocale), identifier});
    }
    // The system's own language is offered too when a model of its language
    // serves it (en_GB by the en-us model), saying which model that is.
    const std::string system = underscored(currentSystemLocaleIdentifier());
    if (auto model = SphinxModels::servingIdentifier(system, installedIdentifiers()); model && taken.insert(system).second)
        rows.push_back({system, displayName(system, displayLocale), underscored(*model)});
    UErrorCode status = U_ZERO_ERROR;
    // Rows are sorted by display name in the display locale's collation at secondary strength,
    // which ignores case. stable_sort keeps installed order for ties, and if no collator can be
    // made the rows stay in installed order.
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(icu::Locale(displayLocale.c_str()), status));
    if (U_SUCCESS(status) && collator) {
        collator->setStrength(icu::Collator::SECONDARY);
        std::stable_sort(rows.begin(), rows.end(), [&](const LanguageRow& a, const LanguageRow& b) {
            UErrorCode s = U_ZERO_ERROR;
            return collator->compareUTF8(a.displayName, b.displayName, s) == UCOL_LESS;
        });
    }
    return rows;
}

std::optional<std::string> SpeechEngine::resolveLegacyLocale(const std::string& requested,
                                                             const std::vector<std::string>& supported) {
    // The same rule as every other road; only the spelling of the answer
    // differs: the request itself when it is supported as asked.
    const std::optional<std::string> served = SphinxModels::servingIdentifier(requested, supported);
    if (!served) return std::nullopt;
    if (SphinxModels::sameLocale(*served, requested)) return requested;
    return underscored(*served);
}

std::optional<std::string> SpeechEngine::supportedLocale(const std::string& equivalentTo) {
    // The installed model identifier that serves the locale, spelled as SphinxModels gives it, or
    // nothing.
    return SphinxModels::servingIdentifier(equivalentTo, installedIdentifiers());
}

// ---- Pieces of the whole-take paths ----

SpeechEngine::RecognitionPath SpeechEngine::selectedModernPath(bool dictationTranscriberEnabled) {
    return dictationTranscriberEnabled ? RecognitionPath::dictationTranscriber : RecognitionPath::speechTranscriber;
}

SpeechEngine::ContentHints SpeechEngine::contentHints(const std::optional<PersonalModel::Configuration>& prepared) {
    ContentHints hints;
    // shortForm is always set; the personal model is added only when one is prepared.
    hints.shortForm = true;
    if (prepared) hints.customizedLanguage = prepared;
    return hints;
}

SpeechEngine::AnalysisContext SpeechEngine::buildAnalysisContext(const std::vector<std::string>& contextTerms) {
    AnalysisContext context;
    // With no terms the map stays empty, and the caller then passes no contextual strings at all.
    if (!contextTerms.empty()) context.contextualStrings[AnalysisContext::general] = contextTerms;
    return context;
}

TranscriptionResult SpeechEngine::makeResult(const std::string& rawText, bool isTruncated,
                                             const std::string& engineIdentifier, const fs::path& audioURL, SystemTime start,
                                             std::optional<SystemTime> recordingStoppedAt, double audioSeconds) {
    // `end` is read once, so both durations share the same moment. endToEndSeconds is 0 when no
    // stop time is known.
    const SystemTime end = now();
    TranscriptionResult result;
    result.text = platform::text::trimmed(rawText);
    result.isTruncated = isTruncated;
    result.transcriptionSeconds = std::chrono::duration<double>(end - start).count();
    result.endToEndSeconds = recordingStoppedAt ? std::chrono::duration<double>(end - *recordingStoppedAt).count() : 0.0;
    result.audioSeconds = audioSeconds;
    result.engineIdentifier = engineIdentifier;
    result.sourceAudioURL = audioURL;
    return result;
}

double SpeechEngine::analyzerDeadlineSeconds(double audioSeconds) {
    // Twice the audio length, bounded to at least 15 s and at most 600 s: 3 s of audio gives 15,
    // 100 s gives 200, and 400 s gives 600.
    return std::min(std::max(audioSeconds * 2.0, 15.0), 600.0);
}

double SpeechEngine::classicTimeoutSeconds(double audioSeconds) {
    // Four times the audio length, bounded to at least 30 s and at most 600 s: 3 s gives 30, 20 s
    // gives 80, and 200 s gives 600.
    return std::min(std::max(audioSeconds * 4.0, 30.0), 600.0);
}

// ---- Authorisation and models ----

void SpeechEngine::ensureSpeechAuthorization() {
    // Recognition is "allowed" when a speech model is installed and readable.
    if (SphinxModels::installed().empty()) throw TranscriptionError::notAuthorized();
}

void SpeechEngine::ensureSpeechModelInstalled(RecognitionPath, const std::string& localeIdentifier) {
    // Models come from the system's packages: one is installed, or none
    // exists for the language. Nothing is ever downloaded here.
    if (SphinxModels::forLocale(localeIdentifier)) return;
    // With downloads disallowed a missing model is reported as not installed; with them allowed,
    // the language is reported as unsupported.
    if (!allowsModelAssetDownload) throw TranscriptionError::speechModelNotInstalled(localeIdentifier);
    throw TranscriptionError::unsupportedLocale(localeIdentifier);
}

bool SpeechEngine::prewarmAndInstallModel(const std::string& localeIdentifier) {
    auto supported = supportedLocale(localeIdentifier);
    // Returns false, loading nothing, when no installed model serves the locale.
    if (!supported) return false;
    auto model = SphinxModels::forLocale(*supported);
    if (!model) return false;
    // One warm decoder: a take decodes on it while it is recorded. Each one
    // holds about 95 MiB (acoustic model, dictionary, language model and its
    // search), so the rare second one (the incremental preview, a retry) is
    // loaded when first asked for rather than kept from launch.
    DecoderPool::shared().prewarm(*model, 1);
    return true;
}

// ---- Recognition of a recorded file ----

std::string SpeechEngine::transcribe(const fs::path& audioURL, const std::vector<std::string>& contextTerms) {
    return transcribeDetailed(audioURL, contextTerms, std::nullopt, nullptr, nullptr).text;
}

TranscriptionResult SpeechEngine::transcribeDetailed(const fs::path& audioURL, const std::vector<std::string>& contextTerms,
                                                     std::optional<SystemTime> recordingStoppedAt) {
    return transcribeDetailed(audioURL, contextTerms, recordingStoppedAt, nullptr, nullptr);
}

TranscriptionResult SpeechEngine::transcribeDetailed(const fs::path& audioURL, const std::vector<std::string>& contextTerms,
                                                     std::optional<SystemTime> recordingStoppedAt,
                                                     PartialTextCallback onPartialText) {
    return transcribeDetailed(audioURL, contextTerms, recordingStoppedAt, std::move(onPartialText), nullptr);
}

TranscriptionResult SpeechEngine::transcribeDetailed(const fs::path& audioURL, const std::vector<std::string>& contextTerms,
                                                     std::optional<SystemTime> recordingStoppedAt,
                                                     PartialTextCallback onPartialText, AheadDecode* ahead) {
    const SystemTime start = now();
    // Without an explicit stop time, the recorder's last stop anchors the end-to-end latency.
    std::optional<SystemTime> anchor =
        recordingStoppedAt ? recordingStoppedAt : MicrophoneRecorder::shared().lastStopTimestamp();
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        // Cleared first, so a call that throws leaves no result from an earlier take.
        lastResultStorage_.reset();
    }
    std::error_code ec;
    if (!fs::exists(audioURL, ec)) throw TranscriptionError::audioFileNotFound(audioURL.string());
    const double duration = audioFileDuration(audioURL);
    // Takes shorter than 0.2 s are rejected before any decoder is involved.
    if (duration < 0.2) throw TranscriptionError::audioTooShort();
    // A live take read the screen when it began, for the decode that ran
    // beside it. Reading it again at key-up would make the user wait for
    // the read, and a different answer would throw that decode away.
    const std::vector<std::string> terms =
        ahead ? ahead->terms : ScreenContext::merge(contextTerms, ScreenContext::harvestTerms(), ScreenContext::maxTerms);

    Triple triple;
    // The whole-take path is tried first when capabilities allow. Any TranscriptionError from it
    // leads to the incremental decoder, whose own errors reach the caller.
    if (capabilities().analyzerPaths) {
        try {
            triple = transcribeWithAnalyzer(selectedModernPath(isDictationTranscriberEnabled()), audioURL, terms,
                                            onPartialText, duration, ahead);
        } catch (const TranscriptionError& first) {
            // A recording deleted under the decode is a take the user threw
            // away (Esc, the machine going to sleep): no decoder failed, and
            // the fallback ends at once on the same missing file.
            if (first.kind != TranscriptionError::Kind::audioFileNotFound || fs::exists(audioURL, ec))
                platform::log("SpeechEngine", "Whole-take decode failed (" + first.diagnosticDetail() +
                                                  "); falling back to the incremental decoder");
            triple = transcribeLegacy(audioURL, terms, onPartialText, duration);
        }
    } else {
        triple = transcribeLegacy(audioURL, terms, onPartialText, duration);
    }
    TranscriptionResult result =
        makeResult(triple.text, triple.isTruncated, triple.engineIdentifier, audioURL, start, anchor, duration);
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        lastResultStorage_ = result;
    }
    // Learn from the history at low priority; this dictation never waits for it.
    if (const auto locale = supportedLocale(configuredOrSystemLocale()))
        PersonalModel::shared().rebuildIfNeededInBackground(*locale);
    return result;
}

SpeechEngine::Triple SpeechEngine::transcribeWithAnalyzer(RecognitionPath path, const fs::path& audioURL,
                                                          const std::vector<std::string>& contextTerms,
                                                          const PartialTextCallback& onPartialText, double audioSeconds,
                                                          AheadDecode* ahead) {
    // The coalescer is shared with the partial callback, which runs on the decode thread and may
    // outlive this call.
    std::shared_ptr<PartialTextCoalescer> coalescer =
        onPartialText ? std::make_shared<PartialTextCoalescer>(onPartialText) : nullptr;
    if (!capabilities().analyzerPaths) throw TranscriptionError::engineUnavailable("SpeechTranscriber unavailable");
    const std::string requested = configuredOrSystemLocale();
    const std::optional<std::string> resolved = supportedLocale(requested);
    if (!resolved) throw TranscriptionError::unsupportedLocale(requested);
    std::optional<PersonalModel::Configuration> personal;
    if (path == RecognitionPath::dictationTranscriber) {
        // A personal model is attached only on the dictation-transcriber path, and its use is
        // recorded only when one is prepared.
        const ContentHints hints = contentHints(PersonalModel::shared().preparedConfiguration(*resolved));
        personal = hints.customizedLanguage;
        if (hints.customizedLanguage)
            PersonalModel::shared().recordAttachment(*resolved, PersonalModel::RequestKind::dictationTranscriber);
    }
    ensureSpeechModelInstalled(path, *resolved);
    std::function<void(const fs::path&)> beforeReading;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        beforeReading = beforeReadingRecording_;
    }
    // A test hook, called outside the lock just before the file is read.
    if (beforeReading) beforeReading(audioURL);
    const std::optional<std::vector<std::int16_t>> samples = recordingSamples(audioURL);
    // An unreadable file, including one deleted since the existence check, is reported as not
    // found, which transcribeDetailed treats as a discarded take when the file is really gone.
    if (!samples) throw TranscriptionError::audioFileNotFound(audioURL.string());
    const AnalysisContext context = buildAnalysisContext(contextTerms);
    const auto general = context.contextualStrings.find(AnalysisContext::general);
    const std::vector<std::string> strings =
        general == context.contextualStrings.end() ? std::vector<std::string>{} : general->second;
    const char* identifier = path == RecognitionPath::speechTranscriber ? EngineIdentifier::contextDecoder()
                                                                        : EngineIdentifier::personalDecoder();

    std::string joined;
    bool finished = false;
    std::optional<std::string> failure;
    // The ahead decode's answer is used only when every setting and every sample match what the
    // file now holds.
    const bool decodedAhead = ahead && ahead->matches(path, *resolved, strings, personal, *samples);
    if (decodedAhead) {
        // The take was decoded while it was recorded: only its end is left.
        joined = ahead->decoder->finishUtterance();
        finished = true;
        // Counts the takes answered by the ahead decode.
        ++liveDecodes_;
    }
    // Released whether or not it matched, and before a new decoder is acquired, so the pool can
    // hand that same warm decoder to the file decode.
    if (ahead) ahead->release();
    if (!decodedAhead) {
        auto model = SphinxModels::forLocale(*resolved);
        std::string error;
        // A missing model, or a pool that cannot supply a decoder, ends in transcriptionFailed,
        // carrying the pool's error when it gave one.
        DecoderPool::Lease lease = model ? DecoderPool::shared().acquire(*model, &error) : DecoderPool::Lease();
        if (!lease) throw TranscriptionError::transcriptionFailed(error.empty() ? "no decoder for " + *resolved : error);
        lease->configure(strings, personal);
        std::function<void(const std::string&)> offer;
        if (coalescer) offer = [coalescer](const std::string& text) { coalescer->consider(text, now()); };
        std::optional<std::size_t> cutAt;
        {
            std::lock_guard<std::mutex> guard(stateLock_);
            // The test deadline, in audio seconds, is turned into samples at 16 kHz with negative
            // values treated as 0: 1.5 s cuts the decode after 24000 samples.
            if (analyzerDeadlineAfterAudio_)
                cutAt = static_cast<std::size_t>(std::max(0.0, *analyzerDeadlineAfterAudio_) * 16000.0);
        }
        // Chunks of 16000 samples, one second of audio at 16 kHz.
        auto job = DecodeJob::start(std::move(lease), *samples, 16000, offer, cutAt);
        finished = job->waitFor(analyzerDeadlineSeconds(audioSeconds));
        std::lock_guard<std::mutex> guard(job->mutex);
        // Read under the job's lock, because the worker may still write. A job that finished in
        // time gives its final text; one that ran out of time gives what it had heard.
        joined = finished ? job->finalText : job->latest;
        failure = job->failure;
    }
    const std::string trimmed = platform::text::trimmed(joined);
    // A failed decode throws when it produced no text, and otherwise returns its text marked as
    // truncated.
    if (finished && failure) {
        if (trimmed.empty()) throw TranscriptionError::transcriptionFailed(*failure);
        return {joined, true, identifier};
    }
    if (finished) {
        // A complete decode that heard nothing is an emptyTranscript rather than a failure.
        if (trimmed.empty()) throw TranscriptionError::emptyTranscript();
        return {joined, false, identifier};
    }
    // The deadline passed: what was heard so far is the answer, marked as cut
    // short, even when it is nothing. A second decode of the whole take would
    // keep the user waiting as long again.
    return {joined, true, identifier};
}

// ---- Live streaming recognition ----

std::unique_ptr<AheadDecode> SpeechEngine::beginAheadDecode(const std::vector<std::string>& contextTerms) {
    // Each missing piece (analyzer capability, a served locale, a model, a decoder, a started
    // utterance) gives nullptr, and the take is then decoded only from its file.
    if (!capabilities().analyzerPaths) return nullptr;
    auto ahead = std::make_unique<AheadDecode>();
    ahead->path = selectedModernPath(isDictationTranscriberEnabled());
    const std::optional<std::string> resolved = supportedLocale(configuredOrSystemLocale());
    if (!resolved) return nullptr;
    auto model = SphinxModels::forLocale(*resolved);
    if (!model) return nullptr;
    ahead->localeIdentifier = *resolved;
    // The terms are fixed here, at the start of the take; transcribeDetailed reuses ahead->terms
    // so that matches can succeed.
    ahead->terms = ScreenContext::merge(contextTerms, ScreenContext::harvestTerms(), ScreenContext::maxTerms);
    if (ahead->path == RecognitionPath::dictationTranscriber)
        ahead->personal = PersonalModel::shared().preparedConfiguration(*resolved);
    ahead->decoder = DecoderPool::shared().acquire(*model, nullptr);
    if (!ahead->decoder) return nullptr;
    ahead->decoder->configure(ahead->terms, ahead->personal);
    if (!ahead->decoder->startUtterance()) return nullptr;
    return ahead;
}

std::unique_ptr<AheadDecode> SpeechEngine::aheadDecodeFor(const std::shared_ptr<AudioBufferStream>& bufferStream,
                                                          const std::vector<std::string>& contextTerms,
                                                          PartialTextCoalescer& partialCoalescer) {
    // What is learned about the input holds for the input it was learned on.
    InputAdaptation::useInput(MicrophoneRecorder::shared().currentInputName());
    // The decoder is made ready beside the take, which goes on being recorded
    // into the stream meanwhile and is decoded from its start once it is.
    // Right after launch that can outlast a short take: the pill then says
    // what the take waits for instead of leaving the user guessing.
    auto pending = std::async(std::launch::async, [this, contextTerms] { return beginAheadDecode(contextTerms); });
    // Polls the setup while waiting up to 50 ms at a time on the stream. If the take ends first,
    // the loading text is offered once, and get() then blocks until setup is done.
    while (pending.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (bufferStream->waitUntilFinished(0.05)) {
            if (pending.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
                partialCoalescer.consider(loadingModelText, now());
            break;
        }
    }
    return pending.get();
}

StreamingTranscriptionOutcome SpeechEngine::transcribeStreaming(const std::shared_ptr<AudioBufferStream>& bufferStream,
                                                                const fs::path& audioURL,
                                                                const std::vector<std::string>& contextTerms,
                                                                std::optional<SystemTime> recordingStoppedAt,
                                                                PartialTextCallback onPartialText) {
    PartialTextCoalescer partialCoalescer(std::move(onPartialText));
    std::unique_ptr<AheadDecode> ahead = aheadDecodeFor(bufferStream, contextTerms, partialCoalescer);
    // On the modern road the preview is the ahead decode itself. With the dictation transcriber
    // enabled, or without analyzer paths, the legacy preview decodes beside it.
    const bool modern = capabilities().analyzerPaths && !isDictationTranscriberEnabled();
    const bool didStreamLive = modern ? streamModernBuffers(bufferStream, partialCoalescer, ahead.get())
                                      : streamLegacyBuffers(bufferStream, contextTerms, partialCoalescer, ahead.get());
    // The file is decoded only after the stream has been drained. The ahead decode is passed so
    // that its text can be used when the file matches what it heard.
    const TranscriptionResult result = transcribeDetailed(audioURL, contextTerms, recordingStoppedAt, nullptr, ahead.get());
    return StreamingTranscriptionOutcome{result, didStreamLive};
}

bool SpeechEngine::streamModernBuffers(const std::shared_ptr<AudioBufferStream>& bufferStream,
                                       PartialTextCoalescer& partialCoalescer, AheadDecode* ahead) {
    // The preview is the decode whose text the user will get, read as it
    // goes: no second decoder listens beside it on this road. It goes on
    // after the key is up, while the decode catches up with what is still
    // queued: that is when the pill shows it, beside "Transcribing".
    while (auto buffer = bufferStream->next()) {
        // Without an ahead decode, buffers are still taken from the stream and dropped, so the
        // stream is emptied.
        if (!ahead) continue;
        ahead->feed(**buffer);
        if (ahead->healthy) partialCoalescer.consider(ahead->decoder->partialHypothesis(), now());
    }
    // Reports that no separate live preview ran on this road.
    return false;
}

bool SpeechEngine::streamLegacyBuffers(const std::shared_ptr<AudioBufferStream>& bufferStream,
                                       const std::vector<std::string>& contextTerms, PartialTextCoalescer& partialCoalescer,
                                       AheadDecode* ahead) {
    // Every fallback still feeds each buffer to the ahead decode, whose digest must cover the
    // whole take; its result, false, says that no live preview ran.
    auto drain = [&] {
        while (auto buffer = bufferStream->next())
            if (ahead) ahead->feed(**buffer);
        return false;
    };
    try {
        ensureSpeechAuthorization();
    } catch (const TranscriptionError&) {
        return drain();
    }
    const std::optional<std::string> resolved = resolveLegacyLocale(configuredOrSystemLocale(), installedIdentifiers());
    if (!resolved) return drain();
    const std::optional<SphinxModel> recognizer = SphinxModels::forLocale(*resolved);
    if (!recognizer || !supportsOnDeviceRecognition(*recognizer)) return drain();
    RecognitionRequest request;
    if (!contextTerms.empty()) request.contextualStrings = contextTerms;
    if (auto prepared = PersonalModel::shared().preparedConfiguration(recognizer->localeIdentifier)) {
        request.customizedLanguageModel = prepared;
        PersonalModel::shared().recordAttachment(recognizer->localeIdentifier, PersonalModel::RequestKind::streamingBuffer);
    }
    // The preview decodes beside the live whole-take decode, so this road
    // keeps a warm decoder of its own.
    if (ahead) DecoderPool::shared().keepWarm(*recognizer, 2);
    DecoderPool::Lease lease = DecoderPool::shared().acquire(*recognizer, nullptr);
    if (!lease) return drain();
    lease->configure(request.contextualStrings, request.customizedLanguageModel);
    // If the preview's utterance cannot start, or process later refuses audio, buffers still reach
    // the ahead decode but no further preview text is offered.
    bool live = lease->startUtterance();
    while (auto buffer = bufferStream->next()) {
        if (ahead) ahead->feed(**buffer);
        if (!live) continue;
        // Once the key is up the preview has nothing left to show: what is
        // still queued goes only to the decode whose text the user waits for.
        if (ahead && bufferStream->waitUntilFinished(0)) continue;
        // Buffers reach the preview only while the key is still down.
        std::vector<std::int16_t> samples = quantised(**buffer);
        live = lease->process(samples.data(), samples.size());
        if (live) partialCoalescer.consider(lease->partialHypothesis(), now());
    }
    // The preview's job ends with the take; its final text is never used.
    lease.giveBackUnfinished();
    // True once a preview decoder was leased, whether or not it produced any text.
    return true;
}

// ---- Legacy path (incremental decoder) ----

SpeechEngine::Triple SpeechEngine::transcribeLegacy(const fs::path& audioURL, const std::vector<std::string>& contextTerms,
                                                    const PartialTextCallback& onPartialText, double audioSeconds) {
    // Authorisation, locale resolution, a model for the locale and its local acoustic files are
    // checked in that order, each failing with its own error.
    ensureSpeechAuthorization();
    const std::string requested = configuredOrSystemLocale();
    const std::optional<std::string> resolved = resolveLegacyLocale(requested, installedIdentifiers());
    if (!resolved) throw TranscriptionError::unsupportedLocale(requested);
    const std::optional<SphinxModel> recognizer = SphinxModels::forLocale(*resolved);
    if (!recognizer)
        throw TranscriptionError::engineUnavailable(std::string(LinuxNames::classicRecognizerName) + " not available for " +
                                                    *resolved);
    if (!supportsOnDeviceRecognition(*recognizer)) {
        throw TranscriptionError::onDeviceUnavailable(*resolved);
    }
    return transcribeRecognizedAudio(*recognizer, audioURL, audioSeconds, contextTerms, onPartialText, true);
}

// Legacy helpers

bool SpeechEngine::supportsOnDeviceRecognition(const SphinxModel& recognizer) {
    // A pocketsphinx model is a set of local files: it cannot recognise
    // anywhere but here. Anything that is not a local model never gets audio.
    std::error_code ec;
    // A model counts as local when its acoustic model folder holds an "mdef" file; a filesystem
    // error counts as not local.
    return fs::exists(recognizer.acousticModel / "mdef", ec);
}

SpeechEngine::Triple SpeechEngine::transcribeRecognizedAudio(const SphinxModel& recognizer, const fs::path& audioURL,
                                                             double audioSeconds,
                                                             const std::vector<std::string>& contextTerms,
                                                             const PartialTextCallback& onPartialText,
                                                             bool requireOnDevice) {
    std::shared_ptr<PartialTextCoalescer> coalescer =
        onPartialText ? std::make_shared<PartialTextCoalescer>(onPartialText) : nullptr;
    RecognitionRequest request;
    // shouldReportPartialResults keeps its default of true here, so partial text is offered
    // whenever a callback was given.
    request.requiresOnDeviceRecognition = requireOnDevice;
    if (!contextTerms.empty()) request.contextualStrings = contextTerms;
    if (auto prepared = PersonalModel::shared().preparedConfiguration(recognizer.localeIdentifier)) {
        request.customizedLanguageModel = prepared;
        PersonalModel::shared().recordAttachment(recognizer.localeIdentifier, PersonalModel::RequestKind::audioFile);
    }
    const double timeout = classicTimeoutSeconds(audioSeconds);
    const std::optional<std::vector<std::int16_t>> samples = recordingSamples(audioURL);
    // Unlike the analyzer path, an unreadable recording here is a transcription failure, not a
    // missing file.
    if (!samples) throw TranscriptionError::transcriptionFailed("the recording could not be read");
    std::string error;
    DecoderPool::Lease lease = DecoderPool::shared().acquire(recognizer, &error);
    if (!lease)
        throw TranscriptionError::engineUnavailable(std::string(LinuxNames::classicRecognizerName) + " not available for " +
                                                    recognizer.localeIdentifier);
    lease->configure(request.contextualStrings, request.customizedLanguageModel);
    std::function<void(const std::string&)> offer;
    if (coalescer && request.shouldReportPartialResults)
        offer = [coalescer](const std::string& text) { coalescer->consider(text, now()); };
    // A quarter of a second at a time, like audio arriving.
    auto job = DecodeJob::start(std::move(lease), *samples, 4000, offer);
    // The same deadline scheme as the whole-take path, with the classic timeout: a false result
    // means the decode did not finish in time.
    const bool finished = job->waitFor(timeout);
    std::lock_guard<std::mutex> guard(job->mutex);
    const char* identifier = EngineIdentifier::incrementalDecoder();
    if (finished && !job->failure) {
        if (platform::text::trimmed(job->finalText).empty()) throw TranscriptionError::emptyTranscript();
        return {job->finalText, false, identifier};
    }
    // After a failure or the timeout, any non-blank partial text is returned as truncated. Only
    // when no text was heard does the call throw, with the failure or a timeout message.
    if (!platform::text::trimmed(job->latest).empty()) return {job->latest, true, identifier};
    throw TranscriptionError::transcriptionFailed(finished ? *job->failure : "on-device recognition timed out");
}
