/*
 * Converts session capsules between WebTransportCapsule values and their wire form: a type varint,
 * a length varint, then the payload. The codec functions keep no state; encode and encodedSize
 * share payloadSize, while decode and peekCapsuleSize share readHeader, so announced sizes and
 * actual bytes agree. WebTransportCapsuleReader adds the state a stream needs: append stores
 * bytes, and next checks the announced size against the limit, decodes, and moves start_ past the
 * capsule. An incomplete capsule comes back as an empty optional, not as an error.
 */
#include "corvalis/webtransport/webtransport_capsule.h"

#include <cstdio>

#include "corvalis/common/utf8.h"
#include "corvalis/common/varint.h"
#include "corvalis/http3/http3_read_buffer.h"

namespace corvalis::webtransport {

namespace WebTransportCapsuleTypes {

// Filters before the cast, because description below gives the DRAIN text for every value that is
// not closeSession.
std::optional<WebTransportCapsuleType> fromRawValue(std::uint64_t value) noexcept {
    if (value == 0x2843 || value == 0x78AE) return static_cast<WebTransportCapsuleType>(value);
    return std::nullopt;
}

std::string_view description(WebTransportCapsuleType type) noexcept {
    return type == WebTransportCapsuleType::closeSession ? "CLOSE_WEBTRANSPORT_SESSION(0x2843)"
                                                         : "DRAIN_WEBTRANSPORT_SESSION(0x78ae)";
}

}  // namespace WebTransportCapsuleTypes

std::uint64_t WebTransportCapsule::capsuleType() const noexcept {
    if (std::holds_alternative<Close>(value)) return 0x2843;
    if (std::holds_alternative<Drain>(value)) return 0x78AE;
    // Only Unknown is left here. Its stored type is returned unchecked, so an Unknown built with
    // 0x2843 reports the same number as a Close.
    return std::get<Unknown>(value).type;
}

std::string WebTransportCapsule::description() const {
    if (const auto* c = getIf<Close>())
        return "CLOSE_WEBTRANSPORT_SESSION(" + c->info.description() + ")";
    if (getIf<Drain>()) return "DRAIN_WEBTRANSPORT_SESSION";
    const auto& u = std::get<Unknown>(value);
    // A 64-bit value needs at most 16 hex digits plus the terminator, so 24 bytes cannot truncate
    // it.
    char hex[24];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(u.type));
    return "UNKNOWN_CAPSULE(type=0x" + std::string(hex) + ", " + std::to_string(u.payload.size()) +
           " bytes)";
}

WebTransportCapsuleError WebTransportCapsuleError::payloadTooShort(std::int64_t expected,
                                                                   std::int64_t actual,
                                                                   std::string capsuleType) {
    // The counts are kept as numbers as well as in the text, so a caller can read them without
    // parsing what().
    return {Kind::payloadTooShort, expected, actual,
            capsuleType + " payload too short: expected at least " + std::to_string(expected) +
                " bytes, got " + std::to_string(actual)};
}

WebTransportCapsuleError WebTransportCapsuleError::malformedVarint(std::string message) {
    // No byte counts apply to this kind, so expected() and actual() read 0.
    return {Kind::malformedVarint, 0, 0, "Malformed varint in capsule: " + message};
}

WebTransportCapsuleError WebTransportCapsuleError::truncatedCapsule(std::string message) {
    return {Kind::truncatedCapsule, 0, 0, "Truncated capsule data: " + message};
}

