#include "Input/TextInjector.h"

#include "Platform/LinuxNames.h"
#include "Platform/Log.h"
#include "Platform/Queues.h"
#include "Platform/Unicode.h"

#include <algorithm>

namespace {
void logLine(const std::string& message) { platform::log("TextInjector", message); }
// The end of the log line of an insertion refused for a secure field.
constexpr const char* secureFieldRefusal = "text can't be inserted into a secure field.";

std::optional<std::string> nonEmpty(const std::optional<std::string>& s) {
    if (s && s->empty()) return std::nullopt;
    return s;
}
bool contains(const std::string& haystack, const std::string& needle) { return haystack.find(needle) != std::string::npos; }
}  // namespace

std::string InjectionOutcome::description() const {
    switch (kind) {
        case Kind::confirmed: return "confirmed";
        case Kind::blockedBySecureInput:
            return couldNotTell ? "blockedBySecureInput(couldNotTell: true)" : "blockedBySecureInput";
        case Kind::unconfirmed:
            return std::string("unconfirmed(textOnClipboard: ") + (textOnClipboard ? "true" : "false") + ")";
    }
    return "confirmed";
}

struct TextInjector::Job {
    std::string text;
    bool useClipboard = false;
    Completion completion;
    std::optional<std::string> before;
    ClipboardSnapshot snapshot;
    std::optional<FocusedWindow> window;
    // The user's key presses counted as the job began.
    std::optional<std::uint64_t> keyPresses;
    // The paste key, decided once before the snapshot: Shift+Insert takes
    // the PRIMARY selection too.
    PasteKey pasteKey = PasteKey::controlV;
    bool pasteTakesPrimary() const { return pasteKey == PasteKey::shiftInsertPrimary; }
    // Typed because a selection's owner did not answer: its copy is the
    // user's, and nothing of ours goes on it.
    bool ownerKeepsClipboard = false;
};

TextInjector& TextInjector::shared() {
    static TextInjector* instance = new TextInjector(platform::desktopInsertionTarget());
    return *instance;
}

TextInjector::TextInjector(std::shared_ptr<InsertionTarget> target, Scheduler scheduler)
    : target_(std::move(target)),
      scheduler_(scheduler ? std::move(scheduler) : Scheduler(platform::MainQueue::asyncAfter)),
      self_(std::make_shared<TextInjector*>(this)) {}

TextInjector::~TextInjector() { self_.reset(); }

bool TextInjector::isAccessibilityTrusted(bool promptIfNeeded) {
    (void)promptIfNeeded;
    return platform::accessibilityAvailable();
}

void TextInjector::inject(const std::string& text, bool useClipboard, Completion completion) {
    if (text.empty()) return;
    auto job = std::make_shared<Job>();
    job->text = text;
    job->useClipboard = useClipboard;
    job->completion = std::move(completion);
    std::weak_ptr<TextInjector*> weak = self_;
    platform::MainQueue::async([weak, job] {
        auto self = weak.lock();
        if (!self) return;
        (*self)->queue_.push_back(job);
        (*self)->startNext();
    });
}

void TextInjector::startNext() {
    if (busy_ || queue_.empty()) return;
    busy_ = true;
    auto job = queue_.front();
    queue_.pop_front();
    run(job);
}

template <typename Result>
void TextInjector::onDesktop(std::function<Result(InsertionTarget&)> work,
                             std::function<void(TextInjector&, Result)> then) {
    std::weak_ptr<TextInjector*> weak = self_;
    desktop_.async([weak, target = target_, work = std::move(work), then = std::move(then)]() mutable {
        auto result = std::make_shared<Result>(work(*target));
        platform::MainQueue::async([weak, result, then = std::move(then)] {
            if (auto self = weak.lock()) then(**self, std::move(*result));
        });
    });
}

namespace {
// The field as read at one moment: its value and its selection.
struct FieldReading {
    std::optional<std::string> value;
    std::optional<std::string> selected;
};
// What is read before anything is sent.
struct Before {
    SecureInputState secure = SecureInputState::couldNotTell;
    std::optional<std::string> value;
    std::optional<std::string> beforeCaret;
    std::optional<FocusedWindow> window;
    // Those of the remembered windows that closed.
    std::vector<FocusedWindow> closed;
    PasteKey pasteKey = PasteKey::controlV;
};
}  // namespace

