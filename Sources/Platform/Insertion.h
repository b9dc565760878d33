#pragma once
// What text insertion needs from the desktop: the focused field (its value
// and selection, whether it is a password field), typing, the clipboard and
// the paste shortcut. The X11/AT-SPI back-end implements it; the factory
// below is defined there.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Whether the focused field takes secret text: a password field has the
// focus, or another client holds the keyboard grab (a lock screen, a password
// prompt). `couldNotTell` when the desktop gave no answer: the field's
// application or the accessibility bus did not answer within the question's
// budget, or the display could not be opened. Insertion treats that as
// secret, since the field may be one. With the accessibility bus off no field
// says what it is at all: then only the grab is asked.
enum class SecureInputState { inactive, active, couldNotTell };

// One form of a selection: the target it is asked for, its bytes, and the
// type its owner answered in where that is not the target's own name (TEXT
// comes as STRING, UTF8_STRING or COMPOUND_TEXT), so it is given back in the
// same type.
struct SelectionForm {
    std::string target;
    std::vector<std::uint8_t> bytes;
    std::string type = {};
    const std::string& answeredType() const { return type.empty() ? target : type; }
    bool operator==(const SelectionForm&) const = default;
};

// Every form the clipboard held, of one owner; the same for the PRIMARY
// selection, which some terminals paste from. A selection whose owner did not
// hand over every form it offered within the bound is not whole: what was
// read of it is not the user's copy, and an owner that did not answer is not
// an empty clipboard.
// PRIMARY is read only for a paste that takes it: one that doesn't leaves it
// alone, neither read nor put back.
struct ClipboardSnapshot {
    using Forms = std::vector<SelectionForm>;
    Forms items;
    Forms primary = {};
    bool clipboardWhole = true;
    bool primaryWhole = true;
    bool primaryRead = true;
    bool empty() const { return items.empty() && primary.empty(); }
};

// The key that pastes in the focused application: Ctrl+V; Ctrl+Shift+V in a
// terminal; Shift+Insert in the xterm family, which pastes the PRIMARY
// selection, so the text goes on PRIMARY as well there.
enum class PasteKey { controlV, controlShiftV, shiftInsertPrimary };

// A window as insertion tells it apart: the X server hands the id of a closed
// window to the next client's window, so a new terminal may carry the id of
// the one closed before it; the owning process tells the two apart.
struct FocusedWindow {
    unsigned long id = 0;
    int pid = -1;
    bool operator==(const FocusedWindow&) const = default;
};

// What an insertion needs of the desktop. The field, typing, insertion at the
// caret and the paste shortcut may be used from any thread (one at a time);
// the clipboard calls belong to the main thread.
class InsertionTarget {
public:
    virtual ~InsertionTarget() = default;
    // May take as long as the question's budget when the field's
    // application does not answer (text could not reach it sooner anyway).
    virtual SecureInputState secureInputState() = 0;
    virtual std::optional<std::string> focusedValue() = 0;
    virtual std::optional<std::string> focusedSelectedText() = 0;
    // The last few characters before the caret of the focused field: empty at
    // the start of the field, none when the field can't tell.
    virtual std::optional<std::string> focusedTextBeforeCaret() { return std::nullopt; }
    // The window that has the focus, none when it can't be told apart from
    // a window that has the same id later.
    virtual std::optional<FocusedWindow> focusedWindow() { return std::nullopt; }
    // Those of `windows` (each as focusedWindow() named it) that have closed
    // since: the window is gone, or its id now belongs to another process.
    // Asked off the main thread, like the field. None where the desktop
    // can't tell.
    virtual std::vector<FocusedWindow> closedWindows(const std::vector<FocusedWindow>& windows) {
        (void)windows;
        return {};
    }
    // How many keys the user has pressed on the desktop since these began to
    // be counted: every key that reaches an application, but not a modifier
    // on its own, not our own synthetic keystrokes and not our own hot keys.
    // A pause in the counting (a lost display connection) counts as a press,
    // since keys may have gone unseen then. None when keys can't be watched.
    // Main thread.
    virtual std::optional<std::uint64_t> userKeyPresses() { return std::nullopt; }
    // Inserts at the caret of the focused field through the accessibility
    // interface; false when it can't.
    virtual bool insertAtFocus(const std::string& text) = 0;
    virtual void typeText(const std::string& text) = 0;
    // Saves every form of the clipboard, and of PRIMARY `withPrimary`,
    // without holding up the main loop: `done` runs on the main thread with
    // what their owners handed over within a bound (an owner that never
    // answers costs at most that), each selection marked not whole when its
    // owner did not answer in time. Forms we offer ourselves are taken as we
    // hold them, without asking ourselves through the X server.
    virtual void snapshotClipboard(bool withPrimary, std::function<void(ClipboardSnapshot)> done) = 0;
    // The focused application's paste key, decided once before a paste so
    // the snapshot and the keystroke agree on it.
    virtual PasteKey focusedPasteKey() { return PasteKey::controlV; }
    virtual void setClipboardText(const std::string& text) = 0;
    virtual std::optional<std::string> clipboardText() = 0;
    // Whether the clipboard still holds `text` as we put it there. Asks no
    // other application, so it never waits: once another owner has taken the
    // clipboard, our text is not what it holds, whatever that owner answers.
    virtual bool clipboardStillHolds(const std::string& text) = 0;
    // Offers the saved forms again, but not before the application has
    // fetched the text of the paste (a busy terminal may read its paste key
    // late), and only where our text still stands: a newer copy of the user's
    // wins.
    virtual void restoreClipboard(const ClipboardSnapshot& snapshot) = 0;
    // Sends `key` (as focusedPasteKey named it); for Shift+Insert the
    // clipboard's text is put on the PRIMARY selection too, which is what that
    // key pastes.
    virtual void sendPasteShortcut(PasteKey key) = 0;
};

namespace platform {
// The desktop's insertion target (XTest typing, AT-SPI focus, our own
// CLIPBOARD), one per process.
std::shared_ptr<InsertionTarget> desktopInsertionTarget();
// Hands what this process owns on the clipboard (and PRIMARY) to a small
// process that serves it once we have gone, and that passes it on to a
// clipboard manager where one runs: on X11 a clipboard lives in its owner,
// and after a paste we own the user's own. Waits for it at most half a
// second. Main thread, as the program quits.
void keepClipboardAfterExit();
// Whether the focused element can be read at all (the accessibility bus is up
// and assistive technologies are on).
bool accessibilityAvailable();
}  // namespace platform
