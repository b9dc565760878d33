/*
 * Sets up the desktop side of a tray dictation app: it builds the status icon and its menu, hooks
 * the indicator and setup window into the dictation controller, decides which window appears at
 * launch, polls permission grants, and runs update checks, command-line installation, staged-text
 * commits and the main loop. Every GTK and GLib callback here is a plain function that reaches the
 * single delegate through shared(), so each one does nothing once that pointer is null. The
 * constructor must run first, because it wires the hotkeys and builds the menu before the status
 * item that shows it. After that, applicationDidFinishLaunching starts the background work and
 * runUntilQuit blocks until a signal or the Quit item. Programmatic check-mark changes set
 * settingCheck_ so their own "toggled" handlers ignore them.
 */
#include "App/AppDelegate.h"

#include "UI/HubWindowController.h"
#include "Base/AppPaths.h"
#include "App/AutoStartManager.h"
#include "Base/Branding.h"
#include "Base/CommandLineTool.h"
#include "App/OnboardingWindow.h"
#include "App/SoundCues.h"
#include "App/StatusIndicator.h"
#include "Base/FaultLog.h"
#include "CLI/OndiraCLI.h"
#include "Engine/SpeechEngine.h"
#include "Input/HotkeyManager.h"
#include "Input/TextInjector.h"
#include "Text/PolishService.h"
#include "Engine/FileTranscriber.h"
#include "Platform/Bundle.h"
#include "Platform/FileIO.h"
#include "Platform/Insertion.h"
#include "App/StoreWatch.h"
#include "Platform/Launch.h"
#include "Platform/LinuxNames.h"
#include "Platform/Log.h"
#include "Platform/Queues.h"
#include "Platform/StoreRecovery.h"
#include "Platform/Unicode.h"
#include "Platform/URLSession.h"
#include "Text/StagingBuffer.h"
#include "UI/IndicatorWindow.h"
#include "Update/UpdateChecker.h"

#include <glib-unix.h>
#include <csignal>
#include <gtk/gtk.h>
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <libayatana-appindicator/app-indicator.h>
#pragma GCC diagnostic pop

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

namespace fs = std::filesystem;

namespace {
// The one delegate that every callback in this file reaches through shared(). It is set in the
// constructor and again when launch finishes, and each callback tests it for null before use.
AppDelegate* gShared = nullptr;

// The same page the permission's own "open settings" shows.
void openSettingsPane(const std::string& pane) {
    // fromRawValue yields an empty optional for a pane name it does not know, and then nothing
    // opens.
    if (auto permission = OndiraPermission::fromRawValue(pane)) permission->openSystemSettings();
}

// A key of 0 means no shortcut. A nonzero key only draws the shortcut beside the title; no
// accelerator group is attached here.
GtkWidget* addItem(GtkWidget* menu, const std::string& title, guint key = 0, GdkModifierType mods = GdkModifierType(0)) {
    GtkWidget* item = gtk_menu_item_new_with_label(title.c_str());
    if (key) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(item))), key, mods);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    return item;
}

// The initial state is set before any "toggled" handler is connected, so building the item
// triggers none of the delegate's actions.
GtkWidget* addCheckItem(GtkWidget* menu, const std::string& title, bool on) {
    GtkWidget* item = gtk_check_menu_item_new_with_label(title.c_str());
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), on);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    return item;
}

// Only a changed title is set, so an exported menu sends no needless updates.
void retitle(GtkWidget* item, const std::string& title) {
    // A null item is skipped, which lets callers retitle before the menu exists.
    if (item && title != gtk_menu_item_get_label(GTK_MENU_ITEM(item)))
        gtk_menu_item_set_label(GTK_MENU_ITEM(item), title.c_str());
}

void addSeparator(GtkWidget* menu) { gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new()); }

// A pointer to a member function cannot travel through a gpointer, so a heap copy of it is the
// signal's user data and the trampoline reads it back. The call goes through shared(), so a click
// that arrives with no delegate does nothing.
void onActivate(GtkWidget* item, void (AppDelegate::*action)()) {
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                         auto act = *static_cast<void (AppDelegate::**)()>(data);
                         if (AppDelegate* d = AppDelegate::shared()) (d->*act)();
                     }),
                     new (void(AppDelegate::*)())(action));
}

// The dialog is modal and has no parent. gtk_dialog_run spins a nested loop until OK or close, and
// the dialog is then destroyed together with any accessory widget placed in its message area.
void showMessage(const std::string& message, const std::string& informative, GtkWidget* accessory = nullptr) {
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", message.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", informative.c_str());
    if (accessory) {
        GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
        gtk_container_add(GTK_CONTAINER(area), accessory);
        gtk_widget_show_all(accessory);
    }
    // With no parent window, keep-above stops the dialog from opening behind other windows.
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}
}  // namespace

AppDelegate* AppDelegate::shared() { return gShared; }

