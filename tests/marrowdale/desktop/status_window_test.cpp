// The status window over a model with scripted operations, on Qt's offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableWidget>

#include <cstdlib>
#include <vector>

#include <QImage>
#include <QPixmap>
#include <filesystem>

#include "manual_executor.h"
#include "marrowdale/desktop/status_window.h"

namespace marrowdale::desktop {
namespace {

using client::ClientDefaultStatus;
using client::ClientStatusSnapshot;
using client::EndpointConnectionState;

// Qt needs one application object before the first widget, and it keeps using argc and argv, so
// all of them are static. The object is created on the first call, shared by the tests of this
// process and never deleted.
QApplication& application() {
    static int argc = 1;
    static char name[] = "status_window_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// Fixture with a real model and window over scripted services. The model's work lands in the
// manual executor, so a test can look at the window while a check or sync is still pending and
// then call drain() to let it finish. Tests script the outcome by changing snapshot or syncError
// before the drain.
class StatusWindowTest : public ::testing::Test {
protected:
    StatusWindowTest() {
        // Must come before the window is built below. The API token is then removed from the
        // environment, so that a token set on the developer's machine cannot change the control
        // channel message.
        application();
        ::unsetenv("MARROWDALE_CLIENT_API_TOKEN");
        snapshot.state = client::ClientSyncState::updateAvailable;
        snapshot.serverReleaseID = "release_20260502_V4";
        snapshot.checkedAt = "2026-05-02T08:00:00Z";
        snapshot.minecraftDirectory = "/home/p/.minecraft";
        snapshot.localDatabase = "/home/p/.local/share/Marrowdale/client.duckdb";
        snapshot.nginx = {"nginx", EndpointConnectionState::connected, 42, "connected", snapshot.checkedAt};
        // No latency here, unlike nginx above, so both forms of the indicator's detail text are
        // covered.
        snapshot.webTransport = {"WebTransport", EndpointConnectionState::cannotConnect, std::nullopt,
                                 "HTTP 404 for https://x/api", snapshot.checkedAt};
        // One good row and one unknown row: the summary needs attention until the second is
        // removed.
        snapshot.defaultsHealth = {
            {"shader", "Shader pack", "BSL_v10.1.3.zip", "BSL_v10.1.3.zip", ClientDefaultStatus::ok, "optionsshaders.txt"},
            {"java_runtime", "Java runtime", "managed", "unavailable", ClientDefaultStatus::unknown, "launcher"}};
        // Reads the fixture's snapshot when the check runs, not when the model is built. A test
        // can therefore change snapshot and refresh without making a new model.
        services.checkAndRecord = [this](const client::ClientStatusConfiguration&, std::stop_token) {
            return snapshot;
        };
        // The return type has to be spelled out: the body only throws, so it would be deduced as
        // void and would not fit the sync service. The error text is read at the time of the run.
        services.sync = [this](const client::ClientSyncConfiguration&, std::stop_token) -> client::ClientSyncResult {
            throw std::runtime_error(syncError);
        };
        // Returns at once without reporting an event, so a drain does not get stuck in a watcher.
        services.watch = [](const client::ClientSyncConfiguration&, std::stop_token,
                            const std::function<void(const std::string&)>&) {};
        configuration.serverURL = "https://marrowdale.example/";
        model = std::make_unique<ClientStatusModel>(configuration, executor, services);
        window = std::make_unique<StatusWindow>(*model);
    }

    // The window goes before the model it shows. Work still queued may hold the executor that
    // stores it, a cycle that would keep both alive, so the queues are emptied last.
    ~StatusWindowTest() override {
        window.reset();
        model.reset();
        executor->clear();
    }

    // Looks a child up by object name at any depth; the type is QLabel unless given. A missing
    // widget is reported by name but does not end the test, and the null pointer is returned as it
    // is.
    template <typename T = QLabel>
    T* find(const char* name) {
        T* widget = window->findChild<T*>(name);
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }

    // Reads the palette's text colour, so the colour checks depend on the window setting its
    // colours through that palette role.
    static QColor color(QWidget* widget) { return widget->palette().color(QPalette::WindowText); }

    ClientStatusSnapshot snapshot;
    std::string syncError = "checksum mismatch: mods/a.jar";
    ModelServices services;
    client::ClientStatusConfiguration configuration;
    // Shared with the model; the test keeps its own handle so that it can drain the queues.
    std::shared_ptr<testing::ManualExecutor> executor = std::make_shared<testing::ManualExecutor>();
    std::unique_ptr<ClientStatusModel> model;
    // Declared after the model, and in each test that replaces the two it is reset first.
    std::unique_ptr<StatusWindow> window;
};

TEST_F(StatusWindowTest, BeforeTheFirstCheckOnlyTheHeaderServerRowAndEmptyStateShow) {
    // Both are only queued here, which leaves the window in its state before the first result
    // until the drain below.
    window->show();  // asks for a check and starts the watcher
    EXPECT_EQ(window->windowTitle(), "Marrowdale Client");
    EXPECT_EQ(window->size(), QSize(920, 640));
    EXPECT_EQ(find("title")->text(), "Marrowdale Client");
    EXPECT_EQ(find("subtitle")->text(), "Read-only sync status");
    EXPECT_EQ(find<QLineEdit>("serverURLField")->placeholderText(), "Server URL");
    EXPECT_EQ(find<QLineEdit>("serverURLField")->text(), "https://marrowdale.example/");
    EXPECT_EQ(find<QPushButton>("useButton")->text(), "Use");
    EXPECT_EQ(find<QPushButton>("syncNowButton")->shortcut(), QKeySequence("Ctrl+S"));
    EXPECT_EQ(find<QPushButton>("refreshButton")->shortcut(), QKeySequence("Ctrl+R"));
    EXPECT_FALSE(find<QPushButton>("refreshButton")->icon().isNull());
    // The fixture removed the token, so the control channel has nothing to connect with.
    EXPECT_EQ(model->controlMessage(), "Control channel waiting for client credentials.");
    auto* stack = window->findChild<QStackedWidget*>();
    ASSERT_NE(stack, nullptr);
    EXPECT_EQ(stack->currentWidget()->objectName(), "emptyState");
    EXPECT_EQ(find("emptyTitle")->text(), "No status yet");
    EXPECT_EQ(find("emptyDescription")->text(),
              "Refresh reads the server release, local release marker, defaults health, and writes a local DuckDB "
              "status row.");
    EXPECT_FALSE(find<QPushButton>("refreshButton")->isEnabled()) << "the first check is running";
    // A running check blocks only another check, not a sync.
    EXPECT_TRUE(find<QPushButton>("syncNowButton")->isEnabled());

    // Runs the check and then the main-thread work that hands its result to the window, which
    // swaps the empty page for the content.
    executor->drain();
    EXPECT_EQ(stack->currentWidget()->objectName(), "contentScroll");
    EXPECT_TRUE(find<QPushButton>("refreshButton")->isEnabled());
}

TEST_F(StatusWindowTest, SnapshotTextsAndColours) {
    window->show();
    executor->drain();
    EXPECT_EQ(find("stateBadge")->text(), "Update Available");
    EXPECT_EQ(find("stateDescription")->text(), "A newer server release is available.");
    EXPECT_EQ(find("serverRelease")->text(), "release_20260502_V4");
    // The fixture never sets localReleaseID, so the placeholder shows.
    EXPECT_EQ(find("clientRelease")->text(), "not installed");
    // The unknown Java row alone is enough for this.
    EXPECT_EQ(find("defaultsValue")->text(), "Needs attention");
    EXPECT_EQ(find("lastCheck")->text(), "2026-05-02T08:00:00Z");
    EXPECT_EQ(find("minecraftPath")->text(), "Minecraft: /home/p/.minecraft");
    EXPECT_EQ(find("databasePath")->text(), "Local DuckDB: /home/p/.local/share/Marrowdale/client.duckdb");
    // isHidden() asks whether the label itself was hidden, whatever its parents do, so the result
    // does not depend on which page is showing.
    EXPECT_TRUE(find("errorMessage")->isHidden());
    EXPECT_EQ(find("controlMessage")->text(), "Control channel waiting for client credentials.");
    EXPECT_EQ(color(find("controlMessage")), StatusColors::secondary());
    EXPECT_TRUE(find("syncMessage")->isHidden());

    auto* nginx = find<QWidget>("nginxIndicator");
    // Both indicators use the same child names, so the search starts at the indicator and not at
    // the window.
    EXPECT_EQ(nginx->findChild<QLabel*>("label")->text(), "nginx");
    EXPECT_EQ(nginx->findChild<QLabel*>("stateText")->text(), "connected");
    EXPECT_EQ(color(nginx->findChild<QLabel*>("stateText")), StatusColors::green());
    // Latency and message are joined when there is a latency.
    EXPECT_EQ(nginx->findChild<QLabel*>("detail")->text(), "42 ms - connected");
    EXPECT_EQ(nginx->toolTip(), "connected");
    auto* wt = find<QWidget>("webTransportIndicator");
    EXPECT_EQ(wt->findChild<QLabel*>("stateText")->text(), "cannot connect");
    EXPECT_EQ(color(wt->findChild<QLabel*>("stateText")), StatusColors::red());
    EXPECT_EQ(wt->findChild<QLabel*>("detail")->text(), "HTTP 404 for https://x/api") << "no latency: message alone";
    EXPECT_EQ(wt->toolTip(), "HTTP 404 for https://x/api");

    auto* table = find<QTableWidget>("defaultsTable");
    ASSERT_EQ(table->rowCount(), 2);
    ASSERT_EQ(table->columnCount(), 5);
    const QStringList headers = {"Status", "Default", "Desired", "Observed", "Source"};
    for (int c = 0; c < 5; ++c) {
        EXPECT_EQ(table->horizontalHeaderItem(c)->text(), headers[c]);
    }
    EXPECT_GE(table->minimumHeight(), 230);
    EXPECT_EQ(table->item(0, 0)->text(), "ok");
    EXPECT_EQ(table->item(0, 0)->foreground().color(), StatusColors::green());
    EXPECT_EQ(table->item(1, 0)->text(), "unknown");
    // Unknown is orange in the table, apart from the red used for failures.
    EXPECT_EQ(table->item(1, 0)->foreground().color(), StatusColors::orange());
    EXPECT_EQ(table->item(1, 1)->text(), "Java runtime");

    // A later check replaces everything in place.
    snapshot.state = client::ClientSyncState::offline;
    // The server release falls back to its placeholder, "offline", once the ID is gone.
    snapshot.serverReleaseID.reset();
    snapshot.errorMessage = "HTTP 502 for https://x/";
    // Removes the unknown row. Only the good shader row is left, so the summary has to turn to OK.
    snapshot.defaultsHealth.pop_back();
    // Only queues the check; the window changes during the drain.
    model->refresh();
    executor->drain();
    EXPECT_EQ(find("stateBadge")->text(), "Server Offline");
    EXPECT_EQ(find("stateDescription")->text(), "Cannot reach the release server.");
    EXPECT_EQ(find("serverRelease")->text(), "offline");
    EXPECT_EQ(find("defaultsValue")->text(), "OK");
    EXPECT_FALSE(find("errorMessage")->isHidden());
    EXPECT_EQ(find("errorMessage")->text(), "HTTP 502 for https://x/");
    EXPECT_EQ(color(find("errorMessage")), StatusColors::red());
}

TEST_F(StatusWindowTest, FailureMessagesAreRedAndSyncNowIsDisabledWhileItRuns) {
    window->show();
    executor->drain();
    // The click queues the sync and marks it as running. Since nothing has been drained yet, the
    // disabled button can be observed here.
    find<QPushButton>("syncNowButton")->click();
    EXPECT_FALSE(find<QPushButton>("syncNowButton")->isEnabled());
    EXPECT_TRUE(find<QPushButton>("refreshButton")->isEnabled());
    executor->drain();
    EXPECT_TRUE(find<QPushButton>("syncNowButton")->isEnabled());
    // The text of the exception thrown by the sync service, behind a fixed prefix.
    EXPECT_EQ(find("syncMessage")->text(), "Sync failed: checksum mismatch: mods/a.jar");
    EXPECT_EQ(color(find("syncMessage")), StatusColors::red());

    // A successful run's summary is secondary.
    services.sync = [](const client::ClientSyncConfiguration&, std::stop_token) {
        client::ClientSyncResult r;
        r.message = "all synced, no downloads required";
        // filesVerified is the only count set; the downloads stay at zero, which gives "0
        // downloaded, 8 verified." after the message.
        r.filesVerified = 8;
        return r;
    };
    // Copied after sync was replaced, so the new model gets both the successful sync and the
    // failing watcher.
    ModelServices failingWatcher = services;
    failingWatcher.watch = [](const client::ClientSyncConfiguration&, std::stop_token,
                              const std::function<void(const std::string&)>&) {
        throw std::runtime_error("the control-event watcher is not available in this build");
    };
    // The next line destroys the old model, so its window has to be gone first.
    window.reset();
    model = std::make_unique<ClientStatusModel>(configuration, executor, failingWatcher);
    window = std::make_unique<StatusWindow>(*model);
    ::setenv("MARROWDALE_CLIENT_API_TOKEN", "t", 1);
    // Showing the window starts the watcher, so the token must be in place by now. It stays until
    // the drain has run the watcher and is then removed for the tests that follow.
    window->show();
    executor->drain();
    ::unsetenv("MARROWDALE_CLIENT_API_TOKEN");
    // The exception from the watcher ends up in the control message and not in the sync message.
    EXPECT_EQ(find("controlMessage")->text(),
              "Control channel stopped: the control-event watcher is not available in this build");
    EXPECT_EQ(color(find("controlMessage")), StatusColors::red());
    find<QPushButton>("syncNowButton")->click();
    executor->drain();
    EXPECT_EQ(find("syncMessage")->text(), "all synced, no downloads required 0 downloaded, 8 verified.");
    EXPECT_EQ(color(find("syncMessage")), StatusColors::secondary());
}

TEST_F(StatusWindowTest, TheServerFieldFeedsUse) {
    window->show();
    executor->drain();
    auto* field = find<QLineEdit>("serverURLField");
    // Selecting everything makes the insert replace the old address instead of adding to it.
    // setText() would not do here, because it does not emit textEdited.
    field->selectAll();
    field->insert("https://other.example/");  // like typing: textEdited
    // Typing reaches the model's draft address at once, while the configuration keeps the old one
    // until Use is clicked.
    EXPECT_EQ(model->serverURL(), "https://other.example/");
    EXPECT_EQ(model->configuration().serverURL, "https://marrowdale.example/");
    find<QPushButton>("useButton")->click();
    EXPECT_EQ(model->configuration().serverURL, "https://other.example/");
}

// The model may outlive its window: later changes no longer reach the window that is gone.
TEST_F(StatusWindowTest, TheModelMayOutliveItsWindow) {
    window->show();
    executor->drain();
    // Only the window goes. The refresh and sync below still notify about changes, which would
    // touch a deleted window if it were still connected.
    window.reset();
    model->refresh();
    model->syncNow();
    executor->drain();
    EXPECT_EQ(model->syncMessage(), "Sync failed: checksum mismatch: mods/a.jar");
    // A new window takes over the model's present state when it is built: the message is there
    // without show() or another drain.
    window = std::make_unique<StatusWindow>(*model);
    EXPECT_EQ(find("syncMessage")->text(), "Sync failed: checksum mismatch: mods/a.jar");
}

// Every state's badge shows its whole title. The window of each state is kept as a
// picture in build/test/test-artifacts/.
TEST_F(StatusWindowTest, EveryStateBadgeShowsItsTitle) {
    // The folder for the pictures comes from the environment; without the variable the test fails
    // here.
    const char* binary = std::getenv("MARROWDALE_BINARY_DIR");
    ASSERT_NE(binary, nullptr);
    const std::filesystem::path artifacts = std::filesystem::path(binary) / "test-artifacts";
    std::filesystem::create_directories(artifacts);
    struct Case {
        client::ClientSyncState state;
        const char* title;
        const char* file;
    };
    const std::vector<Case> cases = {
        {client::ClientSyncState::synced, "Synced", "status-window-synced.png"},
        {client::ClientSyncState::updateAvailable, "Update Available", "status-window-update-available.png"},
        {client::ClientSyncState::offline, "Server Offline", "status-window-offline.png"},
        {client::ClientSyncState::repairNeeded, "Repair Needed", "status-window-repair-needed.png"},
    };
    // Kept because the font is set for the whole application and has to be put back at the end.
    const QFont standardFont = QApplication::font();
    // The platform's own size, then a large one in a window at its smallest: the grid must
    // not squeeze the badge below its title.
    for (const int pointSize : {0, 32})
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.title) + " at " + std::to_string(pointSize) + " pt");
        // Size 0 stands for the unchanged platform font, as setPointSize() needs a value above
        // zero.
        QFont font = standardFont;
        if (pointSize > 0) {
            font.setPointSize(pointSize);
        }
        // Set before the window is built, so that its layout and minimum size are worked out with
        // this font.
        QApplication::setFont(font);
        // Each state as the first one a new window shows.
        snapshot.state = c.state;
        // The window is released first because the next line destroys the model it shows.
        window.reset();
        model = std::make_unique<ClientStatusModel>(configuration, executor, services);
        window = std::make_unique<StatusWindow>(*model);
        window->show();
        if (pointSize > 0) {
            // The tightest size the window allows, where a badge that can shrink would cut its
            // title.
            window->resize(window->minimumSize());
        }
        executor->drain();
        // Handles the layout events the new text has caused; before that the badge may still have
        // its old size.
        QApplication::processEvents();
        QLabel* badge = find("stateBadge");
        ASSERT_EQ(badge->text(), c.title);
        // Pictures are taken at the platform size only. The large pass uses the same file names
        // and would overwrite them.
        if (pointSize == 0) {
            const QImage picture = window->grab().toImage();
            ASSERT_TRUE(picture.save(QString::fromStdString((artifacts / c.file).string()), "PNG"));
        }