std::string TextInjector::separatedFromField(const std::optional<std::string>& beforeCaret, const std::string& text) {
    if (!beforeCaret || beforeCaret->empty() || text.empty()) return text;
    const std::u32string before = platform::text::toUTF32(*beforeCaret);
    const std::u32string inserted = platform::text::toUTF32(text);
    if (before.empty() || inserted.empty()) return text;
    const char32_t last = before.back();
    if (platform::text::isWhitespaceOrNewline(last) || platform::text::isOpeningPunctuation(last)) return text;
    if (!platform::text::isLetterOrDigit(inserted.front())) return text;
    return " " + text;
}

std::optional<std::string> TextInjector::textBeforeCaret(const std::optional<std::string>& fieldReading,
                                                         const std::optional<FocusedWindow>& window,
                                                         const std::optional<std::uint64_t>& keyPresses) const {
    if (fieldReading || !window || !keyPresses) return fieldReading;
    const auto last = std::find_if(insertions_.begin(), insertions_.end(),
                                   [&](const Insertion& insertion) { return insertion.window == *window; });
    if (last == insertions_.end() || last->keyPresses != *keyPresses) return fieldReading;
    return last->text;
}

std::vector<FocusedWindow> TextInjector::forgetWhatKeysMadeUnknown(const std::optional<std::uint64_t>& keyPresses) {
    // The count only grows (a pause in it counts as a press), so a window
    // whose count differs now never gets it back.
    std::erase_if(insertions_,
                  [&](const Insertion& insertion) { return !keyPresses || insertion.keyPresses != *keyPresses; });
    std::vector<FocusedWindow> windows;
    for (const Insertion& insertion : insertions_) windows.push_back(insertion.window);
    return windows;
}

void TextInjector::forgetClosed(const std::vector<FocusedWindow>& closed) {
    std::erase_if(insertions_, [&](const Insertion& insertion) {
        return std::find(closed.begin(), closed.end(), insertion.window) != closed.end();
    });
}

void TextInjector::remember(const std::optional<FocusedWindow>& window, const std::string& text,
                            const std::optional<std::uint64_t>& keyPresses) {
    // Text that landed in a window we can't name may have landed in any
    // remembered one: what each ends with is unknown now.
    if (!window) {
        insertions_.clear();
        return;
    }
    // The X server has one window of an id at a time: what stands under this
    // id is this window's older insertion, or a closed window's.
    std::erase_if(insertions_, [&](const Insertion& insertion) { return insertion.window.id == window->id; });
    if (!keyPresses) return;
    insertions_.insert(insertions_.begin(), Insertion{*window, text, *keyPresses});
    if (insertions_.size() > rememberedWindows) insertions_.pop_back();
}

