/*
 * Turns frames into sealed QUIC packets and received bytes back into frames. The encoder sizes the
 * payload first, since a long header states its length ahead of it, then appends the header to the
 * caller's buffer and lets finishPacket add the rest, seal it and mask the header. The decoder
 * goes the other way: it parses the protected header, unmasks the first byte and packet number,
 * opens the payload in place and decodes the frames. Encoding rolls the buffer back on failure,
 * while decoding changes its input buffer as it goes.
 */
#include "corvalis/quic/core/packet_codec.h"

#include <cstdio>

#include "corvalis/common/corvalis_logging.h"
#include "corvalis/common/data_writer.h"
#include "corvalis/quic/core/frame_codec.h"
#include "corvalis/quic/core/frame_size.h"
#include "corvalis/quic/core/packet_number.h"
#include "corvalis/quic/core/protocol_limits.h"

namespace corvalis::quic {

namespace {

constexpr std::size_t kTag = PacketConstants::aeadTagSize;
constexpr std::size_t kSample = PacketConstants::headerProtectionSampleSize;
// The sample starts at a fixed distance from the start of the packet number, whatever that
// number's real length, because a receiver must find the sample before it can read the length.
constexpr std::size_t kSampleOffset = PacketConstants::headerProtectionSampleOffset;

const Logger& codecLogger() {
    // Never destroyed: an event loop may still log while the program ends.
    static const Logger& logger = *new Logger(CorvalisLogging::logger("quic.core.packet-codec"));
    return logger;
}

// Everything after the header bytes: packet number, frames, padding, tag,
// then sealing, header protection (unless the caller masks the header
// itself) and the size check. `start` is where the packet begins in out,
// `pnOffset` the header length.
Result<void, WireError> finishPacket(std::span<const Frame> frames, std::size_t payloadLength, std::size_t padding,
                                     std::uint64_t packetNumber, int pnLen, PacketSealerProtocol& sealer,
                                     std::size_t maxPacketSize, Bytes& out, std::size_t start, bool maskHeader = true) {
    // Valid only while out ends with this packet's header, so callers must append nothing between
    // the header and this call.
    const std::size_t pnOffset = out.size() - start;
    // Writes the low pnLen bytes, most significant first: 0x51234 with pnLen 2 becomes 0x12 0x34.
    // The full number still goes to the sealer.
    for (int i = pnLen - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(packetNumber >> (8 * i)));
    const std::size_t payloadStart = out.size();
    DataWriter writer(out);
    CORVALIS_CHECK(StandardFrameCodec::encodeFramesInto(frames, writer));
    // The Length field and the spans below were derived from FrameSize. If it disagreed with the
    // bytes just written, the tag would land in the wrong place and the receiver would misjudge
    // where the packet ends.
    if (out.size() - payloadStart + padding != payloadLength)
        return fail(QUICError::internalError("frame size mismatch while encoding a packet"));
    // PADDING frames are single zero bytes, so a run of zeros is valid payload and is sealed along
    // with the frames.
    writer.writeZeroBytes(padding + kTag);  // the padding, and room for the tag

    // Taken only after the last append, because growing out may move its storage and leave an
    // earlier span dangling.
    MutableByteSpan packet = MutableByteSpan(out).subspan(start);
    const std::size_t headerLength = pnOffset + static_cast<std::size_t>(pnLen);
    // Sealing has to come before masking: the mask is computed from a sample of the ciphertext,
    // and the associated data is the header with its packet number still unmasked.
    CORVALIS_CHECK(sealer.seal(packetNumber, packet.first(headerLength),
                               packet.subspan(headerLength, payloadLength), packet.subspan(headerLength + payloadLength, kTag)));
    if (packet.size() < pnOffset + kSampleOffset + kSample)
        return fail(PacketCodecError::invalidPacketFormat("Packet too short for header protection sample"));
    if (maskHeader)
        CORVALIS_CHECK(sealer.applyHeaderProtection(packet.subspan(pnOffset + kSampleOffset, kSample), packet[0],
                                                    packet.subspan(pnOffset, static_cast<std::size_t>(pnLen))));
    // Measures this packet alone; bytes that were in out before start do not count towards the
    // limit.
    if (packet.size() > maxPacketSize)
        return fail(PacketCodecError::packetTooLarge(static_cast<std::int64_t>(packet.size()),
                                                     static_cast<std::int64_t>(maxPacketSize)));
    return {};
}

// Sums the sizes without encoding, since the Length field is written before the payload exists.
std::size_t payloadSize(std::span<const Frame> frames) {
    std::size_t total = 0;
    for (const Frame& f : frames) total += FrameSize::frame(f);
    return total;
}

[[gnu::cold]] Result<void, WireError> packetNumberLengthMismatch(int pnLen) {
    return fail(PacketCodecError::invalidPacketFormat("Packet number length " + std::to_string(pnLen) +
                                                      " does not match the first byte"));
}

// The first byte's low bits announce the packet-number length the packet
// carries; a header whose two disagree would be written malformed.
inline Result<void, WireError> checkPacketNumberLength(std::uint8_t firstByte, int pnLen) {
    // The two low bits hold the length minus one: a first byte of 0x41 announces 2 bytes and
    // passes only with pnLen 2.
    if (pnLen < 1 || pnLen > 4 || (firstByte & 0x03) + 1 != pnLen) [[unlikely]]
        return packetNumberLengthMismatch(pnLen);
    return {};
}

// Cuts out back to the size it had before the packet, so packets already appended to the same
// buffer survive a failure. The result passes through unchanged.
Result<void, WireError> rollback(Result<void, WireError> r, Bytes& out, std::size_t start) {
    if (!r) out.resize(start);
    return r;
}

}  // namespace

// Appends one long header packet to out. padToMinimum affects Initial packets only, and the
// padding goes inside the sealed payload.
Result<void, WireError> PacketEncoder::encodeLongHeaderPacket(std::span<const Frame> frames, const LongHeader& header,
                                                              std::uint64_t packetNumber, PacketSealerProtocol& sealer,
                                                              std::size_t maxPacketSize, bool padToMinimum,
                                                              Bytes& out) const {
    const std::size_t start = out.size();
    const int pnLen = header.packetNumberLength;
    const PacketType type = header.packetType();
    // Runs before the first write, so this early return has nothing to roll back.
    if (header.hasPacketNumber()) CORVALIS_CHECK(checkPacketNumberLength(header.firstByte, pnLen));
    const bool isInitial = type == PacketType::initial;
    const std::size_t tokenLength = header.token ? header.token->size() : 0;
    std::size_t payloadLength = payloadSize(frames);
    std::size_t padding = 0;
    if (padToMinimum && isInitial) {
        // The 7 is the first byte, the 4-byte version and two connection ID length bytes. The
        // final 2 is the Length field, whose varint takes two bytes for values from 64 to 16383.
        const std::size_t estimate = 7 + header.destinationConnectionID.length() + header.sourceConnectionID.length() +
                                     Varint::encodedLength(tokenLength) + tokenLength + 2;
        const std::size_t total = estimate + static_cast<std::size_t>(pnLen) + payloadLength + kTag;
        // With QUIC's 1200-byte minimum, a total of 300 gets 900 bytes of padding. The test also
        // keeps the unsigned subtraction from wrapping when the packet is already large enough.
        if (total <= initialPacketMinSize - 1) padding = initialPacketMinSize - total;
    }
    // From here on the payload length includes the padding; both the Length field and the check in
    // finishPacket depend on that.
    payloadLength += padding;

    // The 64 is room for the header apart from the token. Two 20-byte connection IDs use 47 of it
    // with the fixed fields, leaving 17 for the varints and packet number. A low guess costs a
    // reallocation, not correctness.
    out.reserve(start + 64 + tokenLength + payloadLength + kTag);
    DataWriter writer(out);
    writer.writeByte(header.firstByte);
    writer.writeUInt32(header.version.rawValue());
    writer.writeByte(static_cast<std::uint8_t>(header.destinationConnectionID.length()));
    writer.writeBytes(header.destinationConnectionID.bytes());
    writer.writeByte(static_cast<std::uint8_t>(header.sourceConnectionID.length()));
    writer.writeBytes(header.sourceConnectionID.bytes());
    // Only Initial packets have a token field; without a token its length is still written, as
    // zero.
    if (isInitial) {
        writer.writeVarint(Varint(tokenLength));
        if (header.token) writer.writeBytes(*header.token);
    }
    // Length counts everything after itself: a 2-byte packet number, 100 payload bytes and a
    // 16-byte tag give 118. Retry and Version Negotiation packets have no such field.
    if (!header.version.isNegotiation() && type != PacketType::retry)
        writer.writeVarint(Varint(static_cast<std::uint64_t>(pnLen) + payloadLength + kTag));
    return rollback(finishPacket(frames, payloadLength, padding, packetNumber, pnLen, sealer, maxPacketSize, out, start),
                    out, start);
}

Result<Bytes, WireError> PacketEncoder::encodeLongHeaderPacket(std::span<const Frame> frames, const LongHeader& header,
                                                               std::uint64_t packetNumber, PacketSealerProtocol& sealer,
                                                               std::size_t maxPacketSize, bool padToMinimum) const {
    Bytes out;
    CORVALIS_CHECK(encodeLongHeaderPacket(frames, header, packetNumber, sealer, maxPacketSize, padToMinimum, out));
    return out;
}

Result<void, WireError> PacketEncoder::encodeShortHeaderPacket(std::span<const Frame> frames, const ShortHeader& header,
                                                               std::uint64_t packetNumber, PacketSealerProtocol& sealer,
                                                               std::size_t maxPacketSize, Bytes& out) const {
    return appendShortHeaderPacket(frames, header, packetNumber, sealer, maxPacketSize, out, true);
}

// Leaves the first byte and packet number in the clear, so the caller must apply header protection
// before the packet is sent. The result is still checked to be long enough for the sample.
Result<void, WireError> PacketEncoder::sealShortHeaderPacket(std::span<const Frame> frames, const ShortHeader& header,
                                                             std::uint64_t packetNumber, PacketSealerProtocol& sealer,
                                                             std::size_t maxPacketSize, Bytes& out) const {
    return appendShortHeaderPacket(frames, header, packetNumber, sealer, maxPacketSize, out, false);
}

// Shared path of both short header variants. There is no Length field, so the packet has to be the
// last one in its datagram.
Result<void, WireError> PacketEncoder::appendShortHeaderPacket(std::span<const Frame> frames, const ShortHeader& header,
                                                               std::uint64_t packetNumber, PacketSealerProtocol& sealer,
                                                               std::size_t maxPacketSize, Bytes& out,
                                                               bool maskHeader) const {
    const std::size_t start = out.size();
    CORVALIS_CHECK(checkPacketNumberLength(header.firstByte, header.packetNumberLength));
    const std::size_t payloadLength = payloadSize(frames);
    // Reserves 4 bytes for the packet number, its longest form.
    out.reserve(start + 1 + header.destinationConnectionID.length() + 4 + payloadLength + kTag);
    out.push_back(header.firstByte);
    header.destinationConnectionID.encodeBytes(out);
    return rollback(finishPacket(frames, payloadLength, 0, packetNumber, header.packetNumberLength, sealer,
                                 maxPacketSize, out, start, maskHeader),
                    out, start);
}

Result<Bytes, WireError> PacketEncoder::encodeShortHeaderPacket(std::span<const Frame> frames, const ShortHeader& header,
                                                                std::uint64_t packetNumber, PacketSealerProtocol& sealer,
                                                                std::size_t maxPacketSize) const {
    Bytes out;
    CORVALIS_CHECK(encodeShortHeaderPacket(frames, header, packetNumber, sealer, maxPacketSize, out));
    return out;
}

// Counts all bytes except the payload, which still matters because it sets the size of the Length
// varint. Two 8-byte IDs, no token, a 2-byte packet number and 100 payload bytes give
// 7+16+1+2+2+16 = 44.
std::size_t PacketEncoder::longHeaderOverhead(std::size_t dcidLength, std::size_t scidLength, std::size_t tokenLength,
                                              std::size_t packetNumberLength, std::size_t payloadLength) noexcept {
    // An empty token still costs its one-byte zero length.
    const std::size_t token = tokenLength == 0 ? 1 : Varint::encodedLength(tokenLength) + tokenLength;
    return 7 + dcidLength + scidLength + token + Varint::encodedLength(packetNumberLength + payloadLength + kTag) +
           packetNumberLength + kTag;
}

// With an 8-byte ID, a 2-byte packet number and a 16-byte tag this is 1+8+2+16 = 27.
std::size_t PacketEncoder::shortHeaderOverhead(std::size_t dcidLength, std::size_t packetNumberLength) noexcept {
    return 1 + dcidLength + packetNumberLength + kTag;
}

namespace {

// Header values after unmasking, held apart from the packet buffer. Only the first pnLen entries
// of pnBytes belong to the packet number; the rest were copied from the ciphertext behind it.
struct Unmasked {
    std::uint8_t firstByte;
    int pnLen;
    std::uint64_t packetNumber;
    std::array<std::uint8_t, 4> pnBytes;
};

// Works on copies and leaves data untouched. The caller must have checked that data reaches to the
// end of the sample, which also covers the four bytes copied here.
Result<Unmasked, WireError> removeProtection(MutableByteSpan data, std::size_t pnOffset, PacketOpenerProtocol& opener,
                                             std::uint64_t largestPN) {
    Unmasked u{};
    u.firstByte = data[0];
    // Copies the maximum of four bytes, since the real length is known only once the first byte is
    // unmasked.
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(pnOffset), 4, u.pnBytes.begin());
    CORVALIS_CHECK(opener.removeHeaderProtection(ByteSpan(data).subspan(pnOffset + kSampleOffset, kSample), u.firstByte,
                                                 MutableByteSpan(u.pnBytes)));
    u.pnLen = (u.firstByte & 0x03) + 1;
    std::uint64_t truncated = 0;
    // Joins the bytes most significant first: 0x12 0x34 becomes 0x1234. The decode step then
    // restores the missing high bits with the help of largestPN.
    for (int i = 0; i < u.pnLen; ++i) truncated = (truncated << 8) | u.pnBytes[static_cast<std::size_t>(i)];
    u.packetNumber = PacketNumberEncoding::decode(truncated, u.pnLen, largestPN);
    return u;
}

// Writes the unmasked first byte and packet number into the buffer so that
// the header bytes are the associated data, then opens and decodes.
Result<void, WireError> openAndDecode(MutableByteSpan data, std::size_t pnOffset, std::size_t end, const Unmasked& u,
                                      PacketOpenerProtocol& opener, ParsedPacket& out) {
    // The buffer is altered from here on even if opening fails, so the same bytes cannot be
    // decoded a second time as if freshly received.
    data[0] = u.firstByte;
    std::copy_n(u.pnBytes.begin(), u.pnLen, data.begin() + static_cast<std::ptrdiff_t>(pnOffset));
    const std::size_t headerLength = pnOffset + static_cast<std::size_t>(u.pnLen);
    MutableByteSpan ciphertext = data.subspan(headerLength, end - headerLength);
    // Also keeps the subtraction of kTag below from wrapping.
    if (ciphertext.size() < kTag) return fail(QUICError(QUICError::Kind::decryptionFailed));
    CORVALIS_CHECK(opener.open(u.packetNumber, ByteSpan(data).first(headerLength), ciphertext));
    // The payload was decrypted in place, so the decoded frames point into data, which must
    // outlive them and stay unchanged.
    CORVALIS_CHECK(StandardFrameCodec::decodeFramesInto(ciphertext.first(ciphertext.size() - kTag), out.frames));
    // A packet holding nothing but a tag opens to an empty payload, and QUIC requires at least one
    // frame.
    if (out.frames.empty()) return fail(PacketCodecError::of(PacketCodecError::Kind::noFrames));
    return {};
}

void logDecode(const char* kind, std::uint8_t firstByte) {
    const Logger& logger = codecLogger();
    // Tested first so that packets cost no formatting while trace logging is off.
    if (!logger.isEnabled(LogLevel::trace)) return;
    char text[80];
    std::snprintf(text, sizeof text, "%s (firstByte: 0x%02X)", kind, firstByte);
    logger.log(LogLevel::trace, text, "QUICCore/PacketCodec", "decodePacket(data:dcidLength:opener:largestPN:)", __LINE__);
}

}  // namespace

