/*
 * Checks that the helper process started by a rewrite is gone once the status menu's Quit item is
 * activated. The test runs one rewrite against a fake model server so that a helper exists, and
 * records its pid. It then queues the menu activation and runs the delegate's loop until it quits.
 * A local guard object shuts the rewrite service down and drops the bundle override however the
 * test ends.
 */
#include "App/AppDelegate.h"

#include <gtest/gtest.h>

#include "support/RequireService.h"

#include <gtk/gtk.h>
#include <signal.h>

#include <optional>

#include "Base/AppPaths.h"
#include "Platform/Bundle.h"
#include "Platform/Queues.h"
#include "Text/PolishService.h"
#include "support/FakeModelServer.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {
// Searches only the menu's direct children, skipping separators and any child that is not a menu
// item, and returns the first whose label equals title exactly, or nullptr when none does.
GtkWidget* menuItemTitled(GtkWidget* menu, const std::string& title) {
    GtkWidget* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* l = children; l && !found; l = l->next)
        if (GTK_IS_MENU_ITEM(l->data) && !GTK_IS_SEPARATOR_MENU_ITEM(l->data) &&
            title == gtk_menu_item_get_label(GTK_MENU_ITEM(l->data)))
            found = GTK_WIDGET(l->data);
    // Frees only the list that gtk_container_get_children returned; the widgets stay owned by the
    // menu, so the returned pointer stays usable.
    g_list_free(children);
    return found;
}
}  // namespace

// The rewrite helper is our child: choosing Quit in the status menu must end
// it with the program, not leave it running on its own.
TEST(Quit, ChoosingQuitInTheStatusMenuEndsTheRewriteHelper) {
    ONDIRA_REQUIRE_SERVICE(std::getenv("DISPLAY") && gtk_init_check(nullptr, nullptr), "no X display");
    TempDir state;
    ScopedEnv isolated(AppPaths::selfTestStateDirVariable, state.path.string());
    platform::Bundle::overrideBundleDirectory(fs::path(ONDIRA_BUNDLE_DIR));
    // Because this cleanup is a destructor, it still runs when an ASSERT below returns early from
    // the test.
    struct Cleanup {
        ~Cleanup() {
            PolishService::shared().shutdown();  // whatever the test saw, no helper outlives it
            platform::Bundle::overrideBundleDirectory(std::nullopt);
        }
    } cleanup;
    FakeModelServer server;
    server.onChat([](const nlohmann::json&) { return FakeModelServer::completion("\"Hello.\""); });
    ScopedEnv endpoint("MIRVANE_ENDPOINT", server.url());
    ScopedEnv model("MIRVANE_MODEL", std::nullopt);

    AppDelegate* delegate = new AppDelegate();
    std::optional<PolishService::RewriteOutcome> got;
    PolishService::shared().rewrite("polish", "hello", std::nullopt,
                                    [&](const PolishService::RewriteOutcome& o) { got = o; });
    platform::MainQueue::pump(40, [&] { return got.has_value(); });
    ASSERT_TRUE(got.has_value()) << "the rewrite never finished";
    ASSERT_TRUE(got->isSuccess()) << got->description();
    const std::optional<pid_t> helper = PolishService::shared().currentChildPid();
    ASSERT_TRUE(helper);
    // Signal 0 sends nothing; kill returns 0 only while a process with this pid exists.
    ASSERT_EQ(::kill(*helper, 0), 0);

    GtkWidget* quit = menuItemTitled(delegate->menu(), "Quit Ondira");
    ASSERT_TRUE(quit);
    // The activation is queued rather than called directly, so it fires from inside the loop that
    // runUntilQuit runs.
    platform::MainQueue::async([quit] { gtk_menu_item_activate(GTK_MENU_ITEM(quit)); });
    delegate->runUntilQuit();
    EXPECT_EQ(PolishService::shared().currentChildPid(), std::nullopt);
    EXPECT_NE(::kill(*helper, 0), 0) << "the helper " << *helper << " still runs after Quit";
}
