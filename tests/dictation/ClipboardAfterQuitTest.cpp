// The user's clipboard after Ondira quits, on a display of the test's own:
// another application owns the clipboard, a take goes in by paste (after
// which Ondira owns the user's own clipboard), and Ondira is told to end.
// With no clipboard manager, and beside Xfce's.
#include "dictation/LaunchedApp.h"

#include "support/NoisePicture.h"
#include "support/PrivateDisplay.h"
#include "support/Processes.h"
#include "support/SelectionOwner.h"
#include "support/Selections.h"
#include "support/Speech.h"
#include "support/Subprocess.h"
#include "support/XTerm.h"
#include "support/Xfsettingsd.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <fstream>
#include <sstream>

using namespace launched;

namespace {

// What the field's program owns the CLIPBOARD (--clipboard) and PRIMARY
// (--primary) with.
const std::string kUsersWords = "the user's own words";
const std::string kHighlightedWords = "the user's highlighted words";
const selections::Bytes kPng = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};

// The processes of Ondira's bundle (the application, the clipboard keeper)
// that run on this test's display; other tests run theirs on other displays.
std::vector<pid_t> ondirasProcesses() {
    std::vector<pid_t> found;
    std::error_code ec;
    const fs::path bundle = fs::weakly_canonical(ONDIRA_BUNDLE_DIR, ec);
    for (pid_t pid : runningWithEnvironment(std::string("DISPLAY=") + std::getenv("DISPLAY"))) {
        std::error_code gone;
        const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", gone);
        if (!gone && exe.parent_path() == bundle) found.push_back(pid);
    }
    return found;
}

std::string pidsOf(const std::vector<pid_t>& pids) {
    std::ostringstream out;
    for (pid_t pid : pids) out << pid << " ";
    return out.str();
}

