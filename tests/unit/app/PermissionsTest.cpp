/*
 * Tests the permission layer: the three grants' ids, texts, settings pages and diagnoses,
 * deliveries on the main queue, a repeated probe that reports only changes, live checks against
 * the test session's sound server, accessibility bus and display, the watch that surfaces lost
 * grants, and the choice of the first window at launch. FakeGrants swaps in its own probes through
 * setProbes for as long as it lives, and LiveGrantTest clears them so the real services are asked.
 * RevocationMonitor is one shared instance, so the fixtures reset its active revocation in SetUp
 * before each test.
 */
#include "App/Permissions.h"

#include <gtest/gtest.h>

#include "support/RequireService.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "App/AppDelegate.h"
#include "Base/AppPaths.h"
#include "App/OnboardingWindow.h"
#include "UI/HubWindowController.h"
#include "App/RevocationMonitor.h"
#include "Engine/SpeechEngine.h"
#include "Platform/Bundle.h"
#include "Platform/Queues.h"
#include "support/PrivateDisplay.h"
#include "support/PrivateSessionBus.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {
using P = OndiraPermission;

// Only the test session sets this variable; without it the live tests are skipped.
bool inTestSession() { return std::getenv("ONDIRA_IN_TEST_SESSION") != nullptr; }

// Grants the tests can take away and give back, counting how often each is asked.
struct FakeGrants {
    // One flag per grant, indexed in allCases order: microphone 0, speech 1, accessibility 2. They
    // are atomics because the launch asks its grants off the main thread.
    std::shared_ptr<std::atomic<bool>> granted[3] = {std::make_shared<std::atomic<bool>>(true),
                                                     std::make_shared<std::atomic<bool>>(true),
                                                     std::make_shared<std::atomic<bool>>(true)};
    // Counts microphone probe calls, so a test can tell that a pass or refresh has really asked.
    std::shared_ptr<std::atomic<int>> microphoneAsked = std::make_shared<std::atomic<int>>(0);
    FakeGrants() {
        // The probes capture copies of the shared pointers, not this, so they keep the flags alive
        // on their own.
        auto mic = granted[0], speech = granted[1], access = granted[2];
        auto asked = microphoneAsked;
        OndiraPermission::setProbes({[mic, asked] {
                                         ++*asked;
                                         return mic->load();
                                     },
                                     [speech] { return speech->load(); }, [access] { return access->load(); }});
    }
    // Clears the fake probes so later tests are not answered by flags that are gone.
    ~FakeGrants() { OndiraPermission::setProbes({}); }
    // The grant's value is its index, e.g. P::accessibility stores into granted[2].
    void set(P p, bool on) { granted[static_cast<int>(P::Value(p))]->store(on); }
};

// Gives the id of the revocation the shared monitor holds, or "none" when it holds none.
std::string revocationName() {
    const auto& active = RevocationMonitor::shared().activeRevocation();
    return active ? active->rawValue() : "none";
}
}  // namespace

// The order of allCases is fixed, fromRawValue undoes id for each grant, and an unknown id such as
// "camera" gives no grant.
TEST(OndiraPermission, ThreeGrantsInOrderWithIdsThatRoundTrip) {
    const auto& all = P::allCases();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0], P::microphone);
    EXPECT_EQ(all[1], P::speech);
    EXPECT_EQ(all[2], P::accessibility);
    for (P p : all) EXPECT_EQ(P::fromRawValue(p.id()), p);
    EXPECT_FALSE(P::fromRawValue("camera"));
}

// Each grant's title and explanation are pinned word for word, as the setup window shows them.
TEST(OndiraPermission, EachGrantSaysWhyItIsNeeded) {
    const struct {
        P permission;
        const char* title;
        const char* why;
    } table[] = {
        {P::microphone, "Microphone", "Captures your voice. Audio never leaves this computer."},
        {P::speech, "Speech Recognition", "Runs pocketsphinx's on-device transcription model."},
        {P::accessibility, "Accessibility", "Lets Ondira type the text into the app you are using."},
    };
    for (const auto& row : table) {
        EXPECT_EQ(row.permission.title(), std::string(row.title));
        EXPECT_EQ(row.permission.why(), row.why);
    }
}

