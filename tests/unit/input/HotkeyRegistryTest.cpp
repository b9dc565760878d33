// The registry of secondary shortcuts, the primary mode and its stored
// forms, and how the event sources reach the gesture rules.
#include "Input/HotkeyManager.h"

#include <gtest/gtest.h>

#include "Base/AppPaths.h"
#include "Platform/KeyCodes.h"
#include "Platform/FileIO.h"
#include "support/TempDir.h"
#include "support/HotkeyFakes.h"

namespace {

using Rig = HotkeyRig;

// Two sample secondary shortcuts given as key code, modifier bits and dictation mode. The tests
// below store, register and compare against these exact values, so changing one changes every
// expectation built on it.
const HotkeyShortcut kF5Raw{96, 768, DictationMode::raw};
const HotkeyShortcut kF6Standard{97, 4608, DictationMode::standard};

// With nothing stored yet, starting to listen installs the manager's default raw shortcut, grabs
// it on the fake key service and writes it back to the store. A store that already holds a list is
// treated differently, as the next test shows.
TEST(HotkeyRegistry, FreshStoreGetsTheDefaultRawShortcutStored) {
    Rig rig;
    rig.make();
    rig.manager->startListening();
    EXPECT_EQ(rig.manager->secondaryShortcut(DictationMode::raw), HotkeyManager::defaultRawShortcut);
    EXPECT_TRUE(rig.keys->isLive(49, 6144));
    // This is an exact text comparison, so the stored form must have no spaces and must list its
    // keys in this order: carbonModifiers, keyCode, mode.
    EXPECT_EQ(rig.stored(), R"([{"carbonModifiers":6144,"keyCode":49,"mode":"raw"}])");
}

// The three texts are an explicit empty list, text that does not parse, and an entry with a
// negative key code. Each one leaves no secondary shortcut, and the default is not added. The
// stored text stays byte for byte, so an empty list differs from a missing store.
TEST(HotkeyRegistry, RestoreHonoursAnEmptyListAndIgnoresGarbage) {
    for (const char* text : {"[]", "not json", R"([{"keyCode":-1,"carbonModifiers":0,"mode":"raw"}])"}) {
        Rig rig;
        rig.store(text);
        rig.make();
        rig.manager->startListening();
        EXPECT_TRUE(rig.manager->configuredSecondaryShortcuts().empty()) << text;
        EXPECT_EQ(rig.stored(), text) << "restoring never rewrites the stored list";
    }
}

// The fake key service refuses {96, 768}, so the raw entry fails to register. The standard entry
// still registers, which shows that one refusal does not end the restore.
TEST(HotkeyRegistry, RestoreSkipsARefusedShortcutAndKeepsTheRest) {
    Rig rig;
    rig.store(HotkeyShortcut::encodeList({kF5Raw, kF6Standard}));
    rig.keys->refused.insert({96, 768});
    rig.make();
    rig.manager->startListening();
    EXPECT_FALSE(rig.manager->secondaryShortcut(DictationMode::raw));
    EXPECT_EQ(rig.manager->secondaryShortcut(DictationMode::standard), kF6Standard);
}

// A conflict error names the mode that already holds the combination. Registering the same
// combination for the mode that holds it succeeds and becomes that mode's secondary shortcut, as
// the later check for standard shows.
TEST(HotkeyRegistry, ConflictRules) {
    Rig rig;
    rig.make();
    // Alt+Space belongs to the primary key, whatever the primary mode.
    auto error = rig.manager->registerShortcut({49, 2048, DictationMode::raw});
    // Both registerShortcut and selectHotkeyMode return an empty optional on success. EXPECT_FALSE
    // therefore means the call succeeded, and the ASSERT guards the dereference of the error that
    // follows.
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, HotkeyRegistrationError::combinationAlreadyBound(DictationMode::standard));
    EXPECT_FALSE(rig.manager->registerShortcut({49, 2048, DictationMode::standard}));

    EXPECT_FALSE(rig.manager->registerShortcut(kF5Raw));
    error = rig.manager->registerShortcut({96, 768, DictationMode::standard});
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, HotkeyRegistrationError::combinationAlreadyBound(DictationMode::raw));
    EXPECT_EQ(rig.manager->secondaryShortcut(DictationMode::standard), (HotkeyShortcut{49, 2048, DictationMode::standard}));
    // The same combination again for its own mode is no conflict.
    EXPECT_FALSE(rig.manager->registerShortcut(kF5Raw));
    EXPECT_TRUE(rig.keys->isLive(96, 768));
}