// The dictation controller is built in the initializer list with this object as its Host, so it
// exists before any step below can trigger a dictation callback.
AppDelegate::AppDelegate()
    : dictation_(std::make_shared<DictationController>(static_cast<DictationController::Host&>(*this))) {
    // The pointer is set before anything else, so callbacks connected by the following steps
    // already find the delegate.
    gShared = this;
    FaultLog::install();
    AppPaths::sweepAbandonedTemporaryFiles();
    // The hotkeys listen before anything slow is built: the menu, the status
    // item and above all the indicator's web view. A key pressed meanwhile
    // waits in the display's queue and is handled once they are ready.
    wireDictationRoad();
    // The menu must be built before the status item, because buildStatusItem hands menu_ to the
    // indicator.
    buildMenu();
    buildStatusItem();
    auto& indicator = IndicatorWindowController::shared();
    // The remedy is remembered only while the indicator shows an error and is cleared on any other
    // mode. The icon shows the red recording dot exactly while the mode is recording.
    indicator.onStateChange = [](const IndicatorMode& mode) {
        if (AppDelegate* d = AppDelegate::shared()) {
            d->activeErrorRemedy_ = mode.kind == IndicatorMode::Kind::error ? mode.remedy : std::nullopt;
            d->showRecording(mode.kind == IndicatorMode::Kind::recording);
        }
        // Return must never stay captured once the state it served is gone.
        HotkeyManager::shared().disarmErrorAction();
    };
    // Clicking the error's action opens the settings page named by the remembered remedy, if any.
    indicator.onErrorAction = [] {
        if (AppDelegate* d = AppDelegate::shared()) d->runErrorRemedy();
    };
    // The setup window's proof step listens to dictations through the two closures.
    OnboardingWindow::delegateHooks() = {
        [](OnboardingWindow::TextCallback completed, OnboardingWindow::TextCallback failed) {
            if (AppDelegate* d = AppDelegate::shared()) {
                d->dictation_->onDictationCompleted = std::move(completed);
                d->dictation_->onDictationFailed = std::move(failed);
            }
        },
        [] { return hotkeyTitle(AppPaths::readConfigValue("hotkey")); }};
    platform::log("Ondira Native", "Status menu and indicator initialized on startup.");
}

void AppDelegate::runErrorRemedy() {
    // With no remembered remedy, for example after the error was replaced by another state, this
    // does nothing.
    if (activeErrorRemedy_) openSettingsPane(settingsPaneRawValue(activeErrorRemedy_->pane));
}

// ---------------------------------------------------------------- what the dictation road asks of the menu

std::optional<bool> AppDelegate::knownMicrophoneGrant() const {
    // An empty optional means the microphone has not been probed yet, which callers can tell apart
    // from a known refusal (false).
    const auto& known = permissionWatch_.lastKnownPermissionState();
    const auto microphone = known.find(OndiraPermission(OndiraPermission::microphone).id());
    if (microphone == known.end()) return std::nullopt;
    return microphone->second;
}

void AppDelegate::stagedEntriesChanged(long long count) { showStagedCount(count); }

void AppDelegate::showStagedCount(long long count) {
    // Counts reported before the menu is built are dropped. buildMenu shows the current count once
    // the item exists.
    if (!stagingCommitItem_) return;
    retitle(stagingCommitItem_, stagingCommitTitle(count));
    // With nothing staged the item would do nothing: it says so by being off.
    gtk_widget_set_sensitive(stagingCommitItem_, count > 0);
}

void AppDelegate::wireDictationRoad() { dictation_->wire(); }

void AppDelegate::toggleDictation() { dictation_->toggleDictation(); }

// ---------------------------------------------------------------- texts

bool AppDelegate::isHubLink(const std::string& argument) {
    // g_uri_parse_scheme returns null for text without a valid scheme, such as a plain file path.
    // The scheme is compared without regard to case, so an upper-case spelling still counts as a
    // hub link. The returned copy is freed.
    char* scheme = g_uri_parse_scheme(argument.c_str());
    const bool link = scheme && g_ascii_strcasecmp(scheme, "ondira") == 0;
    g_free(scheme);
    return link;
}

// A count of 0 gives "(nothing staged)", 1 gives "(1 entry)", and 3 gives "(3 entries)".
std::string AppDelegate::stagingCommitTitle(long long count) {
    if (count == 0) return "Commit Staged Text (nothing staged)";
    if (count == 1) return "Commit Staged Text (1 entry)";
    return "Commit Staged Text (" + std::to_string(count) + " entries)";
}

std::optional<std::string> AppDelegate::stagingRejectionMessage(const StagingAppendResult& result,
                                                                const StagingLimits& limits) {
    return result.fallbackMessage(limits);
}

// GIO is asked to guess from a dummy name such as "file.wav" alone, with no data (length 0). The
// result list follows the order of allFormats, one type per format.
std::vector<std::string> AppDelegate::transcribableContentTypes() {
    std::vector<std::string> types;
    for (FileTranscriber::Format format : FileTranscriber::allFormats()) {
        const std::string extension = FileTranscriber::rawValue(format);
        gboolean uncertain = FALSE;
        gchar* type = g_content_type_guess(("file." + extension).c_str(), nullptr, 0, &uncertain);
        // An extension the shared MIME database doesn't know gets GIO's own
        // name for it, never the catch-all binary type.
        types.push_back(uncertain || !type ? "application/x-extension-" + extension : std::string(type));
        // g_free accepts null, so a failed guess needs no separate branch.
        g_free(type);
    }
    return types;
}

std::string AppDelegate::hotkeyTitle(const std::optional<std::string>& storedHotkey) {
    // An absent value or an unknown raw value both fall back to the fn mode, so the title is never
    // empty. For example, an unrecognised stored string gives the fn title.
    const std::optional<HotkeyMode> mode = storedHotkey ? HotkeyModes::fromRawValue(*storedHotkey) : std::nullopt;
    return HotkeyModes::shortTitle(mode.value_or(HotkeyMode::fn));
}

std::string AppDelegate::toggleDictationTitle(const std::optional<std::string>& storedHotkey) {
    // For example, a stored hotkey whose short title is "Fn" gives "Toggle Dictation (Fn)".
    return "Toggle Dictation (" + hotkeyTitle(storedHotkey) + ")";
}

