// Ondira as a user meets it: launched with its own home, the hotkey held
// while speech plays into the sound server, the text checked in a focused
// field of another application and in the history.
#include "dictation/LaunchedApp.h"

#include "Platform/FileIO.h"

#include <chrono>
#include <map>
#include <set>

#include "support/CaughtUp.h"
#include "support/Speech.h"
#include "support/XTerm.h"

using namespace launched;

namespace {

const std::string kPhrase = "please send the report to the team by friday";

class DictationEndToEnd : public LaunchedApp {
protected:
    void SetUp() override {
        ASSERT_TRUE(testspeech::synthesize(kPhrase, speech));
        launch();
    }

    // Plays the test speech (or `file`) into the sound server's sink, to the end.
    void speak(const fs::path& file = {}) { play(file.empty() ? speech : file); }

    // The application's recordings in the temporary directory it shares with
    // this test, with their sizes.
    static std::map<fs::path, std::uintmax_t> recordings() {
        std::map<fs::path, std::uintmax_t> found;
        std::error_code ec;
        for (auto it = fs::directory_iterator(platform::temporaryDirectory(), ec); !ec && it != fs::directory_iterator();
             it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.rfind("ondira_rec_", 0) == 0) found[it->path()] = fs::file_size(it->path(), ec);
        }
        return found;
    }
    static std::map<fs::path, std::uintmax_t> newRecordings(const std::map<fs::path, std::uintmax_t>& before) {
        auto now = recordings();
        for (const auto& [file, size] : before) now.erase(file);
        return now;
    }

    // A double tap of Right Ctrl, and the wait for the first recording after `before`.
    void doubleTap(const std::map<fs::path, std::uintmax_t>& before) {
        keyboard.tap(XK_Control_R);
        sleepFor(0.1);
        keyboard.tap(XK_Control_R);
        ASSERT_TRUE(waitUntil(20, [&] { return !newRecordings(before).empty(); })) << "no take began\n" << fileText(log);
    }

    fs::path speech = dir / "speech.wav";
};


// An application the user left stopped (here: the text window, stopped
// while it had the focus) before moving on to an xterm, which is not on the
// accessibility bus.
class DictationIntoAnXtermBesideAStoppedApplication : public DictationEndToEnd {
protected:
    void TearDown() override {
        if (window) kill(window->pid, SIGCONT);
    }
};

// The same user, dictating into a password field whose application stalls
// (here: is stopped) for the length of the take.
class DictationIntoAStalledPasswordField : public DictationEndToEnd {
protected:
    void SetUp() override {
        ASSERT_TRUE(testspeech::synthesize(kPhrase, speech));
        launch({"--password"});
    }
};

}  // namespace

TEST_F(DictationEndToEnd, HoldingTheHotkeyWhileSpeakingPutsTheCleanedTextInTheFieldAndTheHistory) {
    const auto empty = keyboard.lowerHalf();
    keyboard.key(XK_Control_R, true);
    // The indicator shows while recording.
    EXPECT_TRUE(waitUntil(5, [&] { return keyboard.lowerHalf() != empty; })) << "no indicator on screen while recording";
    speak();
    sleepFor(0.3);
    keyboard.key(XK_Control_R, false);

    ASSERT_TRUE(waitUntil(20, [&] { return !fileText(field).empty(); })) << fileText(log);
    sleepFor(0.5);
    const std::string text = fileText(field);
    EXPECT_GE(testspeech::wordsHeard(kPhrase, text), 0.7) << text;
    EXPECT_TRUE(std::isupper(static_cast<unsigned char>(text[0]))) << "cleaned text begins with a capital: " << text;

    auto history = historyFile();
    ASSERT_TRUE(history) << "no history file under the app's home";
    ASSERT_TRUE(waitUntil(5, [&] { return fileText(*history).find(text) != std::string::npos; })) << fileText(*history);
}

TEST_F(DictationEndToEnd, SpeechThatStartsWithTheKeyDownKeepsItsFirstWord) {
    // A user who talks the moment the key goes down: the speech keeps a
    // tenth of a second of its lead-in and plays right after the press, so
    // its first word is under way well within the first 0.2 s.
    const fs::path prompt = dir / "prompt.wav";
    const std::string trim = "ffmpeg -v quiet -y -i '" + speech.string() +
                             "' -af silenceremove=start_periods=1:start_threshold=-50dB:start_silence=0.1 '" +
                             prompt.string() + "'";
    ASSERT_EQ(std::system(trim.c_str()), 0);
    keyboard.key(XK_Control_R, true);
    speak(prompt);
    sleepFor(0.3);
    keyboard.key(XK_Control_R, false);

    ASSERT_TRUE(waitUntil(20, [&] { return !fileText(field).empty(); })) << fileText(log);
    sleepFor(0.5);
    const std::vector<std::string> heard = testspeech::words(testspeech::plainWords(fileText(field)));
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.front(), "please") << fileText(field);
}