// The new combination is grabbed before the old one is released. When the grab is refused, the old
// shortcut stays live and the store is unchanged. When it succeeds, the old grab is dropped and
// the new key reaches the delegate.
TEST(HotkeyRegistry, ChangingAShortcutTakesTheNewKeyBeforeLettingTheOldGo) {
    Rig rig;
    rig.make();
    rig.manager->startListening();
    ASSERT_FALSE(rig.manager->registerShortcut(kF5Raw));
    const auto storedBefore = rig.stored();
    // The fake refuses this combination, and the error carries the fake's status 10.
    rig.keys->refused.insert({97, 0});
    auto error = rig.manager->registerShortcut({97, 0, DictationMode::raw});
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, HotkeyRegistrationError::systemRegistrationFailed(10));
    EXPECT_EQ(rig.manager->secondaryShortcut(DictationMode::raw), kF5Raw) << "the old shortcut stays in force";
    EXPECT_TRUE(rig.keys->isLive(96, 768));
    EXPECT_EQ(rig.stored(), storedBefore);

    ASSERT_FALSE(rig.manager->registerShortcut({98, 0, DictationMode::raw}));
    EXPECT_FALSE(rig.keys->isLive(96, 768));
    EXPECT_TRUE(rig.keys->isLive(98, 0));
    // Here true means a press. The delegate only sees it after the loop is drained, so hotkey
    // callbacks are queued on the main loop rather than called directly.
    rig.keys->fire(98, 0, true);
    rig.loop->drain();
    EXPECT_EQ(rig.delegate->calls, std::vector<std::string>{"press:raw"});
}

// Selecting controlShiftSpace registers {49, 4608} as the standard secondary shortcut, sets the
// mode and writes "controlshiftspace" under "hotkey". Selecting fn then drops that shortcut and
// releases its grab. Selecting f13 while raw holds {105, 0} fails with a conflict, and the mode
// stays fn.
TEST(HotkeyRegistry, PresetSelection) {
    Rig rig;
    rig.make();
    EXPECT_FALSE(rig.manager->selectHotkeyMode(HotkeyMode::controlShiftSpace));
    EXPECT_EQ(rig.manager->secondaryShortcut(DictationMode::standard), (HotkeyShortcut{49, 4608, DictationMode::standard}));
    EXPECT_EQ(rig.manager->mode, HotkeyMode::controlShiftSpace);
    EXPECT_EQ(AppPaths::readConfigValue("hotkey"), "controlshiftspace");
    EXPECT_FALSE(rig.manager->selectHotkeyMode(HotkeyMode::fn));
    EXPECT_FALSE(rig.manager->secondaryShortcut(DictationMode::standard));
    EXPECT_FALSE(rig.keys->isLive(49, 4608));

    ASSERT_FALSE(rig.manager->registerShortcut({105, 0, DictationMode::raw}));
    auto error = rig.manager->selectHotkeyMode(HotkeyMode::f13);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, HotkeyRegistrationError::combinationAlreadyBound(DictationMode::raw));
    EXPECT_EQ(rig.manager->mode, HotkeyMode::fn);
    EXPECT_TRUE(rig.manager->secondaryShortcut(DictationMode::raw));
}

// For each row, the preset's combination is refused by the fake after f13 has been chosen. The
// mode and the config value stay f13, and the F13 key still works.
TEST(HotkeyRegistry, ARefusedHotkeyKeepsThePreviousOneWorkingAndTellsTheUser) {
    struct Row {
        HotkeyMode chosen;
        HotkeyModes::Combo heldByTheDesktop;
    };
    for (const Row& row : {Row{HotkeyMode::altSpace, {49, 2048}}, Row{HotkeyMode::f14, {107, 0}}}) {
        // The config word is used only to label failures.
        const std::string word = HotkeyModes::rawValue(row.chosen);
        Rig rig;
        rig.make();
        rig.manager->startListening();
        ASSERT_FALSE(rig.manager->selectHotkeyMode(HotkeyMode::f13));
        rig.keys->refused.insert({row.heldByTheDesktop.keyCode, row.heldByTheDesktop.modifiers});
        auto error = rig.manager->selectHotkeyMode(row.chosen);
        ASSERT_TRUE(error) << word;
        EXPECT_EQ(*error, HotkeyRegistrationError::systemRegistrationFailed(10)) << word;
        EXPECT_EQ(rig.manager->mode, HotkeyMode::f13) << word;
        EXPECT_EQ(AppPaths::readConfigValue("hotkey"), "f13") << word;
        rig.keys->fire(105, 0, true);
        rig.loop->drain();
        // The refusal notice was queued during selectHotkeyMode, before the press was fired. That
        // is why it comes first in the delegate calls.
        EXPECT_EQ(rig.delegate->calls, (std::vector<std::string>{"refused:" + error->description(), "press:standard"}))
            << word << ": the user is told, and F13 still starts a take";
    }
}

