// The clipboard after Ondira quits: what it hands on (only what a window of
// its own owns), the keeper that serves it, and the keeper's end (another
// copy, a clipboard manager, the display).
#include <gtest/gtest.h>

#include "support/PrivateDisplay.h"
#include "support/Selections.h"
#include "support/RequireService.h"
#include "support/StandInClipboardManager.h"
#include "support/Subprocess.h"

#include "Platform/Gtk/ClipboardKeeperWire.h"
#include "Platform/Gtk/ClipboardOwner.h"
#include "Platform/Gtk/SelectionOwnership.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace keeper = platform::clipboard::keeper;
using selections::Bytes;
using selections::bytesOf;
using selections::copy;
using selections::describe;
// Called as readForm(selection, target); its result is compared with Bytes and, in the quitting
// rows, with a std::optional<Bytes> that may be empty.
const auto readForm = selections::read;

namespace {

// The keeper program is looked for in the build's bundle directory under its program name; SetUp
// fails every fixture test when that file is not there.
const std::filesystem::path kKeeper = std::filesystem::path(ONDIRA_BUNDLE_DIR) / keeper::kProgramName;
// Served as the image/png form; the large-image tests keep these bytes at the front and grow the
// image after them.
const Bytes kPng = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
const std::string kUsersWords = "the user's own words";

// Checks the condition first, so a condition that already holds returns true at once. Between
// checks it runs every pending GTK event, which lets this process answer selection requests made
// to its own windows, then sleeps 10 ms. It returns false once the deadline has passed with the
// condition still false.
bool waitFor(double seconds, const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Gives std::nullopt for a target the manager did not save, so a missing form compares unequal to
// any bytes rather than reading past the map.
std::optional<Bytes> formIn(const StandInClipboardManager::Forms& forms, const std::string& target) {
    const auto form = forms.find(target);
    return form == forms.end() ? std::nullopt : std::optional<Bytes>(form->second);
}

// Builds a selection handed on as typed forms, together with the window id it was owned with; the
// third field false marks it as not plain text.
keeper::HeldSelection forms(const char* name, unsigned long owner, keeper::HeldSelection::Forms f) {
    keeper::HeldSelection s{name, owner, false};
    s.forms = std::move(f);
    return s;
}
// Builds a plain-text selection with owner 0 and isText set; the keeper serves it under both
// UTF8_STRING and STRING, as the first keeper test reads.
keeper::HeldSelection text(const char* name, const std::string& t) {
    keeper::HeldSelection s{name, 0, true};
    s.text = t;
    return s;
}

// A keeper started by the test, given `held`; ended by the test if it has
// not ended by itself.
struct Keeper {
    Subprocess process;
    // The first line the keeper writes back, within 20 seconds; it is compared with kKept or
    // kNothingToKeep.
    std::optional<std::string> answer;
    // Starts the keeper with any environment overrides and writes the encoded selections to its
    // stdin. Stdin is closed before the answer is awaited, so reading the input to its end cannot
    // leave the keeper waiting.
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
        // The && stops at the first failure, so GTK is initialised only once the private display
        // is in use; either failure skips the test with the reason given.
        ONDIRA_REQUIRE_SERVICE(usePrivateDisplay() && gtk_init_check(nullptr, nullptr), "no X display");
        ASSERT_TRUE(std::filesystem::exists(kKeeper)) << kKeeper;
    }
};
// Shares the keeper fixture's setup under a name of its own, for the ownership test.
class SelectionOwnership : public ClipboardKeeper {};

// Asks the X server itself with XGetSelectionOwner rather than GDK's record of the owner, and
// gives None when nobody owns the selection.
Window ownerOnTheServer(GdkAtom selection) {
    GdkDisplay* display = gdk_display_get_default();
    return XGetSelectionOwner(gdk_x11_display_get_xdisplay(display), gdk_x11_atom_to_xatom_for_display(display, selection));
}

// Another application on the display, on an X connection of its own: it
// pastes into its window and copies with it.
struct OtherApplication {
    // Opens its own connection from DISPLAY; it is null if that fails, which each ownership row
    // asserts against.
    Display* display = XOpenDisplay(nullptr);
    // A 1x1 window, made only when the connection opened.
    Window window = display ? XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0) : None;