// Answers what others ask of this process's selections meanwhile.
void pump() {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

class ClipboardAfterQuit : public LaunchedApp {
protected:
    // Before the fixture's own connections open, so all of them, Ondira's
    // and the field's go to the new display.
    static void SetUpTestSuite() { privateDisplay = usePrivateDisplay(); }

    void SetUp() override {
        prepare();
        if (!HasFatalFailure() && !IsSkipped()) launch({"--clipboard"});
    }
    void prepare() {
        ONDIRA_REQUIRE_SERVICE(privateDisplay && gtk_init_check(nullptr, nullptr), "no X display of the test's own");
        ASSERT_TRUE(testspeech::synthesize("please send the report to the team by friday", speech));
    }
    void TearDown() override {
        // Told to end, Ondira hands what it holds to a keeper, which ends here too.
        window.reset();
        app.reset();
        for (pid_t pid : ondirasProcesses()) ::kill(pid, SIGTERM);
        EXPECT_TRUE(waitUntil(10, [] { return ondirasProcesses().empty(); })) << pidsOf(ondirasProcesses());
    }

    // A take spoken with the hot key held, pasted into whatever has the
    // focus; true once `done` (it arrived, Ondira put the user's selections
    // back behind the paste).
    bool take(const std::function<bool()>& done) {
        keyboard.key(XK_Control_R, true);
        play(speech);
        keyboard.key(XK_Control_R, false);
        return waitUntil(30, done);
    }

    // A take into the field, with the user's copy back on the CLIPBOARD.
    bool takeIntoTheField() {
        return take([&] {
            return !fileText(field).empty() &&
                   ondiraServes(GDK_SELECTION_CLIPBOARD, "UTF8_STRING", selections::bytesOf(kUsersWords));
        });
    }

    static pid_t owner(GdkAtom selection) {
        gchar* name = gdk_atom_name(selection);
        const pid_t pid = selectionOwnerProcess(gdk_x11_display_get_xdisplay(gdk_display_get_default()), name);
        g_free(name);
        return pid;
    }

    // Whether Ondira owns `selection` and gives `bytes` as its `target`.
    bool ondiraServes(GdkAtom selection, const char* target, const selections::Bytes& bytes) {
        return owner(selection) == app->pid && selections::read(selection, target) == bytes;
    }

    // SIGTERM, as the session sends it, and the wait for Ondira to end.
    void quit() {
        const auto asked = std::chrono::steady_clock::now();
        ::kill(app->pid, SIGTERM);
        ::waitpid(app->pid, nullptr, 0);
        const double quitSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
        app->pid = 0;
        std::printf("Ondira ended %.0f ms after SIGTERM\n", quitSeconds * 1000);
    }

    // The keeper Ondira's log names.
    pid_t keeperInLog() {
        const std::string text = fileText(log);
        const std::string mark = "stays with ondira-clipboard-keeper (pid ";
        const auto at = text.find(mark);
        return at == std::string::npos ? -1 : static_cast<pid_t>(std::atol(text.c_str() + at + mark.size()));
    }

    // Whether nothing of Ondira's runs within `seconds`, while this process
    // answers for the selections it owns.
    bool ondiraGone(double seconds) {
        return waitUntil(seconds, [] {
            pump();
            return ondirasProcesses().empty();
        });
    }

    static inline bool privateDisplay = false;
    fs::path speech = dir / "speech.wav";
};

// Xfce's clipboard manager runs beside Ondira, as on an Xfce desktop.
class ClipboardAfterQuitBesideXfce : public ClipboardAfterQuit {
protected:
    void SetUp() override {
        ASSERT_TRUE(manager.ready(20)) << "xfsettingsd does not own CLIPBOARD_MANAGER\n" << manager.log();
        std::ofstream(image, std::ios::binary)
            .write(reinterpret_cast<const char*>(imageBytes.data()), static_cast<std::streamsize>(imageBytes.size()));
        prepare();
    }
    void TearDown() override {
        ClipboardAfterQuit::TearDown();
        // The settings store its bus started for it ends with it too, before
        // the bus, where it would see its bus go and say so.
        EXPECT_EQ(commandLines(manager.end()), "") << "still running on the clipboard manager's bus";
    }

    // The user copied a picture (and, with `highlightedWords`, highlighted
    // some words) in another application; a take goes into a terminal by
    // paste; that application ends, and Ondira quits. Only Ondira held the
    // user's selections then: its keeper took them over.
    void copyTakeAndQuit(bool highlightedWords, const std::string& screenshotName) {
        std::vector<std::string> options{"--clipboard", "--image", image.string()};
        if (highlightedWords) options.push_back("--primary");
        ASSERT_NO_FATAL_FAILURE(launch(options));
        {
            // Other tests wait for the terminal's lock meanwhile: it goes once the take is in.
            XTerm xterm;
            ASSERT_TRUE(xterm.ready());
            ASSERT_TRUE(take([&] {
                return !xterm.text().value_or("").empty() &&
                       ondiraServes(GDK_SELECTION_CLIPBOARD, "image/png", imageBytes) &&
                       (!highlightedWords ||
                        ondiraServes(GDK_SELECTION_PRIMARY, "UTF8_STRING", selections::bytesOf(kHighlightedWords)));
            })) << fileText(log);
            screenshot(screenshotName);
        }

        window.reset();
        ASSERT_EQ(selections::describe(picture(), imageBytes), "the same")
            << "Ondira did not put the picture back whole\n"
            << fileText(log);
        if (highlightedWords) {
            ASSERT_EQ(highlighted(), selections::bytesOf(kHighlightedWords));
        }

        quit();
        keeper = keeperInLog();
        ASSERT_GT(keeper, 0) << fileText(log);
        ASSERT_TRUE(waitUntil(20,
                              [&] {
                                  pump();
                                  return manager.owns("CLIPBOARD");
                              }))
            << "the clipboard manager did not take the CLIPBOARD\n"
            << manager.log();
    }

    // What the clipboard manager serves: the user's copy, the picture byte for byte.
    void expectTheManagersCopyWhole() {
        EXPECT_EQ(selections::describe(picture(), imageBytes), "the same")
            << "the clipboard manager does not serve the picture whole";
        EXPECT_EQ(selections::read(GDK_SELECTION_CLIPBOARD, "UTF8_STRING"), selections::bytesOf(kUsersWords));
    }

    static std::optional<selections::Bytes> picture() { return selections::read(GDK_SELECTION_CLIPBOARD, "image/png"); }
    static std::optional<selections::Bytes> highlighted() { return selections::read(GDK_SELECTION_PRIMARY, "UTF8_STRING"); }

    // A picture of noise, the same every run, as PNG: noise hardly
    // compresses, so 840 by 840 pixels come to about 2 MB, many times what
    // one piece of a transfer between X clients carries.
    Xfsettingsd manager;
    pid_t keeper = -1;
    fs::path image = dir / "copied.png";
    selections::Bytes imageBytes = noisePng(840);
};

}  // namespace

