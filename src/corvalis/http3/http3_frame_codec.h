#pragma once
// The wire form of HTTP/3 frames: a varint type, a varint payload length and
// the payload (RFC 9114 section 7.1); the SETTINGS payload (section 7.2.4);
// and an incremental reader over bytes that arrive in pieces.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "corvalis/common/bytes.h"
#include "corvalis/common/result.h"
#include "corvalis/http3/http3_frame.h"
#include "corvalis/quic/stream/stream_priority.h"

namespace corvalis::http3 {

class HTTP3FrameCodecError : public std::exception {
  public:
    enum class Kind : std::uint8_t {
        frameTooLarge,
        invalidPayload,
        duplicateSettingIdentifier,
        http2SettingReceived,
        insufficientData,
        invalidVarint,
        fieldSectionTooLarge,
    };

    static HTTP3FrameCodecError frameTooLarge(std::uint64_t length);
    static HTTP3FrameCodecError invalidPayload(std::string detail);
    static HTTP3FrameCodecError duplicateSettingIdentifier(std::uint64_t identifier);
    static HTTP3FrameCodecError http2SettingReceived(std::uint64_t identifier);
    static HTTP3FrameCodecError insufficientData();
    static HTTP3FrameCodecError invalidVarint();
    /// A HEADERS frame announcing a payload above the field-section limit of its reader.
    static HTTP3FrameCodecError fieldSectionTooLarge(std::uint64_t length, std::uint64_t limit);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    /// frameTooLarge, fieldSectionTooLarge: the announced length; the settings cases: the identifier.
    [[nodiscard]] std::uint64_t value() const noexcept { return value_; }
    /// invalidPayload: the detail.
    [[nodiscard]] const std::string& detail() const noexcept { return detail_; }
    [[nodiscard]] const char* what() const noexcept override { return text_.c_str(); }

    friend bool operator==(const HTTP3FrameCodecError& a, const HTTP3FrameCodecError& b) noexcept {
        return a.kind_ == b.kind_ && a.value_ == b.value_ && a.detail_ == b.detail_;
    }

  private:
    HTTP3FrameCodecError(Kind kind, std::uint64_t value, std::string detail, std::string text)
        : kind_(kind), value_(value), detail_(std::move(detail)), text_(std::move(text)) {}

    Kind kind_;
    std::uint64_t value_;
    std::string detail_;
    std::string text_;
};

/// A frame that cannot be decoded: the codec's own error, or the error of
/// the PRIORITY_UPDATE payload reader, unchanged.
class HTTP3FrameDecodingError : public std::exception {
  public:
    using Value = std::variant<HTTP3FrameCodecError, quic::PriorityUpdateError>;

    template <class T>
    requires std::is_constructible_v<Value, T&&> &&
        (!std::is_same_v<std::decay_t<T>, HTTP3FrameDecodingError>)
            HTTP3FrameDecodingError(T&& error)
        : value(std::forward<T>(error)) {}  // NOLINT(google-explicit-constructor)

    Value value;

    template <class T>
    [[nodiscard]] bool is() const noexcept {
        return std::holds_alternative<T>(value);
    }
    template <class T>
    [[nodiscard]] const T* getIf() const noexcept {
        return std::get_if<T>(&value);
    }
    /// True only when the frame has not fully arrived yet: decoding again
    /// with more bytes may succeed. Every other error is final.
    [[nodiscard]] bool isInsufficientData() const noexcept;

    [[nodiscard]] const char* what() const noexcept override;
    [[noreturn]] void raise() const;