// Whether a field is a password field is only known through the
// accessibility bus: the setup window's row says so on a line of its own,
// and so does the diagnosis of a session without the bus.
TEST(OndiraPermission, TheAccessibilityRowSaysPasswordFieldsAreRecognisedOnlyWithTheBusOn) {
    // Only accessibility carries a note; the other two give an empty string.
    EXPECT_EQ(P(P::accessibility).note(), "Password fields are recognised, and get no text, only while this is on.");
    EXPECT_EQ(P(P::microphone).note(), "");
    EXPECT_EQ(P(P::speech).note(), "");
    ONDIRA_REQUIRE_SERVICE(std::getenv("DISPLAY"), "no X display");
    // Points the session bus at a socket that does not exist, so the accessibility bus can't be
    // reached and the diagnosis must explain what that costs.
    ScopedEnv noBus{"DBUS_SESSION_BUS_ADDRESS", std::string("unix:path=/nonexistent/ondira-no-session-bus")};
    const auto diagnosis = P(P::accessibility).diagnose();
    EXPECT_FALSE(diagnosis.granted);
    EXPECT_NE(diagnosis.impact.find("nor recognise a password field"), std::string::npos) << diagnosis.impact;
}

// settingsPage is given a test of whether a program is installed. The microphone prefers
// gnome-control-center over pavucontrol, opens pavucontrol's tab 4 when only it is there, and gets
// no command when neither is; speech and accessibility get no command at all.
TEST(OndiraPermission, SettingsOpenTheInstalledPanelElseTellWhatToDo) {
    const struct {
        P permission;
        std::vector<std::string> installed;
        std::vector<std::string> command;
    } table[] = {
        {P::microphone, {"gnome-control-center", "pavucontrol"}, {"gnome-control-center", "sound"}},
        {P::microphone, {"pavucontrol"}, {"pavucontrol", "--tab=4"}},
        {P::microphone, {}, {}},
        {P::speech, {"gnome-control-center", "pavucontrol"}, {}},
        {P::accessibility, {"gnome-control-center", "pavucontrol"}, {}},
    };
    for (const auto& row : table) {
        const auto page = row.permission.settingsPage([&](const std::string& program) {
            return std::find(row.installed.begin(), row.installed.end(), program) != row.installed.end();
        });
        EXPECT_EQ(page.command, row.command) << row.permission.id() << " with " << row.installed.size() << " installed";
        // Every row still carries instructions, even with no command to run.
        EXPECT_FALSE(page.instructions.empty()) << row.permission.id();
    }
    // With nothing installed, the accessibility instructions must name the "toolkit-accessibility
    // true" setting.
    EXPECT_NE(P(P::accessibility)
                  .settingsPage([](const std::string&) { return false; })
                  .instructions.find("toolkit-accessibility true"),
              std::string::npos);
}

// Both deliveries are queued rather than called at once; the pump runs the main queue for up to
// five seconds until both have arrived.
TEST(OndiraPermission, DeliveriesArriveLaterOnTheMainQueue) {
    std::optional<bool> grant;
    std::optional<P::SpeechStatus> status;
    P::deliverGrant(true, [&](bool g) { grant = g; });
    P::deliverSpeechStatus(P::SpeechStatus::denied, [&](P::SpeechStatus s) { status = s; });
    EXPECT_FALSE(grant) << "never at once";
    platform::MainQueue::pump(5, [&] { return grant && status; });
    EXPECT_EQ(grant, true);
    EXPECT_EQ(status, P::SpeechStatus::denied);
}

