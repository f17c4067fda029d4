/*
 * Builds, parses and checks packet headers, moving between raw bytes, protected headers and plain
 * headers. On receipt, ProtectedPacketHeader::parse picks the long or short form and returns the
 * header with the count of bytes read. The caller then unmasks the first byte and the packet
 * number and passes them to unprotect, which rebuilds a plain header and validates it. For
 * sending, the constructors compute the first byte from the type, version and packet-number
 * length. A long header's type bits mean nothing without its version, so the two have to be kept
 * in step.
 */
#include "corvalis/quic/core/packet_header.h"

#include <cstdio>
#include <cstdlib>

#include "corvalis/common/data_reader.h"
#include "corvalis/quic/core/protocol_limits.h"

namespace corvalis::quic {

// The first byte is 0xC0 (long form and fixed bit) plus two type bits and, where there is a packet
// number, its length minus one. An Initial with a 2-byte number gives 0xC1 under version 1 and
// 0xD1 under version 2, where the Initial bits are 1.
LongHeader::LongHeader(PacketType type, QUICVersion version_, ConnectionID dcid, ConnectionID scid,
                       std::optional<ByteView> token_, std::optional<ByteView> tag, std::optional<std::uint64_t> length_,
                       std::uint64_t packetNumber_, int packetNumberLength_)
    : version(version_),
      destinationConnectionID(dcid),
      sourceConnectionID(scid),
      token(token_),
      retryIntegrityTag(tag),
      length(length_),
      packetNumber(packetNumber_),
      packetNumberLength(packetNumberLength_) {
    switch (type) {
        case PacketType::oneRTT:
            std::fputs("Cannot create long header for 1-RTT packet\n", stderr);
            std::abort();
        case PacketType::versionNegotiation:
            firstByte = 0xC0;
            packetNumberLength = 0;
            break;
        case PacketType::retry:
            firstByte = static_cast<std::uint8_t>(0xC0 | (longPacketTypeBits(LongPacketType::retry, version) << 4));
            packetNumberLength = 0;
            break;
        // Only the low two bits of the length minus one are kept, so a length outside 1 to 4 would
        // leave firstByte and packetNumberLength disagreeing.
        default: {
            const LongPacketType lt = type == PacketType::initial   ? LongPacketType::initial
                                      : type == PacketType::zeroRTT ? LongPacketType::zeroRTT
                                                                    : LongPacketType::handshake;
            firstByte = static_cast<std::uint8_t>(0xC0 | (longPacketTypeBits(lt, version) << 4) |
                                                  ((packetNumberLength - 1) & 0x03));
        }
    }
}

PacketType LongHeader::packetType() const noexcept {
    return toPacketType(longPacketTypeFromFirstByte(firstByte, version));
}

bool LongHeader::hasPacketNumber() const noexcept {
    const PacketType t = packetType();
    return t != PacketType::versionNegotiation && t != PacketType::retry;
}

// Version Negotiation is accepted before the fixed bit is tested, because that bit carries no
// meaning when the version is 0. Reserved bits are tested only in strict mode and only on types
// with a packet number; a Retry must instead carry a 16-byte integrity tag.
Result<void, HeaderValidationError> LongHeader::validate(bool strict) const noexcept {
    if (version.isNegotiation()) return {};
    if ((firstByte & 0x40) == 0) return fail(HeaderValidationError::fixedBitNotSet());
    if (packetType() != PacketType::retry) {
        if (strict && (firstByte & 0x0C) != 0)
            return fail(HeaderValidationError::reservedBitsNotZero(static_cast<std::uint8_t>((firstByte >> 2) & 0x03)));
        return {};
    }
    if (retryIntegrityTag && retryIntegrityTag->size() == 16) return {};
    return fail(HeaderValidationError::missingRetryIntegrityTag());
}

// pnLength must be 1 to 4, as only two bits store it. Spin and key phase both set with a 3-byte
// number give 0x40 | 0x20 | 0x04 | 0x02 = 0x66.
ShortHeader::ShortHeader(ConnectionID dcid, std::uint64_t pn, int pnLength, bool spin, bool keyPhase)
    : firstByte(static_cast<std::uint8_t>(0x40 | (spin ? 0x20 : 0) | (keyPhase ? 0x04 : 0) | ((pnLength - 1) & 0x03))),
      destinationConnectionID(dcid),
      packetNumber(pn),
      packetNumberLength(pnLength) {}

// The reserved bits sit at 0x18 here, one position higher than in a long header, since 0x04 is the
// key phase.
Result<void, HeaderValidationError> ShortHeader::validate(bool strict) const noexcept {
    if ((firstByte & 0x40) == 0) return fail(HeaderValidationError::fixedBitNotSet());
    if (strict && (firstByte & 0x18) != 0)
        return fail(HeaderValidationError::reservedBitsNotZero(static_cast<std::uint8_t>((firstByte >> 3) & 0x03)));
    return {};
}

// Reads the fields in wire order and stops where the packet number would start. The type bits are
// not covered by header protection, so they can choose the layout while the low bits are still
// masked.
Result<std::pair<ProtectedLongHeader, std::size_t>, WireError> ProtectedLongHeader::parse(ByteSpan data) noexcept {
    using E = HeaderParseError;
    DataReader reader(data);
    auto first = reader.readByte();
    if (!first) return fail(E{E::Header::longHeader, E::Kind::insufficientData});
    if ((*first & 0x80) == 0) return fail(E{E::Header::longHeader, E::Kind::invalidHeader});
    auto version = QUICVersion::decode(reader);
    if (!version) return fail(E{E::Header::longHeader, E::Kind::insufficientData});
    ProtectedLongHeader h;
    h.protectedFirstByte = *first;
    h.version = *version;
    CORVALIS_TRY(h.destinationConnectionID, ConnectionID::decode(reader));
    CORVALIS_TRY(h.sourceConnectionID, ConnectionID::decode(reader));

    switch (h.packetType()) {
        // The list of supported versions is not read, so the returned size ends after the source
        // connection ID.
        case LongPacketType::versionNegotiation: break;
        case LongPacketType::initial: {
            CORVALIS_TRY(std::uint64_t tokenLength, reader.readVarintValue());
            CORVALIS_CHECK(ProtocolLimits::validateLength(tokenLength, ProtocolLimits::maxInitialTokenLength,
                                                          "Initial packet token length"));
            // Comparing as 64-bit values before the cast ensures that the length fits size_t and
            // that readBytes has enough input for its result to be dereferenced.
            if (tokenLength > reader.remainingCount()) return fail(E{E::Header::longHeader, E::Kind::insufficientData});
            // A zero length leaves token unset, so an empty token is not told apart from no token.
            if (tokenLength > 0) h.token = ByteView(*reader.readBytes(static_cast<std::size_t>(tokenLength)));
            CORVALIS_TRY(h.length, reader.readVarintValue());
            break;
        }
        case LongPacketType::zeroRTT:
        case LongPacketType::handshake: {
            CORVALIS_TRY(h.length, reader.readVarintValue());
            break;
        }
        case LongPacketType::retry: {
            const std::size_t r = reader.remainingCount();
            // Retry has no length field for its token: the last 16 bytes are the tag and whatever
            // precedes them is the token. With 40 bytes left, the token is 24 bytes; with exactly
            // 16 it stays unset. With fewer, parsing still succeeds without a tag, and validate
            // rejects the header later in unprotect.
            if (r >= 16) {
                ByteSpan rest = reader.readRemainingBytes();
                if (r > 16) h.token = ByteView(rest.first(r - 16));
                h.retryIntegrityTag = ByteView(rest.last(16));
            }
            break;
        }
    }
    return std::pair<ProtectedLongHeader, std::size_t>{h, reader.position()};
}

// pn is the full number after expansion, not the truncated bytes from the wire. For Retry and
// Version Negotiation the constructor replaces pnLength with 0.
Result<LongHeader, HeaderValidationError> ProtectedLongHeader::unprotect(std::uint8_t unprotectedFirstByte,
                                                                         std::uint64_t pn, int pnLength,
                                                                         bool checkReservedBits) const noexcept {
    LongHeader h(toPacketType(packetType()), version, destinationConnectionID, sourceConnectionID, token,
                 retryIntegrityTag, length, pn, pnLength);
    // The constructor computes a first byte with clear reserved bits, so the received one must
    // replace it before validate can see what the peer sent.
    h.firstByte = unprotectedFirstByte;
    CORVALIS_CHECK(h.validate(checkReservedBits));
    return h;
}

// A short header does not state its connection ID length, so the caller must supply the length it
// issued; a wrong value shifts the packet number's position.
Result<std::pair<ProtectedShortHeader, std::size_t>, WireError> ProtectedShortHeader::parse(
    ByteSpan data, std::size_t dcidLength) noexcept {
    using E = HeaderParseError;
    DataReader reader(data);
    auto first = reader.readByte();
    if (!first) return fail(E{E::Header::shortHeader, E::Kind::insufficientData});
    if (*first & 0x80) return fail(E{E::Header::shortHeader, E::Kind::invalidHeader});
    ProtectedShortHeader h;
    h.protectedFirstByte = *first;
    CORVALIS_TRY(h.destinationConnectionID, ConnectionID::decodeBytes(reader, dcidLength));
    return std::pair<ProtectedShortHeader, std::size_t>{h, 1 + dcidLength};
}

Result<ShortHeader, HeaderValidationError> ProtectedShortHeader::unprotect(std::uint8_t unprotectedFirstByte,
                                                                           std::uint64_t pn, int pnLength,
                                                                           bool checkReservedBits) const noexcept {
    ShortHeader h;
    h.firstByte = unprotectedFirstByte;
    h.destinationConnectionID = destinationConnectionID;
    h.packetNumber = pn;
    h.packetNumberLength = pnLength;
    CORVALIS_CHECK(h.validate(checkReservedBits));
    return h;
}

EncryptionLevel ProtectedPacketHeader::encryptionLevel() const noexcept {
    // The quic:: qualifier is needed because this member's name hides the free function of the
    // same name.
    if (const auto* l = longHeader()) return quic::encryptionLevel(l->packetType());
    return EncryptionLevel::application;
}

Result<std::pair<ProtectedPacketHeader, std::size_t>, WireError> ProtectedPacketHeader::parse(
    ByteSpan data, std::size_t dcidLength) noexcept {
    // The empty check must come before data[0] is read.
    if (data.empty()) return fail(HeaderParseError{HeaderParseError::Header::packet, HeaderParseError::Kind::insufficientData});
    if (data[0] & 0x80) {
        CORVALIS_TRY(auto parsed, ProtectedLongHeader::parse(data));
        return std::pair<ProtectedPacketHeader, std::size_t>{ProtectedPacketHeader(parsed.first), parsed.second};
    }
    CORVALIS_TRY(auto parsed, ProtectedShortHeader::parse(data, dcidLength));
    return std::pair<ProtectedPacketHeader, std::size_t>{ProtectedPacketHeader(parsed.first), parsed.second};
}

}  // namespace corvalis::quic
