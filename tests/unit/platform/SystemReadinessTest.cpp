/*
 * Checks the readiness probes: a speech model that needs a fixed set of files and names what is
 * missing, a display session type chosen from environment variables, and probes for the sound
 * server, XTest and accessibility bus that fail with a reason when the service is absent. Each
 * environment change is made through ScopedEnv for one case only. The last test uses a private
 * session bus whose accessibility launcher does not answer, so both looks at the bus and the
 * secure-input question must report no answer rather than off.
 */
#include "Platform/FileIO.h"
#include "Platform/SystemReadiness.h"
#include "Platform/X11/DesktopInsertion.h"
#include "support/PrivateSessionBus.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <functional>

namespace readiness = platform::readiness;

TEST(SystemReadiness, SpeechModelNeedsEveryFileAndNamesTheFirstMissing) {
    TempDir root("ondira-model-");
    EXPECT_FALSE(readiness::probeSpeechModel(root.path).complete);
    // The nested directory is where the "en-us/..." files below are written.
    std::filesystem::create_directories(root.path / "en-us" / "en-us");
    for (const char* f :
         {"en-us/mdef", "en-us/means", "en-us/variances", "en-us/transition_matrices", "cmudict-en-us.dict"}) {
        ASSERT_TRUE(platform::atomicWrite(root.path / "en-us" / f, "x"));
    }
    auto partial = readiness::probeSpeechModel(root.path);
    EXPECT_FALSE(partial.complete);
    // With the five files present, the language model file is named as missing, as a full path
    // string.
    EXPECT_EQ(partial.missing, (root.path / "en-us" / "en-us.lm.bin").string());

    ASSERT_TRUE(platform::atomicWrite(root.path / "en-us" / "en-us.lm.bin", "x"));
    auto whole = readiness::probeSpeechModel(root.path);
    EXPECT_TRUE(whole.complete);
    // The directory reported is root/en-us, not the root that was probed.
    EXPECT_EQ(whole.directory, root.path / "en-us");
}

TEST(SystemReadiness, InstalledSpeechModelIsComplete) {
    EXPECT_TRUE(readiness::probeSpeechModel(ONDIRA_SPHINX_MODELDIR).complete);
}

TEST(SystemReadiness, DisplaySessionFollowsTheEnvironment) {
    struct Case {
        std::optional<std::string> sessionType, wayland, display;
        std::string type;
    };
    // An unset value is nullopt. For example, XDG_SESSION_TYPE "wayland" with DISPLAY ":0" gives
    // "wayland", and an empty DISPLAY with nothing else set gives "none".
    const Case table[] = {
        {std::nullopt, std::nullopt, ":1", "x11"},    {"x11", std::nullopt, ":0", "x11"},
        {"wayland", std::nullopt, ":0", "wayland"},  // XWayland's DISPLAY doesn't make it X11
        {std::nullopt, "wayland-0", ":0", "wayland"}, {"tty", std::nullopt, std::nullopt, "none"},
        {std::nullopt, std::nullopt, "", "none"},
    };
    for (const auto& c : table) {
        // Sets or unsets the three variables for one case only.
        ScopedEnv a("XDG_SESSION_TYPE", c.sessionType), b("WAYLAND_DISPLAY", c.wayland), d("DISPLAY", c.display);
        EXPECT_EQ(readiness::probeDisplaySession().type, c.type)
            << c.sessionType.value_or("-") << " " << c.wayland.value_or("-") << " " << c.display.value_or("-");
    }
}

TEST(SystemReadiness, UnreachableServicesAnswerQuicklyWithAReason) {
    // A socket path that does not exist, with two seconds allowed for the probe.
    ScopedEnv pulse("PULSE_SERVER", "unix:/nonexistent/ondira-socket");
    auto sound = readiness::probeSoundServer(2.0);
    EXPECT_FALSE(sound.reachable);
    EXPECT_FALSE(sound.error.empty());

    ScopedEnv noDisplay("DISPLAY", std::nullopt);
    auto xtest = readiness::probeXTest();
    EXPECT_FALSE(xtest.available);
    EXPECT_EQ(xtest.error, "no DISPLAY");

    // With no bus address and a runtime directory that does not exist, the probe fails without
    // timing out.
    ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", std::nullopt), noRuntime("XDG_RUNTIME_DIR", "/nonexistent");
    auto bus = readiness::probeAccessibilityBus();
    EXPECT_FALSE(bus.reachable);
    EXPECT_FALSE(bus.timedOut);
    EXPECT_EQ(bus.error, "no session bus");
}

// An accessibility bus that is not there is off, and typing goes on without
// recognising password fields; one whose launcher is there but does not
// answer (here: stopped) may run and show one: every look says it did not
// answer in time, and the secure-input question hears "no answer", not "off".
TEST(SystemReadiness, AnAccessibilityBusThatDoesNotAnswerInTimeIsNotOff) {
    using Bus = platform::DesktopInsertion::AccessibilityBus;
    StalledAccessibilityLauncher stalled;
    ASSERT_TRUE(stalled.ready()) << "a private session bus must start, and its launcher on demand";
    const struct {
        const char* name;
        std::string sessionBus;
        bool timedOut;
        Bus asSecureInputSees;
    } rows[] = {
        {"no session bus there", "unix:path=/nonexistent/ondira-no-session-bus", false, Bus::off},
        {"a launcher that does not answer", stalled.session.address, true, Bus::noAnswer},
    };
    // Both the one-off probe and the watched value are checked, each allowed 300.
    const std::pair<const char*, std::function<readiness::AccessibilityBus()>> looks[] = {
        {"a one-off look", [] { return readiness::probeAccessibilityBus(300); }},
        {"the watch", [] { return readiness::watchedAccessibilityBus(300); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScopedEnv toIt("DBUS_SESSION_BUS_ADDRESS", row.sessionBus);
        for (const auto& [name, look] : looks) {
            const auto bus = look();
            EXPECT_FALSE(bus.reachable) << name;
            EXPECT_EQ(bus.timedOut, row.timedOut) << name << ": " << bus.error;
        }
        // The secure-input question must tell a bus that is absent (off) from one that does not
        // answer (noAnswer).
        EXPECT_EQ(platform::DesktopInsertion::desktopQuestions().accessibilityBus(), row.asSecureInputSees);
    }
}