// A pass starts the probe off the main thread, waits under the probe's lock until it is no longer
// busy, then pumps a tenth of a second more so a change it queued is delivered.
TEST(OndiraPermission, ARepeatedProbeTellsTheMainQueueOnlyOfChanges) {
    FakeGrants grants;
    auto probe = std::make_shared<P::RepeatedProbe>();
    std::vector<std::map<std::string, bool>> told;
    probe->changed = [&](std::map<std::string, bool> g) { told.push_back(std::move(g)); };
    auto pass = [&] {
        P::probeChangesAsync(probe);
        platform::MainQueue::pump(5, [&] {
            std::lock_guard<std::mutex> g(probe->lock);
            return !probe->busy;
        });
        platform::MainQueue::pump(0.1);
    };
    // Baseline, so only asks made by the passes below are counted.
    const int asked = grants.microphoneAsked->load();
    for (int i = 0; i < 3; ++i) pass();
    EXPECT_EQ(grants.microphoneAsked->load() - asked, 3) << "every pass asks";
    // The first pass reports the grants as a change from nothing; the two after it find them the
    // same and report nothing.
    ASSERT_EQ(told.size(), 1u) << "three passes, nothing changed after the first";
    EXPECT_TRUE(told[0].at("accessibility"));
    // Two passes after the loss, yet it is told only once.
    grants.set(P::accessibility, false);
    pass();
    pass();
    ASSERT_EQ(told.size(), 2u) << "the loss is told once";
    EXPECT_FALSE(told[1].at("accessibility"));
}

// The live tests against the real services of the test session.
class LiveGrantTest : public ::testing::Test {
protected:
    void SetUp() override {
        ONDIRA_REQUIRE_SERVICE(inTestSession(), "needs the test session's sound server, AT-SPI bus and display");
        // No fakes: each grant is asked of the real service.
        OndiraPermission::setProbes({});
    }
};

TEST_F(LiveGrantTest, MicrophoneFollowsTheSoundServer) {
    // The test session's default source is the monitor of a null sink, which counts as a
    // microphone.
    EXPECT_TRUE(P(P::microphone).isGranted()) << "the session's default source is a null sink's monitor";
    ScopedEnv noServer("PULSE_SERVER", "unix:/nonexistent/ondira-no-sound-server");
    EXPECT_FALSE(P(P::microphone).isGranted());
}

// Speech is granted only while a model for the recognition language can be found: an empty model
// directory or an unknown locale such as xx_YY takes it away, and resetting the locale gives it
// back.
TEST_F(LiveGrantTest, SpeechFollowsTheModelOfTheRecognitionLanguage) {
    EXPECT_TRUE(P(P::speech).isGranted());
    EXPECT_EQ(P::speechAuthorizationStatus(), P::SpeechStatus::authorized);
    {
        TempDir empty;
        ScopedEnv noModels("ONDIRA_SPHINX_MODELDIR", empty.path.string());
        EXPECT_FALSE(P(P::speech).isGranted());
    }
    // A language with no installed model can't be recognised either.
    SpeechEngine::shared().setLocale("xx_YY");
    EXPECT_FALSE(P(P::speech).isGranted());
    SpeechEngine::shared().resetLocaleToSystem();
    EXPECT_TRUE(P(P::speech).isGranted());
}

TEST_F(LiveGrantTest, AccessibilityNeedsTheSwitchedOnBusAndSyntheticKeys) {
    EXPECT_TRUE(P(P::accessibility).isGranted());
    ScopedEnv noDisplay("DISPLAY", std::nullopt);
    // Unsetting DISPLAY leaves no X server to receive synthetic keys.
    EXPECT_FALSE(P(P::accessibility).isGranted()) << "no X server, no synthetic key events";
}

