#include "Platform/Gtk/ClipboardOwner.h"

#include "Platform/FileIO.h"
#include "Platform/Gtk/ClipboardKeeperWire.h"
#include "Platform/Gtk/SelectionOwnership.h"
#include "Platform/Log.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

extern char** environ;

namespace platform::clipboard {

namespace {

// How long saved forms wait for the application to fetch the paste's text:
// a terminal busy with output reads its paste key late, and must still get
// the dictation, not the user's old selection put back meanwhile.
constexpr guint kFetchBoundMs = 3000;

// How long the user's selections may take to hand over every form before a
// paste goes ahead with what arrived.
constexpr guint kSnapshotBoundMs = 1000;

enum Which { clipboardSelection = 0, primarySelection = 1 };

bool gtkReady() {
    static const bool ready = gdk_display_get_default() != nullptr || gtk_init_check(nullptr, nullptr);
    return ready;
}

GdkAtom atomOf(Which which) { return which == clipboardSelection ? GDK_SELECTION_CLIPBOARD : GDK_SELECTION_PRIMARY; }

GtkClipboard* selection(Which which) {
    if (!gtkReady()) return nullptr;
    return gtk_clipboard_get(atomOf(which));
}

bool isBookkeepingTarget(const std::string& name) {
    // Protocol targets, which GTK answers for whatever we offer. TEXT and
    // COMPOUND_TEXT are forms like any other: GTK makes them from UTF8_STRING
    // only for text set as text, never for forms offered as they are.
    static const char* const skip[] = {"TARGETS",      "MULTIPLE", "TIMESTAMP",        "SAVE_TARGETS",
                                       "DELETE",       "INSERT_SELECTION", "INSERT_PROPERTY"};
    for (const char* s : skip)
        if (name == s) return true;
    return false;
}

// Saved forms offered again.
struct OfferedForms {
    ClipboardSnapshot::Forms forms;
    Which which = clipboardSelection;
};

// The saved forms each selection offers now, as far as GTK knows: released
// (and forgotten here) once anything else is put on that selection, by us or
// by another application. What quitting hands on is read from here, not
// asked of ourselves through the X server: a large image would take most of
// the time quitting may take.
OfferedForms* gOffered[2] = {nullptr, nullptr};

// One snapshot in progress: the targets of CLIPBOARD, then each of its
// forms, then the same for PRIMARY, every request answered through the main
// loop (never a nested wait on it). When the bound runs out first, the
// selection being read then (and PRIMARY, not read yet) is not whole: its
// owner did not answer, which is not an empty selection. Answers after that
// are dropped.
struct Reading {
    std::function<void(ClipboardSnapshot)> done;
    ClipboardSnapshot snapshot;
    Which which = clipboardSelection;
    bool thenPrimary = true;  // PRIMARY is read after the CLIPBOARD
    std::vector<GdkAtom> targets;
    std::size_t next = 0;
    guint timer = 0;
    bool finished = false;
};
using ReadingRef = std::shared_ptr<Reading>;

void finishReading(const ReadingRef& reading, bool whole = true) {
    if (reading->finished) return;
    reading->finished = true;
    if (!whole) {
        if (reading->which == clipboardSelection) reading->snapshot.clipboardWhole = false;
        if (reading->which == primarySelection || reading->thenPrimary) reading->snapshot.primaryWhole = false;
    }
    if (reading->timer) g_source_remove(reading->timer);
    reading->timer = 0;
    auto done = std::move(reading->done);
    done(std::move(reading->snapshot));
}

// The reading a GTK callback carries, released with it.
ReadingRef takeReading(gpointer data) {
    auto* held = static_cast<ReadingRef*>(data);
    ReadingRef reading = std::move(*held);
    delete held;
    return reading;
}

void readSelection(const ReadingRef& reading);

void readNextForm(const ReadingRef& reading) {
    if (reading->next < reading->targets.size()) {
        gtk_clipboard_request_contents(
            selection(reading->which), reading->targets[reading->next++],
            [](GtkClipboard*, GtkSelectionData* data, gpointer held) {
                ReadingRef reading = takeReading(held);
                if (reading->finished) return;
                const gint length = data ? gtk_selection_data_get_length(data) : -1;
                const guchar* bytes = data ? gtk_selection_data_get_data(data) : nullptr;
                // A form its owner refused (an answer too) is left out.
                if (length >= 0 && bytes) {
                    gchar* name = gdk_atom_name(reading->targets[reading->next - 1]);
                    gchar* type = gdk_atom_name(gtk_selection_data_get_data_type(data));
                    SelectionForm form{name ? name : "", std::vector<std::uint8_t>(bytes, bytes + length)};
                    if (type && form.target != type) form.type = type;
                    auto& forms = reading->which == clipboardSelection ? reading->snapshot.items : reading->snapshot.primary;
                    forms.push_back(std::move(form));
                    g_free(type);
                    g_free(name);
                }
                readNextForm(reading);
            },
            new ReadingRef(reading));
        return;
    }
    if (reading->which == clipboardSelection && reading->thenPrimary) {
        reading->which = primarySelection;
        readSelection(reading);
        return;
    }
    finishReading(reading);
}

// The saved forms we offer on `which` now, none when we don't: GTK's word
// alone lags behind a copy another application made a moment ago, so the X
// server must name a window of ours as the owner too (a question of the
// server alone, which no other client holds up).
const ClipboardSnapshot::Forms* formsWeOffer(Which which) {
    const OfferedForms* offered = gOffered[which];
    if (!offered) return nullptr;
    return ownWindowOwning(gdk_display_get_default(), atomOf(which)) ? &offered->forms : nullptr;
}

void readSelection(const ReadingRef& reading) {
    GtkClipboard* clip = selection(reading->which);
    if (!clip) {
        finishReading(reading);
        return;
    }
    // A copy we put back after a paste is taken as we hold it: asked of
    // ourselves, every form would cost round trips to the X server (GTK asks
    // it who owns the selection before each request).
    if (const ClipboardSnapshot::Forms* held = formsWeOffer(reading->which)) {
        (reading->which == clipboardSelection ? reading->snapshot.items : reading->snapshot.primary) = *held;
        reading->targets.clear();
        reading->next = 0;
        readNextForm(reading);
        return;
    }
    gtk_clipboard_request_targets(
        clip,
        [](GtkClipboard*, GdkAtom* atoms, gint count, gpointer held) {
            ReadingRef reading = takeReading(held);
            if (reading->finished) return;
            reading->targets.clear();
            reading->next = 0;
            for (gint i = 0; i < count; ++i) {
                gchar* name = gdk_atom_name(atoms[i]);
                const std::string target = name ? name : "";
                g_free(name);
                if (!target.empty() && !isBookkeepingTarget(target)) reading->targets.push_back(atoms[i]);
            }
            readNextForm(reading);
        },
        new ReadingRef(reading));
}

// Reads the forms of `first` (then of PRIMARY, after the CLIPBOARD, when
// `thenPrimary`) through the main loop; `done` gets what arrived within the
// bound, and which selections were read whole.
void startReading(Which first, bool thenPrimary, std::function<void(ClipboardSnapshot)> done) {
    auto reading = std::make_shared<Reading>();
    reading->done = std::move(done);
    reading->which = first;
    reading->thenPrimary = thenPrimary;
    reading->snapshot.primaryRead = first == primarySelection || thenPrimary;
    reading->timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, kSnapshotBoundMs,
        [](gpointer held) {
            ReadingRef reading = *static_cast<ReadingRef*>(held);
            reading->timer = 0;
            finishReading(reading, false);
            return gboolean(G_SOURCE_REMOVE);
        },
        new ReadingRef(reading), [](gpointer held) { delete static_cast<ReadingRef*>(held); });
    readSelection(reading);
}

void provideSaved(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer data) {
    auto* offered = static_cast<OfferedForms*>(data);
    if (info >= offered->forms.size()) return;
    const SelectionForm& form = offered->forms[info];
    gtk_selection_data_set(selection, gdk_atom_intern(form.answeredType().c_str(), FALSE), 8, form.bytes.data(),
                           static_cast<gint>(form.bytes.size()));
}

void releaseSaved(GtkClipboard*, gpointer data) {
    auto* offered = static_cast<OfferedForms*>(data);
    if (gOffered[offered->which] == offered) gOffered[offered->which] = nullptr;
    delete offered;
}

void offerForms(Which which, const ClipboardSnapshot::Forms& forms) {
    GtkClipboard* clip = selection(which);
    if (!clip) return;
    auto* offered = new OfferedForms{forms, which};
    // The entries name the copy's strings, which live as long as the offer.
    std::vector<GtkTargetEntry> entries;
    for (std::size_t i = 0; i < offered->forms.size(); ++i)
        entries.push_back({const_cast<gchar*>(offered->forms[i].target.c_str()), 0, static_cast<guint>(i)});
    if (!gtk_clipboard_set_with_data(clip, entries.data(), static_cast<guint>(entries.size()), provideSaved, releaseSaved,
                                     offered)) {
        delete offered;
        return;
    }
    gOffered[which] = offered;
}

// Our text of the current paste (main thread only): one owner object per
// selection tells whether that selection still holds it; `fetched` says an
// application has asked for it since it was put there.
struct Paste {
    std::string text;
    bool fetched = false;
    GObject* owners[2] = {nullptr, nullptr};
    std::optional<ClipboardSnapshot> pendingRestore;
    guint restoreTimer = 0;
};

Paste& paste() {
    static Paste* current = new Paste();
    return *current;
}

// GTK's word alone lags behind a copy another application made a moment
// ago: the X server must name a window of ours as the owner too, so nothing
// put back over our text (a restore, the hand-on at quit) writes over it.
bool holdsOurText(Which which) {
    GtkClipboard* clip = selection(which);
    GObject* owner = paste().owners[which];
    return clip && owner && gtk_clipboard_get_owner(clip) == owner &&
           ownWindowOwning(gdk_display_get_default(), atomOf(which));
}

void cancelPendingRestore() {
    Paste& p = paste();
    if (p.restoreTimer) g_source_remove(p.restoreTimer);
    p.restoreTimer = 0;
    p.pendingRestore.reset();
}

void restoreNow() {
    Paste& p = paste();
    if (!p.pendingRestore) return;
    const ClipboardSnapshot saved = std::move(*p.pendingRestore);
    cancelPendingRestore();
    // An empty clipboard before keeps the dictation; the PRIMARY selection
    // only carried it for the paste key, so it goes back to what it was (a
    // paste that did not take PRIMARY left it alone).
    if (!saved.items.empty() && holdsOurText(clipboardSelection)) offerForms(clipboardSelection, saved.items);
    if (saved.primaryRead && holdsOurText(primarySelection)) {
        if (saved.primary.empty()) gtk_clipboard_clear(selection(primarySelection));
        else offerForms(primarySelection, saved.primary);
    }
}

gboolean restoreLater(gpointer) {
    paste().restoreTimer = 0;
    restoreNow();
    return G_SOURCE_REMOVE;
}

void provideText(GtkClipboard*, GtkSelectionData* data, guint, gpointer) {
    Paste& p = paste();
    gtk_selection_data_set_text(data, p.text.c_str(), static_cast<gint>(p.text.size()));
    if (p.fetched) return;
    p.fetched = true;
    // Not from inside the selection handler: the restore replaces this offer.
    if (p.pendingRestore) {
        if (p.restoreTimer) g_source_remove(p.restoreTimer);
        p.restoreTimer = g_idle_add(restoreLater, nullptr);
    }
}

void releaseText(GtkClipboard*, gpointer) {}

void offerText(Which which) {
    GtkClipboard* clip = selection(which);
    if (!clip) return;
    Paste& p = paste();
    if (!p.owners[which]) p.owners[which] = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(list, 0);
    gint count = 0;
    GtkTargetEntry* entries = gtk_target_table_new_from_list(list, &count);
    gtk_clipboard_set_with_owner(clip, entries, static_cast<guint>(count), provideText, releaseText, p.owners[which]);
    gtk_target_table_free(entries, count);
    gtk_target_list_unref(list);
}

}  // namespace

