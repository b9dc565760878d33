#include "Platform/X11/DesktopInsertion.h"

#include "Platform/AtSpi/FocusedElement.h"
#include "Platform/Bundle.h"
#include "Platform/FrontmostApp.h"
#include "Platform/Gtk/ClipboardKeeperWire.h"
#include "Platform/Gtk/ClipboardOwner.h"
#include "Platform/LinuxNames.h"
#include "Platform/Queues.h"
#include "Platform/SystemReadiness.h"
#include "Platform/Unicode.h"
#include "Platform/X11/WindowProperty.h"
#include "Platform/X11/X11ErrorTrap.h"
#include "Platform/X11/X11HotKeys.h"
#include "Platform/X11/XTestKeyboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace platform {

namespace {
// A field that did not answer whether it is a password field is asked
// again after this pause, which lets the main loop run in between.
constexpr double kAskAgainAfter = 0.1;
// How long the look at the accessibility bus may wait for the session bus.
constexpr int kBusWatchTimeoutMs = 1000;
// How long the keystrokes wait for the main thread to put the text on PRIMARY.
constexpr double kPrimaryOfferBound = 1.0;
// How long quitting may wait for the clipboard's keeper to take over.
constexpr double kKeeperBound = 0.5;
// A reading waits at most this long for the main thread (each AT-SPI call in
// it is bounded by its own time-out as well).
constexpr double kAccessibilityBound = 2.0;

// Runs `work` on the main thread and waits for its result, at most `bound`
// seconds; `otherwise` when the main thread did not get to it in time.
template <typename Result>
Result onMainThreadAndWait(std::function<Result()> work, double bound, Result otherwise) {
    if (MainQueue::isMainThread()) return work();
    struct Answer {
        Semaphore done;
        Result result;
    };
    auto answer = std::make_shared<Answer>();
    MainQueue::async([work = std::move(work), answer] {
        answer->result = work();
        answer->done.signal();
    });
    return answer->done.wait(bound) ? answer->result : otherwise;
}

// GTK's selections live on the main thread; the keystrokes wait for it there.
void offerOnPrimaryFromMain() {
    onMainThreadAndWait<bool>(
        [] {
            clipboard::offerOnPrimaryToo();
            return true;
        },
        kPrimaryOfferBound, false);
}

// libatspi is shared with GTK's own accessibility bridge in this process,
// which drives it from the main loop (and sets its connections up again there
// when assistive technologies are switched on): it is only ever called there.
template <typename Result>
Result onAccessibilityThread(std::function<Result()> work, Result otherwise) {
    return onMainThreadAndWait<Result>(std::move(work), kAccessibilityBound, std::move(otherwise));
}
}  // namespace

std::shared_ptr<DesktopInsertion> DesktopInsertion::shared() {
    static std::shared_ptr<DesktopInsertion> instance = std::make_shared<DesktopInsertion>();
    return instance;
}

DesktopInsertion::PasteKey DesktopInsertion::pasteKey(const std::string& applicationID) {
    const std::string id = text::lowercased(applicationID);
    for (const char* name : LinuxNames::primaryPasteTerminals)
        if (id == name) return PasteKey::shiftInsertPrimary;
    if (id.find("terminal") != std::string::npos || id.find("console") != std::string::npos) return PasteKey::controlShiftV;
    for (const char* name : LinuxNames::terminalApplications)
        if (id == name) return PasteKey::controlShiftV;
    return PasteKey::controlV;
}

bool DesktopInsertion::isTerminal(const std::string& applicationID) { return pasteKey(applicationID) != PasteKey::controlV; }

DesktopInsertion::SecureInputQuestions DesktopInsertion::questionsFor(std::shared_ptr<AtSpiFocus> focus,
                                                                     std::shared_ptr<XTestKeyboard> keyboard) {
    SecureInputQuestions questions;
    questions.passwordField = [focus] { return focus->passwordField(); };
    questions.keyboardGrab = [keyboard] {
        const std::optional<bool> grabbed = keyboard->grabbedByAnotherClient();
        if (!grabbed) return SecureInputState::couldNotTell;
        return *grabbed ? SecureInputState::active : SecureInputState::inactive;
    };
    questions.focusedApplication = [keyboard](double seconds) {
        return keyboard->focusedApplicationAnswers(seconds).value_or(true) ? SecureInputState::inactive
                                                                           : SecureInputState::couldNotTell;
    };
    questions.accessibilityBus = [] {
        const auto bus = readiness::watchedAccessibilityBus(kBusWatchTimeoutMs);
        if (bus.reachable) return AccessibilityBus::up;
        return bus.timedOut ? AccessibilityBus::noAnswer : AccessibilityBus::off;
    };
    return questions;
}

DesktopInsertion::SecureInputQuestions DesktopInsertion::desktopQuestions() {
    return questionsFor(std::make_shared<AtSpiFocus>(focusedWindowProcess), std::make_shared<XTestKeyboard>());
}

DesktopInsertion::DesktopInsertion()
    : keyboard_(std::make_shared<XTestKeyboard>()),
      focus_(std::make_shared<AtSpiFocus>(focusedWindowProcess)),
      questions_(questionsFor(focus_, keyboard_)) {}

DesktopInsertion::DesktopInsertion(SecureInputQuestions questions, double budgetSeconds)
    : keyboard_(std::make_shared<XTestKeyboard>()),
      focus_(std::make_shared<AtSpiFocus>(focusedWindowProcess)),
      questions_(std::move(questions)),
      budget_(budgetSeconds) {}

DesktopInsertion::~DesktopInsertion() = default;

namespace {
double secondsUntil(std::chrono::steady_clock::time_point deadline) {
    return std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
}
}  // namespace

