// Global hot keys and the key listener against the test session's X server:
// keys are synthesised with XTest from a second connection, as a keyboard
// would send them.
#include "Platform/X11/X11HotKeys.h"

#include <gtest/gtest.h>

#include "support/RequireService.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "Platform/KeyCodes.h"
#include "Platform/Queues.h"
#include "Platform/X11/X11ErrorTrap.h"
#include "support/HotkeyFakes.h"

namespace {

// A second client: the "keyboard" and, when asked, a rival grabbing keys.
struct Keyboard {
    // Opened when the struct is built, before SetUp runs. It is null when no X server answers,
    // which SetUp checks, so the destructor closes it only if it opened.
    Display* display = XOpenDisplay(nullptr);
    ~Keyboard() {
        if (display) XCloseDisplay(display);
    }
    KeyCode code(KeySym sym) const { return XKeysymToKeycode(display, sym); }
    void keyCode(KeyCode code, bool down) {
        // XSync sends the fake event and waits until the server has handled it. Without it, the
        // request could sit in this connection's buffer while the test pumps the main queue and
        // counts events.
        XTestFakeKeyEvent(display, code, down ? True : False, 0);
        XSync(display, False);
    }
    void key(KeySym sym, bool down) { keyCode(code(sym), down); }
    // Presses the chord in order and lets it go in reverse order.
    void chord(std::vector<KeySym> keys, double hold = 0) {
        for (KeySym k : keys) key(k, true);
        if (hold > 0) platform::MainQueue::pump(hold);
        for (auto it = keys.rbegin(); it != keys.rend(); ++it) key(*it, false);
    }
};

struct Events {
    std::vector<std::string> seen;
    HotKeyService::Handler handler() {
        // The first argument (the signature) is ignored. Hot key 101 going down is recorded as
        // "101 down".
        return [this](std::uint32_t, std::uint32_t id, bool pressed) {
            seen.push_back(std::to_string(id) + (pressed ? " down" : " up"));
        };
    }
    bool waitFor(std::size_t n, double seconds = 3.0) {
        // Pumps for up to `seconds` and stops as soon as n events have come. Counts are cumulative
        // over a test, so the second check in the first test waits for 4, not 2.
        platform::MainQueue::pump(seconds, [&] { return seen.size() >= n; });
        return seen.size() >= n;
    }
};

class X11HotKeysTest : public ::testing::Test {
protected:
    void SetUp() override { ONDIRA_REQUIRE_SERVICE(keyboard.display, "no X display"); }
    Keyboard keyboard;
    // Shared so that the manager tests can hand the same instance to HotkeyManager twice, as two
    // of its services.
    std::shared_ptr<platform::X11HotKeys> hotKeys = std::make_shared<platform::X11HotKeys>();
    Events events;
};

TEST_F(X11HotKeysTest, AGrabSeesPressAndReleaseWhateverTheLocks) {
    ASSERT_TRUE(hotKeys->installHandler(events.handler()));
    std::uint64_t ref = 0;
    // Status 0 means the grab held. ref is the handle later given to unregisterHotKey.
    ASSERT_EQ(hotKeys->registerHotKey(97, KeyCodes::controlMask, HotkeyManager::signature, 101, ref), 0);  // Ctrl+F6
    EXPECT_NE(ref, 0u);
    keyboard.chord({XK_Control_L, XK_F6});
    ASSERT_TRUE(events.waitFor(2));
    EXPECT_EQ(events.seen, (std::vector<std::string>{"101 down", "101 up"}));

    // Caps Lock on: the shortcut still arrives.
    keyboard.chord({XK_Caps_Lock});
    keyboard.chord({XK_Control_L, XK_F6});
    const bool arrived = events.waitFor(4);
    // Caps Lock is turned off before the expectation, so a failure still leaves the lock as later
    // tests expect it. `arrived` was captured first for that reason.
    keyboard.chord({XK_Caps_Lock});
    EXPECT_TRUE(arrived);

    // Ctrl+Shift+F6 is another shortcut; F6 alone too.
    keyboard.chord({XK_Control_L, XK_Shift_L, XK_F6});
    keyboard.chord({XK_F6});
    // No event is expected here, so a fixed wait is used instead of waitFor. The count stays at
    // the 2 + 2 from the two Ctrl+F6 chords above.
    platform::MainQueue::pump(0.3);
    EXPECT_EQ(events.seen.size(), 4u);

    // After this, the same chord must add nothing.
    hotKeys->unregisterHotKey(ref);
    keyboard.chord({XK_Control_L, XK_F6});
    platform::MainQueue::pump(0.3);
    EXPECT_EQ(events.seen.size(), 4u);
}

TEST_F(X11HotKeysTest, ReleasingTheModifierFirstStillEndsThePress) {
    hotKeys->installHandler(events.handler());
    std::uint64_t ref = 0;
    ASSERT_EQ(hotKeys->registerHotKey(49, KeyCodes::controlMask | KeyCodes::optionMask, HotkeyManager::signature, 100, ref),
              0);
    keyboard.key(XK_Control_L, true);
    keyboard.key(XK_Alt_L, true);
    keyboard.key(XK_space, true);
    // Alt and Ctrl go up while space is still down, so space's release comes with no modifiers
    // held. It must still be reported as the up of hot key 100.
    keyboard.key(XK_Alt_L, false);
    keyboard.key(XK_Control_L, false);
    keyboard.key(XK_space, false);
    ASSERT_TRUE(events.waitFor(2));
    EXPECT_EQ(events.seen, (std::vector<std::string>{"100 down", "100 up"}));
}

// An error handler set after ours, as GDK sets its own when it opens its
// display; it sees nothing a trap is waiting for.
int toolkitErrorHandler(Display*, XErrorEvent*) { return 0; }

TEST_F(X11HotKeysTest, AKeyAnotherClientHoldsIsRefusedWithBadAccess) {
    // The second round first opens and closes an X11ErrorTrap, then installs another handler, the
    // order in which a toolkit would do it.
    for (const bool toolkitHandlerSetSince : {false, true}) {
        SCOPED_TRACE(toolkitHandlerSetSince ? "a toolkit set its error handler after our first trap" : "");
        if (toolkitHandlerSetSince) {
            { platform::X11ErrorTrap first(keyboard.display); }
            XSetErrorHandler(toolkitErrorHandler);
        }
        const KeyCode f7 = keyboard.code(XK_F7);
        // The rival grabs Shift+F7 both with and without Caps Lock, so our registration collides
        // whichever lock variant it tries.
        for (unsigned int lock : {0u, unsigned(LockMask)})
            XGrabKey(keyboard.display, f7, ShiftMask | lock, DefaultRootWindow(keyboard.display), False, GrabModeAsync,
                     GrabModeAsync);
        XSync(keyboard.display, False);
        // ref starts at 7 so that its coming back as 0 shows the refusal cleared it.
        std::uint64_t ref = 7;
        EXPECT_EQ(hotKeys->registerHotKey(98, KeyCodes::shiftMask, HotkeyManager::signature, 102, ref), BadAccess);
        EXPECT_EQ(ref, 0u);
        // Nothing of ours is left behind: once the rival lets go, the key is free.
        XUngrabKey(keyboard.display, f7, AnyModifier, DefaultRootWindow(keyboard.display));
        XSync(keyboard.display, False);
        // ref is reused here and unregistered at the end of the loop, so the second round starts
        // with F7 free.
        EXPECT_EQ(hotKeys->registerHotKey(98, KeyCodes::shiftMask, HotkeyManager::signature, 102, ref), 0);
        // The same combination twice from us is refused too.
        std::uint64_t again = 0;
        // The id differs (103 against 102). The key and modifiers alone decide, and this refusal
        // comes from X11HotKeys itself rather than from the server.
        EXPECT_EQ(hotKeys->registerHotKey(98, KeyCodes::shiftMask, HotkeyManager::signature, 103, again),
                  platform::X11HotKeys::statusAlreadyRegistered);
        hotKeys->unregisterHotKey(ref);
    }
}

TEST_F(X11HotKeysTest, AKeyTakenWithAnyModifiersAnswersUnderEveryChordButLeavesOthersTheirs) {
    // A rival (the desktop) holds Alt+F9 already.
    const KeyCode f9 = keyboard.code(XK_F9);
    // Alt+F9 is taken before we register, so our any-modifiers grab has to leave that one
    // combination alone and still succeed.
    XGrabKey(keyboard.display, f9, Mod1Mask, DefaultRootWindow(keyboard.display), False, GrabModeAsync, GrabModeAsync);
    XSync(keyboard.display, False);
    hotKeys->installHandler(events.handler());
    std::uint64_t ref = 0;
    ASSERT_EQ(hotKeys->registerHotKey(101, HotKeyService::anyModifiers, HotkeyManager::signature, 106, ref), 0);  // F9
    keyboard.chord({XK_F9});
    keyboard.chord({XK_Control_R, XK_F9});
    keyboard.chord({XK_Shift_L, XK_Super_L, XK_F9});
    keyboard.chord({XK_Alt_L, XK_F9});  // the rival's
    platform::MainQueue::pump(3.0, [&] { return events.seen.size() >= 6; });
    // The extra 0.3 s lets a seventh event from the rival's Alt+F9 show up in the comparison if
    // our grab wrongly took it.
    platform::MainQueue::pump(0.3);
    EXPECT_EQ(events.seen, (std::vector<std::string>{"106 down", "106 up", "106 down", "106 up", "106 down", "106 up"}));

    // Let go, every combination is free again for another client.
    hotKeys->unregisterHotKey(ref);
    XUngrabKey(keyboard.display, f9, AnyModifier, DefaultRootWindow(keyboard.display));
    XSync(keyboard.display, False);
    // A second X11HotKeys plays the other client. Its Ctrl+F9 succeeding shows that
    // unregisterHotKey released the combinations the any-modifiers grab held.
    platform::X11HotKeys rival;
    std::uint64_t rivalRef = 0;
    EXPECT_EQ(rival.registerHotKey(101, KeyCodes::controlMask, HotkeyManager::signature, 107, rivalRef), 0);
}

TEST_F(X11HotKeysTest, FunctionKeysBeyondF12AreFoundByKeyCode) {
    hotKeys->installHandler(events.handler());
    std::uint64_t ref = 0;
    // Sent by raw keycode rather than through code(), so the press does not depend on a keysym
    // lookup.
    ASSERT_EQ(hotKeys->registerHotKey(105, 0, HotkeyManager::signature, 104, ref), 0);  // F13
    keyboard.keyCode(KeyCode(191), true);
    keyboard.keyCode(KeyCode(191), false);
    ASSERT_TRUE(events.waitFor(2));
    EXPECT_EQ(events.seen, (std::vector<std::string>{"104 down", "104 up"}));
}

TEST_F(X11HotKeysTest, AKeyMovedToAnotherCodeIsGrabbedThere) {
    hotKeys->installHandler(events.handler());
    std::uint64_t ref = 0;
    ASSERT_EQ(hotKeys->registerHotKey(100, KeyCodes::controlMask, HotkeyManager::signature, 105, ref), 0);  // Ctrl+F8
    Display* d = keyboard.display;
    const KeyCode old = keyboard.code(XK_F8);
    int minCode = 0, maxCode = 0, per = 0;
    XDisplayKeycodes(d, &minCode, &maxCode);
    KeySym* map = XGetKeyboardMapping(d, KeyCode(minCode), maxCode - minCode + 1, &per);
    KeyCode moved = 0;
    // Searches from the highest keycode down for one with NoSymbol at every level. The first one
    // found becomes F8's new home.
    for (int kc = maxCode; kc >= minCode && !moved; --kc) {
        bool empty = true;
        for (int i = 0; i < per; ++i) empty = empty && map[(kc - minCode) * per + i] == NoSymbol;
        if (empty) moved = KeyCode(kc);
    }
    // F8's symbols are copied out before XFree, since `map` is no longer usable after it.
    std::vector<KeySym> saved(map + (old - minCode) * per, map + (old - minCode + 1) * per);
    XFree(map);
    // Asserted only after XFree, so the mapping is not leaked when no free keycode exists.
    ASSERT_NE(moved, 0);
    std::vector<KeySym> none(per, NoSymbol);
    // F8's symbols are added at the new code before the old code is cleared. The pump then gives
    // X11HotKeys time to handle the mapping change and grab Ctrl+F8 at its new code.
    XChangeKeyboardMapping(d, moved, per, saved.data(), 1);
    XChangeKeyboardMapping(d, old, per, none.data(), 1);
    XSync(d, False);
    platform::MainQueue::pump(0.5);

    keyboard.key(XK_Control_L, true);
    keyboard.keyCode(moved, true);
    keyboard.keyCode(moved, false);
    keyboard.key(XK_Control_L, false);
    const bool arrived = events.waitFor(2);

    // The original mapping is restored before the expectations, so a failure does not leave F8
    // moved for later tests.
    XChangeKeyboardMapping(d, old, per, saved.data(), 1);
    XChangeKeyboardMapping(d, moved, per, none.data(), 1);
    XSync(d, False);
    EXPECT_TRUE(arrived);
    EXPECT_EQ(events.seen, (std::vector<std::string>{"105 down", "105 up"}));
}

TEST_F(X11HotKeysTest, ManagerSeesRightCtrlHoldAndAltSpaceThroughTheListener) {
    auto session = std::make_shared<FakeSession>();
    auto delegate = std::make_shared<RecordingDelegate>();
    HotkeyRig isolation;  // private settings for the manager
    HotkeyManager manager(HotkeyRunLoop::main(), hotKeys, hotKeys, session);
    manager.delegate = delegate;
    // In fn mode, a held Right Ctrl is reported as tentative, then press, then release.
    manager.mode = HotkeyMode::fn;
    manager.startListening();
    ASSERT_TRUE(manager.isKeyListenerInstalled());
    auto waitCalls = [&](std::size_t n) { platform::MainQueue::pump(3.0, [&] { return delegate->calls.size() >= n; }); };
    keyboard.chord({XK_Control_R}, 0.4);
    waitCalls(3);
    EXPECT_EQ(delegate->calls, (std::vector<std::string>{"tentative", "press", "release"}));
    // Right Ctrl as part of Right Ctrl+C is no gesture.
    keyboard.key(XK_c, true);
    keyboard.chord({XK_Control_R});
    keyboard.key(XK_c, false);
    platform::MainQueue::pump(0.3);
    EXPECT_EQ(delegate->calls.size(), 3u);

    manager.setMode(HotkeyMode::altSpace);
    delegate->calls.clear();
    // Held long enough to auto-repeat: still one press.
    keyboard.chord({XK_Alt_L, XK_space}, 0.9);
    waitCalls(2);
    // The extra pump after two calls lets any second press from auto-repeat show up in the
    // comparison.
    platform::MainQueue::pump(0.2);
    EXPECT_EQ(delegate->calls, (std::vector<std::string>{"press", "release"}));

    // The default raw shortcut, Ctrl+Alt+Space, is a registered key.
    delegate->calls.clear();
    keyboard.chord({XK_Control_L, XK_Alt_L, XK_space});
    waitCalls(2);
    // Events from the registered shortcut are recorded with a ":raw" suffix, apart from listener
    // gestures.
    EXPECT_EQ(delegate->calls, (std::vector<std::string>{"press:raw", "release:raw"}));
    manager.stopListening();
}

TEST_F(X11HotKeysTest, ALostConnectionIsHealedWithItsGrabs) {
    auto delegate = std::make_shared<RecordingDelegate>();
    HotkeyRig isolation;
    HotkeyManager manager(HotkeyRunLoop::main(), hotKeys, hotKeys, std::make_shared<FakeSession>());
    manager.delegate = delegate;
    manager.startListening();
    ASSERT_TRUE(manager.isKeyListenerInstalled());
    hotKeys->dropConnectionForTesting();
    // Dropping the connection marks the listener as not installed at once. The next pump waits up
    // to 3 s for it to come back.
    EXPECT_FALSE(manager.isKeyListenerInstalled());
    platform::MainQueue::pump(3.0, [&] { return manager.isKeyListenerInstalled(); });
    ASSERT_TRUE(manager.isKeyListenerInstalled());
    // After healing, both the registered shortcut and the Right Ctrl gesture arrive, so both the
    // grabs and the listener were restored.
    keyboard.chord({XK_Control_L, XK_Alt_L, XK_space});
    platform::MainQueue::pump(3.0, [&] { return delegate->calls.size() >= 2; });
    EXPECT_EQ(delegate->calls, (std::vector<std::string>{"press:raw", "release:raw"}));
    keyboard.chord({XK_Control_R}, 0.4);
    platform::MainQueue::pump(3.0, [&] { return delegate->calls.size() >= 5; });
    EXPECT_EQ(delegate->calls, (std::vector<std::string>{"press:raw", "release:raw", "tentative", "press", "release"}));
    manager.stopListening();
}

}  // namespace