void snapshot(bool withPrimary, std::function<void(ClipboardSnapshot)> done) {
    // A restore still waiting for the last paste to be fetched holds the
    // user's selections: they are what the next paste must give back.
    if (Paste& p = paste(); p.pendingRestore) {
        ClipboardSnapshot saved = std::move(*p.pendingRestore);
        cancelPendingRestore();
        // That paste left PRIMARY alone, and this one takes it: PRIMARY is
        // still the user's own, read as it stands.
        if (withPrimary && !saved.primaryRead) {
            startReading(primarySelection, false, [saved, done = std::move(done)](ClipboardSnapshot primary) mutable {
                saved.primary = std::move(primary.primary);
                saved.primaryWhole = primary.primaryWhole;
                saved.primaryRead = true;
                done(std::move(saved));
            });
            return;
        }
        done(std::move(saved));
        return;
    }
    startReading(clipboardSelection, withPrimary, std::move(done));
}

void setText(const std::string& text) {
    Paste& p = paste();
    cancelPendingRestore();
    p.text = text;
    p.fetched = false;
    offerText(clipboardSelection);
}

void offerOnPrimaryToo() { offerText(primarySelection); }

std::optional<std::string> text() {
    if (holdsOurText(clipboardSelection)) return paste().text;
    GtkClipboard* clip = selection(clipboardSelection);
    if (!clip) return std::nullopt;
    gchar* s = gtk_clipboard_wait_for_text(clip);
    if (!s) return std::nullopt;
    std::string out(s);
    g_free(s);
    return out;
}