SecureInputState DesktopInsertion::secureInputState() {
    using Clock = std::chrono::steady_clock;
    const SecureInputState grab = questions_.keyboardGrab();
    if (grab == SecureInputState::active) return grab;
    const Deadline deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(budget_));
    SecureInputState field = askPasswordField(deadline);
    if (field != SecureInputState::active) {
        switch (questions_.accessibilityBus()) {
            case AccessibilityBus::off: field = SecureInputState::inactive; break;
            // A bus that may run may have a password field to show.
            case AccessibilityBus::noAnswer: field = SecureInputState::couldNotTell; break;
            case AccessibilityBus::up:
                // No password field found may only mean that its application
                // is stalled and was never heard from on the bus.
                if (field == SecureInputState::inactive)
                    field = questions_.focusedApplication(std::max(kAskAgainAfter, secondsUntil(deadline)));
                break;
        }
    }
    if (field != SecureInputState::inactive) return field;
    return grab;
}

SecureInputState DesktopInsertion::askPasswordField(Deadline deadline) {
    const auto secondsLeft = [&] { return secondsUntil(deadline); };
    for (;;) {
        // A main thread that does not get to the question within the budget
        // leaves it unanswered too.
        const SecureInputState answer = onMainThreadAndWait<SecureInputState>(
            questions_.passwordField, std::max(0.0, secondsLeft()), SecureInputState::couldNotTell);
        if (answer != SecureInputState::couldNotTell || secondsLeft() <= kAskAgainAfter) return answer;
        std::this_thread::sleep_for(std::chrono::duration<double>(kAskAgainAfter));
    }
}

std::optional<std::string> DesktopInsertion::focusedValue() {
    return onAccessibilityThread<std::optional<std::string>>([focus = focus_] { return focus->value(); }, std::nullopt);
}

std::optional<std::string> DesktopInsertion::focusedSelectedText() {
    return onAccessibilityThread<std::optional<std::string>>([focus = focus_] { return focus->selectedText(); },
                                                             std::nullopt);
}

std::optional<std::string> DesktopInsertion::focusedTextBeforeCaret() {
    // A few characters, so the last one is whole whatever the field counts in.
    return onAccessibilityThread<std::optional<std::string>>([focus = focus_] { return focus->textBeforeCaret(4); },
                                                             std::nullopt);
}

std::optional<FocusedWindow> DesktopInsertion::focusedWindow() {
    auto app = frontmostApplication();
    // Without its process a window can't be told from a later one that
    // got its id.
    if (!app || app->window == 0 || app->pid <= 0) return std::nullopt;
    return FocusedWindow{app->window, app->pid};
}

std::vector<FocusedWindow> DesktopInsertion::closedWindows(const std::vector<FocusedWindow>& windows) {
    // A connection of this question's own, closed after its trap ended.
    const std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(nullptr), XCloseDisplay);
    if (!display) return {};
    X11ErrorTrap trap(display.get());
    const Atom pidAtom = XInternAtom(display.get(), "_NET_WM_PID", False);
    std::vector<FocusedWindow> closed;
    for (const FocusedWindow& window : windows) {
        // One question tells both: a window that is gone fails it
        // (BadWindow); one of another process under the same id names that
        // process, or none.
        const auto pid = readWindowProperty(display.get(), trap, window.id, pidAtom, XA_CARDINAL);
        if (!pid || pid->items.size() != 1 || static_cast<long>(pid->items[0]) != window.pid) closed.push_back(window);
    }
    return closed;
}

std::optional<std::uint64_t> DesktopInsertion::userKeyPresses() { return X11HotKeys::shared()->userKeyPresses(); }

bool DesktopInsertion::insertAtFocus(const std::string& text) {
    return onAccessibilityThread<bool>([focus = focus_, text] { return focus->insertAtCaret(text); }, false);
}

void DesktopInsertion::typeText(const std::string& text) { keyboard_->type(text); }

DesktopInsertion::PasteKey DesktopInsertion::focusedPasteKey() {
    auto app = frontmostApplication();
    if (!app) return PasteKey::controlV;
    const PasteKey key = pasteKey(app->applicationID);
    return key == PasteKey::controlV ? pasteKey(app->displayName) : key;
}

void DesktopInsertion::sendPasteShortcut(PasteKey key) {
    switch (key) {
        case PasteKey::controlV: keyboard_->pressChord({XK_Control_L, XK_v}); break;
        case PasteKey::controlShiftV: keyboard_->pressChord({XK_Control_L, XK_Shift_L, XK_v}); break;
        case PasteKey::shiftInsertPrimary:
            offerOnPrimaryFromMain();
            keyboard_->pressChord({XK_Shift_L, XK_Insert});
            break;
    }
}

void DesktopInsertion::snapshotClipboard(bool withPrimary, std::function<void(ClipboardSnapshot)> done) {
    clipboard::snapshot(withPrimary, std::move(done));
}

void DesktopInsertion::setClipboardText(const std::string& text) { clipboard::setText(text); }

std::optional<std::string> DesktopInsertion::clipboardText() { return clipboard::text(); }

bool DesktopInsertion::clipboardStillHolds(const std::string& text) { return clipboard::holdsText(text); }

void DesktopInsertion::restoreClipboard(const ClipboardSnapshot& snapshot) { clipboard::restore(snapshot); }

std::shared_ptr<InsertionTarget> desktopInsertionTarget() { return DesktopInsertion::shared(); }

void keepClipboardAfterExit() {
    clipboard::handOnAtExit(Bundle::helperDirectory() / clipboard::keeper::kProgramName, kKeeperBound);
}

bool accessibilityAvailable() { return AtSpiFocus::available(); }

}  // namespace platform