namespace {


// Polls every 20 ms until the condition holds or the deadline passes; a 2 second wait makes about
// 100 polls. The condition is checked before the deadline, so one already true returns at once.
bool waitUntil(double seconds, const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The number after the dot of the unique name the next client of a bus gets:
// every connection ever made to it takes one.
long nextBusClient(const std::string& address) {
    // Connecting as a bus client registers with the bus and takes the next unique name; the
    // connection is closed right after, having served only to read it.
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    // -1 when the bus can't be reached.
    if (!c) return -1;
    const std::string name = g_dbus_connection_get_unique_name(c);
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
    // Keeps the number after the dot, so two calls with nothing connecting in between differ by
    // exactly 1.
    return std::stol(name.substr(name.find('.') + 1));
}

// A sound server of the test's own, so unplugging its only input and stopping
// it disturbs no other test. No session bus: the session's server holds the
// sound server's name there.
struct PrivateSoundServer {
    // The socket, runtime and state files all live in this directory.
    TempDir dir{"ondira-pulse-"};
    std::string address = "unix:" + (dir.path / "native").string();
    // Runs in the foreground without a default configuration, never exits when idle, and listens
    // only on an anonymous unix socket in the directory; the session bus and display are removed
    // from its environment.
    std::unique_ptr<Subprocess> daemon = std::make_unique<Subprocess>(
        std::vector<std::string>{"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                                 "--use-pid-file=no",
                                 "--load=module-native-protocol-unix auth-anonymous=1 socket=" +
                                     (dir.path / "native").string()},
        std::map<std::string, std::optional<std::string>>{{"XDG_RUNTIME_DIR", dir.path.string()},
                                                          {"PULSE_RUNTIME_PATH", dir.path.string()},
                                                          {"PULSE_STATE_PATH", dir.path.string()},
                                                          {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                                                          {"DISPLAY", std::nullopt}});
    std::string pactl(const std::string& args) const {
        // Errors are discarded, so an empty output means the call failed.
        return outputOf("PULSE_SERVER=" + address + " pactl " + args + " 2>/dev/null");
    }
    // Waits up to ten seconds for the server to answer "info".
    bool up() { return waitUntil(10, [&] { return !pactl("info").empty(); }); }
    std::string plugMicrophone() {
        // A null sink's monitor made the default source stands in for a microphone; the first line
        // of the output is the module's index, which later unloads it.
        const std::string module = pactl("load-module module-null-sink sink_name=private_mic");
        pactl("set-default-source private_mic.monitor");
        return module.substr(0, module.find('\n'));
    }
    // pactl's own client is the newest one it lists.
    long newestClient() const {
        long newest = -1;
        std::istringstream lines(pactl("list short clients"));
        // Takes the leading client index of each listed line and keeps the largest.
        for (std::string line; std::getline(lines, line);) newest = std::max(newest, std::atol(line.c_str()));
        return newest;
    }
};

}  // namespace

// The refresh asks every five seconds: asking again must open no new
// connection, and a grant lost meanwhile must still be noticed on the next ask.
TEST_F(LiveGrantTest, MicrophoneIsAskedOverOneConnectionAndFollowsTheSoundServer) {
    PrivateSoundServer server;
    ASSERT_TRUE(server.up()) << "a private sound server must start in the test session";
    const std::string module = server.plugMicrophone();
    ASSERT_FALSE(module.empty());
    ScopedEnv toIt("PULSE_SERVER", server.address);
    const P mic(P::microphone);
    ASSERT_TRUE(waitUntil(5, [&] { return mic.isGranted(); }));

    // pactl itself connects here, and once more for the next count, so the difference is 1 only if
    // the 20 asks opened no connection of their own.
    const long before = server.newestClient();
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(mic.isGranted());
    EXPECT_EQ(server.newestClient() - before, 1) << "connections opened by 20 asks, besides the one pactl";

    // Unloading the null sink removes the only source while the server keeps running.
    server.pactl("unload-module " + module);
    EXPECT_TRUE(waitUntil(2, [&] { return !mic.isGranted(); })) << "the unplugged microphone went unnoticed";
    server.plugMicrophone();
    EXPECT_TRUE(waitUntil(2, [&] { return mic.isGranted(); })) << "the microphone plugged back in went unnoticed";
    server.daemon.reset();  // the sound server stops
    EXPECT_TRUE(waitUntil(2, [&] { return !mic.isGranted(); })) << "the stopped sound server went unnoticed";
}

TEST_F(LiveGrantTest, AccessibilityIsAskedOverOneConnectionAndFollowsTheSwitch) {
    PrivateSessionBus session;
    ASSERT_FALSE(session.address.empty()) << "a private session bus must start in the test session";
    ASSERT_TRUE(session.setSwitch(true)) << "its accessibility bus must start on demand";
    // The accessibility bus's address, so the test can count the connections made to it.
    const std::string a11yBus = session.accessibilityBus();
    ASSERT_FALSE(a11yBus.empty());
    ScopedEnv toIt("DBUS_SESSION_BUS_ADDRESS", session.address);
    const P access(P::accessibility);
    ASSERT_TRUE(waitUntil(5, [&] { return access.isGranted(); }));

    // Counted as for the sound server: 1 is the test's own second connection, anything more came
    // from the asks.
    const long before = nextBusClient(a11yBus);
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(access.isGranted());
    EXPECT_EQ(nextBusClient(a11yBus) - before, 1) << "connections opened by 20 asks, besides the test's own";

    ASSERT_TRUE(session.setSwitch(false));
    EXPECT_TRUE(waitUntil(2, [&] { return !access.isGranted(); })) << "switching off went unnoticed";
    ASSERT_TRUE(session.setSwitch(true));
    EXPECT_TRUE(waitUntil(2, [&] { return access.isGranted(); })) << "switching on went unnoticed";
    // The address stays set, so the probe must notice on its next ask that its cached connection
    // went away.
    session.daemon.reset();  // the session bus, and with it the accessibility bus, goes away
    EXPECT_TRUE(waitUntil(2, [&] { return !access.isGranted(); })) << "the bus going away went unnoticed";
}

// A launcher that is there but does not answer (here: stopped) may still
// run a bus that shows password fields: the setup window does not call it
// off, offers no second one, and says that text is held back meanwhile.
TEST_F(LiveGrantTest, AnAccessibilityBusThatDoesNotAnswerIsNotCalledOff) {
    StalledAccessibilityLauncher stalled;
    ASSERT_TRUE(stalled.ready()) << "a private session bus must start in the test session, and its launcher on demand";
    ScopedEnv toIt("DBUS_SESSION_BUS_ADDRESS", stalled.session.address);
    const auto diagnosis = P(P::accessibility).diagnose();
    EXPECT_FALSE(diagnosis.granted);
    // rfind from position 0 checks that the problem starts with this sentence.
    EXPECT_EQ(diagnosis.problem.rfind("The accessibility bus didn't answer in time", 0), 0u) << diagnosis.problem;
    EXPECT_EQ(diagnosis.impact,
              "Until it answers, Ondira holds dictated text back: it can't tell whether the focused field is a password "
              "field.");
    // An empty command means the setup window offers no second launcher.
    EXPECT_TRUE(diagnosis.command.empty()) << diagnosis.command;
}

// The watch's rules, with grants the test controls.
class PermissionWatchTest : public ::testing::Test {
protected:
    // The monitor is shared across tests, so each one starts with no active revocation.
    void SetUp() override { RevocationMonitor::shared().setActiveRevocation(std::nullopt); }
    void refresh() {
        // Each grant is answered from the map by its id, and each call to show onboarding is
        // counted.
        watch.refresh([&](P p) { return granted[p.id()]; }, [&] { ++onboardingShown; });
    }
    PermissionWatch watch;
    std::map<std::string, bool> granted = {{"microphone", true}, {"speech", true}, {"accessibility", true}};
    int onboardingShown = 0;
};

// A grant missing from the very first refresh is recorded as false but is not a loss, so no
// onboarding and no revocation follow.
TEST_F(PermissionWatchTest, AGrantNeverSeenIsNeverCountedAsLost) {
    granted["microphone"] = false;
    refresh();
    refresh();
    EXPECT_EQ(onboardingShown, 0);
    EXPECT_EQ(revocationName(), "none");
    EXPECT_EQ(watch.lastKnownPermissionState().at("microphone"), false);
    EXPECT_EQ(watch.lastKnownPermissionState().at("speech"), true);
}

// A loss is surfaced once; its return clears it from the surfaced set, so losing it again surfaces
// it anew.
TEST_F(PermissionWatchTest, ALossIsSurfacedOnceAndAgainAfterItCameBack) {
    refresh();
    granted["microphone"] = false;
    refresh();
    EXPECT_EQ(revocationName(), "microphone");
    EXPECT_EQ(onboardingShown, 1);
    refresh();
    refresh();
    EXPECT_EQ(onboardingShown, 1) << "later refreshes while it stays lost do nothing";

    granted["microphone"] = true;
    refresh();
    EXPECT_EQ(revocationName(), "none");
    EXPECT_TRUE(watch.alreadySurfacedRevocations().empty());

    granted["microphone"] = false;
    refresh();
    EXPECT_EQ(revocationName(), "microphone");
    EXPECT_EQ(onboardingShown, 2);
}

// Two losses in one refresh each show onboarding and are each published in allCases order, so the
// active revocation ends on the last one; restoring speech leaves accessibility active.
TEST_F(PermissionWatchTest, SeveralLossesEndOnTheLastAndOneRestorationClearsOnlyItsOwn) {
    std::vector<std::string> published;
    const int token = RevocationMonitor::shared().addObserver(
        [&](const std::optional<P>& p) { published.push_back(p ? p->id() : "none"); });
    refresh();
    granted["speech"] = false;
    granted["accessibility"] = false;
    refresh();
    EXPECT_EQ(onboardingShown, 2);
    EXPECT_EQ(revocationName(), "accessibility");
    granted["speech"] = true;
    refresh();
    EXPECT_EQ(revocationName(), "accessibility");
    EXPECT_EQ(watch.alreadySurfacedRevocations(), std::set<std::string>{"accessibility"});
    granted["accessibility"] = true;
    refresh();
    EXPECT_EQ(revocationName(), "none");
    // The observer is removed before the comparison so nothing published later is counted.
    RevocationMonitor::shared().removeObserver(token);
    EXPECT_EQ(published, (std::vector<std::string>{"speech", "accessibility", "none"}));
}

TEST(FirstWindow, OnboardingOnlyWhileAGrantMissingAtLaunchIsStillMissing) {
    const struct {
        bool neededAtLaunch, allGrantedNow;
        FirstWindow expected;
    } table[] = {
        {false, true, FirstWindow::hub},
        {false, false, FirstWindow::hub},  // not tested again: the watch handles a later loss
        {true, false, FirstWindow::onboarding},
        {true, true, FirstWindow::none},
    };
    // Onboarding only when a grant was missing at launch and still is; missing at launch but
    // granted by now shows no window at all.
    for (const auto& row : table)
        EXPECT_EQ(firstWindow(row.neededAtLaunch, row.allGrantedNow), row.expected)
            << row.neededAtLaunch << " " << row.allGrantedNow;
}

// The application's launch: the first window and the watch that keeps running.
// The windows it brings forward take the focus and its hot keys are grabbed
// for real, so they go on a display of their own.
class LaunchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The launch grabs real hot keys and takes the focus, so it needs the private display and
        // GTK.
        ONDIRA_REQUIRE_SERVICE(usePrivateDisplay() && gtk_init_check(nullptr, nullptr), "no X display");
        platform::Bundle::overrideBundleDirectory(fs::path(ONDIRA_BUNDLE_DIR));
        RevocationMonitor::shared().setActiveRevocation(std::nullopt);
    }
    void TearDown() override {
        // Stops the watch a test left running; the bundle override is undone after it.
        if (delegate) delegate->applicationWillTerminate();
        platform::Bundle::overrideBundleDirectory(std::nullopt);
    }
    // Launches with the grants as they are, then lets `between` change them
    // before the first window is decided.
    void launch(const std::function<void()>& between = {}) {
        // The show counts are taken after the delegate is built, so only windows brought forward
        // by the launch itself are counted.
        delegate = new AppDelegate();
        hubs = HubWindowController::shared().showCount();
        onboardings = OnboardingWindow::presentCount();
        delegate->applicationDidFinishLaunching();
        // Runs after the launch has started and before the half-second pump in which the first
        // window is decided.
        if (between) between();
        platform::MainQueue::pump(0.5);
    }
    int hubsShown() const { return HubWindowController::shared().showCount() - hubs; }
    int onboardingsShown() const { return OnboardingWindow::presentCount() - onboardings; }