fs::path AppDelegate::cliLinkPath() { return CommandLineTool::linkPath(); }

std::string AppDelegate::cliInstallCommand(const fs::path& binary) { return cliInstallCommand(binary, cliLinkPath()); }

std::string AppDelegate::cliInstallCommand(const fs::path& binary, const fs::path& link) {
    // Both paths are shell-quoted, so a folder name with spaces survives being pasted into a
    // terminal.
    return "ln -s " + CommandLineTool::shellQuoted(binary.string()) + " " + CommandLineTool::shellQuoted(link.string());
}

std::string AppDelegate::cliInstalledText(const fs::path& link, const std::string& pathVariable) {
    // invocation.onPath is decided from the given PATH string. When it is false,
    // invocation.command is the form that runs the link by its path.
    const auto invocation = CommandLineTool::invocation(link, pathVariable, link, AppPaths::homeDirectory());
    if (invocation.onPath)
        return "You can now run \u201C" + invocation.command + "\u201D from any " + LinuxNames::terminalName + " window.";
    // The folder exists now, but a login shell adds it to PATH only when it
    // was there at login; until then the link runs by its path.
    const std::string folder = CommandLineTool::displayPath(link.parent_path(), AppPaths::homeDirectory());
    // The text names the folder as displayed relative to the home directory, and the bare file
    // name that will not resolve yet.
    return "Ondira is linked as \u201C" + invocation.command + "\u201D, but " + folder +
           " is not on your PATH, so \u201C" + link.filename().string() + "\u201D alone won't be found. Run \u201C" +
           invocation.command + " help\u201D, or log out and back in (or add " + folder +
           " to PATH) to run it by its name.";
}

// An empty optional means success. An empty string means the folder could not be made or is not
// writable, so the caller shows no error detail. Any other string is the filesystem's message for
// a failed removal or link creation.
std::optional<std::string> AppDelegate::installCommandLineLink(const fs::path& binary, const fs::path& link) {
    std::error_code ec;
    // A failure here is ignored because the directory and write-access test below catches it.
    fs::create_directories(link.parent_path(), ec);
    // Not writable: no link is attempted and there is no error to quote.
    if (!platform::isDirectory(link.parent_path()) || ::access(link.parent_path().c_str(), W_OK) != 0) return std::string();
    // symlink_status does not follow the link, so an existing link is found and removed even when
    // it points nowhere. create_symlink fails if the name is already taken, which is why the old
    // entry goes first.
    if (fs::is_symlink(fs::symlink_status(link, ec)) || fs::exists(fs::symlink_status(link, ec))) {
        fs::remove(link, ec);
        if (ec) return ec.message();
    }
    fs::create_symlink(binary, link, ec);
    if (ec) return ec.message();
    return std::nullopt;
}

// Only the top level of the folder is read. An error opening or advancing the iterator ends the
// sweep quietly.
void AppDelegate::sweepLeftoverRecordings(const fs::path& directory) {
    std::error_code ec;
    fs::directory_iterator it(directory, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Only names with the recording prefix and a .wav ending are removed. A removal error is
        // swallowed per file, so one stuck file does not stop the rest.
        if (platform::text::hasPrefix(name, "ondira_rec_") && platform::text::hasSuffix(name, ".wav")) {
            std::error_code removeError;
            fs::remove(it->path(), removeError);
        }
    }
}

// A rounded square with a four-colour diagonal gradient and a dark square in
// the middle, drawn for a 20-unit box and scaled to `size`.
bool AppDelegate::drawStatusIcon(const fs::path& file, int size, bool recording) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface);
    cairo_scale(cr, size / 20.0, size / 20.0);
    // The path is built from four quarter arcs, clockwise from the top-right corner, with r as the
    // corner radius. new_sub_path keeps a line from joining the previous point.
    auto roundedRect = [cr](double x, double y, double w, double h, double r) {
        cairo_new_sub_path(cr);
        cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
        cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
        cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
        cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
        cairo_close_path(cr);
    };
    roundedRect(1.5, 1.5, 17, 17, 5.0);
    // The gradient runs corner to corner across the outer square, so its stops fall along the
    // diagonal.
    cairo_pattern_t* gradient = cairo_pattern_create_linear(1.5, 1.5, 18.5, 18.5);
    cairo_pattern_add_color_stop_rgba(gradient, 0.0, 1.0, 0.37, 0.49, 1.0);
    cairo_pattern_add_color_stop_rgba(gradient, 0.35, 0.55, 0.48, 1.0, 1.0);
    cairo_pattern_add_color_stop_rgba(gradient, 0.7, 0.22, 0.74, 0.97, 1.0);
    cairo_pattern_add_color_stop_rgba(gradient, 1.0, 1.0, 0.7, 0.36, 1.0);
    cairo_set_source(cr, gradient);
    cairo_fill(cr);
    // cairo_set_source keeps its own reference to the pattern, so dropping ours after the fill is
    // allowed.
    cairo_pattern_destroy(gradient);
    // The 9-unit square starts at 5.5, so its centre is at 10, the same centre as the 17-unit
    // square and the recording dot.
    roundedRect(5.5, 5.5, 9.0, 9.0, 2.5);
    cairo_set_source_rgba(cr, 0.027, 0.035, 0.055, 1.0);
    cairo_fill(cr);
    if (recording) {
        // A take runs: a red dot in the dark square, as on a recorder.
        cairo_arc(cr, 10.0, 10.0, 3.0, 0, 2 * M_PI);
        cairo_set_source_rgba(cr, 0.93, 0.16, 0.16, 1.0);
        cairo_fill(cr);
    }
    cairo_destroy(cr);
    const bool ok = cairo_surface_write_to_png(surface, file.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    return ok;
}