namespace WebTransportCapsuleCodec {

namespace {

constexpr std::uint64_t kClose = 0x2843;
constexpr std::uint64_t kDrain = 0x78AE;

void putVarint(Bytes& out, std::uint64_t value) {
    Varint(value).encode(out);
}

/// The payload length of a capsule.
std::size_t payloadSize(const WebTransportCapsule& capsule) noexcept {
    // A CLOSE payload is a 4-byte error code followed by the reason bytes, without a terminator or
    // a length of its own. This must match what encode writes, since the result becomes the length
    // varint.
    if (const auto* c = capsule.getIf<WebTransportCapsule::Close>())
        return 4 + c->info.reason.size();
    if (const auto* u = capsule.getIf<WebTransportCapsule::Unknown>()) return u->payload.size();
    return 0;
}

}  // namespace

void encode(const WebTransportCapsule& capsule, Bytes& into) {
    const std::size_t length = payloadSize(capsule);
    // Two varints of at most 8 bytes each give the 16, so the writes below need no further
    // reallocation.
    into.reserve(into.size() + length + 16);
    putVarint(into, capsule.capsuleType());
    putVarint(into, length);
    if (const auto* c = capsule.getIf<WebTransportCapsule::Close>()) {
        const std::uint32_t code = c->info.errorCode;
        // The error code goes out in network byte order, not as a varint: 0x01020304 becomes 01 02
        // 03 04. decode reassembles it in the same order.
        into.push_back(static_cast<std::uint8_t>(code >> 24));
        into.push_back(static_cast<std::uint8_t>(code >> 16));
        into.push_back(static_cast<std::uint8_t>(code >> 8));
        into.push_back(static_cast<std::uint8_t>(code));
        const ByteSpan reason = asBytes(c->info.reason);
        into.insert(into.end(), reason.begin(), reason.end());
    } else if (const auto* u = capsule.getIf<WebTransportCapsule::Unknown>()) {
        into.insert(into.end(), u->payload.begin(), u->payload.end());
    }
}

Bytes encode(const WebTransportCapsule& capsule) {
    Bytes out;
    encode(capsule, out);
    return out;
}

Bytes encodeClose(std::uint32_t errorCode, std::string_view reason) {
    // The view is copied into a string because the capsule owns its reason.
    return encode(WebTransportCapsule::close({errorCode, std::string(reason)}));
}

Bytes encodeDrain() {
    return encode(WebTransportCapsule::drain());
}

// Computes the size without encoding. A CLOSE with reason "bye" has a payload of 4 + 3 = 7 bytes,
// a 2-byte type and a 1-byte length, so 10 in total; a DRAIN takes 4 + 1 + 0 = 5.
std::size_t encodedSize(const WebTransportCapsule& capsule) noexcept {
    const std::size_t length = payloadSize(capsule);
    return Varint::encodedLength(capsule.capsuleType()) + Varint::encodedLength(length) + length;
}

namespace {

/// The two header varints: type, length and header size; nothing while
/// either is incomplete.
std::optional<std::pair<std::pair<std::uint64_t, std::uint64_t>, std::size_t>> readHeader(
    ByteSpan data) noexcept {
    auto type = Varint::decode(data);
    if (!type) return std::nullopt;
    // The length starts right after the bytes the type took. If the data ends there, this decode
    // fails and the header counts as incomplete.
    auto length = Varint::decode(data.subspan(type->second));
    if (!length) return std::nullopt;
    return std::pair{std::pair{type->first.value(), length->first.value()},
                     type->second + length->second};
}

}  // namespace

Result<std::optional<std::pair<WebTransportCapsule, std::size_t>>, WebTransportCapsuleError> decode(
    ByteSpan data) {
    using Out = std::optional<std::pair<WebTransportCapsule, std::size_t>>;
    const auto header = readHeader(data);
    if (!header) return Out{};
    const auto [typeAndLength, headerSize] = *header;
    const auto [type, length] = typeAndLength;
    // The header was read from data, so headerSize is at most data.size() and the subtraction
    // cannot wrap. With 5 bytes, a 3-byte header and a length of 7, 2 < 7 means wait for more.
    // Passing this test also proves that length fits std::size_t for the cast below.
    if (data.size() - headerSize < length) return Out{};
    const ByteSpan payload = data.subspan(headerSize, static_cast<std::size_t>(length));
    const std::size_t total = headerSize + payload.size();
    if (type == kClose) {
        // Must come before the payload[0] to payload[3] reads. Exactly 4 bytes is valid and means
        // an empty reason.
        if (payload.size() < 4) {
            return fail(WebTransportCapsuleError::payloadTooShort(
                4, static_cast<std::int64_t>(payload.size()), "CLOSE_WEBTRANSPORT_SESSION"));
        }
        WebTransportSessionCloseInfo info;
        info.errorCode = (std::uint32_t{payload[0]} << 24) | (std::uint32_t{payload[1]} << 16) |
                         (std::uint32_t{payload[2]} << 8) | payload[3];
        const ByteSpan message = payload.subspan(4);
        // A reason that is not valid UTF-8 is dropped and left empty, while the capsule still
        // decodes with its error code.
        if (isValidUTF8(message)) info.reason.assign(message.begin(), message.end());
        return Out{std::pair{WebTransportCapsule::close(std::move(info)), total}};
    }
    // Payload bytes of a DRAIN are not kept, but total still counts them, so the caller skips to
    // the next capsule correctly.
    if (type == kDrain) return Out{std::pair{WebTransportCapsule::drain(), total}};
    // The payload is copied, so the capsule stays valid after the input buffer changes.
    return Out{std::pair{WebTransportCapsule::unknown(type, Bytes(payload.begin(), payload.end())),
                         total}};
}

Result<std::pair<std::vector<WebTransportCapsule>, std::size_t>, WebTransportCapsuleError>
decodeAll(ByteSpan data) {
    std::vector<WebTransportCapsule> capsules;
    std::size_t consumed = 0;
    // Each decoded capsule has a header of at least two bytes, so consumed grows on every pass and
    // the loop ends.
    while (consumed < data.size()) {
        auto one = decode(data.subspan(consumed));
        // An error discards the capsules already collected in this call; the caller gets only the
        // error.
        if (!one) return fail(std::move(one).error());
        // The tail is an incomplete capsule. consumed stops before it, so the caller can keep
        // those bytes and retry with more.
        if (!one->has_value()) break;
        consumed += (*one)->second;
        capsules.push_back(std::move((*one)->first));
    }
    return std::pair{std::move(capsules), consumed};
}

std::optional<std::uint64_t> peekCapsuleSize(ByteSpan data) noexcept {
    const auto header = readHeader(data);
    if (!header) return std::nullopt;
    // The length is a varint below 2^62 and the header is at most 16 bytes, so the 64-bit sum
    // cannot overflow.
    return header->second + header->first.second;
}

}  // namespace WebTransportCapsuleCodec

