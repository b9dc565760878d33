// The insertion road over a scripted desktop: when text counts as landed,
// what happens to the user's clipboard, and that insertions never overlap.
#include "Input/TextInjector.h"

#include <gtest/gtest.h>

#include "support/FakeInsertionTarget.h"

#include "Platform/Queues.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>

namespace {

struct Insertion {
    std::shared_ptr<FakeInsertionTarget> desktop = std::make_shared<FakeInsertionTarget>();
    // The 0.075 s poll runs at once here; only the count of readings matters.
    TextInjector injector{desktop,
                          [](double, std::function<void()> block) { platform::MainQueue::async(std::move(block)); }};
    std::vector<InjectionOutcome> outcomes;
    void inject(const std::string& text, bool paste) {
        injector.inject(text, paste, [this](InjectionOutcome o) { outcomes.push_back(o); });
    }
    void wait(std::size_t count) {
        platform::MainQueue::pump(5.0, [&] { return outcomes.size() >= count; });
    }
};

TEST(TextInjector, EmptyTextNeverCallsBack) {
    Insertion run;
    run.inject("", true);
    platform::MainQueue::pump(0.1);
    EXPECT_TRUE(run.outcomes.empty());
    EXPECT_TRUE(run.desktop->log.empty());
}

// A field that is a secure one, or that did not say whether it is, gets no
// keystroke and no paste, and the user's clipboard stays as it was.
TEST(TextInjector, SecureInputOrNoAnswerAboutItBlocksWithoutTouchingTheClipboard) {
    struct Row {
        SecureInputState secure;
        bool paste;
        InjectionOutcome expected;
    };
    const std::string activeLine = "[TextInjector] Secure input (a password field or a keyboard grab) is active \u2014 "
                                   "text can't be inserted into a secure field.\n";
    for (const Row& row : {Row{SecureInputState::active, true, InjectionOutcome::blockedBySecureInput()},
                           Row{SecureInputState::active, false, InjectionOutcome::blockedBySecureInput()},
                           Row{SecureInputState::couldNotTell, true, InjectionOutcome::blockedBySecureInput(true)},
                           Row{SecureInputState::couldNotTell, false, InjectionOutcome::blockedBySecureInput(true)}}) {
        Insertion run;
        run.desktop->secure = row.secure;
        const ClipboardSnapshot before = run.desktop->clipboard;
        testing::internal::CaptureStdout();
        run.inject("secret", row.paste);
        run.wait(1);
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(log == activeLine, row.secure == SecureInputState::active) << log;
        ASSERT_EQ(run.outcomes.size(), 1u);
        EXPECT_EQ(run.outcomes[0], row.expected) << row.expected.description() << " paste " << row.paste;
        EXPECT_TRUE(run.desktop->log.empty()) << row.expected.description();
        EXPECT_EQ(run.desktop->readings, 0) << "a secure field is not even read";
        EXPECT_EQ(run.desktop->clipboard.items, before.items);
        EXPECT_EQ(run.desktop->value, "Dear ");
    }
}

struct RoadRow {
    const char* name;
    bool paste, deaf, readable, directInsert;
    InjectionOutcome expected;
    const char* fieldAfter;
    bool userClipboardBack;  // every saved form back, else the dictation stays on it
    const char* logged = "";  // the road's log line, if any
};

TEST(TextInjector, OutcomesOfBothRoads) {
    const std::vector<RoadRow> rows = {
        {"paste lands", true, false, true, false, InjectionOutcome::confirmed(), "Dear Sir", true},
        {"paste into an unreadable field is assumed to land", true, false, false, false, InjectionOutcome::confirmed(),
         "Dear Sir", true,
         "[TextInjector] Paste confirmation unobservable in this app (no readable text value); assuming success.\n"},
        {"paste refused, direct insertion works", true, true, true, true, InjectionOutcome::confirmed(), "Dear Sir", true},
        {"paste refused everywhere: the text stays on the clipboard", true, true, true, false,
         InjectionOutcome::unconfirmed(true), "Dear ", false,
         "[TextInjector] Could not confirm paste landed; leaving dictated text on clipboard for manual Ctrl+V "
         "(stillOnClipboard=true).\n"},
        {"typing lands", false, false, true, false, InjectionOutcome::confirmed(), "Dear Sir", true},
        {"typing into an unreadable field is assumed to land", false, false, false, false, InjectionOutcome::confirmed(),
         "Dear Sir", true},
        {"typing refused: the dictation is put on the clipboard", false, true, true, false,
         InjectionOutcome::unconfirmed(true), "Dear ", false,
         "[TextInjector] Could not confirm typing landed; leaving dictated text on clipboard for manual Ctrl+V "
         "(stillOnClipboard=true).\n"},
    };
    for (const auto& row : rows) {
        Insertion run;
        run.desktop->deaf = row.deaf;
        run.desktop->readable = row.readable;
        run.desktop->acceptsDirectInsert = row.directInsert;
        testing::internal::CaptureStdout();
        run.inject("Sir", row.paste);
        run.wait(1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), row.logged) << row.name;
        ASSERT_EQ(run.outcomes.size(), 1u) << row.name;
        EXPECT_EQ(run.outcomes[0], row.expected) << row.name << ": " << run.outcomes[0].description();
        EXPECT_EQ(run.desktop->value, row.fieldAfter) << row.name;
        // One reading before, one right after, then up to 20 polls while a
        // field that was read before shows nothing of the text. A field that
        // could not be read before can't show that the text went nowhere:
        // its outcome is known at once.
        EXPECT_EQ(run.desktop->readings, row.deaf ? 22 : 2) << row.name;
        if (row.userClipboardBack) {
            EXPECT_EQ(run.desktop->clipboard.items.size(), 2u) << row.name;
            EXPECT_EQ(run.desktop->clipboardString(), "mine") << row.name;
        } else {
            EXPECT_EQ(run.desktop->clipboardString(), "Sir") << row.name;
        }
    }
}