    TempDir state;
    // Keeps the launch's saved state in a throwaway directory.
    ScopedEnv isolatedState{AppPaths::selfTestStateDirVariable, state.path.string()};
    TempDir runtime;  // the launch sweeps recordings from the temporary directory under it
    ScopedEnv isolatedRuntime{"XDG_RUNTIME_DIR", runtime.path.string()};
    FakeGrants grants;
    AppDelegate* delegate = nullptr;
    int hubs = 0, onboardings = 0;
};

TEST_F(LaunchTest, AllGrantedShowsTheHub) {
    launch();
    EXPECT_EQ(hubsShown(), 1);
    EXPECT_EQ(onboardingsShown(), 0);
}

TEST_F(LaunchTest, AGrantStillMissingShowsOnboarding) {
    grants.set(P::speech, false);
    launch();
    EXPECT_EQ(onboardingsShown(), 1);
    EXPECT_EQ(hubsShown(), 0);
    EXPECT_EQ(revocationName(), "none") << "missing from the start is not a loss";
}

// The microphone is missing at launch but given before the decision, which is the case that shows
// no window.
TEST_F(LaunchTest, AGrantGivenBeforeTheDecisionShowsNothing) {
    grants.set(P::microphone, false);
    // The grants are asked off the main thread: the microphone is given
    // once the launch's first question has been answered.
    launch([&] {
        // Waits until the launch's first microphone ask has been answered off the main thread, so
        // it saw the grant missing.
        platform::MainQueue::pump(2, [&] { return grants.microphoneAsked->load() > 0; });
        grants.set(P::microphone, true);
    });
    EXPECT_EQ(onboardingsShown(), 0);
    EXPECT_EQ(hubsShown(), 0);
}

