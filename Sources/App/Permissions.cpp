/*
 * Tests live whether the microphone, speech model and accessibility grants are there, by asking
 * the sound server, the speech engine, the AT-SPI bus and XTest. Each failure becomes a Diagnosis
 * with the user's words, an impact and, where one exists, a fix command. isGranted takes a test
 * probe from the shared gProbes under gProbesLock and falls back to the real probe when that slot
 * is empty. The async calls run every probe on one serial worker and post results to the main
 * queue. probeChangesAsync merges repeated requests through the busy and again flags of a shared
 * RepeatedProbe.
 */
#include "App/Permissions.h"

#include "Engine/MicrophoneRecorder.h"
#include "Engine/SpeechEngine.h"
#include "Engine/TranscriptionTypes.h"
#include "Platform/Launch.h"
#include "Platform/LinuxNames.h"
#include "Platform/Log.h"
#include "Platform/Queues.h"
#include "Platform/SystemReadiness.h"
#include "Platform/Unicode.h"
#include "UI/Notice.h"
#include "Engine/SphinxRecognizer.h"

#include <gtk/gtk.h>

#include <mutex>

namespace {

// The probes run on a worker; a service that stops answering still must not
// hold the answers of the others up for long.
constexpr double soundServerTimeoutSeconds = 1.0;
// Both timeouts are one second, given in the unit each readiness call takes (seconds here,
// milliseconds for the bus).
constexpr int accessibilityBusTimeoutMs = 1000;

// Guards gProbes, which setProbes may replace while the worker reads it in isGranted or diagnose.
std::mutex gProbesLock;
// An empty function in any slot means the real test is used for that grant.
OndiraPermission::Probes gProbes;

bool microphoneAvailable() { return MicrophoneRecorder::isMicrophoneAuthorized(); }

// The same checks a recognition makes before it decodes: some model is
// installed, and one serves the recognition language.
bool speechModelInstalled() {
    SpeechEngine& engine = SpeechEngine::shared();
    // Any TranscriptionError from the authorization, locale or model check counts as no model;
    // other exception types propagate to the caller.
    try {
        engine.ensureSpeechAuthorization();
        const auto resolved = SpeechEngine::supportedLocale(engine.locale());
        // The engine supports no locale for this language, so no installed model can serve it.
        if (!resolved) return false;
        engine.ensureSpeechModelInstalled(SpeechEngine::selectedModernPath(SpeechEngine::isDictationTranscriberEnabled()),
                                          *resolved);
        return true;
    } catch (const TranscriptionError&) {
        return false;
    }
}

// Reading the focused field needs the AT-SPI bus up and switched on (other
// toolkits than GTK only export their widgets then); typing needs XTest.
// Asked through the watches: the refresh asks every few seconds.
bool accessibilityAvailable() {
    return platform::readiness::accessibilityTrusted(platform::readiness::watchedAccessibilityBus(accessibilityBusTimeoutMs),
                                                     platform::readiness::watchedXTest());
}

// Keeps the text before the first of "_", "-", "." or "@", lowercased: "pt_BR.UTF-8" gives "pt".
// With no separator, find_first_of returns npos and the whole string is kept: "de" stays "de".
std::string languageOf(const std::string& locale) {
    const auto end = locale.find_first_of("_-.@");
    return platform::text::lowercased(locale.substr(0, end));
}

OndiraPermission::Diagnosis diagnoseMicrophone() {
    OndiraPermission::Diagnosis d;
    const auto sound = platform::readiness::watchedSoundServer(soundServerTimeoutSeconds);
    // Both must hold; a reachable server with no default input still cannot record.
    d.granted = sound.reachable && sound.defaultSourceExists;
    if (d.granted) return d;
    d.impact = "Ondira can't record until it is back.";
    // An unreachable server is reported first, since its input source cannot be known then.
    if (!sound.reachable) {
        d.problem = "The sound server isn't running" + (sound.error.empty() ? std::string(".") : " (" + sound.error + ").");
        d.command = LinuxNames::soundServerStartCommand;
    } else {
        d.problem = sound.defaultSource.empty() ? "The sound server has no input source."
                                                : "The sound server's input “" + sound.defaultSource + "” isn't there.";
        d.command = LinuxNames::chooseInputSourceCommand;
    }
    // The button only helps when a microphone settings pane is found on the PATH.
    d.fixableByButton = !OndiraPermission(OndiraPermission::microphone).settingsPage().command.empty();
    return d;
}

OndiraPermission::Diagnosis diagnoseSpeech() {
    OndiraPermission::Diagnosis d;
    d.granted = speechModelInstalled();
    if (d.granted) return d;
    d.impact = "Ondira can't turn speech into text until it is back.";
    const std::string locale = SpeechEngine::shared().locale();
    const std::string language = TranscriptionError::languageName(locale);
    std::string package;
    // No break, so if several rows match the language, the last one's package is used.
    for (const auto& row : LinuxNames::speechModelPackages)
        if (languageOf(locale) == row[0]) package = row[1];
    if (!package.empty()) {
        d.problem = "No speech model for " + language + " is installed. Install the package " + package + ".";
        d.command = LinuxNames::packageInstallCommand + package;
    } else {
        d.problem = "No speech model for " + language +
                    " is installed, and none is packaged for this system. Put a "
                    "pocketsphinx model for it into " +
                    SphinxModels::modelDirectory().string() + ", or choose another language in the hub.";
    }
    return d;
}

OndiraPermission::Diagnosis diagnoseAccessibility() {
    OndiraPermission::Diagnosis d;
    const auto xtest = platform::readiness::watchedXTest();
    const auto bus = platform::readiness::watchedAccessibilityBus(accessibilityBusTimeoutMs);
    // An unknown enabled state (empty optional) counts as switched off.
    d.granted = xtest.available && bus.reachable && bus.enabled.value_or(false);
    if (d.granted) return d;
    // Without XTest nothing can be typed at all, so this case returns before the bus is looked at,
    // with no command.
    if (!xtest.available) {
        d.impact = "Ondira can't type into other apps until it is back.";
        // No button can add an extension to the X server.
        d.problem = "The display doesn't accept synthetic key events (XTest" +
                    (xtest.error.empty() ? std::string(")") : ": " + xtest.error + ")") +
                    ", so Ondira can't type. Log in to an X11 (Xorg) session.";
        return d;
    }
    // A bus that did not answer in time may still run (and show a password
    // field): text is held back meanwhile, and no second one is started.
    if (bus.timedOut) {
        d.impact = "Until it answers, Ondira holds dictated text back: it can't tell whether the focused field is a "
                   "password field.";
        d.problem = "The accessibility bus didn't answer in time" +
                    (bus.error.empty() ? std::string(".") : " (" + bus.error + ").");
        return d;
    }
    // Typing and pasting go through XTest; the bus only tells whether the
    // text landed and which words the focused app shows.
    d.impact = "Dictation still types and pastes, but Ondira can't check that the text landed, nor recognise a "
               "password field.";
    // The launcher command is shown only to copy; fixableByButton stays false here.
    if (!bus.reachable) {
        d.problem = "The accessibility bus isn't running" + (bus.error.empty() ? std::string(".") : " (" + bus.error + ").");
        d.command = "/usr/libexec/at-spi-bus-launcher --launch-immediately &";
        return d;
    }
    d.problem = std::string("The desktop's ") + LinuxNames::assistiveTechnologiesName + " are switched off.";
    d.command = "gsettings set org.gnome.desktop.interface toolkit-accessibility true";
    // Of all the accessibility failures, only the switched-off setting is marked fixable by the
    // row's button.
    d.fixableByButton = true;
    return d;
}

// One worker for every probe, so probes never pile up on a stalled service.
platform::SerialQueue& probeQueue() {
    // Created on first use and never deleted; every async probe below goes through this one serial
    // queue.
    static auto* queue = new platform::SerialQueue("permission probes", platform::QoS::userInitiated);
    return *queue;
}

bool isOnPath(const std::string& program) {
    // GLib returns a newly allocated path or null; g_free accepts null, so both results are freed
    // the same way.
    gchar* found = g_find_program_in_path(program.c_str());
    const bool installed = found != nullptr;
    g_free(found);
    return installed;
}

}  // namespace

