/*
 * Turns global hotkey events and raw key events into dictation gestures for a delegate: a hold of
 * the primary key dictates, a tap followed by a second tap starts hands-free, per-mode secondary
 * shortcuts press and release their own takes, Esc cancels and Return runs the error action.
 * MainRunLoop supplies the clock, one-shot GLib timers and posting to the main queue; every timer
 * and event callback holds only a weak pointer to self_, so once the destructor resets it,
 * callbacks still pending do nothing. Delegate calls are posted through notify(), so they run
 * later on the main queue, after the state change that caused them. startListening() installs the
 * hotkey handler, the key listener, its reinstall poll and the session observers, then restores
 * the shortcuts; stopListening() takes all of it down and clears gesture state.
 */
#include "Input/HotkeyManager.h"

#include "Base/AppPaths.h"
#include "Platform/KeyCodes.h"
#include "Platform/LinuxNames.h"
#include "Platform/Log.h"
#include "Platform/Queues.h"
#include "Platform/Unicode.h"

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <unordered_map>

// Seconds a hands-free session may run before its watchdog stops it; read when each session
// begins, so a change applies from the next session.
double HotkeyManager::handsFreeMaxDuration = 180.0;
// The keysym handleFnKey treats as the dictation key in fn mode; any other keysym pressed while it
// is down makes the press a chord.
unsigned long HotkeyManager::fnKeysym = KeyCodes::keysymControlR;

namespace {

void logLine(const std::string& message) { platform::log("HotkeyManager", message); }

// The tap and double-tap limits are inclusive; a nanosecond of slack keeps a
// release at exactly the limit on the inclusive side of float arithmetic.
constexpr double kBoundarySlack = 1e-9;

// The main run loop: timers are GLib timeouts on the default context.
class MainRunLoop : public HotkeyRunLoop {
public:
    // Monotonic seconds since an unspecified epoch: only differences between two readings mean
    // anything.
    double now() override {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }

    // Ids start at 1 because a timer slot holding 0 means no timer to cancelTimer(uint64_t&) and
    // to the slot-clearing in replaceTimer.
    std::uint64_t scheduleTimer(double seconds, std::function<void()> fire) override {
        std::uint64_t id = ++lastID_;
        // Rounded to the nearest millisecond: 0.2996 s gives 299.6 + 0.5 = 300.1, so 300 ms; zero
        // or a negative delay fires on the next loop iteration.
        guint ms = seconds <= 0 ? 0 : static_cast<guint>(seconds * 1000.0 + 0.5);
        GSource* source = g_timeout_source_new(ms);
        auto* payload = new Payload{this, id, std::move(fire)};
        // The destroy-notify frees the payload when the source goes away, whether it fired or was
        // cancelled.
        g_source_set_callback(source, &MainRunLoop::onFire, payload, [](gpointer p) { delete static_cast<Payload*>(p); });
        g_source_attach(source, g_main_context_default());
        // The context takes its own reference on attach, so this one must be dropped by onFire or
        // cancelTimer.
        sources_[id] = source;  // keeps the reference until it fires or is cancelled
        return id;
    }

    void cancelTimer(std::uint64_t id) override {
        auto it = sources_.find(id);
        // An id already fired or cancelled is not in the map, so cancelling it again does nothing.
        if (it == sources_.end()) return;
        GSource* source = it->second;
        sources_.erase(it);
        // Destroying detaches the source from the context, so its callback never runs and the
        // payload is freed; the unref then releases the reference kept in sources_.
        g_source_destroy(source);
        g_source_unref(source);
    }

    void post(std::function<void()> block) override { platform::MainQueue::async(std::move(block)); }

private:
    struct Payload {
        MainRunLoop* loop;
        std::uint64_t id;
        std::function<void()> fire;
    };
    // The entry is erased before the callback runs, so a cancelTimer for this id from inside the
    // callback finds nothing.
    static gboolean onFire(gpointer data) {
        auto* p = static_cast<Payload*>(data);
        auto it = p->loop->sources_.find(p->id);
        if (it != p->loop->sources_.end()) {
            g_source_unref(it->second);
            p->loop->sources_.erase(it);
        }
        // The callback runs from a local copy moved out of the payload, which is freed once the
        // source is removed on return.
        auto fire = std::move(p->fire);
        fire();
        return G_SOURCE_REMOVE;
    }
    std::uint64_t lastID_ = 0;
    std::unordered_map<std::uint64_t, GSource*> sources_;
};

}  // namespace

std::shared_ptr<HotkeyRunLoop> HotkeyRunLoop::main() {
    // One run loop per process, made on the first call.
    static std::shared_ptr<HotkeyRunLoop> loop = std::make_shared<MainRunLoop>();
    return loop;
}