// The config file is a JSON object shared with other settings, and setMode rewrites only "hotkey".
// The loop then tries four values on a fresh manager: an unknown word, a non-string value,
// truncated JSON and an empty file. Each leaves the mode at fn.
TEST(HotkeyRegistry, ConfiguredModeIsReadAndOtherKeysSurviveWrites) {
    Rig rig;
    platform::atomicWrite(AppPaths::configFile(), R"({"hotkey": "f14", "processing_mode": "fast"})");
    rig.make();
    EXPECT_EQ(rig.manager->mode, HotkeyMode::f14);
    rig.manager->setMode(HotkeyMode::fn);
    EXPECT_EQ(AppPaths::readConfigValue("processing_mode"), "fast");
    EXPECT_EQ(AppPaths::readConfigValue("hotkey"), "fn");

    for (const char* text : {R"({"hotkey": "globe"})", R"({"hotkey": 3})", "{", ""}) {
        platform::atomicWrite(AppPaths::configFile(), text);
        rig.make();
        EXPECT_EQ(rig.manager->mode, HotkeyMode::fn) << text;
    }
}

// The Alt+Space grab exists only while the mode is altSpace. A successful grab records no failure.
// A refused grab records the status, here the fake's 10.
TEST(HotkeyRegistry, AltSpaceKeyFollowsTheModeAndRecordsRefusal) {
    Rig rig;
    rig.make();
    rig.manager->startListening();
    rig.manager->setMode(HotkeyMode::altSpace);
    EXPECT_TRUE(rig.keys->isLive(49, 2048));
    EXPECT_FALSE(rig.manager->altSpaceRegistrationFailed());
    rig.manager->setMode(HotkeyMode::fn);
    EXPECT_FALSE(rig.keys->isLive(49, 2048));
    rig.keys->refused.insert({49, 2048});
    rig.manager->setMode(HotkeyMode::altSpace);
    EXPECT_EQ(rig.manager->altSpaceRegistrationFailed(), 10);
}

// Arming twice and disarming twice are both harmless. Esc releases are ignored, an Esc press gives
// "cancel" and a Return press gives "errorAction". After disarming, both grabs are released.
TEST(HotkeyRegistry, EscapeAndReturnAreTakenOnlyWhileArmed) {
    Rig rig;
    rig.make();
    rig.manager->startListening();
    rig.manager->armEscapeCancel();
    rig.manager->armEscapeCancel();
    EXPECT_TRUE(rig.manager->isEscapeCancelArmed());
    // Esc is taken whatever modifiers are held: in a held take the user's
    // finger is still on the dictation key.
    const std::uint32_t anyModifiers = HotKeyService::anyModifiers;
    EXPECT_TRUE(rig.keys->isLive(53, anyModifiers));
    rig.manager->armErrorAction();
    rig.keys->fire(53, anyModifiers, false);  // a release asks nothing
    rig.keys->fire(53, anyModifiers, true);
    rig.keys->fire(36, 0, true);
    rig.loop->drain();
    EXPECT_EQ(rig.delegate->calls, (std::vector<std::string>{"cancel", "errorAction"}));
    rig.manager->disarmEscapeCancel();
    rig.manager->disarmErrorAction();
    rig.manager->disarmErrorAction();
    EXPECT_FALSE(rig.manager->isEscapeCancelArmed());
    EXPECT_FALSE(rig.manager->isErrorActionArmed());
    EXPECT_FALSE(rig.keys->isLive(53, anyModifiers));
    EXPECT_FALSE(rig.keys->isLive(36, 0));
}