TEST(TextInjector, AnEmptyClipboardIsNotRestoredOverTheDictation) {
    Insertion run;
    run.desktop->clipboard = {};
    run.inject("Sir", true);
    run.wait(1);
    EXPECT_EQ(run.outcomes[0], InjectionOutcome::confirmed());
    EXPECT_EQ(run.desktop->clipboardString(), "Sir");
}

// A selection whose owner did not hand its copy over in time is not an empty
// one: pasting would take it from its owner with nothing to give back. The
// text is typed then, and nothing of ours goes on that selection, even when
// the typing can't be confirmed. PRIMARY counts only where the paste takes it,
// and is not even asked otherwise. The paste key is decided once, before the
// snapshot: a focus that moves on meanwhile changes neither what was saved
// nor the key sent.
TEST(TextInjector, ASelectionItsOwnerDidNotHandOverIsNeverPastedOver) {
    const std::string typedLine = "[TextInjector] The clipboard's owner did not answer in time; typing the text instead "
                                  "of pasting it, so the clipboard stays with its owner.\n";
    const std::string typedPrimaryLine =
        "[TextInjector] The PRIMARY selection's owner did not answer in time; typing the text instead of pasting it, so "
        "the PRIMARY selection stays with its owner.\n";
    constexpr PasteKey ctrlV = PasteKey::controlV, shiftInsert = PasteKey::shiftInsertPrimary;
    struct Row {
        const char* name;
        bool clipboardWhole, primaryWhole;
        PasteKey key;
        bool deaf;
        std::vector<std::string> steps;
        InjectionOutcome expected;
        std::string logged;
        std::optional<PasteKey> focusMovesTo = std::nullopt;  // while the clipboard is saved
    };
    const Row rows[] = {
        {"both read whole", true, true, shiftInsert, false, {"snapshot:mine with PRIMARY", "paste:Sir", "restore"},
         InjectionOutcome::confirmed(), ""},
        {"the clipboard's owner did not answer", false, true, ctrlV, false, {"snapshot:mine", "type:Sir"},
         InjectionOutcome::confirmed(), typedLine},
        {"PRIMARY's owner did not answer, and the paste takes PRIMARY", true, false, shiftInsert, false,
         {"snapshot:mine with PRIMARY", "type:Sir"}, InjectionOutcome::confirmed(), typedPrimaryLine},
        {"PRIMARY's owner would not answer, but the paste leaves PRIMARY alone", true, false, ctrlV, false,
         {"snapshot:mine", "paste:Sir", "restore"}, InjectionOutcome::confirmed(), ""},
        {"the clipboard's owner did not answer, and the typing went nowhere", false, true, ctrlV, true,
         {"snapshot:mine", "type:Sir"}, InjectionOutcome::unconfirmed(false),
         typedLine + "[TextInjector] Could not confirm typing landed; the dictated text was not put on the clipboard, "
                     "which stays with its owner.\n"},
        {"the focus moves to an xterm while the clipboard is saved", true, false, ctrlV, false,
         {"snapshot:mine", "paste:Sir", "restore"}, InjectionOutcome::confirmed(), "", shiftInsert},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Insertion run;
        run.desktop->clipboard.clipboardWhole = row.clipboardWhole;
        run.desktop->clipboard.primaryWhole = row.primaryWhole;
        run.desktop->pasteKey = row.key;
        run.desktop->deaf = row.deaf;
        if (row.focusMovesTo) run.desktop->duringSnapshot = [&run, &row] { run.desktop->pasteKey = *row.focusMovesTo; };
        testing::internal::CaptureStdout();
        run.inject("Sir", true);
        run.wait(1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), row.logged);
        ASSERT_EQ(run.outcomes.size(), 1u);
        EXPECT_EQ(run.outcomes[0], row.expected) << run.outcomes[0].description();
        EXPECT_EQ(run.desktop->log, row.steps);
        EXPECT_EQ(run.desktop->pasteKeyQuestions, 1);
        const bool pasted = std::find(row.steps.begin(), row.steps.end(), "paste:Sir") != row.steps.end();
        EXPECT_EQ(run.desktop->keysSent, pasted ? std::vector<PasteKey>{row.key} : std::vector<PasteKey>{});
        EXPECT_EQ(run.desktop->value, row.deaf ? "Dear " : "Dear Sir");
        EXPECT_EQ(run.desktop->clipboardString(), "mine") << "the user's copy was not left as it was";
    }
}

