// h3-serve, the real server binary, against raw clients over UDP on 127.0.0.1 that complete
// their handshake and then send STREAM frames leaving gaps they never fill: ten connections each
// send four one-byte frames just below the stream limits the server announced. The server's
// anonymous memory grows by what it holds for those bytes, not by the spans below them (16 MiB
// each, 640 MiB in all, when the receive buffers reached to the highest offset), and every
// connection stays open.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "corvalis/quic/core/frame.h"
#include "engine_test_pki.h"
#include "ngtcp2_peer.h"
#include "raw_quic_client.h"

namespace corvalis::http3 {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using corvalis::testing::RawQUICClient;
using tls::testing::EnginePKI;

/// h3-serve on a free port serving an empty folder.
struct ReassemblyServe {
    std::unique_ptr<corvalis::testing::PeerProcess> process;
    std::uint16_t port = 0;

    ReassemblyServe() {
        const fs::path dir = fs::temp_directory_path() / ("h3-serve-reassembly-" + std::to_string(::getpid()));
        fs::create_directories(dir / "root");
        process = std::make_unique<corvalis::testing::PeerProcess>(
            std::vector<std::string>{H3_SERVE_PATH, "--cert", EnginePKI::shared().serverCert, "--key",
                                     EnginePKI::shared().serverKey, "--root", (dir / "root").string()},
            dir / "serve.log");
        const std::regex listening("listening 127\\.0\\.0\\.1:([0-9]+)\n");
        std::smatch match;
        std::string out;
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (!std::regex_search(out = process->output(), match, listening) && std::chrono::steady_clock::now() < end &&
               !process->exitStatus())
            std::this_thread::sleep_for(20ms);
        if (std::regex_search(out, match, listening)) port = static_cast<std::uint16_t>(std::stoi(match[1].str()));
    }

    /// The server's anonymous resident memory (RssAnon in /proc/<pid>/status), in bytes.
    std::optional<std::uint64_t> anonymousMemory() const {
        std::ifstream status("/proc/" + std::to_string(process->pid()) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("RssAnon:", 0) == 0) return std::stoull(line.substr(8)) * 1024;  // "RssAnon:  123 kB"
        }
        return std::nullopt;
    }
};

TEST(H3ServeReassemblyTest, SparseBytesJustBelowTheStreamLimitsDoNotPinTheirSpans) {
    ReassemblyServe serve;
    ASSERT_NE(serve.port, 0) << serve.process->output();
    // A first connection settles what every connection costs (keys, buffers, the HTTP/3 streams).
    {
        RawQUICClient warm(serve.port);
        ASSERT_TRUE(warm.completeHandshake());
        (void)warm.receiveOpened(200ms, 2s);
    }
    const auto before = serve.anonymousMemory();
    ASSERT_TRUE(before.has_value());

    static const Bytes kOne(1, 0x42);
    std::vector<std::unique_ptr<RawQUICClient>> clients;
    std::uint64_t streamCredit = 0;
    for (int i = 0; i < 10; ++i) {
        clients.push_back(std::make_unique<RawQUICClient>(serve.port));
        RawQUICClient& raw = *clients.back();
        ASSERT_TRUE(raw.completeHandshake()) << "client " << i;
        streamCredit = raw.serverTransportParameters().initialMaxStreamDataBidiRemote;
        ASSERT_GT(streamCredit, 1u);
        std::vector<quic::Frame> frames;
        for (std::uint64_t stream : {0u, 4u, 8u, 12u})
            frames.push_back(quic::StreamFrame{stream, streamCredit - 1, ByteView(kOne), false, true});
        raw.sendApplication(frames);
        const auto answer = raw.receiveOpened(200ms, 2s);
        EXPECT_FALSE(corvalis::testing::findConnectionClose(answer).has_value()) << "client " << i;
    }
    const auto after = serve.anonymousMemory();
    ASSERT_TRUE(after.has_value());
    const std::uint64_t growth = *after > *before ? *after - *before : 0;
    RecordProperty("anonymousMemoryGrowth", std::to_string(growth));
    // Forty spans below the bytes would be forty stream windows; what the connections themselves
    // cost stays far below one.
    EXPECT_LT(growth, 32u << 20) << "grew by " << growth << " bytes; stream credit " << streamCredit;
    EXPECT_LT(growth, 4 * streamCredit) << "grew by " << growth << " bytes";
}

}  // namespace
}  // namespace corvalis::http3