HotkeyManager& HotkeyManager::shared() {
    // Made on first use with the desktop services and never deleted, so its destructor does not
    // run at process exit.
    static HotkeyManager* instance = [] {
        return new HotkeyManager(HotkeyRunLoop::main(), platform::desktopHotKeyService(), platform::desktopKeyListener(),
                                 platform::desktopSessionEvents());
    }();
    return *instance;
}

HotkeyManager::HotkeyManager(std::shared_ptr<HotkeyRunLoop> runLoop, std::shared_ptr<HotKeyService> hotKeys,
                             std::shared_ptr<KeyListener> listener, std::shared_ptr<SessionEvents> session)
    : runLoop_(std::move(runLoop)),
      hotKeys_(std::move(hotKeys)),
      listener_(std::move(listener)),
      session_(std::move(session)),
      self_(std::make_shared<HotkeyManager*>(this)) {
    // Only reads the stored mode; no key is grabbed until startListening installs the handler.
    loadConfiguredMode();
}

HotkeyManager::~HotkeyManager() {
    // Releases every registration and timer first; resetting self_ afterwards turns any callback
    // already queued into a no-op.
    stopListening();
    self_.reset();
}

// MARK: - Primary mode

void HotkeyManager::loadConfiguredMode() {
    // A missing or unrecognised stored value leaves the mode at its initial value.
    if (auto raw = AppPaths::readConfigValue("hotkey"))
        if (auto m = HotkeyModes::fromRawValue(*raw)) mode = *m;
}

void HotkeyManager::setMode(HotkeyMode newMode) {
    // grabHotKey takes or drops Alt+Space for the new mode; it does nothing until the handler is
    // installed.
    mode = newMode;
    grabHotKey();
    AppPaths::writeConfigValue("hotkey", HotkeyModes::rawValue(newMode));
}

HotkeyRegistrationResult HotkeyManager::selectHotkeyMode(HotkeyMode newMode) {
    // The new key is taken before the old one is let go: a refused key leaves
    // the previous hotkey in force, and the user is told at once.
    auto combo = HotkeyModes::carbonCombo(newMode);
    // A mode with a key combination registers it as the standard mode's secondary shortcut;
    // altSpace grabs its own key; any other mode needs no registration and cannot fail here.
    HotkeyRegistrationResult error =
        combo ? registerShortcut({combo->keyCode, combo->modifiers, DictationMode::standard}, true)
        : newMode == HotkeyMode::altSpace ? grabAltSpace()
                                          : std::nullopt;
    if (error) {
        tellRefused(*error);
        return error;
    }
    // For a mode without a combination, any standard shortcut left by an earlier combination mode
    // is dropped and the stored list updated.
    if (!combo) unregisterShortcut(DictationMode::standard, true);
    setMode(newMode);
    return std::nullopt;
}

bool HotkeyManager::primaryGestureShouldFire(HotkeyMode gesture, HotkeyMode mode) {
    // Only the fn and altSpace gestures fire the primary take, and only when they match the
    // current mode.
    return (gesture == HotkeyMode::fn || gesture == HotkeyMode::altSpace) && gesture == mode;
}

// MARK: - Secondary shortcuts

HotkeyRegistrationResult HotkeyManager::registerShortcut(const HotkeyShortcut& shortcut, bool persist) {
    // Option+Space belongs to the primary altSpace gesture, so another mode asking for it is
    // refused as bound to the standard mode.
    if (shortcut.mode != DictationMode::standard && shortcut.keyCode == KeyCodes::space &&
        shortcut.carbonModifiers == KeyCodes::optionMask)
        return HotkeyRegistrationError::combinationAlreadyBound(DictationMode::standard);
    // The same key and modifiers under another mode is refused; a mode may register its own
    // current combination again.
    for (const auto& [otherMode, other] : secondaryShortcuts_) {
        if (otherMode != shortcut.mode && other.keyCode == shortcut.keyCode &&
            other.carbonModifiers == shortcut.carbonModifiers)
            return HotkeyRegistrationError::combinationAlreadyBound(otherMode);
    }

    // A fresh identifier on every call, even one that registers nothing, so an identifier never
    // names two registrations.
    const std::uint32_t identifier = nextSecondaryHotKeyNumericID_++;
    auto current = secondaryShortcuts_.find(shortcut.mode);
    // When this exact shortcut is already registered for the mode, no new registration is made; it
    // is only stored and logged again.
    const bool alreadyLive =
        current != secondaryShortcuts_.end() && secondaryHotKeyRefs_.count(shortcut.mode) && current->second == shortcut;
    if (!alreadyLive) {
        // The new key is taken before the old one is let go, so a refusal
        // leaves the old shortcut working (and still stored).
        std::uint64_t reference = 0;
        std::int32_t status =
            hotKeys_->registerHotKey(shortcut.keyCode, shortcut.carbonModifiers, signature, identifier, reference);
        if (status != 0) return HotkeyRegistrationError::systemRegistrationFailed(status);
        // A success status with a zero reference still counts as a failure, reported with status
        // 0.
        if (reference == 0) return HotkeyRegistrationError::systemRegistrationFailed(0);
        // The old registration goes only after the new one succeeded; unregisterShortcut also
        // drops the mode's old identifiers, pressed state and watchdog, with persist false because
        // the list is stored below.
        if (current != secondaryShortcuts_.end() || secondaryHotKeyRefs_.count(shortcut.mode))
            unregisterShortcut(shortcut.mode, false);
        secondaryHotKeyRefs_[shortcut.mode] = reference;
        secondaryHotKeyIDs_[identifier] = shortcut.mode;
    }
    secondaryShortcuts_[shortcut.mode] = shortcut;
    if (persist) storeShortcuts();
    logLine("Registered secondary shortcut for mode '" + DictationModes::rawValue(shortcut.mode) + "' (keyCode " +
            std::to_string(shortcut.keyCode) + ", modifiers " + std::to_string(shortcut.carbonModifiers) + ")");
    return std::nullopt;
}

