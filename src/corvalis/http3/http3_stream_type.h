#pragma once
// Unidirectional stream types (RFC 9114 section 6.2) and the reassembly of a
// variable-length integer that opens a stream and may arrive in pieces.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "corvalis/common/bytes.h"
#include "corvalis/common/result.h"
#include "corvalis/common/varint.h"

namespace corvalis::http3 {

enum class HTTP3StreamType : std::uint64_t {
    control = 0x00,
    push = 0x01,
    qpackEncoder = 0x02,
    qpackDecoder = 0x03,
};

namespace HTTP3StreamTypes {

/// The type for a value up to 0x03, else nothing.
std::optional<HTTP3StreamType> fromWireValue(std::uint64_t value) noexcept;
constexpr std::uint64_t wireValue(HTTP3StreamType type) noexcept {
    return static_cast<std::uint64_t>(type);
}
/// "Control(0x00)", "Push(0x01)", "QPACKEncoder(0x02)", "QPACKDecoder(0x03)".
std::string_view description(HTTP3StreamType type) noexcept;
/// Every type but push.
constexpr bool isCritical(HTTP3StreamType type) noexcept {
    return type != HTTP3StreamType::push;
}
constexpr bool isServerOnly(HTTP3StreamType type) noexcept {
    return type == HTTP3StreamType::push;
}
constexpr bool isSingleton(HTTP3StreamType type) noexcept {
    return isCritical(type);
}

/// The wire form: one varint (a single byte for these values).
Bytes encode(HTTP3StreamType type);
/// The leading varint of a new unidirectional stream: nothing for an empty
/// buffer, else its raw value and length; Varint::DecodeError when the
/// buffer ends inside it (a reader that gets the stream in pieces uses
/// VarintPrefixReader instead, which waits for the rest).
Result<std::optional<std::pair<std::uint64_t, std::size_t>>, Varint::DecodeError> decode(
    ByteSpan bytes) noexcept;

}  // namespace HTTP3StreamTypes

namespace HTTP3GreaseStreamType {
/// The reserved pattern 0x1f * N + 0x21.
constexpr bool isGrease(std::uint64_t value) noexcept {
    return value >= 0x21 && (value - 0x21) % 0x1f == 0;
}
/// 0x1f * n + 0x21; n must keep the result within 64 bits.
constexpr std::uint64_t greaseValue(std::uint64_t n) noexcept {
    return 0x1f * n + 0x21;
}
}  // namespace HTTP3GreaseStreamType

/// A stream-type value as known, GREASE or unknown (0x54, the WebTransport
/// stream type, included: the connection routes that value first).
struct HTTP3StreamClassification {
    struct Known {
        HTTP3StreamType type;
        friend bool operator==(const Known&, const Known&) = default;
    };
    struct Grease {
        std::uint64_t value;
        friend bool operator==(const Grease&, const Grease&) = default;
    };
    struct Unknown {
        std::uint64_t value;
        friend bool operator==(const Unknown&, const Unknown&) = default;
    };

    std::variant<Known, Grease, Unknown> value;

    static HTTP3StreamClassification classify(std::uint64_t streamType) noexcept;
    /// "known(Control(0x00))", "grease(33)", "unknown(84)".
    [[nodiscard]] std::string description() const;
    friend bool operator==(const HTTP3StreamClassification&,
                           const HTTP3StreamClassification&) = default;
};

/// Reassembles one QUIC variable-length integer at the start of a stream
/// (a stream type, a WebTransport session ID) from reads that may split it
/// anywhere. At most 8 bytes are ever held.
class VarintPrefixReader {
  public:
    /// Takes from the front of data the bytes the integer still needs and
    /// removes them from data; gives the value once it is complete (and on
    /// every later call, taking nothing more).
    std::optional<std::uint64_t> feed(ByteSpan& data) noexcept;

    [[nodiscard]] bool isComplete() const noexcept { return need_ != 0 && have_ == need_; }
    /// The value; only when complete.
    [[nodiscard]] std::uint64_t value() const noexcept { return value_; }
    /// The bytes that the integer took so far.
    [[nodiscard]] std::size_t consumedCount() const noexcept { return have_; }

  private:
    std::size_t need_ = 0;
    std::size_t have_ = 0;
    std::uint64_t value_ = 0;
};

}  // namespace corvalis::http3
