// The doctor report: whether each piece a dictation needs is ready on this
// machine, and what to do about the ones that are not.
#include "Base/AppPaths.h"
#include "Base/DictationErrorKind.h"
#include "Base/DictionaryFile.h"
#include "CLI/HistoryCommands.h"
#include "CLI/OndiraCLI.h"
#include "CLI/TextCommands.h"
#include "Engine/SpeechEngine.h"
#include "Engine/SphinxRecognizer.h"
#include "Input/HotkeyTypes.h"
#include "Platform/LinuxNames.h"
#include "Learning/DictationLogger.h"
#include "Learning/PersonalModel.h"
#include "Platform/Bundle.h"
#include "Platform/SystemReadiness.h"
#include "Platform/Unicode.h"
#include "Text/PolishService.h"
#include "Text/Snippets.h"

#include <optional>

namespace OndiraCLI {

namespace {

// Separator between a finding and what to do about it, used by every value builder below.
const char* kDash = " \u2014 ";

// Pads the label to 19 columns so the colons line up: "hotkey" (6 characters) gets 13 spaces
// before ": ". A longer label is not cut; it only pushes its colon right.
std::string line(const std::string& label, const std::string& value) {
    std::string padded = label;
    if (padded.size() < 19) padded.append(19 - padded.size(), ' ');
    return padded + ": " + value;
}

// plural(1, "term", "terms") gives "1 term"; 0 and every other count take the plural form, as in
// "0 terms".
std::string plural(int count, const std::string& singular, const std::string& pluralForm) {
    return std::to_string(count) + " " + (count == 1 ? singular : pluralForm);
}

std::string soundServerValue(const DoctorState& s) {
    // soundServer is set only when the probe reached the server. Otherwise the probe's error text
    // is followed by the fixed remedy for soundServerNotRunning.
    if (s.soundServer) return *s.soundServer + " (running)";
    return "NOT reachable (" + s.soundServerError + ")" + kDash +
           MicrophoneFaults::remedy(MicrophoneFault::soundServerNotRunning);
}

std::string inputSourceValue(const DoctorState& s) {
    // Without a sound server the source can't be known, so no source or monitor detail is shown.
    if (!s.soundServer) return std::string("unknown") + kDash + "the sound server must run first";
    // gatherDoctorState sets microphoneAuthorized only when the server is reachable and a default
    // source exists. With the server checked above, false here means there is no input source.
    if (!s.microphoneAuthorized) {
        return "none: " + MicrophoneFaults::problem(MicrophoneFault::noInputDevice) + kDash +
               MicrophoneFaults::remedy(MicrophoneFault::noInputDevice);
    }
    std::string value = s.defaultSource;
    // The source name is still shown, with a note that it is an output's monitor and how to pick a
    // real input.
    if (s.defaultSourceIsMonitor) {
        value += std::string(" (the monitor of an output, not a microphone)") + kDash +
                 "choose a real input under Input Devices in pavucontrol";
    }
    return value;
}

std::string speechModelValue(const DoctorState& s) {
    // speechAuthorized is the probe's "complete" flag. speechModelMissing names what the probe did
    // not find in the model directory.
    if (s.speechAuthorized) return "installed (" + s.speechModelPath + ")";
    return "NOT installed (" + s.speechModelMissing + " is missing)" + kDash +
           "install it: sudo apt install pocketsphinx-en-us";
}

std::string speechLanguageValue(const DoctorState& s) {
    // speechLanguageModel is the supported locale found for the configured language. Equal means
    // an exact model; different means a model of the same language is used instead.
    if (s.speechLanguageModel) {
        if (*s.speechLanguageModel == s.speechLanguage) return s.speechLanguage + " (its own model)";
        return s.speechLanguage + ", recognised with the " + *s.speechLanguageModel + " model of the same language";
    }
    // Cuts the locale at the first of _ - . @ to get the bare language, so "de_DE.UTF-8" gives
    // "de". With none of these present, find_first_of returns npos and the whole identifier is
    // kept.
    const std::string language = s.speechLanguage.substr(0, s.speechLanguage.find_first_of("_-.@"));
    // Each row pairs a language code (row[0]) with a package name (row[1]). The first matching row
    // supplies the install command; with no match, the generic advice below is used.
    for (const auto& row : LinuxNames::speechModelPackages)
        if (language == row[0])
            return s.speechLanguage + ": NO installed model" + kDash + "install it: " + LinuxNames::packageInstallCommand +
                   row[1];
    return s.speechLanguage + ": NO installed model" + kDash +
           "no model is packaged for this language; choose another in the hub or put a pocketsphinx model into the model "
           "directory";
}

std::string accessibilityBusValue(const DoctorState& s) {
    if (!s.accessibilityBusReachable) {
        return std::string("NOT reachable (focused-text reading will not work)") + kDash +
               "install at-spi2-core and log in again";
    }
    std::string value = "AT-SPI bus reachable";
    // The hint is added only when the bus reports assistive technologies as off.
    if (s.assistiveTechnologiesEnabled == false) {
        value += std::string(", assistive technologies off") + kDash +
                 "turn them on: gsettings set org.gnome.desktop.interface toolkit-accessibility true";
    }
    return value;
}

std::string keyInjectionValue(const DoctorState& s) {
    if (s.xtestAvailable) return "XTest available";
    return std::string("NOT available (typing and paste will not work)") + kDash +
           "run Ondira in an X11 session whose X server has the XTEST extension";
}

std::string displayValue(const DoctorState& s) {
    // Only "x11" and "wayland" are told apart. Any other value, the empty string included, is
    // reported as no session.
    if (s.displaySession == "x11") return "X11 (" + s.displayDetail + ")";
    if (s.displaySession == "wayland") {
        return "Wayland (" + s.displayDetail + ")" + kDash +
               "global hotkeys and typing need X11: choose an X11 (Xorg) session at the login screen";
    }
    return "none (" + s.displayDetail + ")" + kDash + "start Ondira inside a graphical X11 session";
}

// The key as the user presses it, then the name config.json stores for it
// when that name is not the same word.
std::string hotkeyName(const std::string& stored) {
    // A name that is not a hotkey is shown as stored; hotkeyValue reports that case on its own.
    const std::optional<HotkeyMode> mode = HotkeyModes::fromRawValue(stored);
    if (!mode) return stored;
    const std::string pressed = HotkeyModes::shortTitle(*mode);
    // If the short title equals the stored name apart from case, only the title is shown.
    // Otherwise the stored name follows it in parentheses.
    return platform::text::equalsIgnoringCase(pressed, stored) ? pressed : pressed + " (" + stored + ")";
}

std::string hotkeyValue(const DoctorState& s) {
    if (!s.hotkeyRecognised) {
        // The lambda joins every raw value with ", ", so the message names every key config.json
        // accepts.
        return "'" + s.hotkey + "' in config.json is not a hotkey" + kDash + "set \"hotkey\" to one of " + [] {
            std::string all;
            for (const HotkeyMode m : HotkeyModes::allCases()) all += (all.empty() ? "" : ", ") + HotkeyModes::rawValue(m);
            return all;
        }();
    }
    const std::string key = hotkeyName(s.hotkey);
    // Precedence: a value from config.json, then a config file that could not be read, then the
    // plain default.
    if (s.hotkeyFromConfig) return key + " (config.json)";
    // A file that could not be read may well set another key: the default is
    // what dictation uses now, not what the user chose.
    if (!s.configProblem.empty())
        return key + " (default; config.json could not be read: " + s.configProblem + ")" + kDash +
               "repair or remove the file";
    return key + " (default; config.json sets none)";
}

std::string polishValue(const DoctorState& s) {
    std::string value = s.polishHelperPresent ? "present" : "MISSING";
    // polishAvailable is optional. With no probe result, only whether the helper is present is
    // shown.
    if (s.polishAvailable) {
        value += std::string(kDash) + (*s.polishAvailable ? "available" : "unavailable");
        // The reason may end with the helper's own lines; the report keeps
        // one line per fact.
        const std::string reason = platform::text::join(platform::text::splitLines(s.polishReason), "; ");
        if (!reason.empty()) value += " (" + reason + ")";
    }
    return value;
}

// What to do about a rewrite that would not run, beside the line that says so.
std::optional<std::string> polishRemedy(const DoctorState& s) {
    // A missing helper comes first. The probe's own remedy is shown only when the probe said
    // unavailable and supplied one.
    if (!s.polishHelperPresent) return "reinstall Ondira: mirvane belongs in " + s.polishHelperDirectory;
    if (s.polishAvailable == false && !s.polishRemedy.empty()) return s.polishRemedy;
    return std::nullopt;
}

}  // namespace

// The order of lines is fixed. The personal model, dictionary, snippets, history logging, polish
// remedy and personal model use lines appear only when the gathered state holds a value or a
// problem for them.
std::vector<std::string> doctorLines(const DoctorState& s) {
    // First the nine facts every report has, in their own words; then what
    // this desktop adds: the pieces those facts stand on here, each with
    // what to do when it is missing.
    std::vector<std::string> lines = {
        line("microphone", s.microphoneAuthorized ? "authorized" : "NOT authorized"),
        line("speech recognition", s.speechAuthorized ? "authorized" : "NOT authorized"),
        line("accessibility", s.accessibilityTrusted ? "trusted" : "NOT trusted (hotkey + paste will not work)"),
        line("on-device speech", s.onDeviceSpeechSupported ? "asset ready" : "not ready for this locale"),
        line("polish helper", polishValue(s)),
    };
    // personalModelEnabled is optional: unset, there is no line. The compiled note is added only
    // when that is known too.
    if (s.personalModelEnabled) {
        std::string value = *s.personalModelEnabled ? "enabled" : "disabled";
        if (s.personalModelCompiled) value += *s.personalModelCompiled ? ", compiled" : ", not yet built";
        lines.push_back(line("personal model", value));
    }
    // A store that could not be read says so, in the words of the command
    // that lists it, rather than passing for an empty one.
    if (!s.dictionaryProblem.empty()) lines.push_back(line("dictionary", dictionaryUnreadable(s.dictionaryProblem)));
    else if (s.dictionaryTermCount) lines.push_back(line("dictionary", plural(*s.dictionaryTermCount, "term", "terms")));
    if (!s.snippetsProblem.empty()) lines.push_back(line("snippets", snippetsUnreadable(s.snippetsProblem)));
    else if (s.snippetCount) lines.push_back(line("snippets", plural(*s.snippetCount, "snippet", "snippets")));
    // A history that could not be read takes precedence over its count. When history logging is
    // unset, the line is left out entirely.
    if (s.historyLoggingEnabled) {
        std::string value = *s.historyLoggingEnabled ? "ON" : "OFF";
        if (!s.historyProblems.empty()) {
            value += " (the history could not be read: " + platform::text::join(s.historyProblems, "; ") + ")";
        } else if (s.historyEntryCount) {
            // With 3 entries and one file missing 2 lines, this gives "ON (3 entries retained; 2
            // lines of <path> could not be read and are left out)".
            std::vector<std::string> parts = {plural(*s.historyEntryCount, "entry", "entries") + " retained"};
            parts.insert(parts.end(), s.historyLinesLeftOut.begin(), s.historyLinesLeftOut.end());
            value += " (" + platform::text::join(parts, "; ") + ")";
        }
        lines.push_back(line("history logging", value));
    }

    // These eight lines are in every report, after the optional ones above.
    lines.push_back(line("sound server", soundServerValue(s)));
    lines.push_back(line("input source", inputSourceValue(s)));
    lines.push_back(line("speech model", speechModelValue(s)));
    lines.push_back(line("speech language", speechLanguageValue(s)));
    lines.push_back(line("accessibility bus", accessibilityBusValue(s)));
    lines.push_back(line("key injection", keyInjectionValue(s)));
    lines.push_back(line("display session", displayValue(s)));
    lines.push_back(line("hotkey", hotkeyValue(s)));
    if (auto remedy = polishRemedy(s)) lines.push_back(line("polish remedy", *remedy));
    if (s.personalModelAttached)
        lines.push_back(line("personal model use",
                             *s.personalModelAttached ? "attached to recognition" : "NOT attached to recognition"));
    return lines;
}

// Resolves the persisted locale against the system locale, then maps the result to a supported
// one. If none is supported, the requested identifier is returned unchanged. Both personal model
// status calls use this, so they look up the same locale.
std::string recognitionLocaleIdentifier() {
    const std::string requested = SpeechEngine::resolveConfiguredLocaleIdentifier(
        SpeechEngine::loadPersistedLocale(*AppPaths::userDefaults()), SpeechEngine::currentSystemLocaleIdentifier());
    return SpeechEngine::supportedLocale(requested).value_or(requested);
}

// Only these six facts decide the exit status. Accessibility, speech language, polish, the
// personal model and the stores add lines but never make doctor fail.
bool doctorReady(const DoctorState& s) {
    return s.soundServer.has_value() && s.microphoneAuthorized && s.speechAuthorized && s.xtestAvailable &&
           s.displaySession == "x11" && s.hotkeyRecognised;
}

// Runs each probe in turn and copies its results into one DoctorState. Some fields are derived
// from others: the bus and XTest results give accessibilityTrusted, and the model and locale give
// onDeviceSpeechSupported.
DoctorState gatherDoctorState() {
    namespace readiness = platform::readiness;
    DoctorState s;

    const readiness::SoundServer sound = readiness::probeSoundServer();
    if (sound.reachable) {
        // The server name, then a space and the version when the probe reported one.
        s.soundServer = sound.name + (sound.version.empty() ? "" : " " + sound.version);
    } else {
        s.soundServerError = sound.error;
    }
    // The microphone counts as authorized when the sound server is reachable and has a default
    // source; no other permission is consulted.
    s.microphoneAuthorized = sound.reachable && sound.defaultSourceExists;
    s.defaultSource = sound.defaultSource;
    s.defaultSourceIsMonitor = sound.defaultSourceIsMonitor;

    const readiness::SpeechModel model = readiness::probeSpeechModel(SphinxModels::modelDirectory());
    s.speechAuthorized = model.complete;
    s.speechModelPath = model.directory.string();
    s.speechModelMissing = model.missing;
    SpeechEngine& engine = SpeechEngine::shared();
    // Loads the persisted locale into the shared engine before reading it back, so this changes
    // the engine's state for the rest of the process.
    engine.applyPersistedLocale(*AppPaths::userDefaults());
    s.speechLanguage = engine.locale();
    s.speechLanguageModel = SpeechEngine::supportedLocale(s.speechLanguage);
    // On-device speech needs both a complete model and a supported locale.
    s.onDeviceSpeechSupported = s.speechAuthorized && s.speechLanguageModel.has_value();

    const readiness::AccessibilityBus bus = readiness::probeAccessibilityBus();
    s.accessibilityBusReachable = bus.reachable;
    s.assistiveTechnologiesEnabled = bus.enabled;

    const readiness::XTest xtest = readiness::probeXTest();
    s.xtestAvailable = xtest.available;
    // Trust is judged from the bus and XTest results together.
    s.accessibilityTrusted = readiness::accessibilityTrusted(bus, xtest);

    const readiness::DisplaySession display = readiness::probeDisplaySession();
    s.displaySession = display.type;
    s.displayDetail = display.detail;

    const AppPaths::ConfigLookup hotkey = AppPaths::lookUpConfigValue("hotkey");
    s.hotkeyFromConfig = hotkey.value.has_value();
    // "fn" is used when config.json sets no hotkey; hotkeyFromConfig records which case happened.
    s.hotkey = hotkey.value.value_or("fn");
    s.configProblem = hotkey.problem.value_or("");
    // The one reading of the stored name, the hotkey manager's.
    s.hotkeyRecognised = HotkeyModes::fromRawValue(s.hotkey).has_value();

    s.polishHelperPresent = AppPaths::mirvaneHelperURL().has_value();
    s.polishHelperDirectory = platform::Bundle::helperDirectory().string();
    {
        // The helper starts only once its model server answers, so asking it
        // is what says whether a rewrite would run now; a helper that is
        // merely on disk says nothing about that. One that is missing is
        // not started.
        const auto client = PolishService::create();
        // The client is shut down right after the probe, inside this block.
        const PolishService::Availability availability = client->probeAvailability();
        client->shutdown();
        s.polishAvailable = availability.available;
        s.polishReason = availability.reason;
        s.polishRemedy = availability.remedy;
    }

    const DictionaryFile::RawTerms terms = DictionaryFile::rawTerms();
    // Exactly one of the problem or the count is set; terms is dereferenced only when there is no
    // error.
    if (terms.error) s.dictionaryProblem = *terms.error;
    else s.dictionaryTermCount = static_cast<int>(terms.terms->size());
    const Snippets::Loaded snippets = Snippets::loadSnippets();
    if (snippets.error) s.snippetsProblem = *snippets.error;
    else s.snippetCount = static_cast<int>(snippets.rows.size());

    {
        const PersonalModel::Status model =
            PersonalModel::shared().currentStatus(recognitionLocaleIdentifier(), PersonalModel::isEnabled(), 0);
        s.personalModelEnabled = model.enabled;
        // Compiled only when the model bytes, the vocabulary bytes and the cached locale are all
        // present.
        s.personalModelCompiled = model.modelBytes && model.vocabularyBytes && model.cachedLocale;
        s.personalModelAttached = PersonalModel::isAttachable(model);
    }

    // The one read `history` makes: a line it leaves out is never counted
    // as an entry here.
    DictationLogger& history = DictationLogger::shared();
    s.historyLoggingEnabled = history.isLoggingEnabled();
    const DictationLogger::HistoryRead read = history.readHistory();
    // Entries are counted from the same read whose skipped lines become sentences below.
    s.historyEntryCount = static_cast<int>(read.entries.size());
    s.historyProblems = read.unreadableFiles;
    for (const auto& skipped : read.skippedLines) s.historyLinesLeftOut.push_back(linesLeftOutSentence(skipped));
    return s;
}

}  // namespace OndiraCLI