// Three events are dropped without any delegate call: one with a foreign signature, the Alt+Space
// id while the mode is fn, and an unknown id. In altSpace mode, the press and the release each
// reach the delegate, and neither call names a dictation mode.
TEST(HotkeyRegistry, HotKeyEventsNeedOurSignatureAndTheRightMode) {
    Rig rig;
    rig.make();
    rig.manager->handleHotKeyEvent(0x41424344, HotkeyManager::escapeHotKeyID, true);
    rig.manager->handleHotKeyEvent(HotkeyManager::signature, HotkeyManager::altSpaceHotKeyID, true);  // mode is fn
    rig.manager->handleHotKeyEvent(HotkeyManager::signature, 4242, true);
    rig.loop->drain();
    EXPECT_TRUE(rig.delegate->calls.empty());
    rig.manager->mode = HotkeyMode::altSpace;
    rig.manager->handleHotKeyEvent(HotkeyManager::signature, HotkeyManager::altSpaceHotKeyID, true);
    rig.manager->handleHotKeyEvent(HotkeyManager::signature, HotkeyManager::altSpaceHotKeyID, false);
    rig.loop->drain();
    EXPECT_EQ(rig.delegate->calls, (std::vector<std::string>{"press", "release"}));
}

// name labels failures, events are fed in order to handleKeyEvent, and calls holds the delegate
// calls expected after the loop is drained.
struct KeyRow {
    const char* name;
    HotkeyMode mode;
    std::vector<RawKeyEvent> events;
    std::vector<std::string> calls;
};

constexpr unsigned long kAltL = 0xffe9, kShiftL = 0xffe1, kLetterC = 0x63;
// mods is the modifier mask, others says other keys are held, and repeat marks auto-repeat. up
// builds a bare release.
RawKeyEvent down(unsigned long sym, std::uint32_t mods = 0, bool others = false, bool repeat = false) {
    return {sym, true, repeat, mods, others};
}
RawKeyEvent up(unsigned long sym) { return {sym, false, false, 0, false}; }

// In fn mode, a lone Right Ctrl press gives "tentative" and then "press", and the release gives
// "release". A chord or an auto-repeat adds nothing. In altSpace mode, only Space with exactly the
// option mask counts.
TEST(HotkeyRegistry, KeyListenerRules) {
    const std::uint32_t alt = KeyCodes::optionMask;
    const std::vector<KeyRow> rows = {
        {"fn: a lone Right Ctrl hold",
         HotkeyMode::fn,
         {down(KeyCodes::keysymControlR), up(KeyCodes::keysymControlR)},
         {"tentative", "press", "release"}},
        {"fn: Right Ctrl in a chord starts nothing",
         HotkeyMode::fn,
         {down(KeyCodes::keysymControlR, 0, true), up(KeyCodes::keysymControlR)},
         {}},
        {"fn: auto-repeat is one press",
         HotkeyMode::fn,
         {down(KeyCodes::keysymControlR), down(KeyCodes::keysymControlR, 0, false, true), up(KeyCodes::keysymControlR)},
         {"tentative", "press", "release"}},
        {"fn: Alt+Space is ignored",
         HotkeyMode::fn,
         {down(kAltL), down(KeyCodes::keysymSpace, alt, true), up(KeyCodes::keysymSpace)},
         {}},
        {"altSpace: Alt+Space",
         HotkeyMode::altSpace,
         {down(KeyCodes::keysymSpace, alt, true), up(KeyCodes::keysymSpace)},
         {"press", "release"}},
        {"altSpace: Alt+Shift+Space is ignored",
         HotkeyMode::altSpace,
         {down(KeyCodes::keysymSpace, alt | KeyCodes::shiftMask, true), up(KeyCodes::keysymSpace)},
         {}},
        {"altSpace: plain Space is ignored",
         HotkeyMode::altSpace,
         {down(KeyCodes::keysymSpace), up(KeyCodes::keysymSpace)},
         {}},
        {"altSpace: a repeating Space is one press",
         HotkeyMode::altSpace,
         {down(KeyCodes::keysymSpace, alt, true), down(KeyCodes::keysymSpace, alt, true, true), up(KeyCodes::keysymSpace)},
         {"press", "release"}},
        {"altSpace: Right Ctrl is ignored",
         HotkeyMode::altSpace,
         {down(KeyCodes::keysymControlR), up(KeyCodes::keysymControlR)},
         {}},
        {"other keys pass by", HotkeyMode::fn, {down(kShiftL), down(kLetterC, KeyCodes::shiftMask, true), up(kLetterC)}, {}},
    };
    for (const auto& row : rows) {
        Rig rig;
        rig.make();
        rig.manager->mode = row.mode;
        // Assigning the mode directly skips setMode, so no grab is made and only the listener path
        // is exercised.
        for (const auto& e : row.events) rig.manager->handleKeyEvent(e);
        rig.loop->drain();
        EXPECT_EQ(rig.delegate->calls, row.calls) << row.name;
    }
}

