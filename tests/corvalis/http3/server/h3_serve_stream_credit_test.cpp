// h3-serve, the real server binary, against a raw QUIC client over UDP on 127.0.0.1, on stream
// credit sent before the stream itself: a MAX_STREAM_DATA for a request stream that arrives before
// the request (reordering does this to real clients) opens the stream and keeps the credit, so
// the answer flows past the initial credit; a MAX_STREAM_DATA for a stream the server can only
// receive on closes the connection with STREAM_STATE_ERROR (RFC 9000 section 19.10).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "corvalis/quic/core/frame.h"
#include "engine_test_pki.h"
#include "hand_made_http3.h"
#include "ngtcp2_peer.h"
#include "raw_quic_client.h"

namespace corvalis::http3 {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using corvalis::testing::RawQUICClient;
using tls::testing::EnginePKI;

fs::path scratch() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("h3-serve-credit-" + std::to_string(::getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

/// A file of `size` bytes that are not all alike.
std::string patterned(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 9));
    return bytes;
}

/// h3-serve on a free port serving a folder with big.bin (1 MiB).
struct Serve {
    std::unique_ptr<corvalis::testing::PeerProcess> process;
    std::uint16_t port = 0;
    std::string big = patterned(1 << 20);

    explicit Serve(const std::string& name) {
        const fs::path root = scratch() / (name + "-root");
        fs::create_directories(root);
        std::ofstream(root / "big.bin", std::ios::binary) << big;
        process = std::make_unique<corvalis::testing::PeerProcess>(
            std::vector<std::string>{H3_SERVE_PATH, "--cert", EnginePKI::shared().serverCert, "--key",
                                     EnginePKI::shared().serverKey, "--root", root.string()},
            scratch() / (name + ".log"));
        const std::regex listening("listening 127\\.0\\.0\\.1:([0-9]+)\n");
        std::smatch match;
        std::string out;
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (!std::regex_search(out = process->output(), match, listening) && std::chrono::steady_clock::now() < end &&
               !process->exitStatus())
            std::this_thread::sleep_for(20ms);
        if (std::regex_search(out, match, listening)) port = static_cast<std::uint16_t>(std::stoi(match[1].str()));
    }
};

TEST(H3ServeStreamCreditTest, MaxStreamDataBeforeTheRequestLetsTheAnswerPastTheInitialCredit) {
    Serve serve("credit-first");
    ASSERT_NE(serve.port, 0) << serve.process->output();
    RawQUICClient raw(serve.port);
    auto parameters = raw.validTransportParameters();
    parameters.initialMaxData = 64 << 20;
    parameters.initialMaxStreamDataBidiLocal = 64 * 1024;  // the answer's initial credit
    ASSERT_TRUE(raw.completeHandshake(parameters));

    // The credit for the whole answer comes first, in a packet of its own; then the request.
    raw.sendApplication({quic::Frame(quic::MaxStreamDataFrame{0, 4 << 20})});
    const Bytes headers = corvalis::testing::requestHeaders("/big.bin");
    raw.sendApplication({quic::Frame(quic::StreamFrame{0, 0, ByteView(headers), true})});

    Bytes response;
    std::vector<bool> arrived;  // which bytes of the stream came (a lost range comes again later)
    std::uint64_t arrivedCount = 0;
    std::optional<std::uint64_t> finalSize;
    std::uint64_t received = 0;
    bool finished = false;
    std::optional<std::uint64_t> closeCode;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end && !finished && !closeCode) {
        const auto packets = raw.receiveOpened(50ms, 1s);
        for (const auto& packet : packets) {
            if (packet.level != quic::EncryptionLevel::application) continue;
            for (const auto& frame : packet.frames) {
                if (const auto* close = frame.getIf<quic::ConnectionCloseFrame>()) closeCode = close->errorCode;
                const auto* data = frame.getIf<quic::StreamFrame>();
                if (!data || data->streamID != 0) continue;
                const std::uint64_t stop = data->offset + data->data.size();
                if (response.size() < stop) {
                    response.resize(stop);
                    arrived.resize(stop, false);
                }
                std::copy(data->data.begin(), data->data.end(), response.begin() + static_cast<std::ptrdiff_t>(data->offset));
                for (std::uint64_t i = data->offset; i < stop; ++i) {
                    if (!arrived[i]) ++arrivedCount;
                    arrived[i] = true;
                }
                received = std::max(received, stop);
                if (data->fin) finalSize = stop;
                finished = finalSize && arrivedCount == *finalSize;
            }
        }
        // Acknowledgements only: the client never raises the stream's credit again.
        raw.sendApplication({raw.applicationAck()});
        if (packets.empty() && received > 0 && received <= 64 * 1024 + 1024) break;  // stalled at the initial credit
    }
    EXPECT_FALSE(closeCode.has_value()) << "closed with " << *closeCode;
    ASSERT_TRUE(finished) << "the answer stopped at " << received << " bytes";
    const auto body = corvalis::testing::responseBody(response);
    ASSERT_TRUE(body.has_value());
    EXPECT_TRUE(std::string(body->begin(), body->end()) == serve.big) << body->size() << " bytes";
}

TEST(H3ServeStreamCreditTest, MaxStreamDataForAStreamTheServerOnlyReceivesOnIsAStreamStateError) {
    Serve serve("credit-receive-only");
    ASSERT_NE(serve.port, 0) << serve.process->output();
    RawQUICClient raw(serve.port);
    ASSERT_TRUE(raw.completeHandshake());
    // Stream 6: the client's second unidirectional stream, not opened yet.
    raw.sendApplication({quic::Frame(quic::MaxStreamDataFrame{6, 1000})});
    std::optional<std::uint64_t> closeCode;
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end && !closeCode) {
        for (const auto& packet : raw.receiveOpened(50ms, 1s))
            for (const auto& frame : packet.frames)
                if (const auto* close = frame.getIf<quic::ConnectionCloseFrame>()) closeCode = close->errorCode;
    }
    ASSERT_TRUE(closeCode.has_value());
    EXPECT_EQ(*closeCode, 0x05u);  // STREAM_STATE_ERROR
}

}  // namespace
}  // namespace corvalis::http3