    ~OtherApplication() { quit(); }
    // Closing the connection destroys its window, after which the server shows no owner for any
    // selection that window held. Setting the pointer to null keeps the destructor from closing it
    // a second time.
    void quit() {
        if (display) XCloseDisplay(display);
        display = nullptr;
    }
    // gdk_atom_name returns a new string, freed here once the atom has been interned on this
    // connection.
    Atom atom(GdkAtom selection) {
        gchar* name = gdk_atom_name(selection);
        const Atom a = XInternAtom(display, name, False);
        g_free(name);
        return a;
    }
    // XSync returns only after the server has handled the ownership change, so the next query sees
    // this window as owner.
    void copy(GdkAtom selection) {
        XSetSelectionOwner(display, atom(selection), window, CurrentTime);
        XSync(display, False);
    }
    // Whether the owner answered (our main loop runs meanwhile).
    bool paste(GdkAtom selection) {
        // Asks the owner to convert the selection to UTF8_STRING into a property on this window.
        // waitFor runs this process's GTK loop meanwhile, so a selection owned here can answer;
        // only the arrival of SelectionNotify is checked, not the data.
        XConvertSelection(display, atom(selection), XInternAtom(display, "UTF8_STRING", False),
                          XInternAtom(display, "ONDIRA_TEST_PASTE", False), window, CurrentTime);
        XFlush(display);
        XEvent answer;
        return waitFor(10, [&] { return XCheckTypedWindowEvent(display, window, SelectionNotify, &answer) == True; });
    }
};

}  // namespace