TEST_F(ClipboardAfterQuit, TheUsersCopyOutlivesOndiraUntilTheyCopyAgain) {
    ASSERT_TRUE(takeIntoTheField()) << fileText(log);
    screenshot("clipboard-after-quit-take.png");

    // Only Ondira can give the user's copy back once its application is gone.
    window.reset();
    ASSERT_EQ(selections::read(GDK_SELECTION_CLIPBOARD, "UTF8_STRING"), selections::bytesOf(kUsersWords));

    quit();

    EXPECT_EQ(selections::read(GDK_SELECTION_CLIPBOARD, "UTF8_STRING"), selections::bytesOf(kUsersWords));
    EXPECT_EQ(selections::read(GDK_SELECTION_CLIPBOARD, "image/png"), kPng);
    ASSERT_GT(keeperInLog(), 0) << fileText(log);

    selections::copy(GDK_SELECTION_CLIPBOARD, "a newer copy");
    EXPECT_TRUE(ondiraGone(10)) << "still running after the user copied something else: " << pidsOf(ondirasProcesses());
}

// The user copies in another application after the take, before Ondira
// quits: Ondira holds nothing of theirs any more, so that copy stays with the
// application that made it.
TEST_F(ClipboardAfterQuit, ACopyMadeAfterTheTakeStaysWithItsApplication) {
    ASSERT_TRUE(takeIntoTheField()) << fileText(log);
    window.reset();

    // xclip owns the CLIPBOARD as long as it runs, and ends once another
    // client takes it.
    const std::string later = "copied after the take";
    Subprocess xclip({"/usr/bin/xclip", "-selection", "clipboard", "-in", "-quiet"});
    ASSERT_TRUE(xclip.write(later));
    xclip.closeStdin();
    ASSERT_TRUE(waitUntil(10, [&] { return owner(GDK_SELECTION_CLIPBOARD) == xclip.pid; })) << xclip.readStderr(0.1);

    quit();

    EXPECT_EQ(selections::read(GDK_SELECTION_CLIPBOARD, "UTF8_STRING"), selections::bytesOf(later));
    EXPECT_FALSE(xclip.wait(0).has_value()) << "xclip lost the CLIPBOARD as Ondira quit";
    EXPECT_EQ(fileText(log).find("stays with ondira-clipboard-keeper"), std::string::npos) << fileText(log);
    EXPECT_TRUE(ondirasProcesses().empty()) << "still running: " << pidsOf(ondirasProcesses());
}

// The keeper hands the picture to the clipboard manager, which fetches it in
// many pieces after it took the CLIPBOARD, and ends once the manager has it
// all: nothing else of the user's was left with Ondira.
TEST_F(ClipboardAfterQuitBesideXfce, TheUsersPictureGoesWholeToTheClipboardManager) {
    ASSERT_NO_FATAL_FAILURE(copyTakeAndQuit(false, "clipboard-after-quit-xterm-take.png"));
    EXPECT_TRUE(ondiraGone(15)) << "still running with nothing to serve: " << pidsOf(ondirasProcesses());
    expectTheManagersCopyWhole();
}

// The highlighted words have no manager to go to: the keeper serves them
// until another application takes PRIMARY, then nothing of Ondira's runs.
TEST_F(ClipboardAfterQuitBesideXfce, TheUsersHighlightedWordsStayWithTheKeeperUntilHighlightedOver) {
    ASSERT_NO_FATAL_FAILURE(copyTakeAndQuit(true, "clipboard-after-quit-xterm-take-highlighted.png"));
    EXPECT_EQ(owner(GDK_SELECTION_PRIMARY), keeper);
    EXPECT_EQ(highlighted(), selections::bytesOf(kHighlightedWords));

    selections::copy(GDK_SELECTION_PRIMARY, "newer highlighted words");
    EXPECT_TRUE(ondiraGone(10)) << "still running after PRIMARY was taken: " << pidsOf(ondirasProcesses());
    expectTheManagersCopyWhole();
}
