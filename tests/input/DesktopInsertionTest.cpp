// Typing and pasting into a real GTK text field of another process, read
// back from the field itself, and into a real xterm, read back from its
// shell; the user's clipboard survives a paste; a password field or a
// foreign keyboard grab blocks insertion.
#include "Input/TextInjector.h"
#include "Platform/X11/DesktopInsertion.h"

#include <gtest/gtest.h>

#include "support/RequireService.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <glib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <future>
#include <map>

#include "Input/HotkeyManager.h"
#include "Platform/FileIO.h"
#include "Platform/Gtk/ClipboardOwner.h"
#include "Platform/Gtk/SelectionOwnership.h"
#include "Platform/KeyCodes.h"
#include "Platform/Queues.h"
#include "Platform/Unicode.h"
#include "Platform/X11/X11ErrorTrap.h"
#include "Platform/X11/X11HotKeys.h"
#include "Platform/X11/XTestKeyboard.h"
#include "support/CaughtUp.h"
#include "support/SessionLock.h"
#include "support/TempDir.h"
#include "support/ScriptedSelectionOwner.h"
#include "support/Selections.h"
#include "support/TextWindow.h"
#include "support/XTerm.h"

namespace fs = std::filesystem;

// A failure names a window by its id and process.
inline void PrintTo(const FocusedWindow& window, std::ostream* out) {
    *out << "window " << window.id << " of process " << window.pid;
}

namespace {

const std::string kUnicode = "Hello, naïve café — 東京 🎉! (x+y)=42 ~ \"quoted\"";

// What a paste into any application would get from a selection now.
std::string selectionText(GdkAtom which) {
    gchar* s = gtk_clipboard_wait_for_text(gtk_clipboard_get(which));
    std::string out = s ? s : "(nothing)";
    g_free(s);
    return out;
}

Window ownerOnTheServer(GdkAtom selection) {
    Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    return XGetSelectionOwner(display, gdk_x11_atom_to_xatom_for_display(gdk_display_get_default(), selection));
}

class DesktopInsertionTest : public ::testing::Test {
protected:
    // Other test processes use the real clipboard too; these cases check exactly what it holds.
    SessionLock clipboard{"clipboard"};
    void SetUp() override {
        ONDIRA_REQUIRE_SERVICE(std::getenv("DISPLAY"), "no X display");
    }
    std::shared_ptr<platform::DesktopInsertion> desktop = std::make_shared<platform::DesktopInsertion>();

    ClipboardSnapshot saveClipboard(bool withPrimary = true) {
        std::optional<ClipboardSnapshot> saved;
        desktop->snapshotClipboard(withPrimary, [&](ClipboardSnapshot s) { saved = std::move(s); });
        platform::MainQueue::pump(5.0, [&] { return saved.has_value(); });
        return saved.value_or(ClipboardSnapshot{});
    }

