#pragma once
// The capsules of a WebTransport session's CONNECT stream (RFC 9297
// Capsule Protocol): CLOSE_WEBTRANSPORT_SESSION, DRAIN_WEBTRANSPORT_SESSION
// and any other type kept as unknown; their codec; and a bounded
// incremental reader for the stream.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "corvalis/common/bytes.h"
#include "corvalis/common/result.h"
#include "corvalis/webtransport/webtransport_error.h"

namespace corvalis::webtransport {

enum class WebTransportCapsuleType : std::uint64_t {
    closeSession = 0x2843,
    drainSession = 0x78AE,
};

namespace WebTransportCapsuleTypes {
std::optional<WebTransportCapsuleType> fromRawValue(std::uint64_t value) noexcept;
/// "CLOSE_WEBTRANSPORT_SESSION(0x2843)", "DRAIN_WEBTRANSPORT_SESSION(0x78ae)".
std::string_view description(WebTransportCapsuleType type) noexcept;
}  // namespace WebTransportCapsuleTypes

struct WebTransportCapsule {
    struct Close {
        WebTransportSessionCloseInfo info;
        friend bool operator==(const Close&, const Close&) = default;
    };
    struct Drain {
        friend bool operator==(const Drain&, const Drain&) = default;
    };
    struct Unknown {
        std::uint64_t type;
        Bytes payload;
        friend bool operator==(const Unknown&, const Unknown&) = default;
    };

    std::variant<Close, Drain, Unknown> value;

    static WebTransportCapsule close(WebTransportSessionCloseInfo info) {
        return {Close{std::move(info)}};
    }
    static WebTransportCapsule drain() { return {Drain{}}; }
    static WebTransportCapsule unknown(std::uint64_t type, Bytes payload) {
        return {Unknown{type, std::move(payload)}};
    }

    template <class T>
    [[nodiscard]] const T* getIf() const noexcept {
        return std::get_if<T>(&value);
    }
    [[nodiscard]] std::uint64_t capsuleType() const noexcept;
    /// "CLOSE_WEBTRANSPORT_SESSION(CloseInfo(...))", "DRAIN_WEBTRANSPORT_SESSION"
    /// or "UNKNOWN_CAPSULE(type=0xab, 2 bytes)".
    [[nodiscard]] std::string description() const;
    friend bool operator==(const WebTransportCapsule&, const WebTransportCapsule&) = default;
};

class WebTransportCapsuleError : public std::exception {
  public:
    enum class Kind : std::uint8_t { payloadTooShort, malformedVarint, truncatedCapsule };

    static WebTransportCapsuleError payloadTooShort(std::int64_t expected, std::int64_t actual,
                                                    std::string capsuleType);
    static WebTransportCapsuleError malformedVarint(std::string message);
    static WebTransportCapsuleError truncatedCapsule(std::string message);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] std::int64_t expected() const noexcept { return expected_; }
    [[nodiscard]] std::int64_t actual() const noexcept { return actual_; }
    [[nodiscard]] const std::string& description() const noexcept { return text_; }
    [[nodiscard]] const char* what() const noexcept override { return text_.c_str(); }

    friend bool operator==(const WebTransportCapsuleError& a,
                           const WebTransportCapsuleError& b) noexcept {
        return a.kind_ == b.kind_ && a.text_ == b.text_;
    }

  private:
    WebTransportCapsuleError(Kind kind, std::int64_t expected, std::int64_t actual,
                             std::string text)
        : kind_(kind), expected_(expected), actual_(actual), text_(std::move(text)) {}

    Kind kind_;
    std::int64_t expected_;
    std::int64_t actual_;
    std::string text_;
};

/// Stateless. A capsule that has not fully arrived is not an error: decode
/// gives nothing for it.
namespace WebTransportCapsuleCodec {

/// Types below 2^62 only.
Bytes encode(const WebTransportCapsule& capsule);
void encode(const WebTransportCapsule& capsule, Bytes& into);
Bytes encodeClose(std::uint32_t errorCode, std::string_view reason);
/// 80 00 78 AE 00.
Bytes encodeDrain();
std::size_t encodedSize(const WebTransportCapsule& capsule) noexcept;

/// The first capsule and the bytes it takes, or nothing when no complete
/// capsule starts the data. A CLOSE payload under 4 bytes is payloadTooShort.
Result<std::optional<std::pair<WebTransportCapsule, std::size_t>>, WebTransportCapsuleError> decode(
    ByteSpan data);
/// Every complete capsule at the start of the data and the bytes they take.
Result<std::pair<std::vector<WebTransportCapsule>, std::size_t>, WebTransportCapsuleError>
decodeAll(ByteSpan data);
/// The total size of the capsule at the start of the data once its two
/// header varints are there; nothing before.
std::optional<std::uint64_t> peekCapsuleSize(ByteSpan data) noexcept;

}  // namespace WebTransportCapsuleCodec

/// Reads the capsules of a CONNECT stream from reads split anywhere. It
/// holds at most one incomplete capsule beyond what it was last given, and
/// refuses a capsule that announces more than maxCapsuleSize bytes (header
/// included) as soon as its header is there, without waiting for the bytes.
class WebTransportCapsuleReader {
  public:
    static constexpr std::size_t defaultMaxCapsuleSize = 65536;

    explicit WebTransportCapsuleReader(std::size_t maxCapsuleSize = defaultMaxCapsuleSize)
        : maxCapsuleSize_(maxCapsuleSize) {}

    void append(ByteSpan bytes);
    /// The next complete capsule, nothing when more bytes are needed, or
    /// WebTransportError::capsuleError for a capsule that cannot be decoded
    /// or is too large (after which the reader is not used again).
    Result<std::optional<WebTransportCapsule>, WebTransportError> next();

    [[nodiscard]] std::size_t bufferedCount() const noexcept { return buffer_.size() - start_; }
    [[nodiscard]] std::size_t maxCapsuleSize() const noexcept { return maxCapsuleSize_; }

  private:
    std::size_t maxCapsuleSize_;
    Bytes buffer_;
    std::size_t start_ = 0;
};

}  // namespace corvalis::webtransport
