/*
 * Backs the hub window's actions. It switches the hotkey mode and lists each permission's state as
 * JSON rows. It opens a permission's settings, sets the indicator theme and reapplies the
 * dictation language. It also inserts staged text by hiding the hub, waiting `focusReturnDelay` on
 * the main queue, then injecting through `TextInjector`.
 */
#include "App/ApplicationHubHost.h"

#include "App/AppDelegate.h"
#include "Base/AppPaths.h"
#include "App/Permissions.h"
#include "Engine/SpeechEngine.h"
#include "Input/HotkeyManager.h"
#include "Input/TextInjector.h"
#include "Platform/Queues.h"
#include "UI/IndicatorWindow.h"

// Returns the hotkey manager's refusal as text; `nullopt` means the new mode took.
std::optional<std::string> ApplicationHubHost::regrabHotkey(HotkeyMode mode) {
    // selectHotkeyMode keeps the old grab when the new one is refused.
    if (auto error = HotkeyManager::shared().selectHotkeyMode(mode)) return error->description();
    return std::nullopt;
}

nlohmann::json ApplicationHubHost::healthItems() {
    nlohmann::json items = nlohmann::json::array();
    // Rows follow `allCases()` order; "ok" is read at call time.
    for (const auto& permission : OndiraPermission::allCases()) {
        items.push_back({{"id", permission.id()},
                         {"title", permission.title()},
                         {"ok", permission.isGranted()},
                         {"detail", permission.why()},
                         {"note", permission.note()},
                         {"fix", permission.settingsPage().instructions}});
    }
    return items;
}

void ApplicationHubHost::openPermissionSettings(const std::string& permissionId) {
    // An id matching no permission is ignored.
    if (auto permission = OndiraPermission::fromRawValue(permissionId)) permission->openSystemSettings();
}

void ApplicationHubHost::applyIndicatorTheme(const std::string& theme) {
    IndicatorWindowController::shared().applyTheme(theme);
}

void ApplicationHubHost::dictationLanguageChanged() {
    SpeechEngine::shared().applyPersistedLocale(*AppPaths::userDefaults());
    // The recogniser is prewarmed only while an application delegate exists.
    if (AppDelegate* d = AppDelegate::shared()) d->dictation().prewarmRecognizer();
}

void ApplicationHubHost::insertStagedText(const std::string& text,
                                          std::function<void(bool inserted, std::string message)> done) {
    // The injector answers nothing for empty text.
    if (text.empty()) {
        if (done) done(false, "Nothing staged yet");
        return;
    }
    // The hub hides before the delayed injection below, so injection never runs with it shown.
    HubWindowController::shared().hide();
    platform::MainQueue::asyncAfter(focusReturnDelay, [text, done = std::move(done)] {
        TextInjector::shared().inject(text, true, [done](InjectionOutcome outcome) {
            const auto failure = DictationController::insertionFailureMessage(outcome);
            // `inserted` is true exactly when no failure message exists, and the message is then
            // empty.
            if (done) done(!failure, failure.value_or(""));
        });
    });
}
