// The status window over the real status check and sync against nginx serving a
// generated release: "Sync Now" runs a sync, the window then shows the synced state.
// Runs with whatever Qt platform the environment names (offscreen, or xcb under
// xvfb-run); pictures of the window before and after are kept under the build tree.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QTableWidget>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "marrowdale/client/client_sync_engine.h"
#include "marrowdale/client/settings/built_in_settings.h"
#include "marrowdale/desktop/client_status_model.h"
#include "marrowdale/desktop/status_application.h"
#include "marrowdale/desktop/status_window.h"
#include "../sync/support/sync_test_support.h"

namespace marrowdale::testing {
namespace {

namespace fs = std::filesystem;
using desktop::ClientStatusModel;
using desktop::StatusWindow;

// Passed to the release generator and later expected in both release labels, so the expectation
// cannot drift from what is published.
constexpr const char* kRelease = "release_20260501_V3";

// QApplication keeps using argc and argv for as long as it lives, so they are static rather than
// locals. The first call creates the application and it is not deleted, so later calls get the
// same one.
QApplication& application() {
    static int argc = 1;
    static char name[] = "status_window_sync_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// Checks the condition first, then lets Qt deliver pending events on this thread, until the
// condition holds or the limit passes. Sleeping instead would hold back the events that the model
// and the widgets depend on.
bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(180)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

// A label that is not found gives a text such as "<missing stateBadge>", so the comparison fails
// with a readable message instead of a null access.
QString text(const QWidget& window, const char* name) {
    auto* label = window.findChild<QLabel*>(name);
    return label != nullptr ? label->text() : QString("<missing %1>").arg(name);
}

// The platform name goes in front, as in "offscreen-before-sync.png", so runs under different
// platforms do not overwrite each other's pictures.
fs::path artifact(const std::string& name) {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    const fs::path folder = binaryDir() / "test-artifacts/status-window";
    fs::create_directories(folder);
    return folder / (std::string(platform != nullptr ? platform : "default") + "-" + name);
}

TEST(StatusWindowSyncTest, SyncNowRunsARealSyncAndTheWindowShowsTheSyncedState) {
    application();
    ::unsetenv("MARROWDALE_CLIENT_API_TOKEN");
    NginxReleaseServer server;
    const fs::path fake = binaryDir() / "fake-runtime";
    // Taken from the client's own settings, so the release publishes the archive under the name
    // the client has built in.
    const std::string java = client::builtInSettings().javaArchiveName;
    // Each --add value is the path inside the release, an equals sign, and the local file that
    // supplies it.
    server.generateRelease(kRelease, {"--add", "tools/" + java + "=" + (fake / java).string(), "--add",
                                      "tools/neoforge-26.1.2.76-installer.jar=" +
                                          (fake / "neoforge-26.1.2.76-installer.jar").string()});
    server.start();
    ::setenv("SSL_CERT_FILE", server.caFile().c_str(), 1);
    TempDir home;

    auto configuration = client::ClientStatusConfiguration::productionDefault(home.path(), platform::currentHostPlatform(),
                                                                              std::nullopt);
    // The port is known only once the server has started, so the address is filled in after
    // start().
    configuration.serverURL = server.baseURL();
    {
        // The standard services, except that the sync does not look for a running game:
        // other tests on this machine start stand-ins for it.
        desktop::ModelServices services = desktop::ModelServices::standard();
        // The configuration arrives by value, so the flag changes in this copy alone. The stop
        // token is passed on, so a stop request still reaches the engine.
        services.sync = [](client::ClientSyncConfiguration sync, std::stop_token stop) {
            sync.allowWhileMinecraftRunning = true;
            return client::ClientSyncEngine(sync).sync(true, std::move(stop));
        };
        // Locals go in reverse order: the window before the model it was built from, and both
        // before the server stops.
        ClientStatusModel model(configuration, std::make_shared<desktop::QtModelExecutor>(&application()), services);
        StatusWindow window(model);
        window.show();
        // Nothing here asks for the first check; it has to start by itself. The labels below are
        // read once a snapshot exists and no refresh is running.
        ASSERT_TRUE(waitFor([&] { return model.snapshot().has_value() && !model.isRefreshing(); }));

        EXPECT_EQ(window.windowTitle(), "Marrowdale Client");
        EXPECT_EQ(text(window, "stateBadge"), "Update Available");
        EXPECT_EQ(text(window, "stateDescription"), "A newer server release is available.");
        EXPECT_EQ(text(window, "serverRelease"), kRelease);
        EXPECT_EQ(text(window, "clientRelease"), "not installed");
        EXPECT_EQ(text(window, "controlMessage"), "Control channel waiting for client credentials.");
        EXPECT_TRUE(window.grab().save(QString::fromStdString(artifact("before-sync.png").string())));

        auto* sync = window.findChild<QPushButton*>("syncNowButton");
        ASSERT_NE(sync, nullptr);
        sync->click();
        // No events are processed between the click and this check, so the click itself must have
        // disabled the button.
        EXPECT_FALSE(sync->isEnabled()) << "disabled while the sync runs";
        // The end of the sync is not enough, because the state is read from the snapshot: a
        // finished refresh must also report synced. A failed sync therefore waits out the limit
        // and then prints the sync message.
        ASSERT_TRUE(waitFor([&] {
            return !model.isSyncing() && !model.isRefreshing() && model.snapshot() &&
                   model.snapshot()->state == client::ClientSyncState::synced;
        })) << model.syncMessage().value_or("(no sync message)");

        EXPECT_TRUE(sync->isEnabled());
        // The count depends on what the generator publishes, so a change to the release contents
        // can change this text.
        EXPECT_EQ(text(window, "syncMessage"), "synced after 8 download(s) 8 downloaded, 8 verified.");
        EXPECT_EQ(text(window, "stateBadge"), "Synced");
        EXPECT_EQ(text(window, "stateDescription"), "All synced. No downloads required.");
        EXPECT_EQ(text(window, "clientRelease"), kRelease);
        EXPECT_EQ(text(window, "defaultsValue"), "OK");
        EXPECT_EQ(text(window, "minecraftPath"), QString::fromStdString("Minecraft: " + configuration.minecraftDirectory.string()));
        auto* nginx = window.findChild<QWidget*>("nginxIndicator");
        ASSERT_NE(nginx, nullptr);
        // Searched inside the indicator, not the window, so labels of the same name elsewhere
        // cannot match.
        EXPECT_EQ(nginx->findChild<QLabel*>("stateText")->text(), "connected");
        // Only the ending is compared, because the measured time in front of it varies from run to
        // run.
        EXPECT_TRUE(nginx->findChild<QLabel*>("detail")->property("fullText").toString().endsWith(" ms - connected"));
        auto* table = window.findChild<QTableWidget*>("defaultsTable");
        ASSERT_NE(table, nullptr);
        // Must be an ASSERT: item(0, 0) is null in an empty table.
        ASSERT_GT(table->rowCount(), 0);
        EXPECT_EQ(table->item(0, 0)->text(), "ok");
        EXPECT_TRUE(window.grab().save(QString::fromStdString(artifact("after-sync.png").string())));
    }
    // A failed ASSERT above returns before this line; the server's destructor then does the
    // stopping.
    server.stop();
}

}  // namespace
}  // namespace marrowdale::testing