TEST(TextInjector, InsertionsNeverOverlap) {
    Insertion run;
    run.inject("one ", true);
    run.inject("two", true);
    run.wait(2);
    ASSERT_EQ(run.outcomes.size(), 2u);
    // The second paste saves the user's clipboard, not the first paste's text.
    EXPECT_EQ(run.desktop->log,
              (std::vector<std::string>{"snapshot:mine", "paste:one ", "restore", "snapshot:mine", "paste:two", "restore"}));
    EXPECT_EQ(run.desktop->value, "Dear one two");
}

// The tray menu and the indicator's animation run on the main loop: an
// application (or the accessibility bus) slow to answer the insertion's
// checks, readings and keystrokes must not hold it, on either road.
// Injects "Sir" while a 5 ms main-loop tick notes the longest gap between
// its turns, in ms.
double worstMainLoopGapMs(Insertion& run, bool paste) {
    struct Probe {
        std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
        double worstGapMs = 0;
        int turns = 0;
        bool ticking = true;
    };
    auto probe = std::make_shared<Probe>();
    std::function<void()> tick = [probe, &tick] {
        const auto now = std::chrono::steady_clock::now();
        probe->worstGapMs = std::max(probe->worstGapMs, std::chrono::duration<double, std::milli>(now - probe->last).count());
        probe->last = now;
        ++probe->turns;
        if (probe->ticking) platform::MainQueue::asyncAfter(0.005, [probe, &tick] { if (probe->ticking) tick(); });
    };
    platform::MainQueue::asyncAfter(0.005, tick);
    run.inject("Sir", paste);
    run.wait(1);
    // A step that held the loop just before the outcome shows in the tick
    // after it, which a loaded machine may turn late: wait for that tick.
    const int turnsAtOutcome = probe->turns;
    platform::MainQueue::pump(5.0, [&] { return probe->turns > turnsAtOutcome; });
    probe->ticking = false;
    return probe->worstGapMs;
}

// A desktop that holds the loop holds it on every insertion, for a whole
// answer at least, whatever else the machine does. A machine busy with other
// work (a build, a disk flushing) turns a free loop late now and then, by a
// fifth of a second at times, but seldom on each of several insertions in a
// row. So each road is measured over three fresh insertions, each set up by
// `setUp` and checked by `check`, and the least of their worst gaps is what
// must stay well below one answer.
double leastWorstMainLoopGapMs(bool paste, const std::function<void(FakeInsertionTarget&)>& setUp,
                               const std::function<void(const Insertion&)>& check) {
    double least = std::numeric_limits<double>::infinity();
    for (int insertion = 0; insertion < 3; ++insertion) {
        Insertion run;
        setUp(*run.desktop);
        least = std::min(least, worstMainLoopGapMs(run, paste));
        check(run);
    }
    return least;
}

TEST(TextInjector, TheMainLoopKeepsTurningWhileTheDesktopIsSlowToAnswer) {
    constexpr auto answerDelay = std::chrono::milliseconds(250);
    for (const bool paste : {true, false}) {
        SCOPED_TRACE(paste ? "paste" : "typing");
        const double gapMs = leastWorstMainLoopGapMs(
            paste, [&](FakeInsertionTarget& desktop) { desktop.answerDelay = answerDelay; },
            [](const Insertion& run) {
                ASSERT_EQ(run.outcomes.size(), 1u);
                EXPECT_EQ(run.outcomes[0], InjectionOutcome::confirmed());
                EXPECT_EQ(run.desktop->value, "Dear Sir");
            });
        EXPECT_LT(gapMs, answerDelay.count() * 0.5);
    }
}

