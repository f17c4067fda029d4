/*
 * Computes, checks, parses and builds QUIC Retry packets, whose last 16 bytes are an integrity tag
 * keyed per protocol version. Building and checking share one calculation: createRetryPacket
 * appends what compute returns, and verify recomputes the tag and compares it with the one
 * received. Parsing is separate from checking, so a receiver takes the tag from parseRetryPacket
 * and passes it to verify together with the bytes that retryPacketWithoutTag leaves. The
 * connection ID given to compute is the one the client first sent to, which is not carried in the
 * Retry packet, so both ends must remember it.
 */
#include "corvalis/quic/crypto/retry_integrity_tag.h"

#include <cstdio>

#include "corvalis/common/crypto/aead.h"
#include "corvalis/common/crypto/hmac.h"
#include "corvalis/common/data_reader.h"
#include "corvalis/quic/crypto/version_protection.h"

namespace corvalis::quic {

namespace {

// Both ciphers are built on the first call, whichever version it asks for, and later calls hand
// out the same pointers. A null result means the version has no Retry key, and compute relies on
// this check before it looks up the nonce.
const crypto::Aead* retryAead(std::uint32_t version) {
    // Never destroyed: an event loop may still read it while the program ends.
    static const crypto::Aead& v1 =
        *new crypto::Aead(crypto::AeadAlgorithm::aes128Gcm, versionProtection(quicVersion1)->retryIntegrityKey);
    static const crypto::Aead& v2 =
        *new crypto::Aead(crypto::AeadAlgorithm::aes128Gcm, versionProtection(quicVersion2)->retryIntegrityKey);
    if (version == quicVersion1) return &v1;
    if (version == quicVersion2) return &v2;
    return nullptr;
}

}  // namespace

std::string QUICRetryError::description() const {
    switch (kind) {
        case Kind::invalidPacketFormat: return "invalidPacketFormat(" + reason + ")";
        case Kind::unsupportedVersion: return "unsupportedVersion(" + version.description() + ")";
        case Kind::integrityTagMismatch: return "integrityTagMismatch";
        case Kind::missingRetryToken: return "missingRetryToken";
    }
    // Reached only when kind holds a value outside the enum.
    return "retryError";
}

// Seals an empty plaintext with the pseudo-packet as associated data, so the tag is the only
// output. An 8-byte ID and a 40-byte Retry packet give a pseudo-packet of 1 + 8 + 40 = 49 bytes. A
// failing seal throws and does not come back as a QUICRetryError.
Result<RetryTag, QUICRetryError> RetryIntegrityTag::compute(const ConnectionID& originalDCID, ByteSpan retryPacket,
                                                            QUICVersion version) {
    const crypto::Aead* aead = retryAead(version.rawValue());
    if (aead == nullptr) return fail(QUICRetryError::unsupportedVersion(version));
    Bytes pseudo;
    pseudo.reserve(1 + originalDCID.length() + retryPacket.size());
    pseudo.push_back(static_cast<std::uint8_t>(originalDCID.length()));
    pseudo.insert(pseudo.end(), originalDCID.bytes().begin(), originalDCID.bytes().end());
    pseudo.insert(pseudo.end(), retryPacket.begin(), retryPacket.end());
    RetryTag tag{};
    if (!aead->seal(versionProtection(version.rawValue())->retryIntegrityNonce, pseudo, MutableByteSpan{}, tag)) {
        throw crypto::CryptoError("AEAD seal failed");
    }
    return tag;
}

// The tag's size is tested first, so a wrong size is reported even for an unsupported version. The
// comparison takes constant time, so its duration does not show how many leading bytes matched.
Result<bool, QUICRetryError> RetryIntegrityTag::verify(ByteSpan tag, const ConnectionID& originalDCID,
                                                       ByteSpan retryPacketWithoutTag, QUICVersion version) {
    if (tag.size() != tagLength) {
        return fail(QUICRetryError::invalidPacketFormat("Invalid tag length: " + std::to_string(tag.size())));
    }
    auto expected = compute(originalDCID, retryPacketWithoutTag, version);
    if (!expected) return fail(std::move(expected).error());
    return crypto::constantTimeEqual(tag, *expected);
}

Result<RetryPacket, RetryParseError> RetryIntegrityTag::parseRetryPacket(ByteSpan packet) {
    auto bad = [](const char* reason) { return fail(RetryParseError(QUICRetryError::invalidPacketFormat(reason))); };
    // 23 is the size with both IDs and the token empty: first byte 1, version 4, two length bytes
    // 2, tag 16.
    if (packet.size() < 23) return bad("Packet too short");
    DataReader reader(packet);
    const auto first = reader.readByte();
    if (!first) return bad("Missing header");
    if ((*first & 0x80) == 0) return bad("Not a long header packet");
    const auto version = reader.readUInt32();
    if (!version) return bad("Cannot read version");
    const auto dcidLength = reader.readByte();
    if (!dcidLength) return bad("Missing DCID length");
    const auto dcid = reader.readBytes(*dcidLength);
    if (!dcid) return bad("Cannot read DCID");
    const auto scidLength = reader.readByte();
    if (!scidLength) return bad("Missing SCID length");
    const auto scid = reader.readBytes(*scidLength);
    if (!scid) return bad("Cannot read SCID");
    if (reader.remainingCount() < tagLength) return bad("Missing integrity tag");
    // The check above keeps this unsigned subtraction from wrapping. Whatever lies between the
    // source ID and the tag is the token, which has no length field of its own.
    const std::size_t tokenLength = reader.remainingCount() - tagLength;
    ByteSpan token;
    if (tokenLength > 0) {
        const auto t = reader.readBytes(tokenLength);
        if (!t) return bad("Cannot read retry token");
        token = *t;
    }
    const auto tagBytes = reader.readBytes(tagLength);
    if (!tagBytes) return bad("Cannot read integrity tag");
    // The IDs' own limit is tested only after the whole layout has been read, so a truncated
    // packet with an overlong ID reports the format error.
    auto d = ConnectionID::make(*dcid);
    if (!d) return fail(RetryParseError(d.error()));
    auto s = ConnectionID::make(*scid);
    if (!s) return fail(RetryParseError(s.error()));
    RetryPacket out{QUICVersion(*version), *d, *s, Bytes(token.begin(), token.end()), {}};
    std::copy(tagBytes->begin(), tagBytes->end(), out.integrityTag.begin());
    return out;
}

ByteSpan RetryIntegrityTag::retryPacketWithoutTag(ByteSpan packet) noexcept {
    return packet.size() <= tagLength ? packet : packet.first(packet.size() - tagLength);
}

bool RetryIntegrityTag::isRetryPacket(ByteSpan datagram) noexcept {
    if (datagram.size() < 23) return false;
    if ((datagram[0] & 0x80) == 0) return false;
    // The version is big-endian on the wire. It has to be known before the type bits can be
    // judged, since their meaning differs between versions. Version 0 marks Version Negotiation,
    // which has no such bits.
    const std::uint32_t version = static_cast<std::uint32_t>(datagram[1]) << 24 |
                                  static_cast<std::uint32_t>(datagram[2]) << 16 |
                                  static_cast<std::uint32_t>(datagram[3]) << 8 | datagram[4];
    if (version == 0) return false;
    return ((datagram[0] & 0x30) >> 4) == retryTypeBits(version);
}

Result<Bytes, QUICRetryError> RetryIntegrityTag::createRetryPacket(const ConnectionID& originalDCID,
                                                                   const ConnectionID& destinationCID,
                                                                   const ConnectionID& sourceCID, ByteSpan retryToken,
                                                                   QUICVersion version) {
    Bytes packet;
    packet.reserve(7 + destinationCID.length() + sourceCID.length() + retryToken.size() + tagLength);
    packet.push_back(static_cast<std::uint8_t>(0xC0 | retryTypeBits(version.rawValue()) << 4));
    version.encode(packet);
    destinationCID.encode(packet);
    sourceCID.encode(packet);
    packet.insert(packet.end(), retryToken.begin(), retryToken.end());
    // The tag covers the packet as it stands here, so it must be computed before it is appended.
    auto tag = compute(originalDCID, packet, version);
    if (!tag) return fail(std::move(tag).error());
    packet.insert(packet.end(), tag->begin(), tag->end());
    return packet;
}

}  // namespace corvalis::quic