TEST_F(LaunchTest, TheWatchNoticesALossWithinItsPeriodAndOnActivation) {
    launch();
    ASSERT_TRUE(delegate->isPermissionWatchRunning());
    EXPECT_EQ(delegate->permissionWatch().lastKnownPermissionState().at("microphone"), true) << "refreshed at launch";

    grants.set(P::accessibility, false);
    // Pumps for up to seven seconds, longer than the watch's five-second period, until the loss of
    // accessibility is seen.
    platform::MainQueue::pump(7, [] { return RevocationMonitor::shared().activeRevocation().has_value(); });
    EXPECT_EQ(revocationName(), "accessibility");
    EXPECT_EQ(onboardingsShown(), 1);

    // One of the application's windows taking the focus refreshes at once.
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_realize(window);
    const int before = grants.microphoneAsked->load();
    GdkEvent* focus = gdk_event_new(GDK_FOCUS_CHANGE);
    // The window gets its own reference because freeing the event drops the reference the event
    // holds.
    focus->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
    focus->focus_change.in = TRUE;
    gboolean handled = FALSE;
    g_signal_emit_by_name(window, "focus-in-event", focus, &handled);
    gdk_event_free(focus);
    grants.set(P::accessibility, true);
    platform::MainQueue::pump(2, [&] { return revocationName() == "none"; });
    // A higher ask count shows that the focus change set off a refresh.
    EXPECT_GT(grants.microphoneAsked->load(), before);
    EXPECT_EQ(revocationName(), "none");
    gtk_widget_destroy(window);

    // Stops the watch here and clears the pointer, so TearDown does not terminate a second time.
    delegate->applicationWillTerminate();
    EXPECT_FALSE(delegate->isPermissionWatchRunning());
    delegate = nullptr;
}
