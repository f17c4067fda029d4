#pragma once
// The buffer of an incremental stream reader: bytes read from the stream,
// of which the first `start` are already consumed.

#include <cstddef>

#include "corvalis/common/bytes.h"

namespace corvalis::http3 {

/// Appends a read. The buffer empties once everything is consumed, and drops
/// its consumed front once that is at least 4 KiB and half the buffer, so it
/// holds little more than what is pending without moving bytes on every read.
inline void appendToReadBuffer(Bytes& buffer, std::size_t& start, ByteSpan bytes) {
    if (start == buffer.size()) {
        buffer.clear();
        start = 0;
    } else if (start >= 4096 && start * 2 >= buffer.size()) {
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(start));
        start = 0;
    }
    buffer.insert(buffer.end(), bytes.begin(), bytes.end());
}

}  // namespace corvalis::http3
