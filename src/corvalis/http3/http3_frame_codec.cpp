/*
 * Writes HTTP/3 frames as bytes and reads them back, from a complete span or from a stream that
 * arrives in pieces. Decoding reads the type and length varints, checks the length against the cap
 * and the bytes present, and hands exactly the payload to a switch on the type. Encoding needs the
 * payload size before the payload, so it either borrows the frame's own bytes or builds them
 * first. Failures travel as Result values, with insufficientData kept apart because it asks the
 * caller to wait. The reader holds a buffer and the index of its first unread byte, and either
 * passes whole frames through the codec or hands out DATA payloads in chunks.
 */
#include "corvalis/http3/http3_frame_codec.h"

#include <algorithm>
#include <cstdio>

#include "corvalis/common/seen_values.h"
#include "corvalis/common/varint.h"
#include "corvalis/http3/http3_read_buffer.h"

namespace corvalis::http3 {

namespace {

std::string hex(std::uint64_t value) {
    char buf[24];
    // A 64-bit value takes at most 16 hex digits and a terminator, so it fits the 24 bytes. The
    // cast matches %llx where uint64_t is unsigned long.
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(value));
    return buf;
}

void putVarint(Bytes& out, std::uint64_t value) {
    Varint(value).encode(out);
}

}  // namespace

HTTP3FrameCodecError HTTP3FrameCodecError::frameTooLarge(std::uint64_t length) {
    return {Kind::frameTooLarge,
            length,
            {},
            "HTTP/3 frame payload too large: " + std::to_string(length) +
                " bytes (max: " + std::to_string(HTTP3FrameCodec::maxFramePayloadSize) + ")"};
}

HTTP3FrameCodecError HTTP3FrameCodecError::invalidPayload(std::string detail) {
    // Built before the return, because the braces there move detail away.
    std::string text = "Invalid HTTP/3 frame payload: " + detail;
    return {Kind::invalidPayload, 0, std::move(detail), std::move(text)};
}

HTTP3FrameCodecError HTTP3FrameCodecError::duplicateSettingIdentifier(std::uint64_t identifier) {
    return {Kind::duplicateSettingIdentifier,
            identifier,
            {},
            "Duplicate HTTP/3 setting identifier: 0x" + hex(identifier)};
}

HTTP3FrameCodecError HTTP3FrameCodecError::http2SettingReceived(std::uint64_t identifier) {
    return {Kind::http2SettingReceived,
            identifier,
            {},
            "HTTP/2-only setting 0x" + hex(identifier) + " received in HTTP/3 SETTINGS"};
}

HTTP3FrameCodecError HTTP3FrameCodecError::insufficientData() {
    return {Kind::insufficientData, 0, {}, "Insufficient data for HTTP/3 frame decoding"};
}

HTTP3FrameCodecError HTTP3FrameCodecError::fieldSectionTooLarge(std::uint64_t length, std::uint64_t limit) {
    return {Kind::fieldSectionTooLarge,
            length,
            {},
            "HTTP/3 HEADERS frame of " + std::to_string(length) + " bytes exceeds the field section limit (" +
                std::to_string(limit) + " bytes)"};
}

HTTP3FrameCodecError HTTP3FrameCodecError::invalidVarint() {
    return {Kind::invalidVarint, 0, {}, "Invalid varint encoding in HTTP/3 frame"};
}

bool HTTP3FrameDecodingError::isInsufficientData() const noexcept {
    const auto* e = getIf<HTTP3FrameCodecError>();
    // A held PriorityUpdateError leaves e null, so it counts as final and not as a reason to wait.
    return e && e->kind() == HTTP3FrameCodecError::Kind::insufficientData;
}

const char* HTTP3FrameDecodingError::what() const noexcept {
    return std::visit([](const auto& e) { return e.what(); }, value);
}

void HTTP3FrameDecodingError::raise() const {
    // Throws a copy of the held error under its own type, so a handler has to catch
    // HTTP3FrameCodecError or quic::PriorityUpdateError, not this wrapper.
    std::visit([](const auto& e) { throw e; }, value);
    std::terminate();  // not reached: every alternative throws
}

