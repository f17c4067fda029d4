#pragma once
// The bytes that arrived together with a stream's prefix, handed out before
// anything else is read from the stream. Copies of a stream handle share
// one buffer; like everything on a connection it is used only from the
// endpoint's event-loop thread, so it takes no lock. Every byte is handed
// out once and in order.

#include <cstddef>
#include <optional>

#include "corvalis/common/bytes.h"

namespace corvalis::webtransport {

class InitialDataBuffer {
  public:
    explicit InitialDataBuffer(Bytes data) : data_(std::move(data)) {}

    /// All the bytes, or nothing when empty.
    std::optional<Bytes> drain();
    /// At most maxBytes from the front, or nothing when empty.
    std::optional<Bytes> drain(std::size_t maxBytes);

    [[nodiscard]] std::size_t size() const;

  private:
    Bytes data_;
    std::size_t start_ = 0;
};

}  // namespace corvalis::webtransport