void HotkeyManager::unregisterShortcut(DictationMode forMode, bool persist) {
    // Handles a mode with only some of its entries present; a mode with nothing registered only
    // rewrites the store when asked to persist.
    if (auto ref = secondaryHotKeyRefs_.find(forMode); ref != secondaryHotKeyRefs_.end()) {
        hotKeys_->unregisterHotKey(ref->second);
        secondaryHotKeyRefs_.erase(ref);
    }
    secondaryShortcuts_.erase(forMode);
    // Several identifiers can map to one mode, so all of them are scanned and removed.
    for (auto it = secondaryHotKeyIDs_.begin(); it != secondaryHotKeyIDs_.end();)
        it = it->second == forMode ? secondaryHotKeyIDs_.erase(it) : std::next(it);
    secondaryPressed_.erase(forMode);
    if (auto timer = secondaryWatchdogTimers_.find(forMode); timer != secondaryWatchdogTimers_.end()) {
        runLoop_->cancelTimer(timer->second);
        secondaryWatchdogTimers_.erase(timer);
    }
    if (persist) storeShortcuts();
}

std::vector<HotkeyShortcut> HotkeyManager::configuredSecondaryShortcuts() const {
    std::vector<HotkeyShortcut> out;
    for (const auto& [m, s] : secondaryShortcuts_) out.push_back(s);
    return out;
}

std::optional<HotkeyShortcut> HotkeyManager::secondaryShortcut(DictationMode forMode) const {
    auto it = secondaryShortcuts_.find(forMode);
    if (it == secondaryShortcuts_.end()) return std::nullopt;
    return it->second;
}

void HotkeyManager::storeShortcuts() {
    const std::string encoded = HotkeyShortcut::encodeList(configuredSecondaryShortcuts());
    // The encoded list is kept as raw bytes under secondaryHotkeysKey.
    AppPaths::userDefaults()->setData(secondaryHotkeysKey, std::vector<std::uint8_t>(encoded.begin(), encoded.end()));
}

void HotkeyManager::restoreSecondaryShortcuts() {
    auto defaults = AppPaths::userDefaults();
    auto stored = defaults->data(secondaryHotkeysKey);
    if (!stored) {
        // A refusal stores nothing, so the next start tries the default again.
        registerShortcut(defaultRawShortcut, true);
        return;
    }
    // Undecodable data is left in the store untouched and nothing is registered.
    auto list = HotkeyShortcut::decodeList(std::string(stored->begin(), stored->end()));
    if (!list) {
        logLine("Failed to decode persisted secondary shortcuts — leaving none registered.");
        return;
    }
    for (const auto& shortcut : *list) {
        // Registered with persist false, so the stored list is not rewritten: a shortcut refused
        // now stays stored and is tried again on the next start.
        if (auto error = registerShortcut(shortcut, false))
            logLine("Could not restore secondary shortcut for mode '" + DictationModes::rawValue(shortcut.mode) +
                    "': " + error->description());
    }
}

// MARK: - Listening

void HotkeyManager::startListening() {
    // The handler goes in first: installing it also grabs Alt+Space in that mode, and the
    // shortcuts restored last reach the manager through it.
    installHotKeyHandler();
    installKeyListener();
    // Schedules a poll only when the listener could not be installed.
    startListenerPolling();
    installSleepAndLockObservers();
    restoreSecondaryShortcuts();
}

