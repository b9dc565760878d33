// The clipboard after Ondira quits: what it hands on, the keeper that serves
// it, and the keeper's end (another copy, a clipboard manager, the display).
#include <gtest/gtest.h>

#include "support/PrivateDisplay.h"
#include "support/Selections.h"
#include "support/RequireService.h"
#include "support/StandInClipboardManager.h"
#include "support/Subprocess.h"

#include "Platform/Gtk/ClipboardKeeperWire.h"
#include "Platform/Gtk/ClipboardOwner.h"

#include <gtk/gtk.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace keeper = platform::clipboard::keeper;
using selections::Bytes;
using selections::bytesOf;
using selections::copy;
const auto readForm = selections::read;

namespace {

const std::filesystem::path kKeeper = std::filesystem::path(ONDIRA_BUNDLE_DIR) / keeper::kProgramName;
const Bytes kPng = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
const std::string kUsersWords = "the user's own words";

bool waitFor(double seconds, const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

keeper::HeldSelection forms(const char* name, unsigned long owner, keeper::HeldSelection::Forms f) {
    keeper::HeldSelection s{name, owner, false};
    s.forms = std::move(f);
    return s;
}
keeper::HeldSelection text(const char* name, const std::string& t) {
    keeper::HeldSelection s{name, 0, true};
    s.text = t;
    return s;
}

// A keeper started by the test, given `held`; ended by the test if it has
// not ended by itself.
struct Keeper {
    Subprocess process;
    std::optional<std::string> answer;
    explicit Keeper(const std::vector<keeper::HeldSelection>& held,
                    const std::map<std::string, std::optional<std::string>>& env = {})
        : process({kKeeper.string()}, env) {
        process.write(keeper::encode(held));
        process.closeStdin();
        answer = process.readLine(20);
    }
};

class ClipboardKeeper : public ::testing::Test {
protected:
    void SetUp() override {
        ONDIRA_REQUIRE_SERVICE(usePrivateDisplay() && gtk_init_check(nullptr, nullptr), "no X display");
        ASSERT_TRUE(std::filesystem::exists(kKeeper)) << kKeeper;
    }
};

}  // namespace

TEST(ClipboardKeeperWire, ReadsBackExactlyWhatWasWrittenAndNothingElse) {
    const std::vector<keeper::HeldSelection> held{
        forms("CLIPBOARD", 4194305, {{"UTF8_STRING", bytesOf("two\nlines")}, {"image/png", kPng}, {"text/x-empty", {}}}),
        text("PRIMARY", "end\nselection PRIMARY 0 text 3\n")};
    const std::string wire = keeper::encode(held);
    const auto back = keeper::decode(wire);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 2u);
    EXPECT_EQ((*back)[0].name, "CLIPBOARD");
    EXPECT_EQ((*back)[0].owner, 4194305u);
    EXPECT_EQ((*back)[0].forms, held[0].forms);
    EXPECT_TRUE((*back)[1].isText);
    EXPECT_EQ((*back)[1].text, held[1].text);

    const std::string header = std::string(keeper::kHeader) + "\n";
    struct Row {
        const char* name;
        std::string input;
    };
    const Row refused[] = {
        {"nothing", ""},
        {"another header", "ondira-clipboard-keeper 2\nend\n"},
        {"cut short", wire.substr(0, wire.size() - 10)},
        {"no end", wire.substr(0, wire.size() - 4)},
        {"bytes after the end", wire + "x"},
        {"a selection of another name", header + "selection SECONDARY 0 text 1\nxend\n"},
        {"the same selection twice", header + "selection PRIMARY 0 text 1\nxselection PRIMARY 0 text 1\nyend\n"},
        {"a text longer than what follows", header + "selection PRIMARY 0 text 99\nxend\n"},
        {"no forms", header + "selection CLIPBOARD 0 forms 0\nend\n"},
        {"a form with no target", header + "selection CLIPBOARD 0 forms 1\n0 1\nxend\n"},
        {"a negative length", header + "selection PRIMARY 0 text -1\nend\n"},
    };
    for (const Row& row : refused) EXPECT_FALSE(keeper::decode(row.input)) << row.name;
}

TEST_F(ClipboardKeeper, ServesEveryFormUntilAnotherApplicationCopies) {
    Keeper k({forms("CLIPBOARD", 0, {{"UTF8_STRING", bytesOf(kUsersWords)}, {"image/png", kPng}}),
              text("PRIMARY", "highlighted words")});
    ASSERT_EQ(k.answer, std::string(keeper::kKept)) << k.process.readStderr(1);
    EXPECT_EQ(readForm(GDK_SELECTION_CLIPBOARD, "UTF8_STRING"), bytesOf(kUsersWords));
    EXPECT_EQ(readForm(GDK_SELECTION_CLIPBOARD, "image/png"), kPng);
    EXPECT_EQ(readForm(GDK_SELECTION_PRIMARY, "UTF8_STRING"), bytesOf("highlighted words"));
    EXPECT_EQ(readForm(GDK_SELECTION_PRIMARY, "STRING"), bytesOf("highlighted words"));
    EXPECT_EQ(k.process.wait(0.3), std::nullopt) << "the keeper ended while it still held the clipboard";

    // Each selection is served until another application takes that one.
    copy(GDK_SELECTION_CLIPBOARD, "a newer copy");
    EXPECT_TRUE(waitFor(10, [] { return readForm(GDK_SELECTION_CLIPBOARD, "UTF8_STRING") == bytesOf("a newer copy"); }));
    EXPECT_EQ(k.process.wait(0.3), std::nullopt) << "the keeper ended while it still held PRIMARY";
    EXPECT_EQ(readForm(GDK_SELECTION_PRIMARY, "UTF8_STRING"), bytesOf("highlighted words"));

    copy(GDK_SELECTION_PRIMARY, "newer highlighted words");
    EXPECT_EQ(k.process.wait(10), 0) << "the keeper goes on after other applications took both selections";
    EXPECT_EQ(readForm(GDK_SELECTION_PRIMARY, "UTF8_STRING"), bytesOf("newer highlighted words"));
}