// The text of PRIMARY contains "end\n" and a whole selection line, so reading it back unchanged
// shows text is taken by its declared length, not parsed.
TEST(ClipboardKeeperWire, ReadsBackExactlyWhatWasWrittenAndNothingElse) {
    const std::vector<keeper::HeldSelection> held{
        forms("CLIPBOARD", 4194305,
              {{"UTF8_STRING", bytesOf("two\nlines")},
               {"image/png", kPng},
               {"text/x-empty", {}},
               {"TEXT", bytesOf("answered in another type"), "COMPOUND_TEXT"}}),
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

    // The header line that opens every hand-built row below.
    const std::string header = std::string(keeper::kHeader) + "\n";
    struct Row {
        const char* name;
        std::string input;
    };
    // Each row spoils valid input in one way. For example "a text longer than what follows"
    // declares 99 bytes of text where only the five bytes "xend\n" remain.
    const Row refused[] = {
        {"nothing", ""},
        {"the header of forms without their types", "ondira-clipboard-keeper 1\nend\n"},
        {"cut short", wire.substr(0, wire.size() - 10)},
        {"no end", wire.substr(0, wire.size() - 4)},
        {"bytes after the end", wire + "x"},
        {"a selection of another name", header + "selection SECONDARY 0 text 1\nxend\n"},
        {"the same selection twice", header + "selection PRIMARY 0 text 1\nxselection PRIMARY 0 text 1\nyend\n"},
        {"a text longer than what follows", header + "selection PRIMARY 0 text 99\nxend\n"},
        {"no forms", header + "selection CLIPBOARD 0 forms 0\nend\n"},
        {"a form with no target", header + "selection CLIPBOARD 0 forms 1\n0 0 1\nxend\n"},
        {"a form without its type's length", header + "selection CLIPBOARD 0 forms 1\n1 1\nxyend\n"},
        {"a type longer than what follows", header + "selection CLIPBOARD 0 forms 1\n1 99 1\nxyend\n"},
        {"a negative length", header + "selection PRIMARY 0 text -1\nend\n"},
    };
    // Every row must decode to an empty result; the row's name labels any failure.
    for (const Row& row : refused) EXPECT_FALSE(keeper::decode(row.input)) << row.name;
}

TEST_F(ClipboardKeeper, ServesEveryFormUntilAnotherApplicationCopies) {
    // TEXT is answered in the type its owner answered it in: it is no type itself.
    const Bytes compound = bytesOf("the user's own words");
    Keeper k({forms("CLIPBOARD", 0,
                    {{"UTF8_STRING", bytesOf(kUsersWords)},
                     {"image/png", kPng},
                     {"TEXT", compound, "COMPOUND_TEXT"},
                     {"COMPOUND_TEXT", compound}}),
              text("PRIMARY", "highlighted words")});
    // On failure the message adds what the keeper wrote to stderr within one second.
    ASSERT_EQ(k.answer, std::string(keeper::kKept)) << k.process.readStderr(1);
    EXPECT_EQ(readForm(GDK_SELECTION_CLIPBOARD, "UTF8_STRING"), bytesOf(kUsersWords));
    EXPECT_EQ(readForm(GDK_SELECTION_CLIPBOARD, "image/png"), kPng);
    // A request for TEXT is answered with type COMPOUND_TEXT and its bytes, as the held form
    // specifies.
    EXPECT_EQ(selections::answer(GDK_SELECTION_CLIPBOARD, "TEXT"), (selections::Answer{"COMPOUND_TEXT", compound}));
    EXPECT_EQ(selections::answer(GDK_SELECTION_CLIPBOARD, "COMPOUND_TEXT"), (selections::Answer{"COMPOUND_TEXT", compound}));
    EXPECT_EQ(readForm(GDK_SELECTION_PRIMARY, "UTF8_STRING"), bytesOf("highlighted words"));
    EXPECT_EQ(readForm(GDK_SELECTION_PRIMARY, "STRING"), bytesOf("highlighted words"));
    // A wait of 0.3 seconds that returns no status shows the keeper is still running.
    EXPECT_EQ(k.process.wait(0.3), std::nullopt) << "the keeper ended while it still held the clipboard";

    // Each selection is served until another application takes that one.
    copy(GDK_SELECTION_CLIPBOARD, "a newer copy");
    // The newer copy is read in a loop, since the keeper's loss of the clipboard and this
    // process's answer come through the event loop.
    EXPECT_TRUE(waitFor(10, [] { return readForm(GDK_SELECTION_CLIPBOARD, "UTF8_STRING") == bytesOf("a newer copy"); }));
    EXPECT_EQ(k.process.wait(0.3), std::nullopt) << "the keeper ended while it still held PRIMARY";
    EXPECT_EQ(readForm(GDK_SELECTION_PRIMARY, "UTF8_STRING"), bytesOf("highlighted words"));

    copy(GDK_SELECTION_PRIMARY, "newer highlighted words");
    // With both selections taken by others the keeper must exit on its own with status 0 within
    // ten seconds.
    EXPECT_EQ(k.process.wait(10), 0) << "the keeper goes on after other applications took both selections";
    EXPECT_EQ(readForm(GDK_SELECTION_PRIMARY, "UTF8_STRING"), bytesOf("newer highlighted words"));
}

TEST_F(ClipboardKeeper, LeavesACopyMadeSinceOndiraOwnedTheClipboardAlone) {
    // This process owns the clipboard before the keeper starts, with a window other than the one
    // named in the held selection.
    copy(GDK_SELECTION_CLIPBOARD, "a newer copy");
    // Owned by a window that is not the one Ondira owned it with.
    Keeper k({forms("CLIPBOARD", 0x3e00001, {{"UTF8_STRING", bytesOf(kUsersWords)}})});
    // The keeper finds the clipboard owned by a window other than the one handed to it, answers
    // kNothingToKeep and exits with 0, leaving the newer copy in place.
    EXPECT_EQ(k.answer, std::string(keeper::kNothingToKeep));
    EXPECT_EQ(k.process.wait(10), 0);
    EXPECT_EQ(readForm(GDK_SELECTION_CLIPBOARD, "UTF8_STRING"), bytesOf("a newer copy"));
}

TEST_F(ClipboardKeeper, HandsEveryByteOfTheClipboardToAClipboardManagerAndEnds) {
    // Too large for one request: the manager takes the CLIPBOARD before the
    // image has come, in pieces.
    Bytes image = kPng;
    // 2 << 20 is 2,097,152 bytes.
    image.resize(std::size_t(2) << 20);
    // Fills everything after the header with bytes that vary with their index, so a piece
    // delivered out of place or twice makes the comparison fail.
    for (std::size_t i = kPng.size(); i < image.size(); ++i) image[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
    StandInClipboardManager manager;
    ASSERT_TRUE(manager.ready());
    Keeper k({forms("CLIPBOARD", 0, {{"UTF8_STRING", bytesOf(kUsersWords)}, {"image/png", image}})});
    ASSERT_EQ(k.answer, std::string(keeper::kKept)) << k.process.readStderr(1);
    // Up to 30 seconds for the manager to have saved every form it asked for.
    ASSERT_TRUE(waitFor(30, [&] { return manager.saved().has_value(); }))
        << "the clipboard manager never answered the request to save the clipboard";
    // Once the manager holds the clipboard the keeper has nothing left to serve and must exit with
    // 0.
    EXPECT_EQ(k.process.wait(15), 0) << "the keeper goes on after the clipboard manager saved the clipboard";
    const auto saved = *manager.saved();
    EXPECT_EQ(formIn(saved, "UTF8_STRING"), bytesOf(kUsersWords));
    EXPECT_EQ(describe(formIn(saved, "image/png"), image), "the same");

    Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    // The manager's window now owns CLIPBOARD, so the reads below are answered by the manager, not
    // by the keeper.
    EXPECT_EQ(XGetSelectionOwner(display, XInternAtom(display, "CLIPBOARD", False)), manager.window());
    EXPECT_EQ(describe(readForm(GDK_SELECTION_CLIPBOARD, "image/png"), image), "the same");
    EXPECT_EQ(readForm(GDK_SELECTION_CLIPBOARD, "UTF8_STRING"), bytesOf(kUsersWords));
}

TEST_F(ClipboardKeeper, GoesOnServingPrimaryOnceAClipboardManagerHasTheClipboard) {
    StandInClipboardManager manager;
    ASSERT_TRUE(manager.ready());
    Keeper k({forms("CLIPBOARD", 0, {{"UTF8_STRING", bytesOf(kUsersWords)}}), text("PRIMARY", "highlighted words")});
    ASSERT_EQ(k.answer, std::string(keeper::kKept)) << k.process.readStderr(1);
    // The manager's answer reached the keeper before the paste below asks it.
    ASSERT_TRUE(waitFor(30, [&] { return manager.saved().has_value(); }))
        << "the clipboard manager never answered the request to save the clipboard";
    EXPECT_EQ(readForm(GDK_SELECTION_PRIMARY, "UTF8_STRING"), bytesOf("highlighted words"));
    // The clipboard is gone to the manager, but PRIMARY is still held, so the keeper must still be
    // running.
    ASSERT_EQ(k.process.wait(0.3), std::nullopt) << "the keeper ended while it still held PRIMARY";
    // Answered by the manager, which holds CLIPBOARD now.
    EXPECT_EQ(readForm(GDK_SELECTION_CLIPBOARD, "UTF8_STRING"), bytesOf(kUsersWords));

    copy(GDK_SELECTION_PRIMARY, "newer highlighted words");
    // PRIMARY was the last selection the keeper held, so losing it ends the keeper.
    EXPECT_EQ(k.process.wait(10), 0) << "the keeper goes on after another application took PRIMARY";
    EXPECT_EQ(readForm(GDK_SELECTION_PRIMARY, "UTF8_STRING"), bytesOf("newer highlighted words"));
}

TEST_F(ClipboardKeeper, EndsWithItsDisplay) {
    // Xvfb writes its display number to the file descriptor given to -displayfd, here its stdout.
    Subprocess xvfb({"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"});
    // Reads that number, waiting up to 30 seconds.
    const auto number = xvfb.readLine(30);
    ASSERT_TRUE(number && !number->empty());
    const std::string name = ":" + *number;
    // The keeper gets DISPLAY naming the new server instead of the private display the fixture
    // uses.
    Keeper k({text("CLIPBOARD", kUsersWords)}, {{"DISPLAY", name}});
    ASSERT_EQ(k.answer, std::string(keeper::kKept));
    // Serving it, with nothing else to do.
    Display* reader = XOpenDisplay(name.c_str());
    ASSERT_TRUE(reader);
    EXPECT_EQ(selections::readOn(reader, "CLIPBOARD", "UTF8_STRING", 10), bytesOf(kUsersWords));
    XCloseDisplay(reader);
    ::kill(xvfb.pid, SIGTERM);
    // Only that the keeper ended within ten seconds is checked, not its exit status.
    EXPECT_NE(k.process.wait(10), std::nullopt) << "the keeper outlives its display";
}

// What the program hands on as it quits, in each state a paste leaves the
// clipboard in.
TEST_F(ClipboardKeeper, QuittingHandsOnWhatTheClipboardWouldHoldAfterThePaste) {
    const ClipboardSnapshot users{{{"UTF8_STRING", bytesOf(kUsersWords)}, {"image/png", kPng}}};
    struct Row {
        const char* name;
        // Whether the dictated text was read before the restore, as a fetched paste would have
        // read it.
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
        // Each row starts by putting the dictated text on the clipboard, as before a paste.
        platform::clipboard::setText("Dictated words");
        if (row.pasteFetched) {
            ASSERT_EQ(readForm(GDK_SELECTION_CLIPBOARD, "UTF8_STRING"), bytesOf("Dictated words"));
        }
        // In the second row the restore is made before the dictated text was ever read, yet the
        // expectations are the user's forms all the same.
        if (row.restored) platform::clipboard::restore(*row.restored);

        // Gives the pid of the keeper that took over, or a non-positive value when none did.
        const pid_t pid = platform::clipboard::handOnAtExit(kKeeper, 5.0);
        ASSERT_GT(pid, 0) << "no keeper took over";
        EXPECT_EQ(readForm(GDK_SELECTION_CLIPBOARD, "UTF8_STRING"), bytesOf(row.expectedText));
        // The third row expects std::nullopt: only the dictated text is handed on, with no image
        // form.
        EXPECT_EQ(readForm(GDK_SELECTION_CLIPBOARD, "image/png"), row.expectedPng);

        // Taking the clipboard ends this row's keeper; reaping it with WNOHANG in a loop keeps it
        // from living on into the next row.
        copy(GDK_SELECTION_CLIPBOARD, "a newer copy");
        int status = -1;
        EXPECT_TRUE(waitFor(10, [&] { return ::waitpid(pid, &status, WNOHANG) == pid; }));
    }
}

// The user copied in another application after the paste: that copy is the
// newest, and quitting leaves it where it is, though GDK knows the window
// it was made with.
TEST_F(ClipboardKeeper, QuittingLeavesACopyMadeInAnotherApplicationAfterThePasteAlone) {
    platform::clipboard::setText("Dictated words");
    ASSERT_EQ(readForm(GDK_SELECTION_CLIPBOARD, "UTF8_STRING"), bytesOf("Dictated words"));
    platform::clipboard::restore(ClipboardSnapshot{{{"UTF8_STRING", bytesOf(kUsersWords)}}});

    // With -quiet, xclip stays in the foreground and serves the clipboard until another owner
    // takes it.
    Subprocess other({"/usr/bin/xclip", "-quiet", "-selection", "clipboard", "-in"});
    ASSERT_GT(other.pid, 0) << "xclip did not start";
    other.write("a newer copy");
    // xclip reads its input to end of file before it takes the clipboard.
    other.closeStdin();
    GdkWindow* known = nullptr;
    // GDK records the new owner only as events are handled, and waitFor runs them;
    // GDK_WINDOW_FOREIGN marks a window of another process.
    ASSERT_TRUE(waitFor(10, [&] {
        known = gdk_selection_owner_get_for_display(gdk_display_get_default(), GDK_SELECTION_CLIPBOARD);
        return known && gdk_window_get_window_type(known) == GDK_WINDOW_FOREIGN;
    })) << "GDK never heard of the window the other application copied with";
    const Window theirs = GDK_WINDOW_XID(known);

    // The selection is owned by a window GDK knows, but not one this process made, so nothing is
    // handed on and -1 comes back.
    const pid_t pid = platform::clipboard::handOnAtExit(kKeeper, 5.0);
    EXPECT_EQ(pid, -1) << "a keeper took over the other application's copy";
    // Ends and reaps any keeper that started anyway, so it does not outlive the test.
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    // The server still names xclip's window as the owner.
    EXPECT_EQ(ownerOnTheServer(GDK_SELECTION_CLIPBOARD), theirs);
    EXPECT_EQ(readForm(GDK_SELECTION_CLIPBOARD, "UTF8_STRING"), bytesOf("a newer copy"));
}

// Whose a selection is, asked as the hand-on at quit and the keeper ask it,
// for each window that may own it. GDK also keeps windows of other
// applications it heard of (one that took a selection, one that asked us for
// ours) and names them as owners; those are never ours.
TEST_F(SelectionOwnership, OnlyAWindowThisProcessMadeIsOurs) {
    GdkDisplay* display = gdk_display_get_default();
    const GdkAtom clipboard = GDK_SELECTION_CLIPBOARD;
    // As in the program: GtkClipboard has GDK hear of every change of owner.
    gtk_clipboard_get(clipboard);
    gdk_display_sync(display);
    // True once GDK has a window on record as the clipboard's owner.
    const auto gdkKnowsTheOwner = [&] { return gdk_selection_owner_get_for_display(display, clipboard) != nullptr; };

    enum class Owner { us, anotherApplication, nobody };
    struct Row {
        const char* name;
        std::function<void(OtherApplication&)> arrange;
        Owner expected;
    };
    const Row rows[] = {
        {"our copy", [&](OtherApplication&) { copy(clipboard, kUsersWords); }, Owner::us},
        {"another application's copy, heard of as the owner changed",
         [&](OtherApplication& other) {
             // waitFor's result is not checked here; the row's expectations below fail if GDK
             // never learned the owner.
             other.copy(clipboard);
             waitFor(10, gdkKnowsTheOwner);
         },
         Owner::anotherApplication},
        {"another application's copy, made with the window it pasted ours into",
         [&](OtherApplication& other) {
             copy(clipboard, kUsersWords);
             // Before the paste GDK has no window on record for the other application's window id.
             EXPECT_EQ(gdk_x11_window_lookup_for_display(display, other.window), nullptr) << "GDK knew it before";
             // Answering the paste, through the loop waitFor runs, is what puts the requesting
             // window into GDK's records.
             EXPECT_TRUE(other.paste(clipboard)) << "we never answered the paste";
             // No main loop from here on: GDK knows the window from the paste alone.
             other.copy(clipboard);
         },
         Owner::anotherApplication},
        {"the copy of an application that has quit since",
         [&](OtherApplication& other) {
             other.copy(clipboard);
             waitFor(10, gdkKnowsTheOwner);
             // The server drops the owner once the connection closes; waiting for None keeps the
             // row from reading a stale owner.
             other.quit();
             waitFor(10, [&] { return ownerOnTheServer(clipboard) == None; });
         },
         Owner::nobody},
    };
    // Each row's application stays on the display, so none gets the window
    // id of one before, a window GDK heard of in another row.
    std::list<OtherApplication> others;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A std::list never relocates its elements, so no copy of an OtherApplication is ever
        // destroyed and closes a connection still in use. Every application stays open until the
        // test ends.
        OtherApplication& other = others.emplace_back();
        ASSERT_TRUE(other.display);
        row.arrange(other);
        const Window owner = ownerOnTheServer(clipboard);
        // Gives the GdkWindow owning the selection only when this process made it, and null
        // otherwise.
        GdkWindow* ours = platform::clipboard::ownWindowOwning(display, clipboard);
        switch (row.expected) {
            case Owner::us:
                ASSERT_NE(ours, nullptr);
                // The window found must be the one the server names as owner.
                EXPECT_EQ(GDK_WINDOW_XID(ours), owner);
                break;
            case Owner::anotherApplication:
                EXPECT_EQ(owner, other.window);
                EXPECT_NE(gdk_selection_owner_get_for_display(display, clipboard), nullptr)
                    << "GDK does not know the other application's window";
                EXPECT_EQ(ours, nullptr);
                break;
            case Owner::nobody:
                EXPECT_EQ(owner, static_cast<Window>(None));
                EXPECT_EQ(ours, nullptr);
                break;
        }
    }
}

// Quitting has half a second; a large image put back after the paste must
// still reach the keeper whole, however late the keeper reads it.
TEST_F(ClipboardKeeper, HandsOnALargeImageWholeInTheTimeQuittingHas) {
    Bytes image = kPng;
    // 48 << 20 is 50,331,648 bytes.
    image.resize(std::size_t(48) << 20);
    for (std::size_t i = kPng.size(); i < image.size(); ++i) image[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 11);
    platform::clipboard::setText("Dictated words");
    ASSERT_EQ(readForm(GDK_SELECTION_CLIPBOARD, "UTF8_STRING"), bytesOf("Dictated words"));
    platform::clipboard::restore(ClipboardSnapshot{{{"UTF8_STRING", bytesOf(kUsersWords)}, {"image/png", image}}});

    const auto asked = std::chrono::steady_clock::now();
    // Hands on with half a second allowed; the printed time shows how much of it was used.
    const pid_t pid = platform::clipboard::handOnAtExit(kKeeper, 0.5);
    std::printf("handed on %zu MB in %.0f ms\n", image.size() >> 20,
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
    ASSERT_GT(pid, 0) << "no keeper took over";
    // Read from the keeper, not from this process, which still runs here.
    GdkDisplay* display = gdk_display_get_default();
    // The test's own windows stop owning the clipboard once the keeper takes it.
    ASSERT_TRUE(waitFor(30, [&] { return !platform::clipboard::ownWindowOwning(display, GDK_SELECTION_CLIPBOARD); }))
        << "the keeper never took the clipboard";
    // Somebody, the keeper, owns the clipboard on the server.
    EXPECT_NE(ownerOnTheServer(GDK_SELECTION_CLIPBOARD), static_cast<Window>(None));
    EXPECT_EQ(describe(readForm(GDK_SELECTION_CLIPBOARD, "image/png"), image), "the same");
    EXPECT_EQ(readForm(GDK_SELECTION_CLIPBOARD, "UTF8_STRING"), bytesOf(kUsersWords));

    // Taking the clipboard from the keeper ends it; it is then reaped.
    copy(GDK_SELECTION_CLIPBOARD, "a newer copy");
    int status = -1;
    EXPECT_TRUE(waitFor(10, [&] { return ::waitpid(pid, &status, WNOHANG) == pid; }));
}