TEST_F(DictationEndToEnd, HissAboveTheSpeechBandOfAFortyEightKilohertzMicrophoneStaysOutOfTheText) {
    // Band noise between 9 and 20 kHz at 5 % of full scale, played at the
    // microphone's 48 kHz: a conversion to 16 kHz that lets it fold below
    // 8 kHz turns this sentence into other words.
    const std::string sentence = "could you move the budget review to next tuesday afternoon";
    const fs::path clean = dir / "budget.wav", hissy = dir / "budget-hiss.wav";
    ASSERT_TRUE(testspeech::synthesize(sentence, clean));
    ASSERT_TRUE(testspeech::withBandNoise(clean, hissy, 0.05));
    keyboard.key(XK_Control_R, true);
    sleepFor(0.3);
    speak(hissy);
    sleepFor(0.3);
    keyboard.key(XK_Control_R, false);

    ASSERT_TRUE(waitUntil(20, [&] { return !fileText(field).empty(); })) << fileText(log);
    sleepFor(0.5);
    const std::string text = fileText(field);
    EXPECT_LE(testspeech::wordErrorRate(sentence, testspeech::plainWords(text)), 0.3) << text;
}

TEST_F(DictationEndToEnd, EscapeDuringATakeInsertsNothing) {
    // A double tap starts a hands-free take, so Esc is pressed on its own.
    const auto before = recordings();
    ASSERT_NO_FATAL_FAILURE(doubleTap(before));
    const auto sizesAtStart = newRecordings(before);
    speak();
    // A take is running: one of the new recordings grew while the speech
    // played (a tap's short take stops at once and is gone or stays as it was).
    std::optional<fs::path> running;
    for (const auto& [file, size] : newRecordings(before)) {
        const auto start = sizesAtStart.find(file);
        if (size > (start != sizesAtStart.end() ? start->second : 0)) running = file;
    }
    ASSERT_TRUE(running) << "no take was recording when Esc was pressed\n" << fileText(log);
    keyboard.tap(XK_Escape);
    EXPECT_TRUE(waitUntil(10, [&] { return !fs::exists(*running); }))
        << "Esc leaves the cancelled take's recording behind";
    // The key's next tap ends the hands-free session; nothing is left to stop.
    keyboard.tap(XK_Control_R);
    sleepFor(4.0);
    EXPECT_EQ(fileText(field), "");
    auto history = historyFile();
    EXPECT_TRUE(!history || fileText(*history).find("report") == std::string::npos) << fileText(*history);
}

// Esc ends a hands-free take and its session: a Right Ctrl shortcut a few
// seconds later is the focused application's, and leaves no take recording
// that a later tap would deliver.
TEST_F(DictationEndToEnd, ARightCtrlShortcutAfterEscEndedAHandsFreeTakeLeavesTheMicrophoneClosed) {
    const auto before = recordings();
    ASSERT_NO_FATAL_FAILURE(doubleTap(before));
    speak();
    keyboard.tap(XK_Escape);
    ASSERT_TRUE(waitUntil(10, [&] { return newRecordings(before).empty(); }))
        << "Esc leaves the cancelled take's recording behind";
    // The user's pause before reaching for a shortcut.
    sleepFor(3.0);
    keyboard.key(XK_Control_R, true);
    sleepFor(0.5);
    keyboard.tap(XK_e);
    keyboard.key(XK_Control_R, false);
    EXPECT_TRUE(waitUntil(10, [&] { return newRecordings(before).empty() && !keyboard.indicatorShown(); }))
        << "a take still records after the shortcut (pill shown: " << keyboard.indicatorShown() << ")\n"
        << fileText(log);
    // Speech with no key down, then a lone tap: nothing was listening, so
    // nothing is typed.
    speak();
    keyboard.tap(XK_Control_R);
    EXPECT_TRUE(waitUntil(15, [&] { return newRecordings(before).empty() && !keyboard.indicatorShown(); }))
        << fileText(log);
    EXPECT_EQ(fileText(field), "");
    screenshot("shortcut-after-cancel.png");
    auto history = historyFile();
    EXPECT_TRUE(!history || fileText(*history).find("report") == std::string::npos) << fileText(*history);
}

// Two dictations in a row into the same field read as two sentences, not
// "Friday.Please": the second one starts with a space.
TEST_F(DictationEndToEnd, ASecondDictationIsSeparatedFromTheFirstByOneSpace) {
    std::string first;
    for (int take = 0; take < 2; ++take) {
        keyboard.key(XK_Control_R, true);
        sleepFor(0.3);
        speak();
        sleepFor(0.3);
        keyboard.key(XK_Control_R, false);
        ASSERT_TRUE(waitUntil(20, [&] { return fileText(field).size() > first.size(); })) << fileText(log);
        sleepFor(0.5);
        if (take == 0) first = fileText(field);
    }
    const std::string both = fileText(field);
    ASSERT_GT(both.size(), first.size() + 1) << both;
    ASSERT_EQ(both.compare(0, first.size(), first), 0) << both;
    EXPECT_EQ(both[first.size()], ' ') << both;
    EXPECT_NE(both[first.size() + 1], ' ') << "one space, not two: " << both;
}