void TextInjector::run(const std::shared_ptr<Job>& job) {
    // Counted before anything is sent, so a key the user presses while this
    // insertion goes on makes what it leaves unknown too.
    job->keyPresses = target_->userKeyPresses();
    onDesktop<Before>(
        [remembered = forgetWhatKeysMadeUnknown(job->keyPresses), paste = job->useClipboard](InsertionTarget& target) {
            Before before;
            // A field that may be a secret one is neither read nor sent anything.
            before.secure = target.secureInputState();
            if (before.secure != SecureInputState::inactive) return before;
            before.value = target.focusedValue();
            before.beforeCaret = target.focusedTextBeforeCaret();
            before.window = target.focusedWindow();
            if (!remembered.empty()) before.closed = target.closedWindows(remembered);
            if (paste) before.pasteKey = target.focusedPasteKey();
            return before;
        },
        [job](TextInjector& self, Before before) {
            if (before.secure != SecureInputState::inactive) {
                const bool couldNotTell = before.secure == SecureInputState::couldNotTell;
                logLine((couldNotTell ? std::string("The focused field's application did not say whether secure input is "
                                                    "active (") +
                                            LinuxNames::secureInputName + ")"
                                      : std::string(LinuxNames::secureKeyboardEntryName) + " is active") +
                        " \u2014 " + secureFieldRefusal);
                self.finish(job, InjectionOutcome::blockedBySecureInput(couldNotTell));
                return;
            }
            self.forgetClosed(before.closed);
            job->before = std::move(before.value);
            job->window = before.window;
            job->text = separatedFromField(self.textBeforeCaret(before.beforeCaret, before.window, job->keyPresses), job->text);
            job->pasteKey = before.pasteKey;
            if (!job->useClipboard) {
                self.type(job);
                return;
            }
            // The user's clipboard is saved without holding up the main
            // loop; the paste goes on once it is.
            std::weak_ptr<TextInjector*> weak = self.self_;
            // PRIMARY is asked only when this paste takes it: a busy owner of
            // selected text elsewhere has no say in a Ctrl+V paste.
            self.target_->snapshotClipboard(job->pasteTakesPrimary(), [weak, job](ClipboardSnapshot snapshot) {
                auto self = weak.lock();
                if (!self) return;
                // An owner that did not hand its copy over in time would lose
                // it to the paste, with nothing to put back: the text is
                // typed instead, and the selection stays with its owner.
                const char* unanswered = !snapshot.clipboardWhole ? "clipboard"
                                         : job->pasteTakesPrimary() && !snapshot.primaryWhole ? "PRIMARY selection"
                                                                                             : nullptr;
                if (unanswered) {
                    logLine(std::string("The ") + unanswered +
                            "'s owner did not answer in time; typing the text instead of pasting it, so the " +
                            unanswered + " stays with its owner.");
                    job->ownerKeepsClipboard = true;
                    (*self)->type(job);
                    return;
                }
                job->snapshot = std::move(snapshot);
                (*self)->target_->setClipboardText(job->text);
                (*self)->onDesktop<bool>(
                    [key = job->pasteKey](InsertionTarget& target) {
                        target.sendPasteShortcut(key);
                        return true;
                    },
                    [job](TextInjector& self, bool) {
                        self.classifyOrPoll(job, -1, [job](TextInjector& self, PasteVerdict v) { self.finishPaste(job, v); });
                    });
            });
        });
}

void TextInjector::type(const std::shared_ptr<Job>& job) {
    onDesktop<bool>(
        [text = job->text](InsertionTarget& target) {
            target.typeText(text);
            return true;
        },
        [job](TextInjector& self, bool) {
            self.classifyOrPoll(job, -1, [job](TextInjector& self, PasteVerdict v) { self.finishTyping(job, v); });
        });
}

// attemptsLeft -1: the reading right after the keystrokes; then up to 20
// more readings 0.075 s apart.
void TextInjector::classifyOrPoll(const std::shared_ptr<Job>& job, int attemptsLeft, Judged done) {
    onDesktop<FieldReading>(
        [](InsertionTarget& target) { return FieldReading{target.focusedValue(), target.focusedSelectedText()}; },
        [job, attemptsLeft, done = std::move(done)](TextInjector& self, FieldReading now) mutable {
            const PasteVerdict verdict = classifyPaste(job->before, now.value, now.selected, job->text);
            // Only a field read before the keystrokes can show that they went
            // nowhere. Without that reading (a terminal exposes none) no later
            // one changes the outcome, so it is known now and the pill ends
            // with the text instead of 1.5 s after it.
            if (verdict == PasteVerdict::confirmed || !job->before || attemptsLeft == 1) {
                done(self, verdict);
                return;
            }
            const int next = attemptsLeft < 0 ? pollAttempts : attemptsLeft - 1;
            std::weak_ptr<TextInjector*> weak = self.self_;
            self.scheduler_(pollInterval, [weak, job, next, done = std::move(done)]() mutable {
                if (auto self = weak.lock()) (*self)->classifyOrPoll(job, next, std::move(done));
            });
        });
}

