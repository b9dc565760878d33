// The user's clipboard through a take and after Ondira quits, on a display
// of the test's own: another application owns the clipboard, a take goes in
// by paste (after which Ondira owns the user's own clipboard), and Ondira is
// told to end. With no clipboard manager, and beside Xfce's; and with an
// owner too busy to hand its copy over as the take ends.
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
#include <map>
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

// Tests that start the field's program themselves.
class ClipboardThroughATake : public ClipboardAfterQuit {
protected:
    void SetUp() override { prepare(); }

    // The field's text once it has stopped changing: a typed take arrives
    // key by key, well after the first has landed.
    std::string settledField() {
        std::string last = fileText(field);
        auto changed = std::chrono::steady_clock::now();
        waitUntil(10, [&] {
            const std::string now = fileText(field);
            if (now != last) {
                last = now;
                changed = std::chrono::steady_clock::now();
            }
            return std::chrono::steady_clock::now() - changed >= std::chrono::milliseconds(500);
        });
        return last;
    }

    // The number of times `line` is in Ondira's log.
    std::size_t logged(const std::string& line) {
        const std::string text = fileText(log);
        std::size_t count = 0;
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
        return count;
    }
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

// Text copied in a GTK application offers every text form; each comes back
// as the copy answered it (TEXT in the type it was answered in), from Ondira
// once the copying application has gone, and from the keeper after quit.
TEST_F(ClipboardThroughATake, EveryTextFormOfACopyComesBackWhileOndiraHoldsItAndAfterQuit) {
    ASSERT_NO_FATAL_FAILURE(launch({"--copied-text"}));
    const char* const targets[] = {"UTF8_STRING", "STRING", "TEXT", "COMPOUND_TEXT", "text/plain"};
    std::map<std::string, std::optional<selections::Answer>> copied;
    for (const char* target : targets) {
        copied[target] = selections::answer(GDK_SELECTION_CLIPBOARD, target);
        ASSERT_TRUE(copied[target]) << "the copy offers no " << target;
    }
    ASSERT_TRUE(takeIntoTheField()) << fileText(log);
    window.reset();
    ASSERT_EQ(owner(GDK_SELECTION_CLIPBOARD), app->pid);
    for (const char* target : targets)
        EXPECT_EQ(selections::answer(GDK_SELECTION_CLIPBOARD, target), copied[target]) << target << " from Ondira";

    quit();
    ASSERT_GT(keeperInLog(), 0) << fileText(log);
    for (const char* target : targets)
        EXPECT_EQ(selections::answer(GDK_SELECTION_CLIPBOARD, target), copied[target]) << target << " from the keeper";
    selections::copy(GDK_SELECTION_CLIPBOARD, "a newer copy");
    EXPECT_TRUE(ondiraGone(10)) << "still running after the user copied something else: " << pidsOf(ondirasProcesses());
}

// The application that owns the user's copy stops answering just before the
// key comes up (busy, here: stopped) and answers again a while after. One
// that answers within the second the saving of the clipboard has is pasted
// over and gets its copy back; one busy for longer keeps its selection, and
// the take is typed instead. The same for PRIMARY where the paste takes it
// (an xterm). The saving starts once the take is decoded, after the key came
// up: how long before a busy owner's bound runs out is not the test's to
// tell, so its rows stay clear of the second.
TEST_F(ClipboardThroughATake, AnApplicationBusyAsTheTakeEndsKeepsItsCopy) {
    ASSERT_NO_FATAL_FAILURE(launch());
    struct Row {
        const char* name;
        const char* selection;
        GdkAtom atom;
        double busySeconds;
        bool intoAnXterm;
        bool typed;
    };
    const Row rows[] = {
        {"the clipboard's owner busy for 0.5 s", "clipboard", GDK_SELECTION_CLIPBOARD, 0.5, false, false},
        {"the clipboard's owner busy for 3 s", "clipboard", GDK_SELECTION_CLIPBOARD, 3.0, false, true},
        {"PRIMARY's owner busy for 3 s, the take into an xterm", "primary", GDK_SELECTION_PRIMARY, 3.0, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string marker = std::string("the user's copy on the ") + row.selection;
        Subprocess copier({"/usr/bin/xclip", "-selection", row.selection, "-in", "-quiet"});
        ASSERT_TRUE(copier.write(marker));
        copier.closeStdin();
        ASSERT_TRUE(waitUntil(10, [&] { return owner(row.atom) == copier.pid; })) << copier.readStderr(0.1);
        std::optional<XTerm> xterm;
        if (row.intoAnXterm) {
            xterm.emplace();
            ASSERT_TRUE(xterm->ready());
        }
        const std::string fieldBefore = settledField();
        const auto landed = [&] {
            return xterm ? !xterm->text().value_or("").empty() : fileText(field).size() > fieldBefore.size();
        };
        const std::string typedLine =
            std::string(row.atom == GDK_SELECTION_CLIPBOARD ? "The clipboard's" : "The PRIMARY selection's") +
            " owner did not answer in time; typing the text instead of pasting it";
        const std::size_t typedBefore = logged(typedLine);

        keyboard.key(XK_Control_R, true);
        play(speech);
        ::kill(copier.pid, SIGSTOP);
        keyboard.key(XK_Control_R, false);
        const auto keyUp = std::chrono::steady_clock::now();
        const auto sinceKeyUp = [&] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - keyUp).count();
        };
        std::optional<double> landedAt;
        waitUntil(row.busySeconds, [&] {
            if (!landedAt && landed()) landedAt = sinceKeyUp();
            return sinceKeyUp() >= row.busySeconds;
        });
        ::kill(copier.pid, SIGCONT);
        EXPECT_TRUE(waitUntil(30, [&] {
            if (!landedAt && landed()) landedAt = sinceKeyUp();
            return landedAt.has_value();
        })) << "the take never landed\n"
            << fileText(log);
        std::printf("%s: the take landed %.0f ms after the key came up\n", row.name, landedAt.value_or(-1) * 1000);

        EXPECT_EQ(logged(typedLine), typedBefore + (row.typed ? 1 : 0)) << fileText(log);
        // What a paste in any application gets now: the user's copy, from
        // its owner or put back by Ondira.
        EXPECT_TRUE(waitUntil(10, [&] {
            pump();
            return selections::read(row.atom, "UTF8_STRING") == selections::bytesOf(marker);
        })) << "the user's copy is gone";
        if (row.typed) {
            EXPECT_EQ(owner(row.atom), copier.pid) << "the busy application lost its selection";
            EXPECT_FALSE(copier.wait(0).has_value()) << "xclip ended: it lost its selection";
        }
        if (row.intoAnXterm) {
            screenshot("busy-primary-owner-xterm-take.png");
        }
    }
}