    InjectionOutcome inject(TextInjector& injector, const std::string& text, bool paste, double seconds = 10.0) {
        std::optional<InjectionOutcome> outcome;
        injector.inject(text, paste, [&](InjectionOutcome o) { outcome = o; });
        platform::MainQueue::pump(seconds, [&] { return outcome.has_value(); });
        return outcome.value_or(InjectionOutcome::unconfirmed(false));
    }
};

TEST_F(DesktopInsertionTest, TypingLandsTheExactTextIncludingCharactersWithNoKey) {
    TextWindow window;
    ASSERT_TRUE(window.ready());
    desktop->typeText(kUnicode);
    EXPECT_TRUE(window.waitFor(kUnicode)) << window.text();
    EXPECT_EQ(desktop->focusedValue(), kUnicode);
}

TEST_F(DesktopInsertionTest, TypingManyDistinctCharactersOutlastsTheSpareKeys) {
    TextWindow window;
    ASSERT_TRUE(window.ready());
    std::string text;
    for (char32_t c = U'α'; c <= U'ω'; ++c) text += platform::text::fromUTF32(std::u32string(1, c));
    text += "ÅÉÎÕÜ";
    desktop->typeText(text);
    EXPECT_TRUE(window.waitFor(text)) << window.text();
}

// More distinct characters than spare key codes several times over, typed
// into an application that reads its keys long after they were sent (and
// translates them with the key map of that moment): each spare must keep its
// character until the application has read the keys typed with it.
TEST_F(DesktopInsertionTest, ABusyApplicationGetsEveryCharacterThroughTheSpareKeys) {
    TextWindow window({"--busy"});
    ASSERT_TRUE(window.ready());
    std::u32string letters;
    for (char32_t c = U'α'; c <= U'ω'; ++c) letters += c;
    for (char32_t c = U'а'; c <= U'я'; ++c) letters += c;
    for (char32_t c = U'А'; c <= U'Я'; ++c) letters += c;
    letters += U"ÅÉÎÕÜ";
    const std::string text = platform::text::fromUTF32(letters);
    desktop->typeText(text);
    EXPECT_TRUE(window.waitFor(text, 15.0)) << window.text();
}

TEST_F(DesktopInsertionTest, InjectorConfirmsTypedAndPastedText) {
    TextWindow window;
    ASSERT_TRUE(window.ready());
    TextInjector injector(desktop);
    EXPECT_EQ(inject(injector, "typed: " + kUnicode, false), InjectionOutcome::confirmed());
    EXPECT_EQ(inject(injector, " / pasted: " + kUnicode, true), InjectionOutcome::confirmed());
    EXPECT_TRUE(window.waitFor("typed: " + kUnicode + " / pasted: " + kUnicode)) << window.text();
}

// Every form comes back in the type its owner answered it in: a GTK
// application's copied text offers TEXT (answered as COMPOUND_TEXT) and
// COMPOUND_TEXT besides UTF8_STRING, and GTK makes those for text set as
// text only, not for forms offered again as they are.
TEST_F(DesktopInsertionTest, PasteGivesTheUserTheirClipboardBackWithEveryForm) {
    struct Row {
        const char* name;
        const char* copier;
        std::vector<std::string> targets;  // some of the forms the copy offers
    };
    for (const Row& row : {Row{"a text and a picture", "--clipboard", {"UTF8_STRING", "image/png"}},
                           Row{"text copied in a GTK application",
                               "--copied-text",
                               {"UTF8_STRING", "STRING", "TEXT", "COMPOUND_TEXT", "text/plain"}}}) {
        SCOPED_TRACE(row.name);
        TextWindow window({row.copier});
        ASSERT_TRUE(window.ready());
        const ClipboardSnapshot before = saveClipboard();
        ASSERT_TRUE(before.clipboardWhole);
        std::map<std::string, std::optional<selections::Answer>> answered;
        for (const std::string& target : row.targets) {
            answered[target] = selections::answer(GDK_SELECTION_CLIPBOARD, target.c_str());
            ASSERT_TRUE(answered[target]) << "the copy offers no " << target;
        }
        TextInjector injector(desktop);
        EXPECT_EQ(inject(injector, kUnicode, true), InjectionOutcome::confirmed());
        EXPECT_TRUE(window.waitFor(kUnicode)) << window.text();
        const ClipboardSnapshot after = saveClipboard();
        EXPECT_EQ(after.items, before.items);
        for (const std::string& target : row.targets)
            EXPECT_EQ(selections::answer(GDK_SELECTION_CLIPBOARD, target.c_str()), answered[target]) << target;
        EXPECT_EQ(desktop->clipboardText(), "the user's own words");
    }
}

// What a paste does with the user's clipboard as its owner answered while it
// was saved. A clipboard whose owner did not hand it over in time is not an
// empty one: the text is typed instead, and the copy stays with its owner.
// PRIMARY is the same where the paste takes it (Shift+Insert in an xterm);
// a paste that doesn't never asks PRIMARY's owner, and so never waits on it.
TEST_F(DesktopInsertionTest, ThePasteGoesByWhatTheClipboardsOwnerHandedOver) {
    using Answers = ScriptedSelectionOwner::Answers;
    const ScriptedSelectionOwner::Forms copy{{"UTF8_STRING", "the user's own words"}, {"image/png", "\x89PNG"}};
    const std::string typedLine = "'s owner did not answer in time; typing the text instead of pasting it";
    struct Row {
        const char* name;
        const char* selection;         // the one the scripted owner holds
        std::optional<Answers> owner;  // none: nobody owns it
        bool intoXterm;                // else a GTK text field
        bool typed;                    // else pasted
        std::optional<std::string> clipboardAfter;
    };
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    const Row rows[] = {
        {"read whole: pasted, and the copy put back", "CLIPBOARD", Answers::everything, false, false,
         "the user's own words"},
        {"really empty: pasted, and the text left on it", "CLIPBOARD", std::nullopt, false, false, "Dictated words"},
        {"the owner never answered: typed", "CLIPBOARD", Answers::nothing, false, true, std::nullopt},
        {"the owner answered its targets but not a form: typed", "CLIPBOARD", Answers::targetsOnly, false, true,
         std::nullopt},
        {"PRIMARY's owner never answers, into a GUI field: pasted, PRIMARY never asked", "PRIMARY", Answers::nothing,
         false, false, "the user's own words"},
        {"PRIMARY's owner never answered, into an xterm: typed", "PRIMARY", Answers::nothing, true, true,
         "the user's own words"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const bool primaryRow = std::string(row.selection) == "PRIMARY";
        std::optional<TextWindow> window;
        std::optional<XTerm> xterm;
        if (row.intoXterm) {
            xterm.emplace("Dictated words");
            ASSERT_TRUE(xterm->ready());
        } else {
            window.emplace();
            ASSERT_TRUE(window->ready());
        }
        // Where PRIMARY is the row's, the clipboard answers.
        std::optional<ScriptedSelectionOwner> clipboardOwner;
        if (primaryRow) {
            clipboardOwner.emplace("CLIPBOARD", Answers::everything, copy);
            ASSERT_TRUE(clipboardOwner->ready());
        }
        std::optional<ScriptedSelectionOwner> owner;
        if (row.owner) {
            owner.emplace(row.selection, *row.owner, copy);
            ASSERT_TRUE(owner->ready());
        } else {
            Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
            XSetSelectionOwner(display, XInternAtom(display, row.selection, False), None, CurrentTime);
            XSync(display, False);
            ASSERT_EQ(ownerOnTheServer(GDK_SELECTION_CLIPBOARD), None);
        }
        TextInjector injector(desktop);
        testing::internal::CaptureStdout();
        const InjectionOutcome outcome = inject(injector, "Dictated words", true);
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(outcome, InjectionOutcome::confirmed()) << outcome.description();
        if (row.intoXterm) {
            EXPECT_EQ(xterm->shellReceived(5.0), "Dictated words");
        } else {
            EXPECT_TRUE(window->waitFor("Dictated words")) << window->text();
        }
        const std::string said = std::string("The ") + (primaryRow ? "PRIMARY selection" : "clipboard") + typedLine;
        EXPECT_EQ(log.find(said) != std::string::npos, row.typed) << log;
        const GdkAtom ownersSelection = primaryRow ? GDK_SELECTION_PRIMARY : GDK_SELECTION_CLIPBOARD;
        if (row.typed || primaryRow) {
            EXPECT_EQ(ownerOnTheServer(ownersSelection), owner->window()) << "the owner lost its selection";
        }
        if (primaryRow && !row.intoXterm) {
            EXPECT_EQ(owner->requestsReceived(), 0) << "PRIMARY's owner was asked";
        }
        if (!row.typed) {
            platform::MainQueue::pump(5.0, [&] { return desktop->clipboardText() == row.clipboardAfter; });
            EXPECT_EQ(desktop->clipboardText(), row.clipboardAfter);
        }
    }
}

// The desktop's insertion target, counting the requests to the X server
// that its clipboard snapshots send (main thread, where GTK's selections live).
class RequestsOfTheSnapshot : public InsertionTarget {
public:
    explicit RequestsOfTheSnapshot(std::shared_ptr<platform::DesktopInsertion> desktop) : desktop_(std::move(desktop)) {}
    int snapshots = 0;
    unsigned long requests = 0;
    void snapshotClipboard(bool withPrimary, std::function<void(ClipboardSnapshot)> done) override {
        Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
        const unsigned long first = XNextRequest(display);
        desktop_->snapshotClipboard(withPrimary, [this, display, first, done = std::move(done)](ClipboardSnapshot s) {
            ++snapshots;
            requests += XNextRequest(display) - first;
            done(std::move(s));
        });
    }
    SecureInputState secureInputState() override { return desktop_->secureInputState(); }
    std::optional<std::string> focusedValue() override { return desktop_->focusedValue(); }
    std::optional<std::string> focusedSelectedText() override { return desktop_->focusedSelectedText(); }
    std::optional<std::string> focusedTextBeforeCaret() override { return desktop_->focusedTextBeforeCaret(); }
    std::optional<FocusedWindow> focusedWindow() override { return desktop_->focusedWindow(); }
    std::vector<FocusedWindow> closedWindows(const std::vector<FocusedWindow>& w) override {
        return desktop_->closedWindows(w);
    }
    std::optional<std::uint64_t> userKeyPresses() override { return desktop_->userKeyPresses(); }
    bool insertAtFocus(const std::string& text) override { return desktop_->insertAtFocus(text); }
    void typeText(const std::string& text) override { desktop_->typeText(text); }
    PasteKey focusedPasteKey() override { return desktop_->focusedPasteKey(); }
    void setClipboardText(const std::string& text) override { desktop_->setClipboardText(text); }
    std::optional<std::string> clipboardText() override { return desktop_->clipboardText(); }
    bool clipboardStillHolds(const std::string& text) override { return desktop_->clipboardStillHolds(text); }
    void restoreClipboard(const ClipboardSnapshot& snapshot) override { desktop_->restoreClipboard(snapshot); }
    void sendPasteShortcut(PasteKey key) override { desktop_->sendPasteShortcut(key); }

private:
    std::shared_ptr<platform::DesktopInsertion> desktop_;
};

// After a paste Ondira holds the user's copy it put back. The next take's
// paste saves that copy as Ondira holds it: asked of itself, every form would
// cost round trips to the X server. What the second paste puts back is still
// the copy as its owner gave it, every form in its type, the picture too.
TEST_F(DesktopInsertionTest, ACopyWeHoldIsSavedWithoutAskingTheXServerAndComesBackWhole) {
    using Answers = ScriptedSelectionOwner::Answers;
    const std::string words = "naïve café — 日本語 ok";
    const std::string picture("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\xff", 18);
    const ScriptedSelectionOwner::Forms copy{{"UTF8_STRING", words},
                                             {"STRING", "na\xefve caf\xe9 ok"},
                                             {"TEXT", "\x1b%Gnaïve café", "COMPOUND_TEXT"},
                                             {"COMPOUND_TEXT", "\x1b%Gnaïve café"},
                                             {"text/plain;charset=utf-8", words},
                                             {"image/png", picture}};
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    TextWindow window;
    ASSERT_TRUE(window.ready());
    std::optional<ScriptedSelectionOwner> owner;
    owner.emplace("CLIPBOARD", Answers::everything, copy);
    ASSERT_TRUE(owner->ready());
    const ClipboardSnapshot fromItsOwner = saveClipboard(false);
    ASSERT_EQ(fromItsOwner.items.size(), copy.size());
    const auto answers = [&] {
        std::map<std::string, std::optional<selections::Answer>> out;
        for (const auto& form : copy) out[form.target] = selections::answer(GDK_SELECTION_CLIPBOARD, form.target.c_str());
        out["TARGETS"] = selections::answer(GDK_SELECTION_CLIPBOARD, "TARGETS");
        return out;
    };
    const auto ownersAnswers = answers();
    const auto weHoldTheCopy = [&] {
        return platform::clipboard::ownWindowOwning(gdk_display_get_default(), GDK_SELECTION_CLIPBOARD) &&
               !desktop->clipboardStillHolds("First words") && desktop->clipboardText() == words;
    };

    TextInjector injector(desktop);
    EXPECT_EQ(inject(injector, "First words", true), InjectionOutcome::confirmed());
    EXPECT_TRUE(window.waitFor("First words")) << window.text();
    owner.reset();  // its copy lives on in us alone
    platform::MainQueue::pump(5.0, weHoldTheCopy);
    ASSERT_TRUE(weHoldTheCopy()) << "the copy was not put back";
    EXPECT_EQ(saveClipboard(false).items, fromItsOwner.items) << "the copy as held differs from the copy as read";
    const auto heldAnswers = answers();
    for (const auto& form : copy) EXPECT_EQ(heldAnswers.at(form.target), ownersAnswers.at(form.target)) << form.target;

    // The second take's snapshot, counted in requests to the X server.
    const auto counting = std::make_shared<RequestsOfTheSnapshot>(desktop);
    TextInjector second(counting);
    EXPECT_EQ(inject(second, " Second words", true), InjectionOutcome::confirmed());
    ASSERT_EQ(counting->snapshots, 1);
    // Who owns the clipboard now, and nothing else: a copy another
    // application made a moment ago is not ours to save.
    EXPECT_EQ(counting->requests, 1u) << "the snapshot asked the X server for a copy we hold";
    EXPECT_TRUE(window.waitFor("First words Second words")) << window.text();
    platform::MainQueue::pump(5.0, weHoldTheCopy);

    ASSERT_TRUE(weHoldTheCopy()) << "the copy was not put back after the second take";
    EXPECT_EQ(answers(), heldAnswers);
}

// A paste into a GUI field leaves PRIMARY alone; while the application has
// not fetched it yet, the user's clipboard waits to be put back. A paste into
// an xterm then (which takes PRIMARY) saves the user's PRIMARY as it stands,
// beside the clipboard still waiting, and both come back.
TEST_F(DesktopInsertionTest, APasteThatTakesPrimaryAfterOneThatDidNotStillGivesPrimaryBack) {
    TextWindow user({"--clipboard", "--primary"});
    ASSERT_TRUE(user.ready());
    const ClipboardSnapshot first = saveClipboard(false);
    ASSERT_FALSE(first.primaryRead);
    ASSERT_TRUE(first.primary.empty());
    desktop->setClipboardText("First words");
    desktop->restoreClipboard(first);  // waits: nothing fetched the paste yet

    const ClipboardSnapshot second = saveClipboard(true);
    EXPECT_EQ(second.items, first.items);
    EXPECT_TRUE(second.primaryRead);
    EXPECT_TRUE(second.primaryWhole);
    EXPECT_FALSE(second.primary.empty()) << "the user's PRIMARY was not saved";
    desktop->setClipboardText("Second words");
    platform::clipboard::offerOnPrimaryToo();
    ASSERT_EQ(selectionText(GDK_SELECTION_PRIMARY), "Second words");
    desktop->restoreClipboard(second);
    platform::MainQueue::pump(5.0, [] { return selectionText(GDK_SELECTION_PRIMARY) == "the user's highlighted words"; });
    EXPECT_EQ(selectionText(GDK_SELECTION_PRIMARY), "the user's highlighted words");
    EXPECT_EQ(selectionText(GDK_SELECTION_CLIPBOARD), "the user's own words");
}

// The user's copy and highlighted words belong to a text window; the
// dictation is pasted into a focused xterm, where Shift+Insert must paste it
// (Ctrl+Shift+V types ^V there). The injector can't read a terminal, so it
// soon asks for the user's selections back; a terminal busy elsewhere (here:
// stopped) reads its paste key later than that, and must still get the
// dictation, not the user's words. Both selections come back afterwards.
TEST_F(DesktopInsertionTest, APasteReachesTheShellInAnXtermAndTheUsersSelectionsComeBack) {
    struct Row {
        const char* name;
        std::string text;
        bool readsItsKeysLate;
    };
    for (const Row& row : {Row{"an idle xterm", "echo naïve café 42", false},
                           Row{"an xterm that reads its paste key late", "echo late but whole", true}}) {
        SCOPED_TRACE(row.name);
        TextWindow user({"--clipboard", "--primary"});
        ASSERT_TRUE(user.ready());
        XTerm xterm(row.text);
        ASSERT_TRUE(xterm.ready());
        TextInjector injector(desktop);
        if (row.readsItsKeysLate) kill(xterm.pid, SIGSTOP);
        EXPECT_EQ(inject(injector, row.text, true), InjectionOutcome::confirmed());
        platform::MainQueue::pump(0.3);
        kill(xterm.pid, SIGCONT);
        EXPECT_EQ(xterm.shellReceived(5.0), row.text);
        platform::MainQueue::pump(5.0,
                                  [] { return selectionText(GDK_SELECTION_PRIMARY) == "the user's highlighted words"; });
        EXPECT_EQ(selectionText(GDK_SELECTION_PRIMARY), "the user's highlighted words");
        EXPECT_EQ(selectionText(GDK_SELECTION_CLIPBOARD), "the user's own words");
    }
}

// Two dictations into an xterm, which shows no readable text: the second one
// still starts with a space, from what the first left in that window.
TEST_F(DesktopInsertionTest, TwoDictationsIntoAnXtermAreSeparatedByASpace) {
    XTerm xterm("The meeting is on tuesday Bring the report");
    ASSERT_TRUE(xterm.ready());
    TextInjector injector(desktop);
    EXPECT_EQ(inject(injector, "The meeting is on tuesday", true), InjectionOutcome::confirmed());
    EXPECT_EQ(inject(injector, "Bring the report", true), InjectionOutcome::confirmed());
    EXPECT_EQ(xterm.shellReceived(5.0), "The meeting is on tuesday Bring the report");
}

// A take into another window between two takes into an xterm leaves what
// the first put into the xterm known: the third still starts with a space.
TEST_F(DesktopInsertionTest, ATakeIntoAnotherWindowInBetweenKeepsTheSpaceInAnXterm) {
    XTerm xterm;
    ASSERT_TRUE(xterm.ready());
    const auto shellRead = [&](const std::string& expected) {
        platform::MainQueue::pump(5.0, [&] { return xterm.text() == expected; });
        return xterm.text().value_or("(nothing)");
    };
    TextInjector injector(desktop);
    EXPECT_EQ(inject(injector, "Good morning everyone", true), InjectionOutcome::confirmed());
    EXPECT_EQ(shellRead("Good morning everyone"), "Good morning everyone");
    // The text window takes the keyboard focus; named active too, it is a
    // window of its own to the injector.
    TextWindow other;
    ASSERT_TRUE(other.ready());
    Window focus = None;
    int revert = 0;
    XGetInputFocus(xterm.display, &focus, &revert);
    ASSERT_NE(XTerm::makeActive(xterm.display, focus), None);
    EXPECT_EQ(inject(injector, "Bring the report", true), InjectionOutcome::confirmed());
    EXPECT_TRUE(other.waitFor("Bring the report")) << other.text();
    xterm.activate();
    EXPECT_EQ(inject(injector, "See you", true), InjectionOutcome::confirmed());
    EXPECT_EQ(shellRead("Good morning everyone See you"), "Good morning everyone See you");
}

// Work queued on the main loop (the tray menu, the indicator's animation,
// an insertion's next step) must not run inside a reading of the focused
// field nor inside the saving of the user's clipboard, and neither may hold
// the main loop while another application answers: the reading answers at
// once, the saving hands its forms over later, from the main loop, even
// from an owner that takes 150 ms over each form.
TEST_F(DesktopInsertionTest, NoMainLoopWorkRunsInsideAReadingOrTheSavingOfTheClipboard) {
    TextWindow window({"--clipboard", "--slow-clipboard"});
    ASSERT_TRUE(window.ready());
    desktop->typeText("abc");
    ASSERT_TRUE(window.waitFor("abc"));
    using Finished = std::function<void()>;
    struct Row {
        const char* name;
        std::function<void(Finished)> start;
        std::vector<std::string> order;
    };
    const std::vector<Row> rows = {
        {"reading the focused field",
         [&](Finished finished) {
             EXPECT_EQ(desktop->focusedValue(), "abc");
             finished();
         },
         {"starts", "done", "returns", "other work"}},
        {"saving the user's clipboard",
         [&](Finished finished) {
             desktop->snapshotClipboard(true, [finished](ClipboardSnapshot saved) {
                 EXPECT_EQ(saved.items.size(), 2u);
                 finished();
             });
         },
         {"starts", "returns", "other work", "done"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> order;
        platform::MainQueue::async([&] {
            order.push_back("starts");
            platform::MainQueue::async([&] { order.push_back("other work"); });
            row.start([&] { order.push_back("done"); });
            order.push_back("returns");
        });
        platform::MainQueue::pump(5.0, [&] { return order.size() == 4; });
        EXPECT_EQ(order, row.order);
    }
}

TEST_F(DesktopInsertionTest, APasswordFieldBlocksInsertion) {
    TextWindow window({"--password"});
    ASSERT_TRUE(window.ready());
    EXPECT_EQ(desktop->secureInputState(), SecureInputState::active);
    TextInjector injector(desktop);
    EXPECT_EQ(inject(injector, "secret", false), InjectionOutcome::blockedBySecureInput());
    platform::MainQueue::pump(0.3);
    EXPECT_EQ(window.text(), "");
}

// The take ends while the password field's application is stopped, so it
// can't say what its field is: nothing is typed or pasted, nothing lands
// once it runs again, and the user's clipboard and PRIMARY stay theirs.
TEST_F(DesktopInsertionTest, APasswordFieldOfAStoppedApplicationGetsNothingEvenOnceItRunsAgain) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    const std::string secret = "My secret courts are purple monkey";
    for (const bool paste : {true, false}) {
        SCOPED_TRACE(paste ? "paste" : "typing");
        // A window another test opens may take the keyboard focus during the
        // take: then the take is tried again with a fresh field.
        std::unique_ptr<TextWindow> window;
        InjectionOutcome outcome;
        bool focusStayed = false;
        for (int attempt = 0; attempt < 3 && !focusStayed; ++attempt) {
            window = std::make_unique<TextWindow>(std::vector<std::string>{"--password", "--clipboard", "--primary"});
            ASSERT_TRUE(window->ready());
            TextInjector injector(desktop);
            kill(window->pid, SIGSTOP);
            outcome = inject(injector, secret, paste, platform::DesktopInsertion::secureInputBudget + 15.0);
            focusStayed = window->hasKeyboardFocus();
            kill(window->pid, SIGCONT);
        }
        ASSERT_TRUE(focusStayed) << "another window kept taking the keyboard focus";
        EXPECT_EQ(outcome.kind, InjectionOutcome::Kind::blockedBySecureInput) << outcome.description();
        // Whatever was sent to it while it was stopped is in the field once
        // it has caught up.
        ASSERT_TRUE(focusedApplicationCaughtUp()) << "the application did not answer once running again";
        EXPECT_EQ(window->text(), "");
        // A key typed now reaches the field after anything sent before it.
        desktop->typeText("#");
        EXPECT_TRUE(window->waitFor("#")) << window->text();
        ASSERT_TRUE(focusedApplicationCaughtUp());
        EXPECT_EQ(window->text(), "#");
        EXPECT_EQ(selectionText(GDK_SELECTION_CLIPBOARD), "the user's own words");
        EXPECT_EQ(selectionText(GDK_SELECTION_PRIMARY), "the user's highlighted words");
    }
}

TEST_F(DesktopInsertionTest, AnotherClientsKeyboardGrabIsSecureInput) {
    TextWindow window;
    ASSERT_TRUE(window.ready());
    EXPECT_EQ(desktop->secureInputState(), SecureInputState::inactive);
    Display* rival = XOpenDisplay(nullptr);
    ASSERT_NE(rival, nullptr);
    ASSERT_EQ(XGrabKeyboard(rival, DefaultRootWindow(rival), False, GrabModeAsync, GrabModeAsync, CurrentTime), GrabSuccess);
    XSync(rival, False);
    EXPECT_EQ(desktop->secureInputState(), SecureInputState::active);
    XUngrabKeyboard(rival, CurrentTime);
    XCloseDisplay(rival);
}

// A window of this test's own given the keyboard focus, as a window manager
// would, naming the process of `claimedProcess` in _NET_WM_PID (or none).
struct OwnWindow {
    Display* display = XOpenDisplay(nullptr);
    Window window = None;
    explicit OwnWindow(std::optional<GPid> claimedProcess) {
        if (!display) return;
        const Window root = DefaultRootWindow(display);
        window = XCreateSimpleWindow(display, root, 0, 0, 200, 100, 0, 0, 0);
        if (claimedProcess) {
            const unsigned long pid = static_cast<unsigned long>(*claimedProcess);
            XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                            PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
        }
        XMapWindow(display, window);
        XSync(display, False);
        platform::MainQueue::pump(5.0, [&] {
            XWindowAttributes attributes{};
            return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
        });
        XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
        XSync(display, False);
    }
    ~OwnWindow() {
        if (!display) return;
        if (window != None) XDestroyWindow(display, window);
        XCloseDisplay(display);
    }
    OwnWindow(const OwnWindow&) = delete;
    OwnWindow& operator=(const OwnWindow&) = delete;
};

// A process of no application: a name for a window to claim falsely.
struct Sleeper {
    GPid pid = 0;
    Sleeper() {
        std::vector<std::string> args = {"sleep", "600"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        g_spawn_async(nullptr, argv.data(), nullptr, GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH),
                      nullptr, nullptr, &pid, nullptr);
    }
    ~Sleeper() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        g_spawn_close_pid(pid);
    }
};

// Every road on which the desktop can't tell whether the field is a secret
// one ends in "could not tell" while the accessibility bus runs or may run,
// and only with the bus off is the field's silence no reason to hold text
// back. The field's question is a double, or the desktop's own where the row
// names the focused window: then an application with a text field on the bus
// beside it was stopped while it had the focus, and only the application that
// owns the focused window may be asked, where the X server confirms which one
// that is; where it does not, every application is. The X server's question
// is the real one where it says so. A field that answers within the budget is
// heard, however slowly.
TEST(DesktopInsertion, EveryRoadThatCannotTellEndsInCouldNotTellWhileTheBusRuns) {
    ONDIRA_REQUIRE_SERVICE(std::getenv("DISPLAY"), "no X display");
    using S = SecureInputState;
    using Bus = platform::DesktopInsertion::AccessibilityBus;
    constexpr double budget = 0.6;
    enum class Focused { doubled, xterm, windowNamingNoProcess, windowNamingAProcessOfNoApplication };
    struct Row {
        const char* name;
        std::vector<S> fieldAnswers;  // one an asking; the last one repeats
        bool mainLoopHeld;            // the main thread never gets to the question
        const char* grab;             // "none", "another client", "no display"
        bool appAnswers;              // the focused application answers a ping
        Bus bus;
        S expected;
        Focused focused = Focused::doubled;
    };
    const std::vector<Row> rows = {
        {"an ordinary field", {S::inactive}, false, "none", true, Bus::up, S::inactive},
        {"a password field", {S::active}, false, "none", true, Bus::up, S::active},
        {"a field that never answers (timed out, or its role could not be read)",
         {S::couldNotTell},
         false,
         "none",
         true,
         Bus::up,
         S::couldNotTell},
        {"a slow field that answers on its third asking", {S::couldNotTell, S::couldNotTell, S::active}, false, "none",
         true, Bus::up, S::active},
        {"a slow ordinary field", {S::couldNotTell, S::inactive}, false, "none", true, Bus::up, S::inactive},
        {"a main loop that never gets to the question", {S::inactive}, true, "none", true, Bus::up, S::couldNotTell},
        {"a stalled application the bus never heard from", {S::inactive}, false, "none", false, Bus::up,
         S::couldNotTell},
        {"a display that can't be opened", {S::inactive}, false, "no display", true, Bus::up, S::couldNotTell},
        {"another client's keyboard grab, whatever the field", {S::couldNotTell}, false, "another client", true, Bus::up,
         S::active},
        {"the bus off: no field can tell", {S::couldNotTell}, false, "none", false, Bus::off, S::inactive},
        {"the bus off and a display that can't be opened", {S::couldNotTell}, false, "no display", true, Bus::off,
         S::couldNotTell},
        {"no answer in time from the look at the bus", {S::inactive}, false, "none", true, Bus::noAnswer,
         S::couldNotTell},
        {"no answer in time from the look at the bus, and a password field", {S::active}, false, "none", true,
         Bus::noAnswer, S::active},
        {"an xterm, an application not on the bus, beside the stopped one", {}, false, "none", true, Bus::up,
         S::inactive, Focused::xterm},
        {"a window that names no process, beside the stopped one: every application is asked", {}, false, "none", true,
         Bus::up, S::couldNotTell, Focused::windowNamingNoProcess},
        {"a window that names a process the X server does not confirm, beside the stopped one", {}, false, "none", true,
         Bus::up, S::couldNotTell, Focused::windowNamingAProcessOfNoApplication},
    };
    // The desktop's own question follows focus events from its first asking:
    // the stopped application's field is the last focused element it heard of.
    const auto desktopField = platform::DesktopInsertion::desktopQuestions().passwordField;
    desktopField();
    TextWindow stopped;
    ASSERT_TRUE(stopped.ready());
    kill(stopped.pid, SIGSTOP);
    Sleeper noApplication;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<XTerm> xterm;
        std::unique_ptr<OwnWindow> window;
        switch (row.focused) {
            case Focused::doubled: break;
            case Focused::xterm:
                xterm = std::make_unique<XTerm>();
                ASSERT_TRUE(xterm->ready());
                break;
            case Focused::windowNamingNoProcess: window = std::make_unique<OwnWindow>(std::nullopt); break;
            case Focused::windowNamingAProcessOfNoApplication:
                window = std::make_unique<OwnWindow>(noApplication.pid);
                break;
        }
        auto asked = std::make_shared<std::atomic<int>>(0);
        platform::DesktopInsertion::SecureInputQuestions questions;
        questions.passwordField = [row, asked] {
            EXPECT_TRUE(platform::MainQueue::isMainThread()) << "libatspi is only used on the main thread";
            const std::size_t n = static_cast<std::size_t>((*asked)++);
            return row.fieldAnswers[std::min(n, row.fieldAnswers.size() - 1)];
        };
        if (row.focused != Focused::doubled) questions.passwordField = desktopField;
        // The X server's own answer, asked here: the environment only
        // changes while no other thread of the test runs.
        std::optional<bool> grabbed = true;
        if (std::string(row.grab) != "another client") {
            ScopedEnv display{"DISPLAY", std::string(row.grab) == "no display" ? std::optional<std::string>(":9999")
                                                                               : std::getenv("DISPLAY")};
            grabbed = platform::XTestKeyboard().grabbedByAnotherClient();
        }
        questions.keyboardGrab = [grabbed] { return !grabbed ? S::couldNotTell : *grabbed ? S::active : S::inactive; };
        questions.focusedApplication = [&row](double) { return row.appAnswers ? S::inactive : S::couldNotTell; };
        questions.accessibilityBus = [&row] { return row.bus; };
        platform::DesktopInsertion desktop(questions, budget);
        auto answer = std::async(std::launch::async, [&] { return desktop.secureInputState(); });
        if (row.mainLoopHeld) answer.wait();
        else platform::MainQueue::pump(budget + 5.0, [&] {
            return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        });
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        EXPECT_EQ(answer.get(), row.expected);
        // The question left behind on the main loop goes now.
        platform::MainQueue::pump(0.2);
    }
}

TEST(DesktopInsertion, EachTerminalGetsItsOwnPasteKey) {
    using Key = platform::DesktopInsertion::PasteKey;
    const std::vector<std::pair<const char*, Key>> rows = {
        {"XTerm", Key::shiftInsertPrimary},         {"UXTerm", Key::shiftInsertPrimary},
        {"URxvt", Key::shiftInsertPrimary},         {"Rxvt", Key::shiftInsertPrimary},
        {"org.gnome.Terminal", Key::controlShiftV}, {"kitty", Key::controlShiftV},
        {"org.gnome.gedit", Key::controlV},         {"firefox", Key::controlV}};
    for (const auto& [id, key] : rows) EXPECT_EQ(platform::DesktopInsertion::pasteKey(id), key) << id;
}

TEST(DesktopInsertion, TerminalsAreKnownByIdOrClass) {
    for (const char* id : {"org.gnome.Terminal", "xfce4-terminal", "kitty", "Alacritty", "org.gnome.Console", "XTerm"})
        EXPECT_TRUE(platform::DesktopInsertion::isTerminal(id)) << id;
    for (const char* id : {"org.gnome.gedit", "firefox", "stterm-like-editor", ""})
        EXPECT_FALSE(platform::DesktopInsertion::isTerminal(id)) << id;
}

// A take into a new xterm goes in as it is, although the previous take went
// into an xterm closed before it whose window id the X server gave the new one.
TEST_F(DesktopInsertionTest, ADictationIntoANewXtermStartsWithoutASpace) {
    TextInjector injector(desktop);
    Window closed = None;
    {
        XTerm first("The meeting is on tuesday");
        ASSERT_TRUE(first.ready());
        closed = first.topLevel;
        EXPECT_EQ(inject(injector, "The meeting is on tuesday", true), InjectionOutcome::confirmed());
        EXPECT_EQ(first.shellReceived(5.0), "The meeting is on tuesday");
    }
    XTerm second("Bring the report");
    ASSERT_TRUE(second.ready());
    EXPECT_EQ(second.topLevel, closed) << "the case at hand: the new xterm has the closed one's id";
    EXPECT_EQ(inject(injector, "Bring the report", true), InjectionOutcome::confirmed());
    EXPECT_EQ(second.shellReceived(5.0), "Bring the report");
}

// A window the injector remembers has closed once the X server no longer
// knows it, or once its id names another process's window or one that names
// no process.
TEST(DesktopInsertion, AWindowIsClosedOnceGoneOrItsIdNamesAnotherProcess) {
    ONDIRA_REQUIRE_SERVICE(std::getenv("DISPLAY"), "no X display");
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    // An unmapped window of this test's own that names `process`, or none.
    const auto window = [&](std::optional<unsigned long> process) {
        const Window w = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
        if (process)
            XChangeProperty(display, w, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&*process), 1);
        return w;
    };
    const FocusedWindow open{window(4100), 4100};
    const FocusedWindow nowAnotherProcess{window(4200), 4100};
    const FocusedWindow nowNamingNoProcess{window(std::nullopt), 4100};
    const FocusedWindow gone{window(4100), 4100};
    XDestroyWindow(display, gone.id);
    XSync(display, False);
    platform::DesktopInsertion desktop;
    const std::vector<FocusedWindow> closed =
        desktop.closedWindows({open, nowAnotherProcess, nowNamingNoProcess, gone});
    EXPECT_EQ(closed, (std::vector<FocusedWindow>{nowAnotherProcess, nowNamingNoProcess, gone}));
    XCloseDisplay(display);
}