namespace HTTP3FrameCodec {

namespace {

/// A varint of the frame header at offset: insufficientData when it has not fully arrived
/// (non-minimal forms are accepted); the offset moves past it.
Result<std::uint64_t, HTTP3FrameCodecError> decodeVarint(ByteSpan bytes, std::size_t& offset) {
    if (offset >= bytes.size()) return fail(HTTP3FrameCodecError::insufficientData());
    auto v = Varint::decode(bytes.subspan(offset));
    // A QUIC varint states its length in the top two bits of its first byte, so a failure is read
    // as missing bytes: a lone 0x40 announces two bytes and has to wait for the second.
    if (!v) return fail(HTTP3FrameCodecError::insufficientData());
    offset += v->second;
    return v->first.value();
}

/// A varint inside a payload that has fully arrived: a missing or cut-short
/// one is a malformed payload, never a reason to wait.
Result<std::uint64_t, HTTP3FrameCodecError> payloadVarint(ByteSpan payload, std::size_t& offset,
                                                          std::string_view label) {
    if (offset >= payload.size())
        return fail(
            HTTP3FrameCodecError::invalidPayload("Empty payload for " + std::string(label)));
    auto v = Varint::decode(payload.subspan(offset));
    if (!v)
        return fail(
            HTTP3FrameCodecError::invalidPayload("Truncated varint in " + std::string(label)));
    offset += v->second;
    return v->first.value();
}

// For payloads that are one ID and nothing more. Bytes left over after the ID are an error: the
// payload 04 00 holds ID 4 and one extra byte.
Result<std::uint64_t, HTTP3FrameCodecError> decodeSingleVarint(ByteSpan payload,
                                                               std::string_view label) {
    std::size_t offset = 0;
    auto v = payloadVarint(payload, offset, label);
    if (!v) return v;
    if (offset < payload.size()) {
        return fail(HTTP3FrameCodecError::invalidPayload(
            "Unexpected trailing data in " + std::string(label) +
            " frame: " + std::to_string(payload.size() - offset) + " extra bytes"));
    }
    return v;
}

// Expects the exact payload of one frame, fully arrived. No branch reports insufficientData, so a
// caller never waits for bytes that belong to the next frame.
Result<HTTP3Frame, HTTP3FrameDecodingError> decodeFramePayload(std::uint64_t type,
                                                               ByteSpan payload) {
    // Copies the payload only when called, because the span points into the caller's buffer while
    // a frame owns its bytes. The frames that hold just an ID skip the copy.
    auto bytes = [&] { return Bytes(payload.begin(), payload.end()); };
    switch (type) {
        case 0x00:
            return HTTP3Frame::data(bytes());
        case 0x01:
            return HTTP3Frame::headers(bytes());
        case 0x03: {
            auto id = decodeSingleVarint(payload, "CANCEL_PUSH push ID");
            if (!id) return fail(std::move(id).error());
            return HTTP3Frame::cancelPush(*id);
        }
        case 0x04: {
            auto settings = decodeSettings(payload);
            if (!settings) return fail(std::move(settings).error());
            return HTTP3Frame::settings(std::move(*settings));
        }
        case 0x05: {
            std::size_t offset = 0;
            auto id = payloadVarint(payload, offset, "PUSH_PROMISE push ID");
            if (!id) return fail(std::move(id).error());
            // Whatever follows the ID is the header block, so there is no check for trailing bytes
            // here, and an empty block is accepted.
            const ByteSpan block = payload.subspan(offset);
            return HTTP3Frame::pushPromise(*id, Bytes(block.begin(), block.end()));
        }
        case 0x07: {
            auto id = decodeSingleVarint(payload, "GOAWAY stream ID");
            if (!id) return fail(std::move(id).error());
            return HTTP3Frame::goaway(*id);
        }
        case 0x0d: {
            auto id = decodeSingleVarint(payload, "MAX_PUSH_ID push ID");
            if (!id) return fail(std::move(id).error());
            return HTTP3Frame::maxPushID(*id);
        }
        case quic::PriorityUpdate::requestStreamFrameType:
        case quic::PriorityUpdate::pushStreamFrameType: {
            const bool request = type == quic::PriorityUpdate::requestStreamFrameType;
            // This payload reader reports errors by throwing. Catching its error here turns it
            // into a Result like the other failures; exceptions of other types pass through.
            try {
                const auto update = quic::PriorityUpdate::decode(payload, request);
                return request
                           ? HTTP3Frame::priorityUpdateRequest(update.elementID, update.priority)
                           : HTTP3Frame::priorityUpdatePush(update.elementID, update.priority);
            } catch (const quic::PriorityUpdateError& e) {
                return fail(e);
            }
        }
        // A type without a case is no error, since RFC 9114 has receivers ignore unknown frames;
        // the caller decides what to do with it.
        default:
            return HTTP3Frame::unknown(type, bytes());
    }
}

/// The frame's wire type and payload, for the frames whose payload is built.
std::pair<std::uint64_t, Bytes> encodePayload(const HTTP3Frame& frame) {
    Bytes payload;
    if (const auto* f = frame.getIf<HTTP3Frame::CancelPush>()) {
        putVarint(payload, f->pushID);
    } else if (const auto* f = frame.getIf<HTTP3Frame::Settings>()) {
        payload = encodeSettings(f->settings);
    } else if (const auto* f = frame.getIf<HTTP3Frame::PushPromise>()) {
        putVarint(payload, f->pushID);
        payload.insert(payload.end(), f->headerBlock.begin(), f->headerBlock.end());
    } else if (const auto* f = frame.getIf<HTTP3Frame::Goaway>()) {
        putVarint(payload, f->streamID);
    } else if (const auto* f = frame.getIf<HTTP3Frame::MaxPushID>()) {
        putVarint(payload, f->pushID);
    } else if (const auto* f = frame.getIf<HTTP3Frame::PriorityUpdateRequest>()) {
        payload = quic::PriorityUpdate{f->streamID, f->priority, true}.encodePayload();
    } else if (const auto* f = frame.getIf<HTTP3Frame::PriorityUpdatePush>()) {
        payload = quic::PriorityUpdate{f->pushID, f->priority, false}.encodePayload();
    }
    return {frame.frameType(), std::move(payload)};
}

/// The payload of the frames that carry their bytes unchanged.
const Bytes* plainPayload(const HTTP3Frame& frame) noexcept {
    if (const auto* f = frame.getIf<HTTP3Frame::Data>()) return &f->payload;
    if (const auto* f = frame.getIf<HTTP3Frame::Headers>()) return &f->payload;
    if (const auto* f = frame.getIf<HTTP3Frame::Unknown>()) return &f->payload;
    return nullptr;
}

}  // namespace

// Leaves out a setting that stands at its protocol default, because a peer assumes that default
// when the identifier is absent.
Bytes encodeSettings(const HTTP3Settings& s) {
    Bytes out;
    // Room for every pair at its longest varints: one allocation.
    out.reserve(2 * 8 * (9 + s.additionalSettings.size()));
    auto pair = [&out](std::uint64_t id, std::uint64_t value) {
        putVarint(out, id);
        putVarint(out, value);
    };
    if (s.maxTableCapacity != 0) pair(0x01, s.maxTableCapacity);
    // No limit is expressed by sending nothing. A limit of 0 is a real value and does go out.
    if (s.maxFieldSectionSize != HTTP3Settings::noFieldSectionLimit)
        pair(0x06, s.maxFieldSectionSize);
    if (s.qpackBlockedStreams != 0) pair(0x07, s.qpackBlockedStreams);
    if (s.enableConnectProtocol) pair(0x08, 1);
    if (s.enableH3Datagram) pair(0x33, 1);
    // Tests for presence, not for a non-zero count, so a limit of 0 is sent too. The count goes
    // out under two identifiers and the enable flag under a third, for peers that know only some
    // of them.
    if (s.webtransportMaxSessions) {
        pair(0xc671706a, *s.webtransportMaxSessions);
        pair(0x2b603742, 1);
        pair(0x2b603743, *s.webtransportMaxSessions);
    }
    if (s.enableH3Datagram) pair(0xffd277, 1);
    // These go out as they are. They must differ from each other and from the identifiers written
    // above, since decodeSettings refuses a repeat.
    for (const auto& [id, value] : s.additionalSettings) pair(id, value);
    return out;
}

// Reads identifier and value pairs until the payload ends; an empty payload gives the default
// settings. The first bad pair ends the work, and the settings read so far are dropped.
Result<HTTP3Settings, HTTP3FrameCodecError> decodeSettings(ByteSpan payload) {
    HTTP3Settings s;
    SeenValues<16> seen;
    // Turns true once a WebTransport identifier has supplied a limit. The three may arrive in any
    // order, and the two older ones look at this before they write.
    bool sessionLimitSet = false;
    std::size_t offset = 0;
    while (offset < payload.size()) {
        auto id = payloadVarint(payload, offset, "SETTINGS identifier");
        if (!id) return fail(std::move(id).error());
        // Without this check an identifier with no value after it would be reported by
        // payloadVarint as an empty payload, not as a truncated one.
        if (offset >= payload.size()) {
            return fail(HTTP3FrameCodecError::invalidPayload("Truncated varint in SETTINGS value"));
        }
        auto value = payloadVarint(payload, offset, "SETTINGS value");
        if (!value) return fail(std::move(value).error());
        // Covers unknown identifiers as well, and compares identifiers only, so a repeat fails
        // even when both values agree.
        if (!seen.insert(*id)) return fail(HTTP3FrameCodecError::duplicateSettingIdentifier(*id));
        // These four numbers are HTTP/2 settings without an HTTP/3 counterpart, and RFC 9114 makes
        // receiving one an error, not something to ignore.
        if (*id >= 0x02 && *id <= 0x05)
            return fail(HTTP3FrameCodecError::http2SettingReceived(*id));
        switch (*id) {
            case 0x01:
                s.maxTableCapacity = *value;
                break;
            case 0x06:
                s.maxFieldSectionSize = *value;
                break;
            case 0x07:
                s.qpackBlockedStreams = *value;
                break;
            case 0x08:
                s.enableConnectProtocol = *value != 0;
                break;
            case 0x33:
                s.enableH3Datagram = *value != 0;
                break;
            case 0xffd277:
                // Read only while datagrams are off, so a 0 here cannot undo an earlier 0x33 = 1.
                // A 0x33 that comes later overwrites the result.
                if (!s.enableH3Datagram) s.enableH3Datagram = *value != 0;
                break;
            case 0xc671706a:
                s.webtransportMaxSessions = *value;
                sessionLimitSet = true;
                break;
            case 0x2b603742:
                // The flag carries no count, so it stands for one session, and only if no limit
                // has been given yet. A zero changes nothing and leaves the way open for a later
                // identifier.
                if (!sessionLimitSet && *value != 0) {
                    s.webtransportMaxSessions = 1;
                    sessionLimitSet = true;
                }
                break;
            case 0x2b603743:
                // Replaces a limit of 1 because that is what the enable flag leaves behind:
                // 0x2b603742 = 1 followed by 0x2b603743 = 8 ends at 8. After 0xc671706a = 5 the
                // limit stays at 5.
                if (!sessionLimitSet || s.webtransportMaxSessions == std::uint64_t{1}) {
                    s.webtransportMaxSessions = *value;
                    sessionLimitSet = true;
                }
                break;
            default:
                // Kept in order of arrival, so that encodeSettings can write them again.
                s.additionalSettings.emplace_back(*id, *value);
                break;
        }
    }
    return s;
}

// Appends to what the buffer already holds, which lets several frames be written one after another
// into the same buffer.
void encode(const HTTP3Frame& frame, Bytes& into) {
    if (const Bytes* payload = plainPayload(frame)) {
        // The 16 covers the type and length varints at 8 bytes each, so the inserts below need no
        // further allocation.
        into.reserve(into.size() + payload->size() + 16);
        putVarint(into, frame.frameType());
        putVarint(into, payload->size());
        into.insert(into.end(), payload->begin(), payload->end());
        return;
    }
    // The payload has to exist before anything is written, because its length goes out ahead of
    // it.
    auto [type, payload] = encodePayload(frame);
    into.reserve(into.size() + payload.size() + 16);
    putVarint(into, type);
    putVarint(into, payload.size());
    into.insert(into.end(), payload.begin(), payload.end());
}

// The length is not held to maxFramePayloadSize. A longer DATA frame can be read with nextEvent,
// while next and decode refuse it.
Bytes dataFrameHeader(std::uint64_t payloadLength) {
    Bytes out;
    // One byte for the type 0x00 and up to 8 for the length.
    out.reserve(9);
    putVarint(out, static_cast<std::uint64_t>(HTTP3FrameType::data));
    putVarint(out, payloadLength);
    return out;
}

Bytes encode(const HTTP3Frame& frame) {
    Bytes out;
    encode(frame, out);
    return out;
}

Bytes encode(std::span<const HTTP3Frame> frames) {
    Bytes out;
    for (const auto& frame : frames) encode(frame, out);
    return out;
}

// Frames without plain bytes have their payload built just to be measured, so this costs about as
// much as encoding them. A DATA frame of 100 bytes takes 1 for the type, 2 for the length (above
// 63) and 100, so 103.
std::size_t encodedSize(const HTTP3Frame& frame) {
    std::size_t length = 0;
    if (const Bytes* payload = plainPayload(frame)) {
        length = payload->size();
    } else {
        length = encodePayload(frame).second.size();
    }
    return Varint::encodedLength(frame.frameType()) + Varint::encodedLength(length) + length;
}

Result<HTTP3Frame, HTTP3FrameDecodingError> decode(ByteSpan bytes, std::size_t& offset) {
    // Works on a copy, so that a failure at any step leaves the caller's offset at the start of
    // the frame.
    std::size_t at = offset;
    auto type = decodeVarint(bytes, at);
    if (!type) return fail(std::move(type).error());
    auto length = decodeVarint(bytes, at);
    if (!length) return fail(std::move(length).error());
    const std::uint64_t payloadLength = *length;
    // Comes before the test for missing bytes, otherwise an oversized frame would look like one
    // worth waiting for. It also keeps the cast below from losing bits where size_t is 32 bits
    // wide.
    if (payloadLength > maxFramePayloadSize)
        return fail(HTTP3FrameCodecError::frameTooLarge(payloadLength));
    // Both varints were read from these bytes, so at is not above the size and the subtraction
    // cannot wrap.
    if (bytes.size() - at < payloadLength) return fail(HTTP3FrameCodecError::insufficientData());
    const ByteSpan payload = bytes.subspan(at, static_cast<std::size_t>(payloadLength));
    auto frame = decodeFramePayload(*type, payload);
    if (!frame) return frame;
    offset = at + payload.size();
    return frame;
}

Result<std::pair<HTTP3Frame, std::size_t>, HTTP3FrameDecodingError> decode(ByteSpan bytes) {
    std::size_t offset = 0;
    auto frame = decode(bytes, offset);
    if (!frame) return fail(std::move(frame).error());
    return std::pair{std::move(*frame), offset};
}

Result<std::pair<std::vector<HTTP3Frame>, std::size_t>, HTTP3FrameDecodingError> decodeAll(
    ByteSpan bytes) {
    std::vector<HTTP3Frame> frames;
    std::size_t offset = 0;
    // Ends because a decoded frame moves offset by at least two bytes, one for the type and one
    // for the length.
    while (offset < bytes.size()) {
        auto frame = decode(bytes, offset);
        if (!frame) {
            // Offset still marks the start of the cut-off frame, so the caller keeps the bytes
            // from there and tries again with more.
            if (frame.error().isInsufficientData()) break;
            // A malformed frame fails the whole call, and the frames decoded before it are not
            // returned.
            return fail(std::move(frame).error());
        }
        frames.push_back(std::move(*frame));
    }
    return std::pair{std::move(frames), offset};
}

std::optional<std::uint64_t> peekFrameSize(ByteSpan bytes) noexcept {
    const auto type = Varint::decode(bytes);
    if (!type) return std::nullopt;
    const auto length = Varint::decode(bytes.subspan(type->second));
    if (!length) return std::nullopt;
    // For the bytes 00 05 this gives 1 + 1 + 5 = 7, even though no payload byte is there. A varint
    // stays below 2^62, so the sum cannot overflow.
    return type->second + length->second + length->first.value();
}

}  // namespace HTTP3FrameCodec