// ---------------------------------------------------------------- OndiraPermission

const std::array<OndiraPermission, 3>& OndiraPermission::allCases() {
    static const std::array<OndiraPermission, 3> cases = {microphone, speech, accessibility};
    return cases;
}

// A linear search over the three cases; an unknown string gives nullopt.
std::optional<OndiraPermission> OndiraPermission::fromRawValue(std::string_view raw) {
    for (OndiraPermission p : allCases())
        if (raw == p.rawValue()) return p;
    return std::nullopt;
}

const char* OndiraPermission::rawValue() const {
    switch (value_) {
        case microphone: return "microphone";
        case speech: return "speech";
        case accessibility: return "accessibility";
    }
    // Reached only if value_ holds a value outside the three enumerators.
    return "";
}

const char* OndiraPermission::title() const {
    switch (value_) {
        case microphone: return "Microphone";
        case speech: return "Speech Recognition";
        case accessibility: return "Accessibility";
    }
    return "";
}

std::string OndiraPermission::why() const {
    switch (value_) {
        case microphone: return std::string("Captures your voice. Audio never leaves ") + LinuxNames::thisComputer + ".";
        case speech: return std::string("Runs ") + LinuxNames::onDeviceModelOwner + " on-device transcription model.";
        case accessibility:
            return "Lets Ondira type the text into the app you are using.";
    }
    return "";
}

