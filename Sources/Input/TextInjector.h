#pragma once
// Puts finished text into the focused field of the focused application, by
// typing it (synthesised key events) or by pasting it (the text on the
// clipboard, then the paste shortcut), and judges from the field's value
// and selection, read before and after, whether it landed.
//
// A paste saves every form of the user's clipboard first and puts it back
// once the text landed or its landing can't be observed; when the insertion
// definitely failed, the dictated text stays on the clipboard so the user can
// paste it by hand. Insertions never overlap: each waits for the one before
// to finish, so a paste can't save the previous paste's text as the user's.
//
// A field that is, or may be, a secure one (a password field, a keyboard
// grab, or a desktop that could not tell) gets nothing: no keystroke, no
// paste, and the clipboard and PRIMARY stay as they were.
//
// Text goes in with one space before it where it would run into what stands
// before the caret. A field that can't be read (a terminal) is judged by
// what this injector last put into its window: the last insertion of each
// of the last few windows is remembered, so takes into other windows in
// between don't make a terminal's ending unknown.
//
// Every step that waits on another process (the secure-input check, the
// field readings, the question whether remembered windows are still open,
// the keystrokes, insertion through the accessibility interface) runs on the
// injector's own thread, one after the other; the clipboard, the verdicts
// and the remembered insertions stay on the main thread, which therefore
// never waits for an application, the X server or the accessibility bus to
// answer.
#include "Platform/Insertion.h"
#include "Platform/Queues.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct InjectionOutcome {
    enum class Kind { unconfirmed, confirmed, blockedBySecureInput };
    Kind kind = Kind::confirmed;
    bool textOnClipboard = false;  // only for unconfirmed
    // Only for blockedBySecureInput: the desktop did not tell whether the
    // field is a secure one, and it was treated as one.
    bool couldNotTell = false;

    static InjectionOutcome unconfirmed(bool textOnClipboard) { return {Kind::unconfirmed, textOnClipboard}; }
    static InjectionOutcome confirmed() { return {Kind::confirmed, false}; }
    static InjectionOutcome blockedBySecureInput(bool couldNotTell = false) {
        return {Kind::blockedBySecureInput, false, couldNotTell};
    }
    bool operator==(const InjectionOutcome& other) const {
        return kind == other.kind && (kind != Kind::unconfirmed || textOnClipboard == other.textOnClipboard) &&
               (kind != Kind::blockedBySecureInput || couldNotTell == other.couldNotTell);
    }
    // "confirmed", "unconfirmed(textOnClipboard: true)", "blockedBySecureInput",
    // "blockedBySecureInput(couldNotTell: true)"
    std::string description() const;
};

class TextInjector {
public:
    enum class PasteVerdict { confirmed, definitelyFailed, unknown };
    using Completion = std::function<void(InjectionOutcome)>;
    // Runs a block after a delay on the main queue.
    using Scheduler = std::function<void(double seconds, std::function<void()> block)>;

    static constexpr int pollAttempts = 20;
    static constexpr double pollInterval = 0.075;

    static TextInjector& shared();
    explicit TextInjector(std::shared_ptr<InsertionTarget> target, Scheduler scheduler = {});
    ~TextInjector();

    // Any thread. Empty text returns at once without calling the completion;
    // otherwise the completion runs exactly once, on the main queue.
    void inject(const std::string& text, bool useClipboard, Completion completion);

    // Whether reading other applications' fields can work at all here (the
    // accessibility bus is up). Nothing to prompt for on this desktop.
    static bool isAccessibilityTrusted(bool promptIfNeeded);

    // What goes into the field for `text` after `beforeCaret` (the field's
    // last characters before the caret, none when unreadable): one space
    // first when the field ends in a word or punctuation and the text starts
    // with a word, so back-to-back dictations don't run together; the text
    // alone at the start of a field, after white space or a line break, or
    // after an opening bracket or quote.
    static std::string separatedFromField(const std::optional<std::string>& beforeCaret, const std::string& text);
    // What stands before the caret as far as this injector knows: the field's
    // own reading, else the text of the last insertion that landed in this
    // window (a terminal can't be read, but what we put there last is still
    // there, so the next dictation doesn't run into it, even after takes
    // into other windows in between). Only while the user has pressed no key
    // since that insertion began (`keyPresses` against the count then): a
    // Return, a Backspace or a word typed by hand leaves the caret after
    // something we can't know.
    std::optional<std::string> textBeforeCaret(const std::optional<std::string>& fieldReading,
                                               const std::optional<FocusedWindow>& window,
                                               const std::optional<std::uint64_t>& keyPresses) const;
    // How many windows' last insertions are remembered: each take asks the
    // desktop whether the remembered windows are still open.
    static constexpr std::size_t rememberedWindows = 16;

    static PasteVerdict classifyPaste(const std::optional<std::string>& before, const std::optional<std::string>& after,
                                      const std::optional<std::string>& selected, const std::string& inserted);
    static std::string verdictName(PasteVerdict verdict);

private:
    struct Job;
    void startNext();
    void run(const std::shared_ptr<Job>& job);
    void type(const std::shared_ptr<Job>& job);
    using Judged = std::function<void(TextInjector&, PasteVerdict)>;
    void classifyOrPoll(const std::shared_ptr<Job>& job, int attemptsLeft, Judged done);
    void finishPaste(const std::shared_ptr<Job>& job, PasteVerdict verdict);
    void finishTyping(const std::shared_ptr<Job>& job, PasteVerdict verdict);
    // Nothing landed: the outcome says whether the dictation is still on the
    // clipboard, for the user to paste by hand.
    void leaveOnClipboard(const std::shared_ptr<Job>& job, const char* road);
    void finish(const std::shared_ptr<Job>& job, InjectionOutcome outcome);
    // Runs `work` on the desktop thread, then `then` with its result on the
    // main thread (not when the injector is gone by then).
    template <typename Result>
    void onDesktop(std::function<Result(InsertionTarget&)> work, std::function<void(TextInjector&, Result)> then);

    std::shared_ptr<InsertionTarget> target_;
    Scheduler scheduler_;
    std::shared_ptr<TextInjector*> self_;
    std::deque<std::shared_ptr<Job>> queue_;
    bool busy_ = false;
    // The last text that landed in a window, and the user's key presses
    // counted when that insertion began.
    struct Insertion {
        FocusedWindow window;
        std::string text;
        std::uint64_t keyPresses = 0;
    };
    // The last insertion of each window, the latest first; at most
    // `rememberedWindows`, the window used longest ago dropped first. A
    // window leaves once it closes, once a key the user pressed makes its
    // ending unknown, and with every other one once text landed in a window
    // that can't be named (it may be any of them). Main thread.
    std::vector<Insertion> insertions_;
    // Forgets the windows whose ending a key the user pressed since made
    // unknown for good (`keyPresses` now, none: not watched); the windows
    // left, to ask the desktop which of them closed.
    std::vector<FocusedWindow> forgetWhatKeysMadeUnknown(const std::optional<std::uint64_t>& keyPresses);
    void forgetClosed(const std::vector<FocusedWindow>& closed);
    // What landed in `window` (none: a window that can't be named), with the
    // key presses counted as it began (none: not watched).
    void remember(const std::optional<FocusedWindow>& window, const std::string& text,
                  const std::optional<std::uint64_t>& keyPresses);
    // Last member: destroyed first, so its thread has stopped before the rest goes.
    platform::SerialQueue desktop_{"ondira.insertion", platform::QoS::userInitiated};
};