void HotkeyManager::stopListening() {
    // A tentative take nobody will confirm any more goes unheard.
    if (fnTentative_) notify([](HotkeyManagerDelegate& d) { d.hotkeyDidRequestDiscard(); });
    cancelTimer(permissionTimer_);
    // Dropping the holder makes the tick's weak reference to itself fail, so a tick already under
    // way cannot schedule another.
    pollTick_.reset();
    if (keyListenerInstalled_) {
        listener_->remove();
        keyListenerInstalled_ = false;
    }
    // Each reference is released only if nonzero and then set to 0, so later arm calls register
    // afresh.
    disarmKey(carbonHotKeyRef_);
    disarmKey(escHotKeyRef_);
    disarmKey(errorActionHotKeyRef_);
    if (carbonHandlerInstalled_) {
        hotKeys_->removeHandler();
        carbonHandlerInstalled_ = false;
    }
    cancelTimer(maxHoldWatchdogTimer_);
    if (sessionObserversInstalled_) {
        session_->remove();
        sessionObserversInstalled_ = false;
    }
    isPressed_ = false;
    cancelTimer(handsFreeWatchdogTimer_);
    isHandsFreeActive_ = false;
    primaryPressStartedAt_.reset();
    pendingTapAt_.reset();
    cancelTimer(loneKeyTimer_);
    fnDown_ = fnChord_ = fnTentative_ = false;
    // Only the registrations are released; secondaryShortcuts_ stays, so the next startListening
    // registers them again from the store.
    for (const auto& [m, ref] : secondaryHotKeyRefs_) hotKeys_->unregisterHotKey(ref);
    secondaryHotKeyRefs_.clear();
    secondaryHotKeyIDs_.clear();
    secondaryPressed_.clear();
    for (const auto& [m, timer] : secondaryWatchdogTimers_) runLoop_->cancelTimer(timer);
    secondaryWatchdogTimers_.clear();
}

void HotkeyManager::installHotKeyHandler() {
    // Installing twice would register a second handler, so later calls return at once.
    if (carbonHandlerInstalled_) return;
    std::weak_ptr<HotkeyManager*> weak = self_;
    // install reports whether the handler went in; without it no key is grabbed and events cannot
    // arrive.
    carbonHandlerInstalled_ = hotKeys_->installHandler([weak](std::uint32_t sig, std::uint32_t id, bool pressed) {
        if (auto self = weak.lock()) (*self)->handleHotKeyEvent(sig, id, pressed);
    });
    if (carbonHandlerInstalled_) grabHotKey();
}

void HotkeyManager::grabHotKey() {
    if (!carbonHandlerInstalled_) return;
    // Any other mode releases the Alt+Space registration if it was held.
    if (mode != HotkeyMode::altSpace) {
        disarmKey(carbonHotKeyRef_);
        return;
    }
    // A refusal is reported to the delegate but the mode stays selected.
    if (auto error = grabAltSpace()) tellRefused(*error);
}

void HotkeyManager::tellRefused(const HotkeyRegistrationError& error) {
    notify([message = error.description()](HotkeyManagerDelegate& d) { d.hotkeyDidRefuseHotkey(message); });
}

HotkeyRegistrationResult HotkeyManager::grabAltSpace() {
    // Already registered, or no handler yet: reported as success, and the key is grabbed when the
    // handler is installed.
    if (!carbonHandlerInstalled_ || carbonHotKeyRef_ != 0) return std::nullopt;
    std::uint64_t reference = 0;
    std::int32_t status =
        hotKeys_->registerHotKey(KeyCodes::space, KeyCodes::optionMask, signature, altSpaceHotKeyID, reference);
    if (status != 0 || reference == 0) {
        // The failing status is remembered, 0 when only the reference was missing, and cleared by
        // the next success.
        altSpaceRegistrationFailed_ = status;
        logLine(std::string(LinuxNames::altSpaceKeyName) + " " + LinuxNames::altSpaceGrabName + " FAILED (" +
                LinuxNames::hotkeyStatusName + " " + std::to_string(status) + ") — another app or " +
                LinuxNames::shortcutOwnerName + " may already own this shortcut. " + LinuxNames::keyListenerName +
                " fallback for " + LinuxNames::altSpaceKeyName + " remains active regardless.");
        return HotkeyRegistrationError::systemRegistrationFailed(status);
    }
    carbonHotKeyRef_ = reference;
    logLine(std::string(LinuxNames::globalHotKeyName) + " registered for " + LinuxNames::altSpaceKeyName +
            " (Accessibility-Free).");
    altSpaceRegistrationFailed_.reset();
    return std::nullopt;
}