void HTTP3FrameReader::append(ByteSpan bytes) {
    appendToReadBuffer(buffer_, start_, bytes);
}

Result<std::optional<HTTP3Frame>, HTTP3FrameDecodingError> HTTP3FrameReader::next() {
    if (start_ == buffer_.size()) return std::optional<HTTP3Frame>{};
    const ByteSpan pending = buffered();
    // Until its header is there, and then its whole payload (of a size that may be held), a
    // frame waits, without a decoding error to say so.
    const auto type = Varint::decode(pending);
    if (!type) return std::optional<HTTP3Frame>{};
    const auto length = Varint::decode(pending.subspan(type->second));
    if (!length) return std::optional<HTTP3Frame>{};
    const std::uint64_t payloadLength = length->first.value();
    if (payloadLength <= HTTP3FrameCodec::maxFramePayloadSize) {  // above it: frameTooLarge, as for any frame
        // Comes before the wait below; the other way round the whole payload would be buffered and
        // then refused. A payload exactly at the limit passes.
        if (type->first.value() == 0x01 && payloadLength > maxHeadersPayload_)
            return fail(HTTP3FrameCodecError::fieldSectionTooLarge(payloadLength, maxHeadersPayload_));
        // With 10 pending bytes, a 2-byte header and a payload of 9, only 8 payload bytes are
        // there and the frame waits. The header bytes are part of pending, so the subtraction
        // cannot wrap.
        if (pending.size() - type->second - length->second < payloadLength) return std::optional<HTTP3Frame>{};
    }
    std::size_t offset = start_;
    // Reads the header a second time from the first unread byte; the look ahead above changed no
    // state.
    auto frame = HTTP3FrameCodec::decode(buffer_, offset);
    if (!frame) {
        if (frame.error().isInsufficientData()) return std::optional<HTTP3Frame>{};
        return fail(std::move(frame).error());
    }
    // Moves only on success, so a frame that waits or fails leaves its bytes unread in the buffer.
    start_ = offset;
    return std::optional<HTTP3Frame>{std::move(*frame)};
}