bool holdsText(const std::string& text) { return holdsOurText(clipboardSelection) && paste().text == text; }

void restore(const ClipboardSnapshot& snapshot) {
    Paste& p = paste();
    cancelPendingRestore();
    if (snapshot.empty()) return;
    p.pendingRestore = snapshot;
    if (!p.fetched && (holdsOurText(clipboardSelection) || holdsOurText(primarySelection))) {
        p.restoreTimer = g_timeout_add(kFetchBoundMs, restoreLater, nullptr);
        return;
    }
    restoreNow();
}

namespace {

using Clock = std::chrono::steady_clock;

void logLine(const std::string& message) { platform::log("Clipboard", message); }

int millisecondsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Every form a selection of ours offers, read back through the main loop
// (none when that takes past the deadline).
ClipboardSnapshot::Forms ownForms(Which which, Clock::time_point deadline) {
    std::optional<ClipboardSnapshot> read;
    startReading(which, false, [&read](ClipboardSnapshot s) { read = std::move(s); });
    GMainContext* context = g_main_context_default();
    while (!read && millisecondsLeft(deadline) > 0)
        if (!g_main_context_iteration(context, FALSE)) g_usleep(1000);
    if (!read) return {};
    return which == clipboardSelection ? read->items : read->primary;
}

// What this process owns now, as the keeper takes it.
std::vector<keeper::HeldSelection> heldSelections(Clock::time_point deadline) {
    std::vector<keeper::HeldSelection> held;
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return held;
    // A restore still waiting for its paste to be fetched is put back now:
    // the paste will not be fetched from us any more.
    restoreNow();
    const Paste& p = paste();
    for (const Which which : {clipboardSelection, primarySelection}) {
        // Asks the X server, so a copy another application made a moment ago
        // and we have not heard of yet is theirs: only a window of ours counts.
        GdkWindow* owner = ownWindowOwning(display, atomOf(which));
        if (!owner) continue;
        keeper::HeldSelection s;
        s.name = which == clipboardSelection ? "CLIPBOARD" : "PRIMARY";
        s.owner = GDK_WINDOW_XID(owner);
        if (holdsOurText(which)) {
            s.isText = true;
            s.text = p.text;
        } else if (const OfferedForms* offered = gOffered[which]) {
            // The user's forms put back after a paste.
            s.forms = offered->forms;
            if (s.forms.empty()) continue;
        } else {
            // A copy made in one of our own windows (the hub's page): only
            // the X server can tell its forms.
            s.forms = ownForms(which, deadline);
            if (s.forms.empty()) {
                logLine(std::string("What Ondira held on the ") + (which == clipboardSelection ? "clipboard" : "PRIMARY selection") +
                        " could not be read back in time to keep; it goes with Ondira.");
                continue;
            }
        }
        held.push_back(std::move(s));
    }
    return held;
}

// The keeper's one-line answer, or empty when none came before the deadline.
std::string answerOf(int fd, Clock::time_point deadline) {
    std::string line;
    char c = 0;
    for (pollfd ready{fd, POLLIN, 0}; line.size() < 16;) {
        if (::poll(&ready, 1, millisecondsLeft(deadline)) <= 0) return {};
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') break;
        line += c;
    }
    return line;
}

// Starts the keeper in a session of its own (the terminal's Ctrl+C and
// hang-up are not for it), with `in` and `out` as its standard input and
// output and nothing else of ours; -1 when it could not start.
pid_t startKeeper(const std::filesystem::path& program, int in, int out, std::string& error) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigfillset(&defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) error = std::strerror(rc);
    return rc == 0 ? pid : -1;
}

}  // namespace

