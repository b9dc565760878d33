#pragma once
// The tests' double of the desktop's insertion target (Platform/Insertion.h).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Insertion.h"

// A text field and a clipboard. A keystroke or a paste "lands" unless the
// field is deaf; what the field reads is scripted. `answerDelay` is how long
// the field's application (or the accessibility bus) takes to answer each
// check, reading and keystroke.
class FakeInsertionTarget : public InsertionTarget {
public:
    std::chrono::milliseconds answerDelay{0};
    SecureInputState secure = SecureInputState::inactive;
    bool deaf = false;     // keystrokes and pastes go nowhere
    bool readable = true;  // the field's value can be read
    bool caretReadable = false;  // the text before the caret (at the end of the value) can be read
    bool acceptsDirectInsert = false;
    std::string value = "Dear ";
    ClipboardSnapshot clipboard{{{"UTF8_STRING", {'m', 'i', 'n', 'e'}}, {"image/png", {0x89, 'P', 'N', 'G'}}}};
    std::vector<std::string> log;
    std::function<void()> duringPaste;  // runs as the paste shortcut is sent

    SecureInputState secureInputState() override {
        answer();
        return secure;
    }
    int readings = 0;
    std::optional<std::string> focusedValue() override {
        answer();
        ++readings;
        return readable ? std::optional(value) : std::nullopt;
    }
    std::optional<std::string> focusedSelectedText() override {
        answer();
        return std::nullopt;
    }
    std::optional<std::string> focusedTextBeforeCaret() override {
        answer();
        return caretReadable ? std::optional(value) : std::nullopt;
    }
    std::optional<FocusedWindow> window;  // the focused window, none: unknown
    std::optional<FocusedWindow> focusedWindow() override { return window; }
    std::vector<FocusedWindow> closed;  // windows that closed, whatever has their id now
    std::vector<FocusedWindow> closedWindows(const std::vector<FocusedWindow>& windows) override {
        std::vector<FocusedWindow> gone;
        for (const FocusedWindow& w : windows)
            if (std::find(closed.begin(), closed.end(), w) != closed.end()) gone.push_back(w);
        return gone;
    }
    std::optional<std::uint64_t> keyPresses = 0;  // the user's key presses so far, none: not watched
    std::optional<std::uint64_t> userKeyPresses() override { return keyPresses; }
    bool insertAtFocus(const std::string& text) override {
        answer();
        log.push_back("insertAtFocus");
        if (!acceptsDirectInsert) return false;
        value += text;
        return true;
    }
    void typeText(const std::string& text) override {
        answer();
        log.push_back("type:" + text);
        if (!deaf) value += text;
    }
    std::function<void()> duringSnapshot;  // runs as the clipboard is saved
    // PRIMARY is only read when asked for: unasked, its owner's answer (or
    // silence) is not part of the snapshot.
    void snapshotClipboard(bool withPrimary, std::function<void(ClipboardSnapshot)> done) override {
        log.push_back("snapshot:" + clipboardString() + (withPrimary ? " with PRIMARY" : ""));
        if (duringSnapshot) duringSnapshot();
        ClipboardSnapshot saved = clipboard;
        if (!withPrimary) {
            saved.primary.clear();
            saved.primaryWhole = true;
            saved.primaryRead = false;
        }
        done(saved);
    }
    void setClipboardText(const std::string& text) override {
        clipboard = ClipboardSnapshot{{{"UTF8_STRING", std::vector<std::uint8_t>(text.begin(), text.end())}}};
    }
    // Reading the clipboard asks its owner, which may be another application
    // that is slow to answer.
    std::chrono::milliseconds clipboardOwnerDelay{0};
    std::optional<std::string> clipboardText() override {
        if (clipboardOwnerDelay.count() > 0) std::this_thread::sleep_for(clipboardOwnerDelay);
        return clipboardString();
    }
    bool clipboardStillHolds(const std::string& text) override { return clipboardString() == text; }
    void restoreClipboard(const ClipboardSnapshot& snapshot) override {
        log.push_back("restore");
        clipboard = snapshot;
    }
    PasteKey pasteKey = PasteKey::controlV;  // the focused application's (Shift+Insert: an xterm)
    int pasteKeyQuestions = 0;
    PasteKey focusedPasteKey() override {
        ++pasteKeyQuestions;
        return pasteKey;
    }
    std::vector<PasteKey> keysSent;
    void sendPasteShortcut(PasteKey key) override {
        answer();
        if (duringPaste) duringPaste();
        keysSent.push_back(key);
        log.push_back("paste:" + clipboardString());
        if (!deaf) value += clipboardString();
    }
    void answer() const {
        if (answerDelay.count() > 0) std::this_thread::sleep_for(answerDelay);
    }
    std::string clipboardString() const {
        for (const SelectionForm& form : clipboard.items)
            if (form.target == "UTF8_STRING") return std::string(form.bytes.begin(), form.bytes.end());
        return "";
    }
};