void WebTransportCapsuleReader::append(ByteSpan bytes) {
    http3::appendToReadBuffer(buffer_, start_, bytes);
}

Result<std::optional<WebTransportCapsule>, WebTransportError> WebTransportCapsuleReader::next() {
    // A view into buffer_, to be used only within this call, since a later append may move the
    // storage.
    const ByteSpan pending = ByteSpan(buffer_).subspan(start_);
    // Runs before decode, which would merely report an oversized capsule as incomplete and let the
    // buffer keep growing while its bytes arrive. A capsule of exactly maxCapsuleSize_ bytes
    // passes.
    if (const auto size = WebTransportCapsuleCodec::peekCapsuleSize(pending);
        size && *size > maxCapsuleSize_) {
        return fail(WebTransportError::capsuleError("capsule of " + std::to_string(*size) +
                                                    " bytes exceeds the limit of " +
                                                    std::to_string(maxCapsuleSize_) + " bytes"));
    }
    auto one = WebTransportCapsuleCodec::decode(pending);
    // The codec's error is folded into the layer's error type by its text. start_ does not move,
    // so the bad capsule stays at the front of the buffer.
    if (!one) return fail(WebTransportError::capsuleError(one.error().what()));
    if (!one->has_value()) return std::optional<WebTransportCapsule>{};
    // Consumes by moving the offset; nothing is erased here, and bufferedCount subtracts start_ to
    // match. Call next repeatedly until it gives nothing, as one append may complete several
    // capsules.
    start_ += (*one)->second;
    return std::optional<WebTransportCapsule>{std::move((*one)->first)};
}

}  // namespace corvalis::webtransport