int handOnAtExit(const std::filesystem::path& program, double boundSeconds) {
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(boundSeconds));
    const std::vector<keeper::HeldSelection> held = heldSelections(deadline);
    if (held.empty()) return -1;
    const std::string name = program.filename().string();
    // The keeper reads what it keeps from memory of its own, not a pipe we
    // fill: a large image is all there before it starts, however late it
    // reads, and we need not stay to feed it.
    const int in = ::memfd_create("ondira-clipboard", MFD_CLOEXEC);
    bool written = in >= 0;
    if (written)
        keeper::encodeInPieces(held, [&](std::string_view piece) { written = written && writeAll(in, piece); });
    if (!written || ::lseek(in, 0, SEEK_SET) != 0) {
        logLine("The clipboard goes with Ondira: it could not be put in memory for " + name + " (" +
                std::strerror(errno) + ").");
        if (in >= 0) ::close(in);
        return -1;
    }
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in);
        return -1;
    }
    std::string error;
    const pid_t pid = startKeeper(program, in, out[1], error);
    ::close(in);
    ::close(out[1]);
    const std::string answer = pid > 0 ? answerOf(out[0], deadline) : std::string();
    ::close(out[0]);
    if (pid <= 0) {
        logLine("The clipboard goes with Ondira: " + name + " could not be started (" + error + ").");
        return -1;
    }
    if (answer == keeper::kNothingToKeep) {
        logLine("The clipboard was taken by another application as Ondira quit; nothing to keep.");
        return -1;
    }
    if (answer == keeper::kKept)
        logLine("The clipboard stays with " + name + " (pid " + std::to_string(pid) + ") after Ondira quits.");
    else
        // It may still take it once we have gone: a selection nobody owns it takes too.
        logLine(name + " (pid " + std::to_string(pid) +
                ") did not answer in time; the clipboard may be empty for a moment after Ondira quits.");
    return pid;
}

}  // namespace platform::clipboard
