/*
 * Runs both ends of an echo and keeps the outcome in one object. attach hooks in the server side
 * and start spawns the client side, so attach has to come before the link reports its server
 * connection. The coroutines are given pointers into the Echo, so it must stay in place and
 * outlive them.
 */
#pragma once
// A stream echo over the in-memory link: the server echoes every bidirectional stream, the
// client sends its bytes on one stream in 8 KiB writes and reads the echo to its end.

#include <algorithm>
#include <asio.hpp>
#include <cstddef>
#include <memory>
#include <string>

#include "corvalis/common/bytes.h"
#include "support/in_memory_link.h"
#include "support/stream_bytes.h"

namespace corvalis::quic::testing {

struct Echo {
    std::string serverFailure;
    std::string clientFailure;
    bool done = false;
    Bytes received;

    void attach(InMemoryLink& link) {
        link.onServer = [this, &link](ManagedConnection& server) {
            spawn(link, serve(server.shared_from_this(), link), &serverFailure, nullptr);
        };
    }
    static asio::awaitable<void> serve(std::shared_ptr<ManagedConnection> server, InMemoryLink& link) {
        while (auto stream = co_await server->incomingStreams().next()) {
            // Passed uncalled, since the coroutine reads s from the closure, which has to live as
            // long as it runs. One task per stream leaves the loop free to take the next.
            spawn(link, [s = *stream]() -> asio::awaitable<void> {
                for (;;) {
                    Bytes chunk = co_await s->read();
                    if (chunk.empty()) break;
                    co_await s->write(std::move(chunk));
                }
                co_await s->closeWrite();
            }, nullptr, nullptr);
        }
    }
    void start(InMemoryLink& link, Bytes data) { spawn(link, run(link.client, std::move(data)), &clientFailure, &done); }
    asio::awaitable<void> run(std::shared_ptr<ManagedConnection> client, Bytes data) {
        co_await client->waitForHandshake();
        auto stream = co_await client->openStream();
        for (std::size_t at = 0; at < data.size(); at += 8192) {
            // The last write takes what is left: 20000 bytes go out as 8192, 8192 and 3616.
            const std::size_t n = std::min<std::size_t>(8192, data.size() - at);
            co_await stream->write(Bytes(data.begin() + static_cast<std::ptrdiff_t>(at),
                                         data.begin() + static_cast<std::ptrdiff_t>(at + n)));
        }
        co_await stream->closeWrite();
        received = co_await readAll(stream);
    }
};

}  // namespace corvalis::quic::testing