// ---------------------------------------------------------------- status item and menu

void AppDelegate::buildMenu() {
    menu_ = gtk_menu_new();
    const auto ctrl = GDK_CONTROL_MASK;
    const auto ctrlShift = GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK);

    // The status item has no tool tip here, so its text heads the menu.
    headingItem_ = addItem(menu_, statusTitle);
    // The heading is made insensitive so it cannot be clicked. showStatusText later replaces its
    // text.
    gtk_widget_set_sensitive(headingItem_, FALSE);
    addSeparator(menu_);

    onActivate(addItem(menu_, "Open Dashboard Hub", GDK_KEY_o, ctrl), &AppDelegate::openHub);
    toggleDictationItem_ = addItem(menu_, toggleDictationTitle(AppPaths::readConfigValue("hotkey")), GDK_KEY_d, ctrlShift);
    onActivate(toggleDictationItem_, &AppDelegate::toggleDictation);
    onActivate(addItem(menu_, "Setup & Permissions…"), &AppDelegate::openOnboarding);
    // The cast picks the overload without arguments, because exportSupportBundle is overloaded.
    // The same applies to transcribeAudioFile and commitStagedText below.
    onActivate(addItem(menu_, "Export Support Bundle…"),
               static_cast<void (AppDelegate::*)()>(&AppDelegate::exportSupportBundle));
    onActivate(addItem(menu_, "Transcribe Audio File…"),
               static_cast<void (AppDelegate::*)()>(&AppDelegate::transcribeAudioFile));
    onActivate(addItem(menu_, "Install Command Line Tool…"), &AppDelegate::installCommandLineTool);
    onActivate(addItem(menu_, "Check for Updates…"), &AppDelegate::checkForUpdates);
    addSeparator(menu_);
    stagingModeItem_ =
        addCheckItem(menu_, "Stage Dictations Instead of Pasting", AppPaths::userDefaults()->boolValue(stagingModeKey));
    // The item starts with the zero-count title. showStagedCount sets the real count and
    // sensitivity after the items are shown.
    stagingCommitItem_ = addItem(menu_, stagingCommitTitle(0), GDK_KEY_v, ctrlShift);
    onActivate(stagingCommitItem_, static_cast<void (AppDelegate::*)()>(&AppDelegate::commitStagedText));
    addSeparator(menu_);
    launchAtLoginItem_ = addCheckItem(menu_, "Launch at Login", AutoStartManager::shared().isEnabled());
    addSeparator(menu_);
    onActivate(addItem(menu_, "Quit Ondira", GDK_KEY_q, ctrl), &AppDelegate::quitApp);

    // setCheck also emits "toggled", and settingCheck_ stops that echo from running the action
    // again. For example, if the stored value is already on when the user checks the item, the
    // action computes off and calls setCheck(off); that second "toggled" is ignored instead of
    // flipping the value back.
    g_signal_connect(stagingModeItem_, "toggled", G_CALLBACK(+[](GtkCheckMenuItem*, gpointer) {
                         AppDelegate* d = AppDelegate::shared();
                         if (d && !d->settingCheck_) d->toggleStagingMode();
                     }),
                     nullptr);
    g_signal_connect(launchAtLoginItem_, "toggled", G_CALLBACK(+[](GtkCheckMenuItem*, gpointer) {
                         AppDelegate* d = AppDelegate::shared();
                         if (d && !d->settingCheck_) d->toggleLaunchAtLogin();
                     }),
                     nullptr);
    // The "show" signal fires only when GTK itself maps the menu. It refreshes the count and the
    // hotkey title.
    g_signal_connect(menu_, "show", G_CALLBACK(+[](GtkWidget*, gpointer) {
                         if (AppDelegate* d = AppDelegate::shared()) d->menuNeedsUpdate();
                     }),
                     nullptr);
    // A menu exported to the desktop's panel is drawn by the panel, which
    // doesn't tell the program when it opens; so the hotkey title follows
    // config.json whenever that file changes, after the watch that reloads
    // the stores other processes change has offered the new hotkey to the grab.
    storeWatch_ = StoreWatch::start(HotkeyManager::shared(),
                                    [this](const std::optional<std::string>& stored) { retitleMenu(stored); });
    // A null watch only loses live updates. The "show" refresh still reads the file when GTK draws
    // the menu.
    if (!storeWatch_) platform::log("StoreWatch", "Changes made outside the app apply after a restart: no file watch");
    // GTK widgets start hidden. Without this call, the exported menu would come up empty.
    gtk_widget_show_all(menu_);
    showStagedCount(static_cast<long long>(StagingBuffer::shared().count()));
    // The hub changes the buffer too, and a panel's menu is drawn without
    // asking us: the count follows every change of the buffer.
    StagingBuffer::shared().setChangeObserver([] {
        platform::MainQueue::async([] {
            if (AppDelegate* d = AppDelegate::shared())
                d->showStagedCount(static_cast<long long>(StagingBuffer::shared().count()));
        });
    });
}

