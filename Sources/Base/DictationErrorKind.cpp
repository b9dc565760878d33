/*
 * Gives each dictation error kind a fixed spelling, a shared ordered list of every kind, and an
 * optional remedy that opens a system settings pane. It also holds the text for microphone faults
 * and picks a fault from three probe results. The fault text lives in one static table indexed by
 * the enumerator's value, so the rows must stay in enumeration order. classify checks the sound
 * server first, then the input device, then whether the device opens, so an earlier failure hides
 * any later one.
 */
#include "Base/DictationErrorKind.h"

namespace DictationErrorKinds {

const std::vector<DictationErrorKind>& allCases() {
    // Built once on first call and shared by every caller after that. Its order is the order
    // callers iterate in. A new kind must be added here as well as to name and remedy.
    static const std::vector<DictationErrorKind> all = {DictationErrorKind::microphonePermissionDenied,
                                                        DictationErrorKind::microphoneAccessOff,
                                                        DictationErrorKind::accessibilityNotTrusted,
                                                        DictationErrorKind::speechModelUnavailable,
                                                        DictationErrorKind::noSpeechDetected,
                                                        DictationErrorKind::transcriptionFailed,
                                                        DictationErrorKind::pasteFailed,
                                                        DictationErrorKind::secureInputBlocked,
                                                        DictationErrorKind::shortHold};
    return all;
}

std::string name(DictationErrorKind kind) {
    // Each case returns the enumerator's own spelling. The empty string after the switch is
    // reached only for a value outside the enumeration.
    switch (kind) {
        case DictationErrorKind::microphonePermissionDenied: return "microphonePermissionDenied";
        case DictationErrorKind::microphoneAccessOff: return "microphoneAccessOff";
        case DictationErrorKind::accessibilityNotTrusted: return "accessibilityNotTrusted";
        case DictationErrorKind::speechModelUnavailable: return "speechModelUnavailable";
        case DictationErrorKind::noSpeechDetected: return "noSpeechDetected";
        case DictationErrorKind::transcriptionFailed: return "transcriptionFailed";
        case DictationErrorKind::pasteFailed: return "pasteFailed";
        case DictationErrorKind::secureInputBlocked: return "secureInputBlocked";
        case DictationErrorKind::shortHold: return "shortHold";
    }
    return "";
}

}  // namespace DictationErrorKinds

std::string settingsPaneRawValue(SettingsPane pane) {
    // Every pane other than microphone maps to "accessibility", so a pane added later would need
    // its own branch here.
    return pane == SettingsPane::microphone ? "microphone" : "accessibility";
}

std::optional<ErrorRemedy> remedy(DictationErrorKind kind) {
    // Only the two microphone kinds and accessibilityNotTrusted map to a pane. The other six kinds
    // list no remedy, so callers get nullopt for them.
    switch (kind) {
        case DictationErrorKind::microphonePermissionDenied:
        case DictationErrorKind::microphoneAccessOff: return ErrorRemedy::openSystemPane(SettingsPane::microphone);
        case DictationErrorKind::accessibilityNotTrusted: return ErrorRemedy::openSystemPane(SettingsPane::accessibility);
        case DictationErrorKind::speechModelUnavailable:
        case DictationErrorKind::noSpeechDetected:
        case DictationErrorKind::transcriptionFailed:
        case DictationErrorKind::pasteFailed:
        case DictationErrorKind::secureInputBlocked:
        case DictationErrorKind::shortHold: return std::nullopt;
    }
    return std::nullopt;
}

namespace MicrophoneFaults {
namespace {
// The three pieces of text for one fault. Each field points at a string literal that lives for the
// whole program, so the table needs no ownership.
struct Wording {
    const char* problem;
    const char* remedy;
    const char* message;
};

// In the order of the enumeration.
const Wording& wording(MicrophoneFault fault) {
    static const Wording table[] = {
        {"the sound server is not running",
         "start it: systemctl --user start pipewire-pulse (PipeWire) or pulseaudio --start",
         "Sound server not running \u2014 start PipeWire or PulseAudio"},
        {"no default input source", "connect a microphone and choose it under Input Devices in pavucontrol",
         "No microphone \u2014 connect one and choose it in pavucontrol"},
        {"the input device is busy", "close the other app using it or choose another input in pavucontrol",
         "The microphone couldn't be started. Another app may be using it."},
    };
    // The enumerator's underlying value is the row index: the first enumerator reads the first
    // row, and so on.
    return table[static_cast<int>(fault)];
}
}  // namespace

// Each accessor copies the literal into a new std::string on every call.
std::string problem(MicrophoneFault fault) { return wording(fault).problem; }
std::string remedy(MicrophoneFault fault) { return wording(fault).remedy; }
std::string message(MicrophoneFault fault) { return wording(fault).message; }

// Example: classify(true, false, false) returns noInputDevice, not deviceBusy, because the checks
// stop at the first false. All three true returns nullopt, meaning no fault.
std::optional<MicrophoneFault> classify(bool serverReachable, bool inputExists, bool inputOpens) {
    if (!serverReachable) return MicrophoneFault::soundServerNotRunning;
    if (!inputExists) return MicrophoneFault::noInputDevice;
    if (!inputOpens) return MicrophoneFault::deviceBusy;
    return std::nullopt;
}

}  // namespace MicrophoneFaults
