#pragma once
// Bytes for stream tests over our QUIC connections: a reproducible pseudo-random payload, and
// everything a stream delivers up to its end.

#include <asio.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "corvalis/common/bytes.h"
#include "corvalis/quic/endpoint/quic_connection_protocol.h"

namespace corvalis::quic::testing {

/// `size` pseudo-random bytes, the same for the same `seed`.
inline Bytes pattern(std::size_t size, std::uint8_t seed) {
    Bytes b(size);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& v : b) {
        x = x * 1103515245u + 12345u;
        v = static_cast<std::uint8_t>(x >> 16);
    }
    return b;
}

/// Reads `stream` to its end.
inline asio::awaitable<Bytes> readAll(std::shared_ptr<QUICStreamProtocol> stream) {
    Bytes all;
    for (;;) {
        Bytes chunk = co_await stream->read();
        if (chunk.empty()) break;
        all.insert(all.end(), chunk.begin(), chunk.end());
    }
    co_return all;
}

}  // namespace corvalis::quic::testing
