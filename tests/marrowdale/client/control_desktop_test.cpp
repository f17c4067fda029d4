// The built MarrowdaleClient program with a client API token against nginx (release and
// preflight over HTTPS, reached through a CONNECT proxy because the program's built-in
// server URL is fixed) and the test control server (WebTransport, dialled directly):
// `--once` reports the control channel connected; the window, on a real X server under
// xvfb-run, runs the control watcher, and a picture of the screen is kept as an artifact.
#include <gtest/gtest.h>
#include <signal.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <set>

#include "connect_proxy.h"
#include "control_test_site.h"
#include "marrowdale/contracts/duckdb_database.h"

namespace marrowdale::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path program() { return binaryDir() / "bin/MarrowdaleClient-loopback"; }

class ControlDesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        proxy.setTarget(static_cast<std::uint16_t>(std::stoi(site.serverURL().substr(18))));
    }
    std::vector<std::string> environment() const {
        const std::string proxyURL = "http://127.0.0.1:" + std::to_string(proxy.port());
        return {"HOME=" + home.path().string(),
                "SSL_CERT_FILE=" + site.caFile().string(),
                "https_proxy=" + proxyURL,
                "HTTPS_PROXY=" + proxyURL,
                "no_proxy",
                "NO_PROXY",
                "all_proxy",
                "ALL_PROXY",
                "XDG_DATA_HOME",
                "MARROWDALE_CLIENT_API_TOKEN=" + std::string(ControlTestSite::kToken),
                "TMPDIR=" + home.path().string(),
                "LOG_LEVEL=critical"};
    }
    fs::path data() const { return home.path() / ".local/share/Marrowdale"; }
    std::string query(const std::string& sql) const {
        return contracts::DuckDBDatabase(data() / "client.duckdb", true).queryCSV(sql, false);
    }

    ControlTestSite site;
    ConnectProxy proxy;
    TempDir home;
};

/// `head` followed by a whole number of milliseconds.
bool latencyLine(const std::string& line, const std::string& head) {
    return line.rfind(head, 0) == 0 && line.size() > head.size() &&
           line.find_first_not_of("0123456789", head.size()) == std::string::npos;
}

// With a token the release descriptor comes over WebTransport, and the control channel's
// own check (fetch_events, limit 1) reports it connected with its latency.
TEST_F(ControlDesktopTest, OnceWithATokenReportsWebTransportConnected) {
    ProcessResult run = runProcess({program().string(), "--once"}, [&] {
        auto env = environment();
        env.push_back("DISPLAY");
        env.push_back("WAYLAND_DISPLAY");
        return env;
    }());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const auto out = linesOf(run.out);
    ASSERT_EQ(out.size(), 6U) << run.out;
    EXPECT_EQ(out[0], "state=update_available");
    EXPECT_EQ(out[1], std::string("server_release=") + ControlTestSite::kRelease);
    EXPECT_EQ(out[2], "client_release=not_installed");
    EXPECT_EQ(out[3], "defaults_ok=false");
    EXPECT_TRUE(latencyLine(out[4], "nginx=connected latency_ms=")) << out[4];
    EXPECT_TRUE(latencyLine(out[5], "webtransport=connected latency_ms=")) << out[5];

    // Two control requests, each on a connection of its own: the release and the check.
    auto actions = site.actions();
    std::sort(actions.begin(), actions.end());
    EXPECT_EQ(actions, (std::vector<std::string>{"current_release", "fetch_events"}));
    std::set<std::uint64_t> connections;
    for (const auto& r : site.control->requests()) {
        connections.insert(r.connection);
        if (r.request["action"] == "fetch_events") {
            EXPECT_EQ(r.request["limit"], 1);
            EXPECT_FALSE(r.request.contains("after_event_id"));
        }
    }
    EXPECT_EQ(connections.size(), 2U);
    EXPECT_EQ(query("SELECT state FROM endpoint_status WHERE endpoint = 'WebTransport' ORDER BY checked_at DESC LIMIT 1"),
              "connected\n");
}

// The window's control watcher: it fetches the posted events, runs the sync that one of
// them asks for and acknowledges both; the window shows the watcher's lines. Needs an X
// display (registered under xvfb-run); the screen is kept as a picture.
TEST_F(ControlDesktopTest, WindowRunsTheControlWatcher) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "needs an X display (runs under xvfb-run)";
    site.postEvents({controlEvent("e1", "server_message", "Maintenance tonight at 22:00"),
                     controlEvent("e2", "sync_required", "Release 2026-05-01 is out")});
    auto env = environment();
    env.push_back("QT_QPA_PLATFORM=xcb");
    RunningProgram window({program().string()}, env);
    const auto recorded = [&](const std::string& action) {
        const auto all = site.actions();
        return std::find(all.begin(), all.end(), action) != all.end();
    };
    ASSERT_TRUE(window.waitFor([&] { return recorded("fetch_events after e2"); }, 240s)) << window.err();
    // The window refreshes after each watcher line: a status check whose control channel
    // probe is a fetch_events with limit 1. Settled: such a check came after the sync's
    // report, and the watcher has polled three more times since.
    const auto settled = [&] {
        const auto requests = site.control->requests();
        std::optional<std::size_t> report;
        std::optional<std::size_t> check;
        int pollsAfter = 0;
        for (std::size_t i = 0; i < requests.size(); ++i) {
            const nlohmann::json& r = requests[i].request;
            if (!r.is_object()) continue;
            if (r.value("action", "") == "sync_run_report") report = i;
            if (report && r.value("action", "") == "fetch_events" && r.value("limit", 0) == 1) {
                check = i;
                pollsAfter = 0;
            } else if (check && r.value("after_event_id", "") == "e2") {
                ++pollsAfter;
            }
        }
        return pollsAfter >= 3;
    };
    ASSERT_TRUE(window.waitFor(settled, 120s)) << ::testing::PrintToString(site.actions());
    const auto actions = site.actions();
    ASSERT_GE(actions.size(), 4U);
    EXPECT_TRUE(recorded("ack_event e1"));
    EXPECT_TRUE(recorded("ack_event e2"));
    EXPECT_TRUE(recorded("sync_run_report"));
    EXPECT_EQ(query("SELECT \"value\" FROM client_state WHERE \"key\" = 'last_control_sync_trigger'"),
              "sync_required\n");
    EXPECT_EQ(query("SELECT \"value\" FROM client_state WHERE \"key\" = 'last_control_event_id'"), "e2\n");

    // The picture of the whole screen, taken through the same X server.
    static int argc = 1;
    static char name[] = "control_desktop_test";
    static char* argv[] = {name, nullptr};
    QGuiApplication application(argc, argv);
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    const QImage shot = screen->grabWindow(0).toImage();
    const fs::path folder = binaryDir() / "test-artifacts/control-window";
    fs::create_directories(folder);
    const fs::path file = folder / "desktop-control-watcher.png";
    EXPECT_TRUE(shot.save(QString::fromStdString(file.string())));
    // Not a blank screen: the window is drawn.
    std::set<QRgb> colours;
    for (int y = 0; y < shot.height() && colours.size() < 16; y += 7) {
        for (int x = 0; x < shot.width() && colours.size() < 16; x += 7) colours.insert(shot.pixel(x, y));
    }
    EXPECT_GE(colours.size(), 16U) << file;

    window.signal(SIGTERM);
    (void)window.wait(30s);
}

}  // namespace
}  // namespace marrowdale::testing