void AppDelegate::buildStatusItem() {
    // The icons are written as PNG files named after the icon names into a temporary folder. That
    // folder is passed to the indicator as the place to look, so the names resolve to these files.
    // A drawing failure is not checked.
    const fs::path iconDir = platform::temporaryDirectory() / "icons";
    std::error_code ec;
    fs::create_directories(iconDir, ec);
    drawStatusIcon(iconDir / (std::string(idleIconName) + ".png"), 22, false);
    drawStatusIcon(iconDir / (std::string(recordingIconName) + ".png"), 22, true);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    statusItem_ = StatusIndicator::create(Branding::bundleID, idleIconName, iconDir.c_str());
    // The title starts as statusTitle, the same text showStatusText treats as idle.
    app_indicator_set_title(statusItem_, statusTitle);
    app_indicator_set_status(statusItem_, APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_menu(statusItem_, GTK_MENU(menu_));
#pragma GCC diagnostic pop
}

void AppDelegate::showRecording(bool recording) {
    if (!statusItem_) return;
    const char* wanted = recording ? recordingIconName : idleIconName;
    // statusIconName returns a std::string, so == compares the text, not the pointer.
    if (statusIconName() == wanted) return;  // the level meter changes the state many times a second
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // The second argument is the icon's accessible description: "Recording" while a take runs,
    // otherwise the status title.
    app_indicator_set_icon_full(statusItem_, wanted, recording ? "Recording" : statusTitle);
#pragma GCC diagnostic pop
}

std::string AppDelegate::statusIconName() const {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return statusItemText(app_indicator_get_icon);
#pragma GCC diagnostic pop
}

// Both indicator getters share this null handling. Without a status item, or when the getter
// returns null, the result is "".
std::string AppDelegate::statusItemText(const char* (*read)(AppIndicator*)) const {
    if (!statusItem_) return {};
    const char* text = read(statusItem_);
    return text ? text : "";
}

void AppDelegate::setCheck(GtkWidget* item, bool on) {
    // The flag is raised only around the set, so the "toggled" handlers skip exactly this
    // programmatic change.
    settingCheck_ = true;
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), on);
    settingCheck_ = false;
}

// The hotkey is read from config each time, so the title follows changes made since the last
// refresh.
void AppDelegate::menuNeedsUpdate() { retitleMenu(AppPaths::readConfigValue("hotkey")); }

void AppDelegate::retitleMenu(const std::optional<std::string>& storedHotkey) {
    showStagedCount(static_cast<long long>(StagingBuffer::shared().count()));
    retitle(toggleDictationItem_, toggleDictationTitle(storedHotkey));
}

// ---------------------------------------------------------------- application callbacks

void AppDelegate::applicationDidFinishLaunching() {
    // The pointer is set again here, so callbacks find this delegate even if another instance was
    // constructed in between.
    gShared = this;
    // The listener is installed before the other launch work, so no store moved aside during
    // launch goes unannounced.
    tellStoresSetAside();
    sweepLeftoverRecordings(platform::temporaryDirectory());
    // The speech grant is the model of the saved language, so it comes first.
    SpeechEngine::shared().applyPersistedLocale(*AppPaths::userDefaults());
    // The recognizer is prewarmed only after the saved locale is applied, so it warms the model
    // for that language.
    dictation_->prewarmRecognizer();
    // The grants are asked on a worker: the first window waits for their
    // answers, never the main loop. The decision comes 0.1 s after launch at
    // the earliest, with the grants asked once more when one was missing.
    const auto launched = std::chrono::steady_clock::now();
    // For example, if the first probe takes 0.03 s, the decision waits another 0.07 s. If it takes
    // 0.5 s, the delay is max(0, −0.4) = 0 and the decision runs at once.
    OndiraPermission::probeAllAsync([this, launched](std::map<std::string, bool> atLaunch) {
        const bool onboardingNeeded = !OndiraPermission::allGranted(atLaunch);
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - launched).count();
        platform::MainQueue::asyncAfter(std::max(0.0, 0.1 - elapsed), [this, onboardingNeeded] {
            // Started by an ondira:// link: the link asked for the hub.
            if (showHubAtLaunch) {
                HubWindowController::shared().show();
                return;
            }
            // firstWindow maps the launch result and the current result to the hub, the setup
            // window or nothing. decide only carries out that choice.
            auto decide = [onboardingNeeded](bool allGrantedNow) {
                switch (firstWindow(onboardingNeeded, allGrantedNow)) {
                    case FirstWindow::hub: HubWindowController::shared().show(); break;
                    case FirstWindow::onboarding: OnboardingWindow::present(); break;
                    case FirstWindow::none: break;
                }
            };
            // When every grant was present at launch, no second probe runs and false is passed for
            // the current state.
            if (!onboardingNeeded) return decide(false);
            // The second probe runs only when something was missing at launch. Its fresh map
            // decides whether the setup window is still needed.
            OndiraPermission::probeAllAsync(
                [decide](std::map<std::string, bool> now) { decide(OndiraPermission::allGranted(now)); });
        });
    });
    // The watch probes once at once and then every 5 seconds.
    startPermissionWatch();
    // A menu-bar application becomes active when one of its windows takes
    // the focus.
    if (!activationHook_) {
        // Taking and releasing a reference to the widget class makes sure GtkWidget's signals are
        // registered, so "focus-in-event" can be looked up before any widget exists.
        g_type_class_unref(g_type_class_ref(GTK_TYPE_WIDGET));
        activationHook_ = g_signal_add_emission_hook(
            g_signal_lookup("focus-in-event", GTK_TYPE_WIDGET), 0,
            +[](GSignalInvocationHint*, guint count, const GValue* values, gpointer) -> gboolean {
                // values[0] is the object emitting the signal, so only focus reaching a window
                // counts. The work is posted to run after the emission instead of inside it.
                // Returning TRUE keeps the hook installed, since FALSE would remove it.
                if (count > 0 && GTK_IS_WINDOW(g_value_get_object(&values[0])))
                    platform::MainQueue::async([] {
                        if (AppDelegate* d = AppDelegate::shared()) d->handleAppDidBecomeActive();
                    });
                return TRUE;
            },
            nullptr, nullptr);
    }
    // The result may arrive off the main loop, so it is posted there before any dialog is built.
    UpdateChecker::shared().checkAutomaticallyIfDue(
        std::chrono::system_clock::now(), platform::CurlURLSession::shared(),
        [](UpdateStatus status) { platform::MainQueue::async([status] { handleAutomaticUpdateCheck(status); }); });
}