void HotkeyManager::installKeyListener() {
    if (keyListenerInstalled_) return;
    std::weak_ptr<HotkeyManager*> weak = self_;
    // The second callback runs when the listener loses its connection: the flag is cleared and
    // polling restarts so the listener is installed again.
    keyListenerInstalled_ = listener_->install(
        [weak](const RawKeyEvent& event) {
            if (auto self = weak.lock()) (*self)->handleKeyEvent(event);
        },
        [weak] {
            // The connection went away; the poll puts it back.
            if (auto self = weak.lock()) {
                (*self)->keyListenerInstalled_ = false;
                (*self)->startListenerPolling();
            }
        });
    if (keyListenerInstalled_)
        logLine(std::string(LinuxNames::keyListenerName) + " initialized for " + LinuxNames::fnKeyName + " key.");
}

void HotkeyManager::startListenerPolling() {
    // Any poll already scheduled is cancelled, and replacing pollTick_ below ends its chain.
    cancelTimer(permissionTimer_);
    std::weak_ptr<HotkeyManager*> weak = self_;
    // A 2.0 s poll while the listener is missing: one that could not start
    // (no display yet) or that lost its connection is installed again. Once
    // it listens the poll stops, so an idle Ondira is not woken for nothing.
    auto tickHolder = std::make_shared<std::function<void()>>();
    *tickHolder = [weak, tickHolderWeak = std::weak_ptr<std::function<void()>>(tickHolder)] {
        auto self = weak.lock();
        if (!self) return;
        HotkeyManager& m = **self;
        // The timer that fired is recorded as gone first, so no later cancel hits a stale id.
        m.permissionTimer_ = 0;
        if (!m.keyListenerInstalled_) {
            m.installKeyListener();
            if (m.keyListenerInstalled_)
                logLine(std::string("Auto-healed disabled ") + LinuxNames::keyListenerName + ".");
        }
        if (m.keyListenerInstalled_) return;
        // The tick schedules a copy of itself only while the holder in pollTick_ still exists.
        if (auto next = tickHolderWeak.lock()) m.permissionTimer_ = m.runLoop_->scheduleTimer(2.0, *next);
    };
    pollTick_ = tickHolder;
    // No first tick when the listener is already up; the lost-connection callback starts polling
    // again if needed.
    if (!keyListenerInstalled_) permissionTimer_ = runLoop_->scheduleTimer(2.0, *tickHolder);
}

void HotkeyManager::installSleepAndLockObservers() {
    if (sessionObserversInstalled_) return;
    std::weak_ptr<HotkeyManager*> weak = self_;
    session_->install(
        [weak] {
            // System sleep and screen lock release every held key and end hands-free, each with
            // its own reason string.
            if (auto self = weak.lock()) (*self)->forceReleaseAll("system-sleep");
        },
        [weak] {
            if (auto self = weak.lock()) (*self)->forceReleaseAll("screen-lock");
        });
    sessionObserversInstalled_ = true;
}

bool HotkeyManager::armKey(std::uint32_t keyCode, std::uint32_t modifiers, std::uint32_t identifier,
                           std::uint64_t& reference, const char* what) {
    // An armed key is not registered again; on failure the reference stays 0 so a later call tries
    // again.
    if (reference != 0) return true;
    std::uint64_t ref = 0;
    std::int32_t status = hotKeys_->registerHotKey(keyCode, modifiers, signature, identifier, ref);
    if (status == 0 && ref != 0) {
        reference = ref;
        return true;
    }
    logLine(std::string("Failed to arm ") + what + " (" + LinuxNames::hotkeyStatusName + " " + std::to_string(status) +
            ").");
    return false;
}

void HotkeyManager::disarmKey(std::uint64_t& reference) {
    if (reference == 0) return;
    hotKeys_->unregisterHotKey(reference);
    reference = 0;
}

// Esc cancels whatever else is held: during a held take the user's finger
// is still on the dictation key, so Esc arrives as Ctrl+Esc.
void HotkeyManager::armEscapeCancel() {
    // Any modifiers match, so Ctrl+Esc counts while the dictation key is held.
    armKey(KeyCodes::escape, HotKeyService::anyModifiers, escapeHotKeyID, escHotKeyRef_, "Esc-cancel");
}
void HotkeyManager::disarmEscapeCancel() { disarmKey(escHotKeyRef_); }
void HotkeyManager::armErrorAction() {
    // Return with no modifiers only.
    armKey(KeyCodes::returnKey, 0, errorActionHotKeyID, errorActionHotKeyRef_, "Return-error-action");
}
void HotkeyManager::disarmErrorAction() { disarmKey(errorActionHotKeyRef_); }

// MARK: - Event sources