// Decodes the packet at the start of data. The caller may pass the same out again to reuse its
// frame storage, but should read it only after success: a header that fails validation is rejected
// after the frames were filled in.
Result<void, WireError> PacketDecoder::decodePacket(MutableByteSpan data, std::size_t dcidLength,
                                                    PacketOpenerProtocol* opener, std::uint64_t largestPN,
                                                    ParsedPacket& out) const {
    out.frames.clear();
    if (data.empty()) return fail(PacketCodecError::of(PacketCodecError::Kind::insufficientData));

    // The top bit selects the header form: 0xC3 is long, 0x41 is short. Header protection leaves
    // this bit alone, so it can be read before unmasking.
    if (data[0] & 0x80) {
        logDecode("Decoding Long Header packet", data[0]);
        CORVALIS_TRY(auto parsed, ProtectedLongHeader::parse(data));
        const ProtectedLongHeader& protectedHeader = parsed.first;
        const std::size_t pnOffset = parsed.second;
        const LongPacketType type = protectedHeader.packetType();
        // These two types are neither encrypted nor numbered, so they need no opener. They take up
        // the whole buffer and yield no frames.
        if (type == LongPacketType::retry || type == LongPacketType::versionNegotiation) {
            LongHeader h(toPacketType(type), protectedHeader.version, protectedHeader.destinationConnectionID,
                         protectedHeader.sourceConnectionID, protectedHeader.token, protectedHeader.retryIntegrityTag,
                         protectedHeader.length, 0, 0);
            h.firstByte = protectedHeader.protectedFirstByte;
            out.header = h;
            out.packetNumber = 0;
            out.encryptionLevel = EncryptionLevel::initial;
            out.packetSize = data.size();
            return {};
        }
        if (!opener) return fail(PacketCodecError::of(PacketCodecError::Kind::noOpener));
        if (data.size() < pnOffset + kSampleOffset + kSample)
            return fail(PacketCodecError::of(PacketCodecError::Kind::insufficientData));
        CORVALIS_TRY(Unmasked u, removeProtection(data, pnOffset, *opener, largestPN));
        // Reserved bits count only once the packet is authenticated: a forged packet fails
        // decryption and is dropped instead of closing the connection.
        CORVALIS_TRY(LongHeader header, protectedHeader.unprotect(u.firstByte, u.packetNumber, u.pnLen, false));
        // An absent length becomes 0 and fails the comparison with pnLen, which is at least 1.
        const std::uint64_t length = protectedHeader.length.value_or(0);
        CORVALIS_CHECK(ProtocolLimits::validateLength(length, ProtocolLimits::maxLongHeaderLength, "Long header length field"));
        // Guarantees that end is not before the end of the header, so the ciphertext size in
        // openAndDecode cannot wrap.
        if (length < static_cast<std::uint64_t>(u.pnLen))
            return fail(ConversionError::underflow(static_cast<std::int64_t>(length), u.pnLen));
        // The sample check above ensures that data.size() exceeds pnOffset, so this subtraction is
        // sound, and no sum with an untested length is formed.
        if (length > data.size() - pnOffset) {
            return fail(PacketCodecError::invalidPacketFormat(
                "Length field exceeds available data: " + std::to_string(length) + " bytes, but only " +
                std::to_string(data.size() - pnOffset) + " available"));
        }
        // With pnOffset 30 and length 118 the packet ends at 148. Later bytes may be another
        // packet in the same datagram, and packetSize tells the caller where to continue.
        const std::size_t end = pnOffset + static_cast<std::size_t>(length);
        CORVALIS_CHECK(openAndDecode(data, pnOffset, end, u, *opener, out));
        CORVALIS_CHECK(header.validate(true));
        out.header = std::move(header);
        out.packetNumber = u.packetNumber;
        out.encryptionLevel = encryptionLevel(type);
        out.packetSize = end;
        return {};
    }

    logDecode("Decoding Short Header packet (1-RTT)", data[0]);
    if (!opener) return fail(PacketCodecError::of(PacketCodecError::Kind::noOpener));
    // A short header does not state the length of its connection ID, so the caller must supply the
    // length it expects.
    CORVALIS_TRY(auto parsed, ProtectedShortHeader::parse(data, dcidLength));
    const std::size_t pnOffset = parsed.second;
    if (data.size() < pnOffset + kSampleOffset + kSample)
        return fail(PacketCodecError::of(PacketCodecError::Kind::insufficientData));
    CORVALIS_TRY(Unmasked u, removeProtection(data, pnOffset, *opener, largestPN));
    CORVALIS_TRY(ShortHeader header, parsed.first.unprotect(u.firstByte, u.packetNumber, u.pnLen, false));
    // With no length field, the packet runs to the end of the buffer.
    CORVALIS_CHECK(openAndDecode(data, pnOffset, data.size(), u, *opener, out));
    CORVALIS_CHECK(header.validate(true));
    out.header = std::move(header);
    out.packetNumber = u.packetNumber;
    out.encryptionLevel = EncryptionLevel::application;
    out.packetSize = data.size();
    return {};
}

// The returned frames still refer to data, so the buffer has to be kept for as long as the packet
// is used.
Result<ParsedPacket, WireError> PacketDecoder::decodePacket(MutableByteSpan data, std::size_t dcidLength,
                                                            PacketOpenerProtocol* opener, std::uint64_t largestPN) const {
    ParsedPacket packet;
    CORVALIS_CHECK(decodePacket(data, dcidLength, opener, largestPN, packet));
    return packet;
}

}  // namespace corvalis::quic