// A store file that did not load is moved aside; the indicator says once
// where it went, for the files moved before launch finished and after.
void AppDelegate::tellStoresSetAside() {
    // Each message is logged at once. The indicator update is posted to the main loop, where it
    // shows as an error state.
    auto show = [](const std::string& message) {
        platform::log("Stores", message);
        platform::MainQueue::async(
            [message] { IndicatorWindowController::shared().updateState(IndicatorMode::error(message)); });
    };
    platform::setSetAsideListener([show](const platform::SetAsideNotice& notice) { show(notice.message()); });
    std::vector<std::string> earlier;
    // Notices gathered before the listener existed are joined with newlines and shown as one
    // error. If there are none, nothing is shown.
    for (const auto& notice : platform::takeSetAsideNotices()) earlier.push_back(notice.message());
    if (!earlier.empty()) show(platform::text::join(earlier, "\n"));
}

bool AppDelegate::applicationShouldHandleReopen() {
    // Reopening always brings up the hub and reports the reopen as handled.
    HubWindowController::shared().show();
    return true;
}

void AppDelegate::applicationWillTerminate() {
    // Dictation is ended first, then the timer and hook are removed, so neither can call back into
    // the delegate during the rest of teardown.
    dictation_->endForQuit();
    if (permissionMonitorTimer_) g_source_remove(permissionMonitorTimer_);
    permissionMonitorTimer_ = 0;
    // The signal id is looked up again by name, because the hook can only be removed from the
    // signal it was added to.
    if (activationHook_) g_signal_remove_emission_hook(g_signal_lookup("focus-in-event", GTK_TYPE_WIDGET), activationHook_);
    activationHook_ = 0;
    // The rewrite helper is our child: end it before we go.
    PolishService::shared().shutdown();
    // Whatever we hold on the clipboard (the user's own, put back after a
    // paste) would otherwise go with this process.
    platform::keepClipboardAfterExit();
    platform::log("AppDelegate", "Quitting.");
}

// ---------------------------------------------------------------- permission watch

void AppDelegate::startPermissionWatch() {
    // An earlier timer is removed first, so calling this again does not leave two polls running.
    if (permissionMonitorTimer_) g_source_remove(permissionMonitorTimer_);
    permissionMonitorTimer_ = g_timeout_add(
        5000,
        +[](gpointer) -> gboolean {
            if (AppDelegate* d = AppDelegate::shared()) d->refreshPermissionStates();
            // G_SOURCE_CONTINUE keeps the 5-second poll alive until it is removed at quit.
            return G_SOURCE_CONTINUE;
        },
        nullptr);
    // The first refresh runs now instead of waiting for the first 5-second tick.
    refreshPermissionStates();
}

void AppDelegate::refreshPermissionStates() {
    // The grants are asked on a worker, one pass at a time; a request
    // meanwhile asks once more when that pass is over. A pass that finds
    // every grant as before ends on the worker.
    if (!permissionProbe_) {
        // A single probe object is made once and reused, so its change callback and any state it
        // keeps last across passes.
        permissionProbe_ = std::make_shared<OndiraPermission::RepeatedProbe>();
        // Only a pass that sees a change reaches the watch. It gets the whole grant map and a way
        // to present the setup window without taking focus.
        permissionProbe_->changed = [](std::map<std::string, bool> grants) {
            if (AppDelegate* d = AppDelegate::shared()) d->permissionWatch_.refresh(grants, [] {
                    // The user is busy elsewhere: a loss must not take their typing.
                    OnboardingWindow::presentWithoutFocus();
                });
        };
    }
    OndiraPermission::probeChangesAsync(permissionProbe_);
}

// Any window of the app gaining focus triggers a permission refresh on top of the timer.
void AppDelegate::handleAppDidBecomeActive() { refreshPermissionStates(); }

// ---------------------------------------------------------------- menu actions

void AppDelegate::openHub() { HubWindowController::shared().show(); }

void AppDelegate::openOnboarding() { OnboardingWindow::presentPermissions(); }

void AppDelegate::toggleStagingMode() {
    auto store = AppPaths::userDefaults();
    // The new value is the stored value flipped, not the check mark's state, so the store stays
    // the source of truth.
    const bool wanted = !store->boolValue(stagingModeKey);
    store->setBool(stagingModeKey, wanted);
    setCheck(stagingModeItem_, wanted);
}

void AppDelegate::toggleLaunchAtLogin() {
    const bool wanted = !AutoStartManager::shared().isEnabled();
    // A failed change is only logged. The check mark is still set to the wanted value.
    if (auto error = AutoStartManager::shared().setEnabled(wanted))
        platform::log("AppDelegate", "Launch at login could not be changed: " + *error);
    setCheck(launchAtLoginItem_, wanted);
}

void AppDelegate::exportSupportBundle() { exportSupportBundle(SupportBundleExport::Options{}); }