// A double tap at a natural pace starts hands-free every time: a take is
// still recording a second after it, and the next tap ends it.
TEST_F(DictationEndToEnd, TwentyDoubleTapsInARowAllStartHandsFree) {
    const double holds[] = {0.06, 0.09, 0.12, 0.08};
    const double gaps[] = {0.12, 0.18, 0.1, 0.22, 0.15};
    for (int i = 0; i < 20; ++i) {
        const auto before = recordings();
        const double hold = holds[i % 4], gap = gaps[i % 5];
        keyboard.key(XK_Control_R, true);
        sleepFor(hold);
        keyboard.key(XK_Control_R, false);
        sleepFor(gap);
        keyboard.key(XK_Control_R, true);
        sleepFor(hold);
        keyboard.key(XK_Control_R, false);
        // A take keeps recording with every key up: one recording grows
        // through two half seconds in a row (a tap's take, stopped at its
        // release, can't).
        std::map<fs::path, std::uintmax_t> sample = newRecordings(before);
        std::set<fs::path> grewLastTime;
        auto sampledAt = std::chrono::steady_clock::now();
        bool grewTwice = false;  // once seen, seen (the wait asks once more at its end)
        const bool running = waitUntil(10, [&] {
            if (grewTwice || std::chrono::steady_clock::now() - sampledAt < std::chrono::milliseconds(500))
                return grewTwice;
            const auto now = newRecordings(before);
            std::set<fs::path> grew;
            for (const auto& [file, size] : now)
                if (const auto then = sample.find(file); then != sample.end() && size > then->second) grew.insert(file);
            for (const auto& file : grew) grewTwice = grewTwice || grewLastTime.count(file) > 0;
            sample = now;
            grewLastTime = grew;
            sampledAt = std::chrono::steady_clock::now();
            return grewTwice;
        });
        EXPECT_TRUE(running) << "double tap " << i + 1 << " (hold " << hold << " s, gap " << gap
                             << " s) started no hands-free take\n"
                             << fileText(log);
        keyboard.tap(XK_Control_R);
        // Its recognition is over once its recording is gone; a new take waits for that.
        EXPECT_TRUE(waitUntil(15, [&] { return newRecordings(before).empty(); })) << "after double tap " << i + 1;
        sleepFor(0.3);
        if (!running) break;
    }
}

// Only the focused application is asked whether its field is secret: the
// stopped one elsewhere holds nothing back, and the words reach the shell in
// the xterm as they would without it.
TEST_F(DictationIntoAnXtermBesideAStoppedApplication, GetsTheWordsAsUsual) {
    kill(window->pid, SIGSTOP);
    XTerm xterm;
    ASSERT_TRUE(xterm.ready());
    keyboard.key(XK_Control_R, true);
    speak();
    sleepFor(0.3);
    keyboard.key(XK_Control_R, false);
    const auto keyUp = std::chrono::steady_clock::now();
    const bool arrived = waitUntil(20, [&] { return testspeech::wordsHeard(kPhrase, xterm.text().value_or("")) >= 0.7; });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - keyUp).count();
    EXPECT_TRUE(arrived) << "the shell read: " << xterm.text().value_or("(nothing)") << "\n" << fileText(log);
    EXPECT_EQ(fileText(log).find("inserted into a secure field"), std::string::npos) << fileText(log);
    // Held back, the words would have waited for the whole secure-input budget first.
    if (arrived) {
        EXPECT_LT(seconds, 5.0) << "key-up to text";
    }
}

// Ondira can't tell what the stalled field is, so it holds the words back:
// once the application runs again the field has none of them, and no file
// of Ondira's keeps them (no history record at all).
TEST_F(DictationIntoAStalledPasswordField, GetsNoTextAndNoFileKeepsTheWords) {
    kill(window->pid, SIGSTOP);
    keyboard.key(XK_Control_R, true);
    speak();
    sleepFor(0.3);
    keyboard.key(XK_Control_R, false);
    const bool heldBack =
        waitUntil(40, [&] { return fileText(log).find("text can't be inserted into a secure field") != std::string::npos; });
    if (heldBack) screenshot("password-field-stalled.png");
    kill(window->pid, SIGCONT);
    ASSERT_TRUE(heldBack) << fileText(log);
    // Whatever was sent to it while it was stopped is in the field once it
    // has caught up.
    ASSERT_TRUE(focusedApplicationCaughtUp()) << "the field's application did not answer once running again";
    EXPECT_EQ(fileText(field), "");
    // A key typed now reaches the field after anything sent to it before.
    keyboard.tap(XK_x);
    EXPECT_TRUE(waitUntil(10, [&] { return fileText(field) == "x"; })) << fileText(field);
    ASSERT_TRUE(focusedApplicationCaughtUp());
    EXPECT_EQ(fileText(field), "x");
    screenshot("password-field-resumed.png");
    auto history = historyFile();
    EXPECT_TRUE(!history || fileText(*history).empty()) << fileText(*history);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        for (const char* word : {"report", "friday"})
            EXPECT_EQ(fileText(it->path()).find(word), std::string::npos) << it->path() << " keeps \"" << word << "\"";
    }
}
