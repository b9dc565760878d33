/*
 * Records instead of acting. The emitter keeps every script the bridge would run in its page and
 * parses those of the form "window.X && window.X(<json>);" back into named calls. The host logs
 * each request in a vector and answers at once with the outcome a test set beforehand: a dialog
 * path, a grab or link refusal, or insertion success. Every callback runs synchronously inside the
 * request, so its effect is visible as soon as the bridge call returns.
 */
#pragma once
// Doubles for the hub bridge: an emitter that records the page calls and a
// host that records the desktop and application services it was asked for.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "UI/HubBridge.h"

struct PageCall {
    std::string name;
    std::optional<nlohmann::json> argument;  // none for a call with empty parentheses
};

class FakeHubEmitter : public HubEmitter {
public:
    std::vector<std::string> scripts;
    // Every script is kept, even those parse rejects, so `scripts` can be longer than calls().
    void evaluateScript(const std::string& js) override { scripts.push_back(js); }

    // "window.X && window.X(<json>);" back into its name and argument; none
    // when the script does not have that form.
    static std::optional<PageCall> parse(const std::string& js) {
        // For "window.show && window.show({\"a\":1});" the guard is found at index 11, the name is
        // "show", " && window.show(" must follow, and the argument is {"a":1}. Both names must
        // match: "window.a && window.b(1);" is rejected.
        const std::string head = "window.";
        if (js.rfind(head, 0) != 0) return std::nullopt;
        const auto guard = js.find(" && window.");
        if (guard == std::string::npos) return std::nullopt;
        const std::string name = js.substr(head.size(), guard - head.size());
        const std::string call = " && window." + name + "(";
        if (js.compare(guard, call.size(), call) != 0) return std::nullopt;
        const std::string tail = ");";
        // The size check makes sure the tail cannot overlap the call part, so the argument length
        // computed below is never negative.
        if (js.size() < guard + call.size() + tail.size() || js.compare(js.size() - tail.size(), tail.size(), tail) != 0)
            return std::nullopt;
        const std::string arg = js.substr(guard + call.size(), js.size() - tail.size() - guard - call.size());
        if (arg.empty()) return PageCall{name, std::nullopt};
        // Parsed with exceptions off. Invalid JSON comes back discarded, and the whole script
        // counts as no call.
        auto parsed = nlohmann::json::parse(arg, nullptr, false);
        if (parsed.is_discarded()) return std::nullopt;
        return PageCall{name, parsed};
    }

    // Re-parses every script on each call. Scripts of any other form are silently skipped.
    std::vector<PageCall> calls() const {
        std::vector<PageCall> out;
        for (const auto& s : scripts)
            if (auto c = parse(s)) out.push_back(*c);
        return out;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& c : calls()) out.push_back(c.name);
        return out;
    }
    std::optional<PageCall> last(const std::string& name) const {
        std::optional<PageCall> found;
        // Keeps overwriting, so the latest matching call wins.
        for (const auto& c : calls())
            if (c.name == name) found = c;
        return found;
    }
};

class FakeHubHost : public HubHost {
public:
    // What the dialogs answer; none stands for Cancel.
    std::optional<std::string> savePath;
    std::optional<std::string> openPath;
    // Nothing: the grab succeeds; else the refusal message.
    std::optional<std::string> grabRefusal;
    bool insertionSucceeds = true;

    std::vector<std::string> saveTitles, openTitles, copied, openedURLs, permissionPanes, themes, insertedTexts;
    std::vector<HotkeyMode> grabs;
    int languageChanges = 0;

    void chooseSaveFile(const std::string& title, const std::string& suggestedName,
                        std::function<void(std::optional<std::string>)> done) override {
        // Title and suggested name are joined with "|" so one string checks both.
        saveTitles.push_back(title + "|" + suggestedName);
        done(savePath);
    }
    void chooseOpenFile(const std::string& title, const std::vector<std::string>&,
                        std::function<void(std::optional<std::string>)> done) override {
        openTitles.push_back(title);
        done(openPath);
    }
    void copyToClipboard(const std::string& text) override { copied.push_back(text); }
    std::optional<std::string> linkRefusal;  // why no program took a link; none: one did
    std::optional<std::string> openURL(const std::string& url) override {
        openedURLs.push_back(url);
        return linkRefusal;
    }
    std::optional<std::string> regrabHotkey(HotkeyMode mode) override {
        grabs.push_back(mode);
        return grabRefusal;
    }
    // Always the same single item, whatever was asked before.
    nlohmann::json healthItems() override {
        return nlohmann::json::array(
            {{{"id", "microphone"}, {"title", "Microphone"}, {"ok", true}, {"detail", ""}, {"fix", ""}}});
    }
    void openPermissionSettings(const std::string& id) override { permissionPanes.push_back(id); }
    void applyIndicatorTheme(const std::string& theme) override { themes.push_back(theme); }
    void dictationLanguageChanged() override { ++languageChanges; }
    void insertStagedText(const std::string& text, std::function<void(bool, std::string)> done) override {
        insertedTexts.push_back(text);
        // The message is empty on success and fixed on failure.
        done(insertionSucceeds, insertionSucceeds ? "" : "The focused field did not take the text.");
    }
};