    friend bool operator==(const HTTP3FrameDecodingError& a,
                           const HTTP3FrameDecodingError& b) noexcept {
        return a.value == b.value;
    }
};

/// Stateless: it does not judge whether a frame may appear on the stream it
/// came from; reserved HTTP/2 types and GREASE types decode as unknown.
namespace HTTP3FrameCodec {

/// The largest payload length that decoding accepts (16 MiB).
inline constexpr std::uint64_t maxFramePayloadSize = 16777216;

/// The wire form. IDs, types and values must be below 2^62.
Bytes encode(const HTTP3Frame& frame);
void encode(const HTTP3Frame& frame, Bytes& into);
Bytes encode(std::span<const HTTP3Frame> frames);
/// The length of the wire form.
std::size_t encodedSize(const HTTP3Frame& frame);
/// The type and length that open a DATA frame of `payloadLength` bytes; the
/// payload follows them unchanged, so a sender need not copy it.
Bytes dataFrameHeader(std::uint64_t payloadLength);

/// The frame at offset; advances offset past it on success and leaves it at
/// the frame's start on failure. insufficientData means only that the frame
/// has not fully arrived (its header or its payload is cut short); a
/// payload that is complete but malformed, including one that ends inside
/// a varint, is invalidPayload. A length above maxFramePayloadSize fails at
/// once, as soon as the header is there.
Result<HTTP3Frame, HTTP3FrameDecodingError> decode(ByteSpan bytes, std::size_t& offset);
/// The same from offset 0: the frame and the bytes it took.
Result<std::pair<HTTP3Frame, std::size_t>, HTTP3FrameDecodingError> decode(ByteSpan bytes);
/// Every complete frame at the start of the buffer and the bytes they took;
/// an incomplete last frame ends the list without error.
Result<std::pair<std::vector<HTTP3Frame>, std::size_t>, HTTP3FrameDecodingError> decodeAll(
    ByteSpan bytes);
/// The total size of the frame at offset 0 once its two header varints are
/// there (the payload need not be); the maximum is not checked.
std::optional<std::uint64_t> peekFrameSize(ByteSpan bytes) noexcept;

/// The SETTINGS payload alone.
Bytes encodeSettings(const HTTP3Settings& settings);
Result<HTTP3Settings, HTTP3FrameCodecError> decodeSettings(ByteSpan payload);

}  // namespace HTTP3FrameCodec

/// A piece of a DATA frame's payload, as the reader hands it out without
/// holding the frame whole. `bytes` points into the reader and stays valid
/// until the reader is next called.
struct HTTP3DataChunk {
    ByteSpan bytes;
    bool frameStart = false;  // the first piece of its DATA frame
    bool frameEnd = false;    // the last piece of its DATA frame
};

/// What a request stream yields: a whole frame other than DATA, or a piece
/// of a DATA frame.
using HTTP3StreamEvent = std::variant<HTTP3Frame, HTTP3DataChunk>;

/// Reads the frames of one stream from reads that may split them anywhere:
/// a frame header, a varint or a payload cut across two reads is held until
/// the rest arrives. It holds at most the unread part of what it was given.
class HTTP3FrameReader {
  public:
    /// A reader that refuses a HEADERS frame announcing a payload above
    /// `maxHeadersPayload` (fieldSectionTooLarge) as soon as the frame's
    /// header is there, before any of its payload is held.
    explicit HTTP3FrameReader(std::uint64_t maxHeadersPayload = HTTP3FrameCodec::maxFramePayloadSize)
        : maxHeadersPayload_(maxHeadersPayload) {}

    /// Adds bytes read from the stream.
    void append(ByteSpan bytes);
    /// The next complete frame, nothing when more bytes are needed, or the
    /// error of a malformed frame (after which the reader is not used again).
    /// Every frame is held whole, so none may exceed maxFramePayloadSize.
    Result<std::optional<HTTP3Frame>, HTTP3FrameDecodingError> next();
    /// The same for a stream that carries a body: DATA payloads come out in
    /// pieces as their bytes arrive and are never held whole, so a DATA
    /// frame may be of any length (peers send a whole file as one DATA
    /// frame); every other frame comes out whole, within
    /// maxFramePayloadSize. Do not mix with next() inside a DATA frame.
    Result<std::optional<HTTP3StreamEvent>, HTTP3FrameDecodingError> nextEvent();
    /// Whether the reader stands inside a DATA frame's payload.
    [[nodiscard]] bool isInsideDataFrame() const noexcept { return dataRemaining_.has_value(); }

    /// The bytes given but not yet taken as frames.
    [[nodiscard]] ByteSpan buffered() const noexcept { return ByteSpan(buffer_).subspan(start_); }
    [[nodiscard]] std::size_t bufferedCount() const noexcept { return buffer_.size() - start_; }
    /// Hands over the unread bytes and empties the reader (the bytes that
    /// follow a frame belong to someone else, e.g. a WebTransport session).
    Bytes takeBuffered();

  private:
    HTTP3DataChunk takeData(bool frameStart);

    std::uint64_t maxHeadersPayload_;
    Bytes buffer_;
    std::size_t start_ = 0;
    std::optional<std::uint64_t> dataRemaining_;
};

}  // namespace corvalis::http3