        // The whole title fits inside the badge's padding.
        const QFontMetrics metrics(badge->font());
        // The 20 and 12 pixels are the padding of both sides together: a title 100 pixels wide
        // needs a badge of at least 120.
        EXPECT_GE(badge->width(), metrics.horizontalAdvance(badge->text()) + 20) << badge->width();
        EXPECT_GE(badge->height(), metrics.height() + 12) << badge->height();

        // And it is drawn: the badge holds pixels of the title's own colour.
        const QColor ink = StateBadge::of(c.state).color;
        // The badge's position is relative to its parent, so it is mapped to the window, which is
        // what gets grabbed.
        const QRect area(badge->mapTo(window.get(), QPoint(0, 0)), badge->size());
        const QImage badgePicture = window->grab(area).toImage();
        int inked = 0;
        // The loops use the picture's own size, since a grab on a scaled display can have more
        // pixels than the area asked for.
        for (int y = 0; y < badgePicture.height(); ++y) {
            for (int x = 0; x < badgePicture.width(); ++x) {
                const QColor p = badgePicture.pixelColor(x, y);
                // Adds up the differences of the three channels, so slightly blended glyph edges
                // count as well. A pixel off by 20, 20 and 19 counts (59); one off by 20 in each
                // channel does not (60).
                if (std::abs(p.red() - ink.red()) + std::abs(p.green() - ink.green()) +
                        std::abs(p.blue() - ink.blue()) < 60) {
                    ++inked;
                }
            }
        }
        // At least ten matching pixels per character: 60 for "Synced", 160 for "Update Available".
        // This catches a title that is set and measured but not painted.
        EXPECT_GE(inked, 10 * static_cast<int>(badge->text().size())) << "the title is not drawn";
    }
    QApplication::setFont(standardFont);
}

}  // namespace
}  // namespace marrowdale::desktop