void AppDelegate::exportSupportBundle(SupportBundleExport::Options options) {
    // A generator supplied by the caller is kept. Only a missing one gets the default, which
    // writes a bundle with no extra input and with the live extras below.
    if (!options.generate) {
        options.generate = [](const fs::path& directory) {
            return SupportBundle::generateAndWrite(directory, std::nullopt, supportBundleExtras());
        };
    }
    SupportBundleExport::exportSupportBundle(std::move(options));
}

// The values are read when the bundle is generated, so the bundle reflects the settings at export
// time.
SupportBundle::LiveExtras AppDelegate::supportBundleExtras() {
    auto store = AppPaths::userDefaults();
    const auto onOff = [](bool on) { return std::string(on ? "on" : "off"); };
    SupportBundle::LiveExtras extras;
    extras.doctorLines = OndiraCLI::doctorLines(OndiraCLI::gatherDoctorState());
    extras.settings = {
        {"Stage dictations instead of pasting", onOff(store->boolValue(stagingModeKey))},
        {"Sound cues", onOff(SoundCues::shared().isEnabled())},
        {"Automatic update checks", onOff(UpdateChecker::shared().automaticChecksEnabled())},
        {"Launch at login", onOff(AutoStartManager::shared().isEnabled())},
    };
    return extras;
}

void AppDelegate::installCommandLineTool() {
    const fs::path binary = platform::Bundle::executablePath();
    const fs::path link = cliLinkPath();
    const auto error = installCommandLineLink(binary, link);
    if (!error) {
        // When PATH is unset, it counts as empty, so the link is reported as not yet on PATH.
        const char* path = std::getenv("PATH");
        showMessage("Command line tool installed", cliInstalledText(link, path ? path : ""));
        return;
    }
    std::string informative = link.parent_path().string() +
                              " isn't writable directly. Select the text below, copy it yourself (" +
                              LinuxNames::copyShortcut + "), and paste it into a " + LinuxNames::terminalName + ".";
    // An empty error means the folder was not writable, and then no error detail is added in
    // brackets.
    if (!error->empty()) informative += "\n\n(" + *error + ")";
    // The command is placed in a read-only entry, so it can be selected and copied but not edited.
    GtkWidget* field = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(field), cliInstallCommand(binary, link).c_str());
    gtk_editable_set_editable(GTK_EDITABLE(field), FALSE);
    gtk_widget_set_size_request(field, 420, 22);
    PangoFontDescription* mono = pango_font_description_from_string("Monospace 12");
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_widget_override_font(field, mono);
    G_GNUC_END_IGNORE_DEPRECATIONS
    pango_font_description_free(mono);
    // The entry becomes the dialog's accessory and is destroyed with the dialog.
    showMessage(std::string("Run this command in a ") + LinuxNames::terminalName + " to install", informative, field);
}

void AppDelegate::checkForUpdates() {
    // The indicator shows processing until the result comes back, and then returns to idle before
    // the alert appears.
    IndicatorWindowController::shared().updateState(IndicatorMode::processing());
    UpdateChecker::shared().checkForUpdates(UpdateChecker::defaultManifestURL(), platform::CurlURLSession::shared(),
                                            [](UpdateStatus status) {
                                                platform::MainQueue::async([status] {
                                                    // With no delegate left, the result is dropped, and
                                                    // the processing state is not cleared.
                                                    if (!AppDelegate::shared()) return;
                                                    IndicatorWindowController::shared().updateState(IndicatorMode::idle());
                                                    presentUpdateResult(status);
                                                });
                                            });
}

void AppDelegate::handleAutomaticUpdateCheck(const UpdateStatus& status) {
    // Automatic checks speak only when an update is available. Being up to date and failures stay
    // silent.
    if (status.kind == UpdateStatus::Kind::updateAvailable) presentUpdateResult(status);
}

std::optional<AppDelegate::UpdateAlert> AppDelegate::updateAlert(const UpdateStatus& status) {
    switch (status.kind) {
        case UpdateStatus::Kind::upToDate:
            // Every case that yields an alert fills in the title and text. Only an available
            // update may carry a download address.
            return UpdateAlert{"Ondira is up to date", "You have the newest version (" + status.currentVersion + ").",
                               std::nullopt};
        case UpdateStatus::Kind::updateAvailable: {
            // An available update without a manifest gives no alert.
            if (!status.manifest) return std::nullopt;
            std::string informative = "You have version " + status.currentVersion + ".";
            if (status.manifest->releaseNotes && !status.manifest->releaseNotes->empty())
                informative += "\n\n" + *status.manifest->releaseNotes;
            std::optional<std::string> download;
            // Only a secure address is offered for opening.
            if (platform::text::hasPrefix(status.manifest->downloadURL, "https://")) download = status.manifest->downloadURL;
            return UpdateAlert{"Ondira " + status.manifest->version + " is available", informative, download};
        }
        case UpdateStatus::Kind::failed: return UpdateAlert{"Could not check for updates", status.reason, std::nullopt};
        case UpdateStatus::Kind::idle:
        case UpdateStatus::Kind::checking: return std::nullopt;
    }
    // This is reached only for a kind value outside the enumerators listed.
    return std::nullopt;
}

void AppDelegate::presentUpdateResult(const UpdateStatus& status) {
    auto alert = updateAlert(status);
    if (!alert) return;
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s", alert->message.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", alert->informative.c_str());
    if (alert->downloadURL) {
        // Later and Download appear only when there is an address to open. Otherwise a single OK
        // closes the alert.
        gtk_dialog_add_button(GTK_DIALOG(dialog), "Later", GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(dialog), "Download", GTK_RESPONSE_ACCEPT);
    } else {
        gtk_dialog_add_button(GTK_DIALOG(dialog), "OK", GTK_RESPONSE_OK);
    }
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    const int response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    // Closing the window or choosing Later gives some other response, and nothing is opened.
    if (response == GTK_RESPONSE_ACCEPT && alert->downloadURL)
        platform::openWithDefaultApplication(*alert->downloadURL);
}