// Needs dataRemaining_ to be set. With 10 bytes of payload outstanding and 4 buffered, it hands
// out 4 with frameEnd false and leaves 6 for later calls.
HTTP3DataChunk HTTP3FrameReader::takeData(bool frameStart) {
    const std::uint64_t available = buffer_.size() - start_;
    const auto n = static_cast<std::size_t>(std::min(*dataRemaining_, available));
    // Built before dataRemaining_ is reduced, since frameEnd compares n with what was outstanding
    // on entry. The span refers to buffer_ without copying.
    HTTP3DataChunk chunk{ByteSpan(buffer_).subspan(start_, n), frameStart, n == *dataRemaining_};
    start_ += n;
    *dataRemaining_ -= n;
    // Leaves the DATA state, so that the next call to nextEvent reads a frame header again.
    if (*dataRemaining_ == 0) dataRemaining_.reset();
    return chunk;
}

Result<std::optional<HTTP3StreamEvent>, HTTP3FrameDecodingError> HTTP3FrameReader::nextEvent() {
    using Out = std::optional<HTTP3StreamEvent>;
    if (dataRemaining_) {
        // Reports that more bytes are needed instead of handing out an empty chunk.
        if (start_ == buffer_.size()) return Out{};
        return Out{takeData(false)};
    }
    const ByteSpan pending = buffered();
    auto type = Varint::decode(pending);
    if (type && type->first.value() == 0x00) {
        auto length = Varint::decode(pending.subspan(type->second));
        // Nothing has been consumed at this point, so the next call reads the type again together
        // with the length.
        if (!length) return Out{};
        // The header is consumed before any payload is there. From here the position in the frame
        // lives in dataRemaining_, and the length is not checked against the frame cap.
        start_ += type->second + length->second;
        dataRemaining_ = length->first.value();
        if (*dataRemaining_ == 0) {
            dataRemaining_.reset();
            // An empty DATA frame still yields one event, which is both its first and its last
            // piece.
            return Out{HTTP3DataChunk{{}, true, true}};
        }
        // When the header has arrived without any payload, this chunk is empty with frameStart
        // true and frameEnd false, so an empty chunk does not mean the end of the frame.
        return Out{takeData(true)};
    }
    // Takes every other type, and also the case where the type itself is still cut short, for
    // which next returns nothing.
    auto frame = next();
    if (!frame) return fail(std::move(frame).error());
    if (!frame->has_value()) return Out{};
    return Out{std::move(**frame)};
}

Bytes HTTP3FrameReader::takeBuffered() {
    Bytes out(buffer_.begin() + static_cast<std::ptrdiff_t>(start_), buffer_.end());
    buffer_.clear();
    // Has to go back to 0 together with the clear, or the unread count, buffer_.size() - start_,
    // would wrap.
    start_ = 0;
    // Also ends a DATA frame that was only partly read: bytes appended later are parsed as a new
    // frame header.
    dataRemaining_.reset();
    return out;
}

}  // namespace corvalis::http3
