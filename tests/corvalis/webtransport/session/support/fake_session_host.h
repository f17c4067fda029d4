#pragma once
// Session tests without a link: the scripted QUIC doubles, a session host
// over them, and a runner for one coroutine.

#include <asio.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "corvalis/http3/http3_stream_priorities.h"
#include "corvalis/webtransport/session/webtransport_session_host.h"
#include "fake_quic.h"
#include "spawned_task.h"

namespace corvalis::webtransport::testing {

using quic::testing::FakeStream;
using FakeConnection = quic::testing::FakeQUICConnection;

class FakeHost final : public WebTransportSessionHost {
  public:
    std::shared_ptr<quic::QUICConnectionProtocol> quicConnection() override { return connection; }
    http3::HTTP3StreamPriorities& streamPriorities() override { return priorities; }
    asio::awaitable<void> sendPriorityUpdate(std::uint64_t streamID, quic::StreamPriority priority) override {
        priorityUpdates.emplace_back(streamID, priority);
        co_return;
    }
    std::shared_ptr<FakeConnection> connection = std::make_shared<FakeConnection>();
    http3::HTTP3StreamPriorities priorities;
    std::vector<std::pair<std::uint64_t, quic::StreamPriority>> priorityUpdates;
};

/// Runs a coroutine on the context to its end; its failure text, empty on success.
template <class F>
std::string runOn(asio::io_context& io, F&& body) {
    const auto task = corvalis::testing::spawnTask(io, std::forward<F>(body));
    for (int i = 0; i < 10000 && !task->done; ++i) io.poll();
    io.restart();
    return task->done ? task->failure : "did not finish";
}

}  // namespace corvalis::webtransport::testing