// Presses the keys in order and lets them go in reverse through the keyboard
// device of the X server itself, not XTest's own: to the server (and to us)
// they are the user's keys.
bool pressOnTheKeyboard(const std::vector<KeySym>& keys) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
    int keyboard = -1;
    for (int i = 0; i < count && keyboard < 0; ++i)
        if (devices[i].use == XISlaveKeyboard && !std::string(devices[i].name).ends_with("XTEST keyboard"))
            keyboard = devices[i].deviceid;
    XIFreeDeviceInfo(devices);
    XDevice device{};
    device.device_id = static_cast<XID>(keyboard);
    std::vector<unsigned int> codes;
    for (KeySym key : keys)
        if (const unsigned int code = XKeysymToKeycode(display, key)) codes.push_back(code);
    const bool pressed = keyboard >= 0 && codes.size() == keys.size();
    if (pressed) {
        for (unsigned int code : codes) XTestFakeDeviceKeyEvent(display, &device, code, True, nullptr, 0, CurrentTime);
        for (auto code = codes.rbegin(); code != codes.rend(); ++code)
            XTestFakeDeviceKeyEvent(display, &device, *code, False, nullptr, 0, CurrentTime);
        XSync(display, False);
    }
    XCloseDisplay(display);
    return pressed;
}