void HotkeyManager::handleHotKeyEvent(std::uint32_t eventSignature, std::uint32_t identifier, bool pressed) {
    // Events registered under any other signature are ignored.
    if (eventSignature != signature) return;
    if (identifier == errorActionHotKeyID) {
        // Only the press acts; the release of Return is ignored.
        if (pressed) notify([](HotkeyManagerDelegate& d) { d.hotkeyDidRequestErrorAction(); });
        return;
    }
    if (identifier == escapeHotKeyID) {
        // Only the press cancels; the release of Esc is ignored.
        if (!pressed) return;
        // The cancel ends the take of a hands-free session, so the session
        // ends with it: left running, it would make the key's next press a
        // press inside hands-free, whose take no shortcut takes back.
        endHandsFreeQuietly();
        notify([](HotkeyManagerDelegate& d) { d.hotkeyDidRequestCancel(); });
        return;
    }
    if (identifier == altSpaceHotKeyID) {
        // An Alt+Space event arriving after the mode changed is ignored.
        if (mode != HotkeyMode::altSpace) return;
        if (pressed) triggerPress();
        else triggerRelease();
        return;
    }
    auto it = secondaryHotKeyIDs_.find(identifier);
    // An identifier no longer mapped, such as one from a shortcut already unregistered, is
    // dropped.
    if (it == secondaryHotKeyIDs_.end()) return;
    if (pressed) secondaryPress(it->second);
    else secondaryRelease(it->second);
}

void HotkeyManager::handleKeyEvent(const RawKeyEvent& event) {
    if (mode == HotkeyMode::fn) {
        // In fn mode every raw key comes here, since other keys decide whether the fn press is a
        // chord.
        handleFnKey(event);
        return;
    }
    // The raw listener is a second path for Alt+Space beside the global hotkey; pressPrimary and
    // releasePrimary ignore a second press or release, so both paths together still yield one
    // press and one release.
    if (mode != HotkeyMode::altSpace || event.keysym != KeyCodes::keysymSpace) return;
    if (!event.pressed) {
        // The release of Space ends the take whatever modifiers are still held, so letting go of
        // Option first still stops it.
        triggerRelease();
        return;
    }
    if (event.autoRepeat) return;
    const std::uint32_t chord = KeyCodes::shiftMask | KeyCodes::controlMask | KeyCodes::optionMask | KeyCodes::commandMask;
    // Of the four modifiers only Option may be held: Option+Shift+Space leaves the shift bit in
    // the masked value, which then differs from optionMask.
    if ((event.heldModifiers & chord) != KeyCodes::optionMask) return;
    if (!isPressed_) triggerPress();
}

// Only a lone hold of Right Ctrl is the gesture. Whether it is alone is known
// only while it is held: any other key going down before its release makes it
// a shortcut (Right Ctrl+C), which is never a hold and never a tap.
void HotkeyManager::handleFnKey(const RawKeyEvent& event) {
    if (event.keysym != fnKeysym) {
        // Esc in a take that has begun is the armed cancel's, which says
        // "Cancelled"; it is no shortcut.
        const bool escCancels =
            isPressed_ && isEscapeCancelArmed() && KeyCodes::keyCodeForKeysym(event.keysym) == KeyCodes::escape;
        // Only the first fresh press of another key while the dictation key is down turns it into
        // a chord.
        if (event.pressed && !event.autoRepeat && fnDown_ && !fnChord_ && !escCancels) becomeChord();
        return;
    }
    if (event.pressed) {
        // Auto-repeat and a second down without a release are ignored.
        if (event.autoRepeat || fnDown_) return;
        fnDown_ = true;
        // A press that begins with other keys already held is a chord from the start: no take, no
        // timer, and its release only clears the flags.
        fnChord_ = event.otherKeysHeld;
        if (fnChord_) return;
        const double now = runLoop_->now();
        // Never later than now: a key can't have gone down after it was read.
        fnDownAt_ = std::min(event.time.value_or(now), now);
        // The take begins at once, so the first word spoken with the key is
        // kept and the indicator shows; in hands-free this press only ends
        // the session, so it begins nothing.
        if (!isPressed_ && !isHandsFreeActive_) {
            fnTentative_ = true;
            notify([](HotkeyManagerDelegate& d) { d.hotkeyDidBeginTentativePress(); });
        }
        // The delay counts from the key going down, not from when it was read: with a delay d, a
        // key read 0.1 s late waits d − 0.1, and one read later than d fires at once.
        replaceTimer(loneKeyTimer_, std::max(0.0, fnDownAt_ + loneKeyDelay - now),
                     [](HotkeyManager& m) { m.pressPrimary(m.fnDownAt_); });
        return;
    }
    const bool wasChord = fnChord_;
    fnDown_ = fnChord_ = false;
    // A chord's release does nothing more: becomeChord already discarded whatever the press had
    // begun.
    if (wasChord) return;
    // A tap shorter than the delay: the press it stood for comes now, so the
    // tap and double-tap rules see it.
    if (loneKeyTimer_ != 0) {
        cancelTimer(loneKeyTimer_);
        pressPrimary(fnDownAt_);
    }
    const double now = runLoop_->now();
    // Clamped between the key-down time and now, so the measured hold is never negative.
    releasePrimary(std::max(fnDownAt_, std::min(event.time.value_or(now), now)));
}

