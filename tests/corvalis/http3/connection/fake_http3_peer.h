#pragma once
// A scripted QUIC connection whose peer plays HTTP/3, for tests that need many
// connections on one loop (the pooled client, the server's admission): it can
// play the peer's control stream (SETTINGS, GOAWAY) and answers each request
// stream with a canned response; plus small loop helpers.

#include <asio.hpp>
#include <memory>
#include <string>
#include <utility>

#include "corvalis/http3/http3_frame_codec.h"
#include "corvalis/http3/http3_message.h"
#include "corvalis/qpack/qpack_encoder.h"
#include "fake_quic.h"
#include "spawned_task.h"

namespace corvalis::http3::testing {

using quic::testing::FakeStream;

class FakeHTTP3Peer final : public quic::testing::FakeQUICConnection {
public:
    explicit FakeHTTP3Peer(std::uint16_t remotePort = 4433)
        : FakeQUICConnection(quic::SocketAddress{"127.0.0.1", remotePort}) {
        // Every request is answered at once: 200 and the body "ok".
        onOpenStream = [](FakeStream& s) {
            qpack::QPACKEncoder encoder;
            Bytes answer = HTTP3FrameCodec::encode(HTTP3Frame::headers(encoder.encode(HeaderList{{":status", "200"}})));
            const Bytes data = HTTP3FrameCodec::encode(HTTP3Frame::data(Bytes{'o', 'k'}));
            answer.insert(answer.end(), data.begin(), data.end());
            s.feed(std::move(answer));
            s.feed({});
        };
    }

    /// The peer opens its control stream with SETTINGS (the HTTP/3 connection becomes ready).
    void peerSendsSettings(HTTP3Settings settings = {}, std::uint64_t streamID = 3) {
        peerControl_ = std::make_shared<FakeStream>(streamID, true);
        Bytes bytes{0x00};
        const Bytes frame = HTTP3FrameCodec::encode(HTTP3Frame::settings(std::move(settings)));
        bytes.insert(bytes.end(), frame.begin(), frame.end());
        peerControl_->feed(std::move(bytes));
        peerOpens(peerControl_);
    }
    /// The peer sends GOAWAY on its control stream.
    void peerSendsGoaway(std::uint64_t id) { peerControl_->feed(HTTP3FrameCodec::encode(HTTP3Frame::goaway(id))); }

private:
    std::shared_ptr<FakeStream> peerControl_;
};

/// Runs the loop until nothing is ready to run (bounded), then makes it runnable again.
inline void drain(asio::io_context& io) {
    for (int i = 0; i < 100 && io.poll() > 0; ++i) {
    }
    io.restart();
}

using Spawned = corvalis::testing::SpawnedTask;

/// Starts a coroutine on the loop and records its end.
template <class F>
std::shared_ptr<Spawned> start(asio::io_context& io, F&& body) {
    return corvalis::testing::spawnTask(io, std::forward<F>(body));
}

}  // namespace corvalis::http3::testing