// After a Return the user pressed in the xterm, the next take starts a line
// of its own, with no space before it; without one, takes in a row are
// still separated by one.
TEST_F(DesktopInsertionTest, AReturnPressedInAnXtermBetweenTwoDictationsLeavesNoSpace) {
    // Everything the shell reads, as it comes: the user presses Return once
    // the words are there, and an xterm fetches a paste after the paste key.
    XTerm xterm;
    ASSERT_TRUE(xterm.ready());
    const auto shellHas = [&](const std::string& text) {
        platform::MainQueue::pump(10.0, [&] { return xterm.text() == text; });
        return xterm.text().value_or("(nothing)");
    };
    TextInjector injector(desktop);
    EXPECT_EQ(inject(injector, "The meeting is on tuesday", true), InjectionOutcome::confirmed());
    ASSERT_EQ(shellHas("The meeting is on tuesday"), "The meeting is on tuesday");
    const auto counted = desktop->userKeyPresses();
    ASSERT_TRUE(counted.has_value()) << "the user's keys are watched";
    ASSERT_TRUE(pressOnTheKeyboard({XK_Return}));
    platform::MainQueue::pump(5.0, [&] { return desktop->userKeyPresses() != counted; });
    EXPECT_EQ(inject(injector, "Bring the report", true), InjectionOutcome::confirmed());
    EXPECT_EQ(inject(injector, "Then the budget", true), InjectionOutcome::confirmed());
    EXPECT_EQ(shellHas("The meeting is on tuesday\nBring the report Then the budget"),
              "The meeting is on tuesday\nBring the report Then the budget");
}