void HotkeyManager::becomeChord() {
    fnChord_ = true;
    cancelTimer(loneKeyTimer_);
    // Dropping the pending tap keeps a chord between two taps from making them a double tap.
    pendingTapAt_.reset();
    if (fnTentative_) {
        fnTentative_ = false;
        notify([](HotkeyManagerDelegate& d) { d.hotkeyDidRequestDiscard(); });
    }
    // If the lone-key delay had already started a take, the chord ends it with a discard rather
    // than a release.
    if (!isPressed_) return;
    isPressed_ = false;
    cancelTimer(maxHoldWatchdogTimer_);
    primaryPressStartedAt_.reset();
    // In hands-free the session was not this press's take: it goes on.
    if (!isHandsFreeActive_) notify([](HotkeyManagerDelegate& d) { d.hotkeyDidRequestDiscard(); });
}

// MARK: - Gestures

void HotkeyManager::notify(std::function<void(HotkeyManagerDelegate&)> call) {
    // The delegate is held weakly: if it is gone when the posted call runs, nothing happens.
    std::weak_ptr<HotkeyManagerDelegate> target = delegate;
    runLoop_->post([target, call = std::move(call)] {
        if (auto d = target.lock()) call(*d);
    });
}

void HotkeyManager::cancelTimer(std::uint64_t& timer) {
    // 0 means no timer; the slot is zeroed after cancelling so it is not cancelled twice.
    if (timer == 0) return;
    runLoop_->cancelTimer(timer);
    timer = 0;
}

void HotkeyManager::replaceTimer(std::uint64_t& timer, double seconds, std::function<void(HotkeyManager&)> fire) {
    cancelTimer(timer);
    std::weak_ptr<HotkeyManager*> weak = self_;
    // The slot points at the caller's field; it is written only after the weak lock shows the
    // manager still exists.
    std::uint64_t* slot = &timer;
    timer = runLoop_->scheduleTimer(seconds, [weak, slot, fire = std::move(fire)] {
        auto self = weak.lock();
        if (!self) return;
        *slot = 0;  // fired: nothing left to cancel
        fire(**self);
    });
}

void HotkeyManager::triggerPress() { pressPrimary(runLoop_->now()); }

void HotkeyManager::pressPrimary(double startedAt) {
    // A second press while one is held is ignored.
    if (isPressed_) return;
    isPressed_ = true;
    fnTentative_ = false;
    // A hold longer than maxHoldDuration releases every key, ending any hands-free session too.
    replaceTimer(maxHoldWatchdogTimer_, maxHoldDuration, [](HotkeyManager& m) { m.forceReleaseAll("max-hold-timeout"); });
    notify([](HotkeyManagerDelegate& d) { d.hotkeyDidPress(); });
    primaryPressStartedAt_ = startedAt;
}

void HotkeyManager::triggerRelease() { releasePrimary(runLoop_->now()); }

void HotkeyManager::releasePrimary(double now) {
    if (!isPressed_) return;
    isPressed_ = false;
    cancelTimer(maxHoldWatchdogTimer_);
    // The release is sent even for a tap; the tap rules below decide only what follows it.
    notify([](HotkeyManagerDelegate& d) { d.hotkeyDidRelease(); });
    // A monotonic clock: a wall-clock change can't turn a hold into a tap.
    const bool wasTap = primaryPressStartedAt_ && now - *primaryPressStartedAt_ <= tapMaxDuration + kBoundarySlack;
    primaryPressStartedAt_.reset();
    if (isHandsFreeActive_) {
        // In hands-free any release ends the session, however long the key was held.
        stopHandsFree("tap");
        return;
    }
    if (!wasTap) {
        // A hold clears a pending tap, so hold then tap is not a double tap.
        pendingTapAt_.reset();
        return;
    }
    // Measured from the first tap's release to this one's: a first tap released at 2.0 and a
    // second released at 2.0 + doubleTapWindow starts hands-free.
    if (pendingTapAt_ && now - *pendingTapAt_ <= doubleTapWindow + kBoundarySlack) {
        pendingTapAt_.reset();
        isHandsFreeActive_ = true;
        replaceTimer(handsFreeWatchdogTimer_, handsFreeMaxDuration, [](HotkeyManager& m) {
            if (!m.isHandsFreeActive_) return;
            logLine("Hands-free session hit its max duration (" + platform::text::formatDouble(handsFreeMaxDuration) +
                    "s) — stopping.");
            m.stopHandsFree("max-duration");
        });
        // A start refused outright (dictation is off where the text would
        // go, the microphone can't be used) leaves no take: its session ends
        // too, unless another one has begun meanwhile.
        const std::uint64_t session = ++handsFreeSessions_;
        std::weak_ptr<HotkeyManager*> weak = self_;
        std::weak_ptr<HotkeyManagerDelegate> target = delegate;
        runLoop_->post([weak, target, session] {
            auto d = target.lock();
            // A true answer means the start was accepted; a delegate already gone leaves the
            // session running.
            if (!d || d->hotkeyDidRequestHandsFreeStart()) return;
            if (auto self = weak.lock())
                if ((*self)->handsFreeSessions_ == session) (*self)->endHandsFreeQuietly();
        });
        return;
    }
    // A first tap is remembered for the double-tap window.
    pendingTapAt_ = now;
}