void TextInjector::finishTyping(const std::shared_ptr<Job>& job, PasteVerdict verdict) {
    if (verdict != PasteVerdict::definitelyFailed) {
        finish(job, InjectionOutcome::confirmed());
        return;
    }
    if (job->ownerKeepsClipboard) {
        logLine("Could not confirm typing landed; the dictated text was not put on the clipboard, which stays with "
                "its owner.");
        finish(job, InjectionOutcome::unconfirmed(false));
        return;
    }
    // The keystrokes went nowhere: keep the dictation on the clipboard so it
    // isn't lost, and say whether it is really there.
    target_->setClipboardText(job->text);
    leaveOnClipboard(job, "typing");
}

void TextInjector::leaveOnClipboard(const std::shared_ptr<Job>& job, const char* road) {
    const bool onClipboard = target_->clipboardStillHolds(job->text);
    logLine(std::string("Could not confirm ") + road + " landed; leaving dictated text on clipboard for manual " +
            LinuxNames::pasteShortcut + " (stillOnClipboard=" + (onClipboard ? "true" : "false") + ").");
    finish(job, InjectionOutcome::unconfirmed(onClipboard));
}

void TextInjector::finishPaste(const std::shared_ptr<Job>& job, PasteVerdict verdict) {
    switch (verdict) {
        case PasteVerdict::confirmed:
            if (!job->snapshot.empty()) target_->restoreClipboard(job->snapshot);
            finish(job, InjectionOutcome::confirmed());
            return;
        case PasteVerdict::unknown:
            if (!job->snapshot.empty()) target_->restoreClipboard(job->snapshot);
            logLine(std::string("Paste confirmation unobservable in this app (no readable ") + LinuxNames::fieldValueName +
                    "); assuming success.");
            finish(job, InjectionOutcome::confirmed());
            return;
        case PasteVerdict::definitelyFailed: break;
    }
    // The paste went nowhere: try the accessibility interface's insertion.
    onDesktop<bool>([text = job->text](InsertionTarget& target) { return target.insertAtFocus(text); },
                    [job](TextInjector& self, bool inserted) {
                        if (inserted) {
                            if (!job->snapshot.empty()) self.target_->restoreClipboard(job->snapshot);
                            self.finish(job, InjectionOutcome::confirmed());
                            return;
                        }
                        self.leaveOnClipboard(job, "paste");
                    });
}

void TextInjector::finish(const std::shared_ptr<Job>& job, InjectionOutcome outcome) {
    if (outcome.kind == InjectionOutcome::Kind::confirmed) remember(job->window, job->text, job->keyPresses);
    if (job->completion) job->completion(outcome);
    busy_ = false;
    std::weak_ptr<TextInjector*> weak = self_;
    platform::MainQueue::async([weak] {
        if (auto self = weak.lock()) (*self)->startNext();
    });
}

TextInjector::PasteVerdict TextInjector::classifyPaste(const std::optional<std::string>& beforeReading,
                                                       const std::optional<std::string>& afterReading,
                                                       const std::optional<std::string>& selected,
                                                       const std::string& inserted) {
    const auto before = nonEmpty(beforeReading);
    const auto after = nonEmpty(afterReading);
    if (selected && !selected->empty() && contains(*selected, inserted)) return PasteVerdict::confirmed;
    if (!after) return PasteVerdict::unknown;
    if (!before || *after != *before) {
        if (contains(*after, inserted)) return PasteVerdict::confirmed;
        const long long growth = static_cast<long long>(platform::text::graphemeCount(*after)) -
                                 static_cast<long long>(before ? platform::text::graphemeCount(*before) : 0);
        const long long n = static_cast<long long>(platform::text::graphemeCount(inserted));
        if (n <= 1 ? growth > 0 : growth >= n / 2) return PasteVerdict::confirmed;
        if (!before) return PasteVerdict::unknown;
    }
    if (*after == *before) return PasteVerdict::definitelyFailed;
    return PasteVerdict::unknown;
}

std::string TextInjector::verdictName(PasteVerdict verdict) {
    switch (verdict) {
        case PasteVerdict::confirmed: return "confirmed";
        case PasteVerdict::definitelyFailed: return "definitelyFailed";
        case PasteVerdict::unknown: return "unknown";
    }
    return "unknown";
}