TEST_F(ClipboardKeeper, LeavesACopyMadeSinceOndiraOwnedTheClipboardAlone) {
    copy(GDK_SELECTION_CLIPBOARD, "a newer copy");
    // Owned by a window that is not the one Ondira owned it with.
    Keeper k({forms("CLIPBOARD", 0x3e00001, {{"UTF8_STRING", bytesOf(kUsersWords)}})});
    EXPECT_EQ(k.answer, std::string(keeper::kNothingToKeep));
    EXPECT_EQ(k.process.wait(10), 0);
    EXPECT_EQ(readForm(GDK_SELECTION_CLIPBOARD, "UTF8_STRING"), bytesOf("a newer copy"));
}

TEST_F(ClipboardKeeper, HandsTheClipboardToAClipboardManagerAndEnds) {
    StandInClipboardManager manager;
    ASSERT_TRUE(manager.ready());
    Keeper k({forms("CLIPBOARD", 0, {{"UTF8_STRING", bytesOf(kUsersWords)}, {"image/png", kPng}})});
    ASSERT_EQ(k.answer, std::string(keeper::kKept));
    EXPECT_EQ(k.process.wait(15), 0) << "the keeper goes on after the clipboard manager took the clipboard";
    const auto saved = manager.saved();
    ASSERT_TRUE(saved) << "the clipboard manager was never asked to save the clipboard";
    EXPECT_EQ(saved->at("UTF8_STRING"), bytesOf(kUsersWords));
    EXPECT_EQ(saved->at("image/png"), kPng);
    EXPECT_EQ(readForm(GDK_SELECTION_CLIPBOARD, "image/png"), kPng);
}

TEST_F(ClipboardKeeper, EndsWithItsDisplay) {
    Subprocess xvfb({"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"});
    const auto number = xvfb.readLine(30);
    ASSERT_TRUE(number && !number->empty());
    const std::string name = ":" + *number;
    Keeper k({text("CLIPBOARD", kUsersWords)}, {{"DISPLAY", name}});
    ASSERT_EQ(k.answer, std::string(keeper::kKept));
    // Serving it, with nothing else to do.
    Display* reader = XOpenDisplay(name.c_str());
    ASSERT_TRUE(reader);
    EXPECT_EQ(selections::readOn(reader, "CLIPBOARD", "UTF8_STRING", 10), bytesOf(kUsersWords));
    XCloseDisplay(reader);
    ::kill(xvfb.pid, SIGTERM);
    EXPECT_NE(k.process.wait(10), std::nullopt) << "the keeper outlives its display";
}

// What the program hands on as it quits, in each state a paste leaves the
// clipboard in.
TEST_F(ClipboardKeeper, QuittingHandsOnWhatTheClipboardWouldHoldAfterThePaste) {
    const ClipboardSnapshot users{{{"UTF8_STRING", bytesOf(kUsersWords)}, {"image/png", kPng}}};
    struct Row {
        const char* name;
        bool pasteFetched;
        std::optional<ClipboardSnapshot> restored;
        std::string expectedText;
        std::optional<Bytes> expectedPng;
    };
    const Row rows[] = {
        {"the user's forms put back after the paste", true, users, kUsersWords, kPng},
        {"a restore still waiting for the paste to be fetched", false, users, kUsersWords, kPng},
        {"the dictation left for a paste by hand", true, std::nullopt, "Dictated words", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        platform::clipboard::setText("Dictated words");
        if (row.pasteFetched) {
            ASSERT_EQ(readForm(GDK_SELECTION_CLIPBOARD, "UTF8_STRING"), bytesOf("Dictated words"));
        }
        if (row.restored) platform::clipboard::restore(*row.restored);

        const pid_t pid = platform::clipboard::handOnAtExit(kKeeper, 5.0);
        ASSERT_GT(pid, 0) << "no keeper took over";
        EXPECT_EQ(readForm(GDK_SELECTION_CLIPBOARD, "UTF8_STRING"), bytesOf(row.expectedText));
        EXPECT_EQ(readForm(GDK_SELECTION_CLIPBOARD, "image/png"), row.expectedPng);

        copy(GDK_SELECTION_CLIPBOARD, "a newer copy");
        int status = -1;
        EXPECT_TRUE(waitFor(10, [&] { return ::waitpid(pid, &status, WNOHANG) == pid; }));
    }
}