void HotkeyManager::endHandsFreeQuietly() {
    // Ends the session without telling the delegate; used where the take is already ending another
    // way.
    if (!isHandsFreeActive_) return;
    isHandsFreeActive_ = false;
    cancelTimer(handsFreeWatchdogTimer_);
    pendingTapAt_.reset();
}

void HotkeyManager::stopHandsFree(const std::string& reason) {
    isHandsFreeActive_ = false;
    cancelTimer(handsFreeWatchdogTimer_);
    pendingTapAt_.reset();
    // Unlike endHandsFreeQuietly, the delegate is told to stop the session and why.
    notify([reason](HotkeyManagerDelegate& d) { d.hotkeyDidRequestHandsFreeStop(reason); });
}

void HotkeyManager::secondaryPress(DictationMode forMode) {
    // operator[] adds a false entry for a new mode; a repeated press while held is ignored.
    if (secondaryPressed_[forMode]) return;
    secondaryPressed_[forMode] = true;
    // Each mode has its own watchdog, which releases every key when one hold runs too long.
    replaceTimer(secondaryWatchdogTimers_[forMode], maxHoldDuration,
                 [](HotkeyManager& m) { m.forceReleaseAll("max-hold-timeout"); });
    notify([forMode](HotkeyManagerDelegate& d) { d.hotkeyDidPress(forMode); });
}

void HotkeyManager::secondaryRelease(DictationMode forMode) {
    auto it = secondaryPressed_.find(forMode);
    // A release with no recorded press is ignored.
    if (it == secondaryPressed_.end() || !it->second) return;
    it->second = false;
    if (auto timer = secondaryWatchdogTimers_.find(forMode); timer != secondaryWatchdogTimers_.end()) {
        cancelTimer(timer->second);
        secondaryWatchdogTimers_.erase(timer);
    }
    // Any release stops the take under way, a hands-free one too.
    endHandsFreeQuietly();
    notify([forMode](HotkeyManagerDelegate& d) { d.hotkeyDidRelease(forMode); });
}

void HotkeyManager::forceReleaseAll(const std::string& reason) {
    // Set when any key was released, so the delegate gets at most one force-release notice per
    // call.
    bool released = false;
    if (isPressed_) {
        logLine("Force-releasing stuck primary hotkey press (reason: " + reason + ").");
        isPressed_ = false;
        cancelTimer(maxHoldWatchdogTimer_);
        notify([](HotkeyManagerDelegate& d) { d.hotkeyDidRelease(); });
        released = true;
    }
    // Every held secondary mode is released with its own notice, and its watchdog is cancelled.
    for (auto& [m, pressed] : secondaryPressed_) {
        if (!pressed) continue;
        const DictationMode held = m;
        logLine("Force-releasing stuck '" + DictationModes::rawValue(held) + "' hotkey press (reason: " + reason + ").");
        pressed = false;
        if (auto timer = secondaryWatchdogTimers_.find(held); timer != secondaryWatchdogTimers_.end()) {
            cancelTimer(timer->second);
            secondaryWatchdogTimers_.erase(timer);
        }
        notify([held](HotkeyManagerDelegate& d) { d.hotkeyDidRelease(held); });
        released = true;
    }
    // Ending hands-free always yields a force-release notice, posted after the stop request, even
    // when no key was held.
    if (isHandsFreeActive_) {
        logLine("Force-stopping hands-free session (reason: " + reason + ").");
        stopHandsFree(reason);
        notify([reason](HotkeyManagerDelegate& d) { d.hotkeyDidForceRelease(reason); });
    } else if (released) {
        notify([reason](HotkeyManagerDelegate& d) { d.hotkeyDidForceRelease(reason); });
    }
}