std::string OndiraPermission::note() const {
    // Whether a field is a password field is known only through the
    // accessibility bus: with it off, the text goes wherever the focus is.
    if (value_ == accessibility) return "Password fields are recognised, and get no text, only while this is on.";
    return "";
}

void OndiraPermission::setProbes(Probes probes) {
    std::lock_guard<std::mutex> guard(gProbesLock);
    gProbes = std::move(probes);
}

OndiraPermission::Probes OndiraPermission::realProbes() {
    return {microphoneAvailable, speechModelInstalled, accessibilityAvailable};
}

bool OndiraPermission::isGranted() const {
    // The probe is copied under the lock and called after it is released, so a slow probe never
    // blocks setProbes or other callers.
    std::function<bool()> probe;
    {
        std::lock_guard<std::mutex> guard(gProbesLock);
        probe = value_ == microphone ? gProbes.microphone : value_ == speech ? gProbes.speech : gProbes.accessibility;
    }
    // An empty slot stands for the real test, looked up again on each call.
    if (!probe) {
        const Probes real = realProbes();
        probe = value_ == microphone ? real.microphone : value_ == speech ? real.speech : real.accessibility;
    }
    return probe();
}

bool OndiraPermission::allGranted() {
    // Stops at the first missing grant: with the microphone missing, speech and accessibility are
    // not probed.
    for (OndiraPermission p : allCases())
        if (!p.isGranted()) return false;
    return true;
}

OndiraPermission::SettingsPage OndiraPermission::settingsPage(
    const std::function<bool(const std::string& program)>& isInstalled) const {
    SettingsPage page;
    switch (value_) {
        case microphone: page.instructions = LinuxNames::microphoneAccessRemedy; break;
        case speech: page.instructions = LinuxNames::speechRecognitionAccessRemedy; break;
        case accessibility: page.instructions = LinuxNames::accessibilityAccessRemedy; break;
    }
    for (const auto& row : LinuxNames::settingsPanes) {
        // Each row holds the permission's raw value, a program and its argument. The first row for
        // this permission whose program is installed wins; with none, command stays empty.
        if (rawValue() != std::string_view(row[0]) || !isInstalled(row[1])) continue;
        page.command = {row[1], row[2]};
        break;
    }
    return page;
}

// Uses the real PATH lookup as the installed test.
OndiraPermission::SettingsPage OndiraPermission::settingsPage() const { return settingsPage(isOnPath); }

void OndiraPermission::openSystemSettings() const {
    const SettingsPage page = settingsPage();
    // Either start failure or having no pane at all falls through to showing the instructions in a
    // notice.
    if (!page.command.empty()) {
        std::string error;
        if (platform::startProgram(page.command, &error)) return;
        platform::log("Permissions", "Could not open " + page.command[0] + ": " + error);
    }
    Notice::show(title(), page.instructions);
}

void OndiraPermission::deliverGrant(bool granted, std::function<void(bool)> completion) {
    // The completion is moved into the main-queue task; a null completion is skipped there.
    platform::MainQueue::async([granted, completion = std::move(completion)] {
        if (completion) completion(granted);
    });
}

void OndiraPermission::deliverSpeechStatus(SpeechStatus status, std::function<void(SpeechStatus)> completion) {
    platform::MainQueue::async([status, completion = std::move(completion)] {
        if (completion) completion(status);
    });
}