// ---------------------------------------------------------------- file transcription

std::shared_ptr<TranscribeFileFlow::Host> AppDelegate::makeTranscribeFileHost() {
    // The flow's tooltip text becomes the status text, because the panel shows no tool tip.
    auto host = std::make_shared<TranscribeFileFlow::Host>();
    host->setTooltip = [](const std::string& text) {
        if (AppDelegate* d = AppDelegate::shared()) d->showStatusText(text);
    };
    return host;
}

std::string AppDelegate::statusItemTitle() const {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return statusItemText(app_indicator_get_title);
#pragma GCC diagnostic pop
}

// The panel shows no tool tip for the status item: the text becomes its
// title, its label beside the icon (none when idle) and the menu's heading.
void AppDelegate::showStatusText(const std::string& text) {
    // For example, "Transcribing…" becomes the item's title, the label beside the icon and the
    // menu heading. Passing statusTitle again clears the label.
    const bool idle = text == statusTitle;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (statusItem_) {
        app_indicator_set_title(statusItem_, text.c_str());
        app_indicator_set_label(statusItem_, idle ? "" : text.c_str(), "");
    }
#pragma GCC diagnostic pop
    // This sets the label directly, without retitle's compare, so the heading always takes the new
    // text.
    if (headingItem_) gtk_menu_item_set_label(GTK_MENU_ITEM(headingItem_), text.c_str());
}

void AppDelegate::transcribeAudioFile() { transcribeAudioFile(TranscribeFileFlow::Options{}); }

void AppDelegate::transcribeAudioFile(TranscribeFileFlow::Options options) {
    // The same host is passed on every call.
    TranscribeFileFlow::transcribeAudioFile(transcribeFileHost_, std::move(options));
}

// ---------------------------------------------------------------- staged text

void AppDelegate::commitStagedText() { commitStagedText(StagingBuffer::shared(), TextInjector::shared()); }

void AppDelegate::commitStagedText(StagingBuffer& buffer, TextInjector& injector,
                                   std::function<void(const InjectionOutcome&)> completion) {
    // A second commit while one is landing would insert the same text twice.
    if (commitInFlight_) return;
    const std::vector<StagingEntry> entries = buffer.allEntries();
    const std::string text = StagingBuffer::compose(entries, StagingJoiner::blankLine);
    // The menu is refreshed before the empty check, so its count matches the buffer even when
    // there is nothing to commit.
    menuNeedsUpdate();
    // An empty composed text shows an error and returns before the in-flight flag is set, so a
    // later commit is not blocked.
    if (text.empty()) {
        IndicatorWindowController::shared().updateState(IndicatorMode::error("Nothing staged yet", std::nullopt));
        return;
    }
    // The entries stay staged until the insertion is confirmed, so a failed
    // paste loses nothing; what was staged meanwhile stays too.
    std::vector<std::string> ids;
    // Only these ids are taken on success, so entries staged while the paste was landing stay in
    // the buffer.
    for (const auto& entry : entries) ids.push_back(entry.id);
    commitInFlight_ = true;
    // The buffer is captured by reference, so it must outlive the injection's completion.
    injector.inject(text, true, [&buffer, ids, completion](InjectionOutcome outcome) {
        AppDelegate* d = AppDelegate::shared();
        // The flag is cleared before the outcome is reported, so a commit started by the
        // completion is not refused.
        if (d) d->commitInFlight_ = false;
        // A message means the insertion failed. The entries then stay staged, and an error cue
        // plays.
        if (auto message = DictationController::insertionFailureMessage(outcome)) {
            IndicatorWindowController::shared().updateState(IndicatorMode::error(*message, std::nullopt));
            SoundCues::shared().play(SoundCue::error);
        } else {
            buffer.take(ids, StagingJoiner::blankLine);
            // An open hub lists what is still staged.
            HubWindowController::shared().stagingChanged();
        }
        if (d) d->menuNeedsUpdate();
        // The optional completion gets the outcome last, after the buffer and menu are updated.
        if (completion) completion(outcome);
    });
}

void AppDelegate::quitApp() {
    // Before runUntilQuit sets onQuit, and after it returns, the Quit item does nothing.
    if (onQuit) onQuit();
}

void AppDelegate::runUntilQuit() {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // g_unix_signal_add calls this from the main loop, not inside the signal handler, so quitting
    // the loop from it is allowed. The sources are removed explicitly once the loop ends.
    auto quitLoop = +[](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_CONTINUE;
    };
    const guint onInterrupt = g_unix_signal_add(SIGINT, quitLoop, loop);
    const guint onTerminate = g_unix_signal_add(SIGTERM, quitLoop, loop);
    // The session ending hangs up on the programs started in it.
    const guint onHangUp = g_unix_signal_add(SIGHUP, quitLoop, loop);
    onQuit = [loop] { g_main_loop_quit(loop); };
    g_main_loop_run(loop);
    // onQuit is cleared before the loop is released, so a later Quit cannot reach a freed loop.
    onQuit = nullptr;
    g_source_remove(onInterrupt);
    g_source_remove(onTerminate);
    g_source_remove(onHangUp);
    g_main_loop_unref(loop);
    // Teardown runs only after the loop has stopped, whichever signal or menu item stopped it.
    applicationWillTerminate();
}
