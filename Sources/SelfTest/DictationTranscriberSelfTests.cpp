/*
 * Builds the self-test cases that decide between the speech-transcriber and dictation-transcriber
 * recognition paths. They cover the stored switch's default, the pure flag-to-path mapping and the
 * real persisted switch read through the engine's getter and setter. Further cases check the
 * content hints and analysis context the whole-take paths receive, the result mapping shared by
 * both engines, and literal-text scans of the engine's own source. Each case pairs a name, a
 * "teeth" sentence naming the regression it catches, and a lambda returning pass, fail or skip.
 * cases() assembles them in order, and the macro at the end registers the suite.
 */
#include <chrono>

#include "Base/AppPaths.h"
#include "Engine/SpeechEngine.h"
#include "Platform/Unicode.h"
#include "SelfTest/SelfTest.h"
#include "SelfTest/SourceScan.h"

namespace DictationTranscriberSelfTests {

namespace {
using Path = SpeechEngine::RecognitionPath;

// Formats an optional list the way failure messages print it: nullopt gives "nil", while {"Alpha",
// "SPY"} gives Optional(["Alpha", "SPY"]), so a missing entry and an empty list read differently
// in a report.
std::string optionalList(const std::optional<std::vector<std::string>>& list) {
    if (!list) return "nil";
    std::string out = "Optional([";
    // The index picks the prefix: element 0 gets only an opening quote, and every later element
    // gets ", " before its quote, so no separator trails the last one.
    for (std::size_t i = 0; i < list->size(); ++i) out += (i ? ", \"" : "\"") + (*list)[i] + "\"";
    return out + "])";
}

// Builds a case that tests only the pure mapping selectedModernPath(flag) and never touches stored
// settings; flag and expected are captured by value so the lambda stays valid after this function
// returns.
SelfTestCase pathCase(std::string name, std::string teeth, bool flag, Path expected) {
    return {std::move(name), std::move(teeth), [flag, expected] {
                const Path got = SpeechEngine::selectedModernPath(flag);
                if (got == expected) return SelfTestOutcome::pass();
                // The message names the input flag and both paths through SpeechEngine::name, e.g.
                // "selectedModernPath(false): expected X, got Y".
                return SelfTestOutcome::fail(std::string("selectedModernPath(") + (flag ? "true" : "false") +
                                             "): expected " + SpeechEngine::name(expected) + ", got " +
                                             SpeechEngine::name(got));
            }};
}
}  // namespace

// The cases are pushed in a fixed order; the analyzer capability replaces one block with skip
// entries, and an unreadable engine source ends the list before the scan cases.
std::vector<SelfTestCase> cases() {
    std::vector<SelfTestCase> out;
    out.push_back({"dictation transcriber switch defaults OFF",
                   "if the switch ever defaulted to true or stopped being registered, every user who never touched it "
                   "would silently move to the new, less proven path on the next dictation",
                   [] {
                       (void)SpeechEngine::shared();
                       // The shared() call just above runs first, so this reads the switch after
                       // the engine exists, which is the state a user who never touched the
                       // setting would see; pass needs the getter to be false.
                       if (!SpeechEngine::isDictationTranscriberEnabled()) return SelfTestOutcome::pass();
                       return SelfTestOutcome::fail("expected ondira_dictation_transcriber_enabled to default to false");
                   }});
    // Off must map to the speech-transcriber path; together with the default-off case, this fixes
    // what an untouched machine runs.
    out.push_back(pathCase("flag OFF selects the SpeechTranscriber path (today's behavior)",
                           "if the off case ever mapped to the dictation transcriber, every dictation on a machine that "
                           "never touched the setting would silently use the new path",
                           false, Path::speechTranscriber));
    out.push_back(pathCase("flag ON selects the DictationTranscriber path",
                           "if the on case kept mapping to the speech transcriber, turning the switch on would do nothing "
                           "and the personal-model attach point would never run",
                           true, Path::dictationTranscriber));
    // Unlike pathCase, this goes through the real settings store, so it catches the setter and
    // getter disagreeing on key or store even when the pure mapping is right.
    out.push_back({"toggling the real UserDefaults switch flows into path selection",
                   "exercises the real getter and setter, not only the pure mapping: if the setter wrote another store "
                   "or key than the getter reads, flipping the real switch would never change a real dictation",
                   [] {
                       // The current persisted value is saved first; an empty optional means the
                       // key was absent.
                       auto store = AppPaths::userDefaults();
                       const auto remembered = store->persistentObject(SpeechEngine::dictationTranscriberEnabledDefaultsKey);
                       // Scope guard: its destructor runs on every return below, including the
                       // early failure returns, and either writes the saved value back or removes
                       // the key when nothing was stored, so the real setting ends as it began.
                       struct Restore {
                           std::shared_ptr<platform::SettingsStore> store;
                           std::optional<platform::SettingsStore::json> value;
                           ~Restore() {
                               if (value) store->set(SpeechEngine::dictationTranscriberEnabledDefaultsKey, *value);
                               else store->removeObject(SpeechEngine::dictationTranscriberEnabledDefaultsKey);
                           }
                       } restore{store, remembered};
                       // The setter is followed by a fresh getter read, and that read is fed to
                       // the mapping, so a value written somewhere the getter doesn't read yields
                       // the wrong path.
                       SpeechEngine::setDictationTranscriberEnabled(true);
                       Path on = SpeechEngine::selectedModernPath(SpeechEngine::isDictationTranscriberEnabled());
                       if (on != Path::dictationTranscriber)
                           return SelfTestOutcome::fail(std::string("expected .dictationTranscriber after setting "
                                                                    "isDictationTranscriberEnabled = true, got ") +
                                                        SpeechEngine::name(on));
                       // Checking the false direction as well catches a switch that is stuck on
                       // after being set once.
                       SpeechEngine::setDictationTranscriberEnabled(false);
                       Path off = SpeechEngine::selectedModernPath(SpeechEngine::isDictationTranscriberEnabled());
                       if (off != Path::speechTranscriber)
                           return SelfTestOutcome::fail(std::string("path after setting isDictationTranscriberEnabled = "
                                                                    "false: expected speechTranscriber, got ") +
                                                        SpeechEngine::name(off));
                       return SelfTestOutcome::pass();
                   }});

    // The hint and context cases run only when the engine reports analyzer paths; otherwise two
    // skip entries stand in, so the report still lists what was not checked.
    if (SpeechEngine::capabilities().analyzerPaths) {
        out.push_back({"no prepared personal model -> content hints carry no custom-LM hint",
                       "if the no-model branch inserted a customized-language hint anyway, every dictation without a "
                       "compiled personal model would hand the recognizer a hint for an absent model",
                       [] {
                           // With no configuration the expected count is 1, the short-form hint
                           // alone, as the .shortForm case below confirms.
                           const auto count = SpeechEngine::contentHints(std::nullopt).count();
                           if (count == 1) return SelfTestOutcome::pass();
                           return SelfTestOutcome::fail(
                               "content hint count with no prepared configuration: expected 1, got " +
                               std::to_string(count));
                       }});
        out.push_back({"a prepared personal model -> content hints include the custom-LM hint",
                       "if a prepared personal-model configuration never reached the hint set, the personal model would "
                       "silently never attach even once compiled and cached",
                       [] {
                           // A configuration built from two /tmp paths and an empty third field;
                           // this case only counts hints and creates no files. Expected 2: short
                           // form plus the custom-LM hint.
                           const auto count =
                               SpeechEngine::contentHints(PersonalModel::Configuration{"/tmp/ondira-selftest-model.bin",
                                                                                       "/tmp/ondira-selftest-vocab.bin", ""})
                                   .count();
                           if (count == 2) return SelfTestOutcome::pass();
                           return SelfTestOutcome::fail(
                               "content hint count with a prepared configuration: expected 2, got " + std::to_string(count));
                       }});
        out.push_back(
            {".shortForm content hint is present regardless of the personal model",
             "the application dictates sentences and short paragraphs, which is what the short-form hint "
             "describes; it must be joined with the model hint, not replaced by it",
             [] {
                 // Short form is checked both without and with a configuration, so the model hint
                 // must be added alongside it rather than replace it.
                 if (!SpeechEngine::contentHints(std::nullopt).shortForm)
                     return SelfTestOutcome::fail("expected .shortForm present with no personal model");
                 if (!SpeechEngine::contentHints(PersonalModel::Configuration{"/tmp/ondira-selftest-model2.bin",
                                                                              "/tmp/ondira-selftest-vocab2.bin", ""})
                          .shortForm)
                     return SelfTestOutcome::fail("expected .shortForm still present alongside the custom-LM hint");
                 return SelfTestOutcome::pass();
             }});
        out.push_back({"non-empty context terms populate AnalysisContext under the .general tag",
                       "if the builder stopped setting the general entry, neither whole-take path would bias toward the "
                       "user's dictionary or screen terms, with no error to show it",
                       [] {
                           // Three terms; the pass condition is the exact same vector, order
                           // included, stored under the general tag.
                           const std::vector<std::string> terms = {"Alpha", "SPY", "Ondira"};
                           auto context = SpeechEngine::buildAnalysisContext(terms);
                           auto it = context.contextualStrings.find(SpeechEngine::AnalysisContext::general);
                           std::optional<std::vector<std::string>> got;
                           // got stays nullopt when the general key is absent, so a missing entry
                           // prints "nil" and a wrong list prints its contents.
                           if (it != context.contextualStrings.end()) got = it->second;
                           if (got == terms) return SelfTestOutcome::pass();
                           return SelfTestOutcome::fail("contextualStrings[.general]: expected " + optionalList(terms) +
                                                        ", got " + optionalList(got));
                       }});
        out.push_back({"empty context terms leave AnalysisContext.general unset",
                       "an empty but present entry is the \"observed but blank\" shape that causes false signals; with no "
                       "terms the entry is left out, not set to an empty list",
                       [] {
                           // With no terms, pass requires the general key to be absent; a present
                           // entry holding an empty list fails.
                           auto context = SpeechEngine::buildAnalysisContext({});
                           if (context.contextualStrings.count(SpeechEngine::AnalysisContext::general) == 0)
                               return SelfTestOutcome::pass();
                           return SelfTestOutcome::fail(
                               "expected contextualStrings[.general] to be nil for empty context terms");
                       }});
    } else {
        // Skip placeholders keep the same two topics visible in the report when the capability is
        // missing.
        out.push_back(
            {"custom-LM content hint gating (skipped)", "n/a — DictationTranscriber requires the context decoder",
             [] { return SelfTestOutcome::skip("the context decoder required for DictationTranscriber.ContentHint"); }});
        out.push_back({"context term propagation (skipped)", "n/a — AnalysisContext requires the context decoder",
                       [] { return SelfTestOutcome::skip("the context decoder required for AnalysisContext"); }});
    }

    out.push_back({"makeResult maps both engines' outcomes into the same TranscriptionResult shape",
                   "if the mapping into the result ever depended on which engine produced it (trimming skipped, latency "
                   "computed differently), callers would see different behaviour depending on the path",
                   [] {
                       // One fixed instant, one million seconds after a default SystemTime, is
                       // passed in both time slots of both calls, so the engine identifier is the
                       // only argument that differs between a and b.
                       const SystemTime at = SystemTime{} + std::chrono::seconds(1000000);
                       const std::filesystem::path url = "/tmp/ondira-selftest-audio.wav";
                       auto a = SpeechEngine::makeResult("  hello world  ", false, EngineIdentifier::contextDecoder(), url,
                                                         at, at, 3.5);
                       auto b = SpeechEngine::makeResult("  hello world  ", false, EngineIdentifier::personalDecoder(), url,
                                                         at, at, 3.5);
                       // Both texts must equal "hello world": the two leading and two trailing
                       // spaces are removed and the inner single space is kept.
                       if (a.text != b.text || a.text != "hello world")
                           return SelfTestOutcome::fail("text differs by engine: " + a.text + " vs " + b.text);
                       if (a.sourceAudioURL != b.sourceAudioURL)
                           return SelfTestOutcome::fail("sourceAudioURL differs by engine");
                       // A self-check of the setup: if the two identifiers compared equal, the
                       // comparisons above would prove nothing about engine independence.
                       if (a.engineIdentifier == b.engineIdentifier)
                           return SelfTestOutcome::fail("test setup bug: expected distinct engine identifiers");
                       return SelfTestOutcome::pass();
                   }});

    // The helper is given out and a case name for the unavailable-source situation; when it yields
    // no text, the cases collected so far are returned.
    const auto source = SourceScan::speechEngineSourceOr(out, "legacy privacy guard source scan (skipped)");
    if (!source) return out;
    // Copied once into a string that both scan lambdas capture by value.
    const std::string text = *source;
    out.push_back({"legacy on-device privacy guard text is present and unmodified",
                   "the incremental path is refused a recogniser unless on-device recognition is confirmed; if this "
                   "guard were removed, moved after the request is built, or softened, audio could reach a recogniser "
                   "that is not on this machine",
                   [text] {
                       // An exact-literal match: any reformatting of the guard line, such as
                       // spacing or a renamed variable, fails this case even if the behaviour
                       // stays the same.
                       if (SourceScan::contains(text, "if (!supportsOnDeviceRecognition(*recognizer)) {"))
                           return SelfTestOutcome::pass();
                       return SelfTestOutcome::fail("expected the literal on-device privacy guard in transcribeLegacy");
                   }});
    out.push_back({"the new flag's UserDefaults key never appears inside transcribeLegacy",
                   "the new path may only be chosen inside the whole-take branch; if the switch were read in the legacy "
                   "path it could start influencing the incremental recognition",
                   [text] {
                       const std::string from = "SpeechEngine::Triple SpeechEngine::transcribeLegacy(";
                       // The scanned region runs from the function's signature up to the "//
                       // Legacy helpers" marker text.
                       auto body = SourceScan::between(text, from, "// Legacy helpers");
                       if (!body) return SelfTestOutcome::fail("could not locate transcribeLegacy function body to scan");
                       // Skipping from.size() characters drops the signature itself, which assumes
                       // the extracted region begins with it, so only the body is searched.
                       const std::string inside = body->substr(from.size());
                       // Either the defaults key or the getter's name counts as reading the switch
                       // inside the legacy path.
                       if (SourceScan::contains(inside, "ondira_dictation_transcriber_enabled") ||
                           SourceScan::contains(inside, "isDictationTranscriberEnabled"))
                           return SelfTestOutcome::fail(
                               "the new flag key/property must not appear inside transcribeLegacy's body");
                       return SelfTestOutcome::pass();
                   }});
    return out;
}

}  // namespace DictationTranscriberSelfTests

// Registers the suite under "DictationTranscriber", with cases() as the function that builds its
// case list.
ONDIRA_SELFTEST_SUITE("DictationTranscriber", DictationTranscriberSelfTests::cases);