// The desktop diagnosis always runs for its words, even when a test probe decides the grant.
OndiraPermission::Diagnosis OndiraPermission::diagnose() const {
    // A test's stand-in probe decides the grant; the words come from the desktop.
    bool replaced;
    {
        std::lock_guard<std::mutex> guard(gProbesLock);
        replaced = value_ == microphone ? bool(gProbes.microphone)
                   : value_ == speech   ? bool(gProbes.speech)
                                        : bool(gProbes.accessibility);
    }
    Diagnosis d = value_ == microphone ? diagnoseMicrophone()
                  : value_ == speech   ? diagnoseSpeech()
                                       : diagnoseAccessibility();
    // A replaced probe's verdict wins. If granted, all desktop text is cleared. If denied but the
    // desktop found nothing wrong, a generic problem is filled in: a false microphone probe on a
    // working desktop gives "Microphone is not available." with an empty impact.
    if (replaced) {
        d.granted = isGranted();
        if (d.granted) {
            d = Diagnosis{};
            d.granted = true;
        } else if (d.problem.empty()) d.problem = std::string(title()) + " is not available.";
    }
    return d;
}

namespace {
// Every grant by id, asked now (the probe queue).
std::map<std::string, bool> askAllGrants() {
    std::map<std::string, bool> grants;
    // Keys are the raw values, e.g. "microphone", which allGranted(grants) later looks up.
    for (OndiraPermission p : OndiraPermission::allCases()) grants[p.id()] = p.isGranted();
    return grants;
}
}  // namespace

void OndiraPermission::probeAllAsync(std::function<void(std::map<std::string, bool>)> completion) {
    probeQueue().async([completion = std::move(completion)] {
        const std::map<std::string, bool> grants = askAllGrants();
        // The finished map is copied into the main-queue task, so the worker's copy can go.
        platform::MainQueue::async([completion, grants] { completion(grants); });
    });
}

void OndiraPermission::probeChangesAsync(const std::shared_ptr<RepeatedProbe>& probe) {
    {
        std::lock_guard<std::mutex> guard(probe->lock);
        // A pass is already queued or running. Flag it to run once more instead of queueing
        // another task; any number of requests meanwhile collapse into that one extra pass.
        if (probe->busy) {
            probe->again = true;
            return;
        }
        probe->busy = true;
    }
    probeQueue().async([probe] {
        for (;;) {
            const std::map<std::string, bool> grants = askAllGrants();
            // last starts empty, so the first pass always differs and is delivered.
            if (grants != probe->last) {
                // Written without the lock: one pass at a time on the serial queue, enforced by
                // busy, is the only writer.
                probe->last = grants;
                platform::MainQueue::async([probe, grants] { probe->changed(grants); });
            }
            // Checked under the lock at the end of each pass, so a request that set again during
            // the pass is never lost between the test and clearing busy.
            std::lock_guard<std::mutex> guard(probe->lock);
            if (!probe->again) {
                probe->busy = false;
                return;
            }
            probe->again = false;
        }
    });
}

void OndiraPermission::diagnoseAllAsync(std::function<void(std::vector<Diagnosis>)> completion) {
    probeQueue().async([completion = std::move(completion)] {
        std::vector<Diagnosis> all;
        // The diagnoses come out in allCases order: microphone, speech, accessibility.
        for (OndiraPermission p : allCases()) all.push_back(p.diagnose());
        platform::MainQueue::async([completion, all] { completion(all); });
    });
}

bool OndiraPermission::allGranted(const std::map<std::string, bool>& grants) {
    for (OndiraPermission p : allCases()) {
        const auto it = grants.find(p.id());
        // A missing key counts as not granted, so an empty map is never all granted.
        if (it == grants.end() || !it->second) return false;
    }
    return true;
}

OndiraPermission::SpeechStatus OndiraPermission::speechAuthorizationStatus() {
    // Only authorized or denied are ever returned; the other statuses are never produced here.
    return OndiraPermission(speech).isGranted() ? SpeechStatus::authorized : SpeechStatus::denied;
}

FirstWindow firstWindow(bool onboardingNeededAtLaunch, bool allGrantedNow) {
    // Launch without onboarding gives the hub. With onboarding needed, it shows onboarding while a
    // grant is still missing, or no window once all have come in.
    if (!onboardingNeededAtLaunch) return FirstWindow::hub;
    return allGrantedNow ? FirstWindow::none : FirstWindow::onboarding;
}