// The log says what listens for the primary key, and a refused Alt+Space grab
// says the listener still hears it, which it does.
TEST(HotkeyRegistry, TheLogNamesWhatListensAndARefusedGrabStillLeavesAltSpaceHeard) {
    // Stdout is captured around startListening and the mode changes, and each log line must appear
    // somewhere in it. The delegate list is cleared after draining so that only the key's own
    // calls are compared.
    Rig rig;
    rig.make();
    testing::internal::CaptureStdout();
    rig.manager->startListening();
    rig.manager->setMode(HotkeyMode::altSpace);
    rig.manager->setMode(HotkeyMode::fn);
    rig.keys->refused.insert({49, 2048});
    rig.manager->setMode(HotkeyMode::altSpace);
    const std::string log = testing::internal::GetCapturedStdout();
    for (const char* line : {
             "[HotkeyManager] XInput2 key listener initialized for Right Ctrl key.\n",
             "[HotkeyManager] Global hot key registered for Alt+Space (Accessibility-Free).\n",
             "[HotkeyManager] Alt+Space key grab FAILED (X status 10) — another app or the desktop may already own "
             "this shortcut. XInput2 key listener fallback for Alt+Space remains active regardless.\n",
         })
        EXPECT_NE(log.find(line), std::string::npos) << line << "in:\n" << log;

    rig.loop->drain();
    rig.delegate->calls.clear();  // the refusal was told; what follows is the key
    rig.listener->onKey(down(KeyCodes::keysymSpace, KeyCodes::optionMask, true));
    rig.listener->onKey(up(KeyCodes::keysymSpace));
    rig.loop->drain();
    EXPECT_EQ(rig.delegate->calls, (std::vector<std::string>{"press", "release"}));
}

// The listener is unavailable at start, so it is not installed. Advancing the fake loop by 2
// seconds lets the poll install it. After onLost the next poll reinstalls it and logs the heal.
// The count of 2 covers both installs, and stopListening leaves no timer behind.
TEST(HotkeyRegistry, LostKeyListenerIsHealedByThePoll) {
    Rig rig;
    rig.listener->available = false;
    rig.make();
    rig.manager->startListening();
    EXPECT_FALSE(rig.manager->isKeyListenerInstalled());
    rig.listener->available = true;
    rig.loop->advance(2.0);
    EXPECT_TRUE(rig.manager->isKeyListenerInstalled());
    testing::internal::CaptureStdout();
    rig.listener->onLost();
    EXPECT_FALSE(rig.manager->isKeyListenerInstalled());
    rig.loop->advance(2.0);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(rig.manager->isKeyListenerInstalled());
    EXPECT_EQ(rig.listener->installs, 2);
    EXPECT_NE(log.find("[HotkeyManager] Auto-healed disabled XInput2 key listener.\n"), std::string::npos) << log;
    rig.manager->stopListening();
    EXPECT_EQ(rig.loop->pendingTimers(), 0u);
}

// The poll timer is pending only while the listener is missing. It is rearmed on each miss and
// stops once the listener is reinstalled.
TEST(HotkeyRegistry, ThePollRunsOnlyWhileTheListenerIsMissing) {
    Rig rig;
    rig.make();
    rig.manager->startListening();
    ASSERT_TRUE(rig.manager->isKeyListenerInstalled());
    EXPECT_EQ(rig.loop->pendingTimers(), 0u) << "listening at once: nothing to poll for";
    rig.listener->available = false;
    rig.listener->onLost();
    EXPECT_EQ(rig.loop->pendingTimers(), 1u) << "lost: polled for again";
    rig.loop->advance(2.0);
    EXPECT_EQ(rig.loop->pendingTimers(), 1u) << "still missing: still polled for";
    rig.listener->available = true;
    rig.loop->advance(2.0);
    EXPECT_TRUE(rig.manager->isKeyListenerInstalled());
    EXPECT_EQ(rig.loop->pendingTimers(), 0u) << "healed: the poll stops";
    rig.manager->stopListening();
}

// The status number is printed as given, negative values included, inside a fixed sentence.
TEST(HotkeyRegistry, RegistrationErrorTexts) {
    EXPECT_EQ(HotkeyRegistrationError::combinationAlreadyBound(DictationMode::raw).description(),
              "That key combination is already registered to the 'raw' mode — remove it there first.");
    EXPECT_EQ(HotkeyRegistrationError::systemRegistrationFailed(-9868).description(),
              "The X server refused to register that shortcut (X status -9868) — it is likely already claimed by "
              "another app or reserved by the system.");
}

}  // namespace
