// The user's clipboard after Ondira quits, on a display of the test's own
// with no clipboard manager: another application owns the clipboard, a take
// goes in by paste (after which Ondira owns the user's own clipboard), and
// Ondira is told to end.
#include "dictation/LaunchedApp.h"

#include "support/PrivateDisplay.h"
#include "support/Selections.h"
#include "support/Speech.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <fstream>

using namespace launched;

namespace {

// What the field's program (--clipboard) owns the CLIPBOARD with.
const std::string kUsersWords = "the user's own words";
const selections::Bytes kPng = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};

// Running, not ended and waiting for its parent to collect it.
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

class ClipboardAfterQuit : public LaunchedApp {
protected:
    // Before the fixture's own connections open, so all of them, Ondira's
    // and the field's go to the new display.
    static void SetUpTestSuite() { privateDisplay = usePrivateDisplay(); }

    void SetUp() override {
        ONDIRA_REQUIRE_SERVICE(privateDisplay && gtk_init_check(nullptr, nullptr), "no X display of the test's own");
        ASSERT_TRUE(testspeech::synthesize("please send the report to the team by friday", speech));
        launch({"--clipboard"});
    }
    void TearDown() override {
        if (keeper > 0 && running(keeper)) ::kill(keeper, SIGTERM);
    }

    // The keeper Ondira's log names.
    pid_t keeperInLog() {
        const std::string text = fileText(log);
        const std::string mark = "stays with ondira-clipboard-keeper (pid ";
        const auto at = text.find(mark);
        return at == std::string::npos ? -1 : static_cast<pid_t>(std::atol(text.c_str() + at + mark.size()));
    }

    static inline bool privateDisplay = false;
    fs::path speech = dir / "speech.wav";
    pid_t keeper = -1;
};

}  // namespace

TEST_F(ClipboardAfterQuit, TheUsersCopyOutlivesOndiraUntilTheyCopyAgain) {
    keyboard.key(XK_Control_R, true);
    play(speech);
    keyboard.key(XK_Control_R, false);
    ASSERT_TRUE(waitUntil(30, [&] { return !fileText(field).empty(); })) << fileText(log);
    screenshot("clipboard-after-quit-take.png");

    // Only Ondira can give the user's copy back once its application is gone:
    // it put it back behind the paste.
    window.reset();
    ASSERT_TRUE(waitUntil(
        10, [] { return selections::read(GDK_SELECTION_CLIPBOARD, "UTF8_STRING") == selections::bytesOf(kUsersWords); }))
        << "Ondira did not put the user's clipboard back after the paste\n"
        << fileText(log);

    const auto asked = std::chrono::steady_clock::now();
    ::kill(app->pid, SIGTERM);
    ::waitpid(app->pid, nullptr, 0);
    const double quitSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    app->pid = 0;
    std::printf("Ondira ended %.0f ms after SIGTERM\n", quitSeconds * 1000);

    EXPECT_EQ(selections::read(GDK_SELECTION_CLIPBOARD, "UTF8_STRING"), selections::bytesOf(kUsersWords));
    EXPECT_EQ(selections::read(GDK_SELECTION_CLIPBOARD, "image/png"), kPng);
    keeper = keeperInLog();
    ASSERT_GT(keeper, 0) << fileText(log);

    selections::copy(GDK_SELECTION_CLIPBOARD, "a newer copy");
    EXPECT_TRUE(waitUntil(10,
                          [&] {
                              while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
                              return !running(keeper);
                          }))
        << "the keeper " << keeper << " still runs after the user copied something else";
}