// When nothing landed, whether the dictation is still on the clipboard is
// ours to know: another application that took the clipboard meanwhile and is
// slow to answer must not hold the main loop.
TEST(TextInjector, AFailedInsertionNeverWaitsOnAnotherClipboardOwner) {
    constexpr auto ownerDelay = std::chrono::milliseconds(250);
    for (const bool paste : {true, false}) {
        SCOPED_TRACE(paste ? "paste" : "typing");
        const double gapMs = leastWorstMainLoopGapMs(
            paste,
            [&](FakeInsertionTarget& desktop) {
                desktop.deaf = true;
                desktop.clipboardOwnerDelay = ownerDelay;
            },
            [](const Insertion& run) {
                ASSERT_EQ(run.outcomes.size(), 1u);
                EXPECT_EQ(run.outcomes[0], InjectionOutcome::unconfirmed(true));
            });
        EXPECT_LT(gapMs, ownerDelay.count() * 0.5);
    }
}

// Back-to-back dictations must not run together ("dictationHello"): one
// space goes first where the field ends in a word or punctuation and the
// dictation starts with a word, and nowhere else.
TEST(TextInjector, ADictationIsSeparatedFromTheWordBeforeTheCaret) {
    struct Row {
        std::optional<std::string> beforeCaret;
        const char* dictation;
        const char* inserted;
    };
    const Row rows[] = {
        {"dictation", "Hello", " Hello"},
        {"sentence?", "Scratch that", " Scratch that"},
        {"ends in a number 42", "7 more", " 7 more"},
        {"caf\u00e9", "\u00e9t\u00e9", " \u00e9t\u00e9"},
        {"word", ", then", ", then"},
        {"word", "?", "?"},
        {"word ", "Hello", "Hello"},
        {"word\t", "Hello", "Hello"},
        {"line\n", "Hello", "Hello"},
        {"non-breaking\u00a0", "Hello", "Hello"},
        {"", "Hello", "Hello"},
        {std::nullopt, "Hello", "Hello"},
        {"(", "aside", "aside"},
        {"\u201c", "quoted", "quoted"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(TextInjector::separatedFromField(row.beforeCaret, row.dictation), row.inserted)
            << "after \"" << row.beforeCaret.value_or("(unreadable)") << "\"";

    // Both roads insert the separated text, and the verdict judges what was sent.
    for (const bool paste : {false, true}) {
        Insertion run;
        run.desktop->value = "First dictation.";
        run.desktop->caretReadable = true;
        run.inject("Second one", paste);
        run.wait(1);
        ASSERT_EQ(run.outcomes.size(), 1u);
        EXPECT_EQ(run.outcomes[0], InjectionOutcome::confirmed()) << (paste ? "paste" : "typing");
        EXPECT_EQ(run.desktop->value, "First dictation. Second one") << (paste ? "paste" : "typing");
    }
}

// A field whose text can't be read (a terminal): the injector remembers what
// it last put into which window, and a dictation into that same window after
// a word or punctuation gets its space from that memory, unless the user
// pressed a key since (a Return, a word of their own): then the field counts
// as unreadable, and the dictation goes in as it is.
TEST(TextInjector, AnUnreadableFieldIsSeparatedByWhatLastLandedInItsWindow) {
    const FocusedWindow terminal{7, 4100};
    const FocusedWindow another{8, 4200};
    // The X server hands a closed window's id to the next client's window.
    const FocusedWindow newTerminalUnderTheClosedOnesId{7, 4300};
    struct Row {
        const char* name;
        std::optional<FocusedWindow> firstWindow, secondWindow;
        const char* first;
        bool firstLands;
        const char* fieldAfter;
        // Keys the user pressed between the two dictations (before the take
        // in between, if any); none: keys can't be watched.
        std::optional<std::uint64_t> keysBetween = 0;
        // A take in between, into `middleWindow` (none: a window that can't
        // be named).
        const char* middle = nullptr;
        std::optional<FocusedWindow> middleWindow = std::nullopt;
        // A window that closed before the second dictation, whatever has its
        // id by then.
        std::optional<FocusedWindow> closes = std::nullopt;
    };
    const Row rows[] = {
        {"the same window after a word", terminal, terminal, "The meeting is on tuesday", true,
         "The meeting is on tuesday Bring the report"},
        {"the same window after punctuation", terminal, terminal, "Tuesday.", true, "Tuesday. Bring the report"},
        {"the same window after a digit", terminal, terminal, "Room 42", true, "Room 42 Bring the report"},
        {"the same window after a line break", terminal, terminal, "Tuesday.\n", true, "Tuesday.\nBring the report"},
        {"the same window after an opening bracket", terminal, terminal, "Notes (", true, "Notes (Bring the report"},
        {"another window", terminal, another, "Tuesday", true, "TuesdayBring the report"},
        {"a new window with the id of a closed one", terminal, newTerminalUnderTheClosedOnesId, "Tuesday", true,
         "TuesdayBring the report"},
        {"the same window after the user pressed a key", terminal, terminal, "Tuesday", true,
         "TuesdayBring the report", 1},
        {"the same window when keys can't be watched", terminal, terminal, "Tuesday", true, "TuesdayBring the report",
         std::nullopt},
        {"no window known", std::nullopt, std::nullopt, "Tuesday", true, "TuesdayBring the report"},
        {"the first dictation never landed", terminal, terminal, "Tuesday", false, "Dear Bring the report"},
        {"the same window after a take into another", terminal, terminal, "Tuesday", true, "Tuesday Bring the report", 0,
         "See you", another},
        {"the same window after a take into one that can't be named", terminal, terminal, "Tuesday", true,
         "TuesdayBring the report", 0, "See you", std::nullopt},
        {"the same window after a key pressed in another and a take there", terminal, terminal, "Tuesday", true,
         "TuesdayBring the report", 1, "See you", another},
        {"the same window after another one closed", terminal, terminal, "Tuesday", true, "Tuesday Bring the report", 0,
         "See you", another, another},
        {"the same window closed, and its id back for the same process", terminal, terminal, "Tuesday", true,
         "TuesdayBring the report", 0, nullptr, std::nullopt, terminal},
    };
    for (const Row& row : rows) {
        for (const bool paste : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (paste ? ", pasted" : ", typed"));
            Insertion run;
            // Only a field whose value reads, and reads as something, shows
            // an insertion that failed.
            run.desktop->value = row.firstLands ? "" : "Dear ";
            run.desktop->readable = !row.firstLands;
            run.desktop->deaf = !row.firstLands;
            run.desktop->window = row.firstWindow;
            run.desktop->keyPresses = row.keysBetween ? std::optional<std::uint64_t>(3) : std::nullopt;
            run.inject(row.first, paste);
            std::size_t takes = 1;
            run.wait(takes);
            run.desktop->deaf = false;
            if (row.keysBetween) run.desktop->keyPresses = 3 + *row.keysBetween;
            if (row.middle) {
                // The field of the first window keeps its text while another has the focus.
                const std::string firstField = run.desktop->value;
                run.desktop->window = row.middleWindow;
                run.inject(row.middle, paste);
                run.wait(++takes);
                run.desktop->value = firstField;
            }
            if (row.closes) run.desktop->closed = {*row.closes};
            run.desktop->window = row.secondWindow;
            run.inject("Bring the report", paste);
            run.wait(++takes);
            ASSERT_EQ(run.outcomes.size(), takes);
            EXPECT_EQ(run.outcomes.back(), InjectionOutcome::confirmed()) << run.outcomes.back().description();
            EXPECT_EQ(run.desktop->value, row.fieldAfter);
        }
    }
}

// Past as many windows as are remembered, the one whose last take is the
// oldest is forgotten, not one taken into again since.
TEST(TextInjector, TheWindowTakenIntoLongestAgoIsForgottenFirst) {
    Insertion run;
    run.desktop->readable = false;
    std::size_t takes = 0;
    // What is typed into window `n` on a take there.
    const auto take = [&](unsigned long n) {
        run.desktop->window = FocusedWindow{n, static_cast<int>(4000 + n)};
        run.inject("Tuesday", false);
        run.wait(++takes);
        return run.desktop->log.back();
    };
    for (unsigned long n = 1; n <= TextInjector::rememberedWindows; ++n) take(n);
    take(1);
    take(TextInjector::rememberedWindows + 1);
    EXPECT_EQ(take(2), "type:Tuesday") << "the window taken into longest ago is forgotten";
    EXPECT_EQ(take(1), "type: Tuesday") << "a window taken into again is the latest";
}

TEST(TextInjector, OutcomeDescriptions) {
    EXPECT_EQ(InjectionOutcome::unconfirmed(false).description(), "unconfirmed(textOnClipboard: false)");
    EXPECT_EQ(InjectionOutcome::confirmed().description(), "confirmed");
    EXPECT_NE(InjectionOutcome::unconfirmed(true), InjectionOutcome::unconfirmed(false));
}

}  // namespace