// The keys that start a take reach no text: Right Ctrl held on its own and
// Alt+Space, taken by our grab, leave the space between two takes in place.
TEST_F(DesktopInsertionTest, TheDictationKeysPressedBetweenTwoTakesKeepTheSpace) {
    XTerm xterm("The meeting is on tuesday Bring the report Then the budget");
    ASSERT_TRUE(xterm.ready());
    auto keys = platform::X11HotKeys::shared();
    std::uint64_t altSpace = 0;
    ASSERT_EQ(keys->registerHotKey(KeyCodes::space, KeyCodes::optionMask, HotkeyManager::signature,
                                   HotkeyManager::altSpaceHotKeyID, altSpace),
              0);
    std::vector<unsigned long> released;
    ASSERT_TRUE(keys->install(
        [&](const RawKeyEvent& key) {
            if (!key.pressed) released.push_back(key.keysym);
        },
        {}));
    TextInjector injector(desktop);
    EXPECT_EQ(inject(injector, "The meeting is on tuesday", true), InjectionOutcome::confirmed());
    const struct {
        const char* name;
        std::vector<KeySym> keys;
        const char* take;
    } rows[] = {{"Right Ctrl", {XK_Control_R}, "Bring the report"}, {"Alt+Space", {XK_Alt_L, XK_space}, "Then the budget"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        released.clear();
        ASSERT_TRUE(pressOnTheKeyboard(row.keys));
        // The first key goes up last, after any grab of the chord has ended.
        platform::MainQueue::pump(5.0, [&] {
            return std::find(released.begin(), released.end(), row.keys.front()) != released.end();
        });
        EXPECT_EQ(inject(injector, row.take, true), InjectionOutcome::confirmed());
    }
    keys->remove();
    keys->unregisterHotKey(altSpace);
    EXPECT_EQ(xterm.shellReceived(5.0), "The meeting is on tuesday Bring the report Then the budget");
}

}  // namespace
