/*
 * Checks the code that computes, verifies, parses and builds Retry packets. The RFC sample packets
 * go through parsing, tag removal, compute and verify for both QUIC versions, and then each byte
 * is flipped in turn to show that the tag covers it. Small hand-made packets reach the parse
 * errors, and the last test builds packets and reads them back. A Retry packet does not carry the
 * original destination ID, so the tests hand it to compute and verify separately.
 */
#include <gtest/gtest.h>

#include "corvalis/quic/crypto/retry_integrity_tag.h"
#include "../core/rfc_packet_vectors.h"
#include "test_hex.h"

using namespace corvalis::quic;
using namespace corvalis::quic::test;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Both RFC samples were tagged for this original destination ID, so compute reproduces their tags
// only with exactly these 8 bytes.
const ConnectionID kOdcid(hex("8394c8f03e515708"));

// Flattens a parse result to text, so one EXPECT_EQ covers each outcome: an unexpected success
// compares as "parsed" and shows in the failure message, and no absent error is read.
std::string reasonOf(const corvalis::Result<RetryPacket, RetryParseError>& r) {
    if (r.hasValue()) return "parsed";
    const auto* e = std::get_if<QUICRetryError>(&r.error());
    return e != nullptr ? e->reason : "connection ID error";
}

}  // namespace

TEST(RetryIntegrityTag, Rfc9001_A4_And_Rfc9369_A4_RetryPackets) {
    const std::pair<const char*, QUICVersion> vectors[] = {{kRfc9001A4Retry, QUICVersion::v1()},
                                                           {kRfc9369A4Retry, QUICVersion::v2()}};
    for (const auto& [text, version] : vectors) {
        SCOPED_TRACE(version.description());
        const Bytes packet = hex(text);
        EXPECT_TRUE(RetryIntegrityTag::isRetryPacket(packet));
        const auto parsed = RetryIntegrityTag::parseRetryPacket(packet);
        ASSERT_TRUE(parsed.hasValue());
        EXPECT_EQ(parsed->version, version);
        EXPECT_TRUE(parsed->destinationCID.isEmpty());
        EXPECT_EQ(parsed->sourceCID, ConnectionID(hex("f067a5502a4262b5")));
        EXPECT_EQ(parsed->retryToken, hex("746f6b656e"));  // "token"
        EXPECT_TRUE(std::equal(parsed->integrityTag.begin(), parsed->integrityTag.end(), packet.end() - 16));

        const auto body = RetryIntegrityTag::retryPacketWithoutTag(packet);
        const auto tag = RetryIntegrityTag::compute(kOdcid, body, version);
        ASSERT_TRUE(tag.hasValue());
        EXPECT_EQ(*tag, parsed->integrityTag);
        EXPECT_TRUE(*RetryIntegrityTag::verify(parsed->integrityTag, kOdcid, body, version));

        // Any changed byte of the packet or of the tag, another original DCID or the other
        // version: the tag no longer verifies.
        for (std::size_t i = 0; i < packet.size(); ++i) {
            // A fresh copy each round keeps exactly one byte different. The sample has 36 bytes (1
            // + 4 + 1 + 1, 8 of source ID, 5 of token, 16 of tag), so rounds 0 to 19 change the
            // body and 20 to 35 the tag.
            Bytes changed = packet;
            changed[i] ^= 0x01;
            const auto r = RetryIntegrityTag::verify(std::span(changed).last(16), kOdcid,
                                                     RetryIntegrityTag::retryPacketWithoutTag(changed), version);
            // A mismatch is a successful result that holds false, so the result is checked before
            // its value.
            ASSERT_TRUE(r.hasValue());
            EXPECT_FALSE(*r) << "byte " << i;
        }
        EXPECT_FALSE(*RetryIntegrityTag::verify(parsed->integrityTag, ConnectionID(hex("8394c8f03e515709")), body, version));
        // The versions use different fixed keys and nonces for the tag.
        const QUICVersion other = version == QUICVersion::v1() ? QUICVersion::v2() : QUICVersion::v1();
        EXPECT_FALSE(*RetryIntegrityTag::verify(parsed->integrityTag, kOdcid, body, other));
    }
}

TEST(RetryIntegrityTag, ParseFailuresNameTheirReason) {
    // One byte under the minimum of 23: first byte, 4 of version, two length bytes and a 16-byte
    // tag.
    EXPECT_EQ(reasonOf(RetryIntegrityTag::parseRetryPacket(Bytes(22, 0xf0))), "Packet too short");
    // Version 1 with both ID lengths 0. The fill to 23 bytes is all tag, which leaves an empty
    // token; parsing accepts it because it does not verify the tag.
    Bytes minimal = {0xf0, 0, 0, 0, 1, 0, 0};
    minimal.resize(23, 0xab);
    const auto ok = RetryIntegrityTag::parseRetryPacket(minimal);
    ASSERT_TRUE(ok.hasValue());
    EXPECT_TRUE(ok->retryToken.empty());
    EXPECT_EQ(ok->integrityTag[0], 0xab);

    Bytes shortHeader = minimal;
    shortHeader[0] = 0x70;
    EXPECT_EQ(reasonOf(RetryIntegrityTag::parseRetryPacket(shortHeader)), "Not a long header packet");
    Bytes bigDcid = minimal;
    // Only 17 bytes follow the length byte. The bounds check comes before the limit of 20, so this
    // is a read failure and not an ID length error.
    bigDcid[5] = 30;
    EXPECT_EQ(reasonOf(RetryIntegrityTag::parseRetryPacket(bigDcid)), "Cannot read DCID");
    Bytes dcidToEnd = minimal;
    dcidToEnd[5] = 17;  // 17 bytes after the length byte: nothing left for the SCID length
    EXPECT_EQ(reasonOf(RetryIntegrityTag::parseRetryPacket(dcidToEnd)), "Missing SCID length");
    Bytes noTag = minimal;
    noTag[5] = 2;  // DCID of 2 bytes, SCID length byte, then 14 bytes
    // Without this the 0xab fill would be read as the SCID length. The 14 bytes left are two short
    // of a tag.
    noTag[8] = 0;
    EXPECT_EQ(reasonOf(RetryIntegrityTag::parseRetryPacket(noTag)), "Missing integrity tag");

    // All 21 ID bytes are present, so the bounds check passes and the limit of 20 is what fails.
    Bytes longDcid = {0xf0, 0, 0, 0, 1, 21};
    longDcid.resize(6 + 21, 7);
    longDcid.push_back(0);
    longDcid.resize(longDcid.size() + 16, 0);
    const auto tooLong = RetryIntegrityTag::parseRetryPacket(longDcid);
    ASSERT_FALSE(tooLong.hasValue());
    const auto* cidError = std::get_if<ConnectionID::ConnectionIDError>(&tooLong.error());
    ASSERT_NE(cidError, nullptr);
    EXPECT_EQ(cidError->length, 21);
    EXPECT_EQ(cidError->maxAllowed, 20);
}

TEST(RetryIntegrityTag, VerifyAndRecognise) {
    const Bytes packet = hex(kRfc9001A4Retry);
    const auto body = RetryIntegrityTag::retryPacketWithoutTag(packet);
    // A tag of the wrong length is an error, while a wrong tag of 16 bytes is a plain false.
    const auto badLength = RetryIntegrityTag::verify(Bytes(15), kOdcid, body, QUICVersion::v1());
    ASSERT_FALSE(badLength.hasValue());
    EXPECT_EQ(badLength.error().reason, "Invalid tag length: 15");
    EXPECT_EQ(badLength.error().description(), "invalidPacketFormat(Invalid tag length: 15)");
    EXPECT_FALSE(*RetryIntegrityTag::verify(Bytes(16), kOdcid, body, QUICVersion::v1()));
    // This is the raw version number 2, not QUIC version 2, whose number is 0x6b3343cf.
    const auto unsupported = RetryIntegrityTag::compute(kOdcid, body, QUICVersion(2));
    ASSERT_FALSE(unsupported.hasValue());
    EXPECT_EQ(unsupported.error().kind, QUICRetryError::Kind::unsupportedVersion);
    EXPECT_EQ(unsupported.error().version, QUICVersion(2));

    EXPECT_FALSE(RetryIntegrityTag::isRetryPacket(std::span(packet).first(22)));
    Bytes v0 = packet;
    // Version 0 marks a Version Negotiation packet, which also has the long header bit set.
    v0[1] = v0[2] = v0[3] = v0[4] = 0;
    EXPECT_FALSE(RetryIntegrityTag::isRetryPacket(v0));
    Bytes shortHeader = packet;
    shortHeader[0] = 0x7f;
    EXPECT_FALSE(RetryIntegrityTag::isRetryPacket(shortHeader));
    Bytes handshakeType = packet;
    handshakeType[0] = 0xef;  // type bits 0x20
    EXPECT_FALSE(RetryIntegrityTag::isRetryPacket(handshakeType));
    Bytes v2 = hex(kRfc9369A4Retry);
    v2[0] = 0xff;  // type bits 3 mean Handshake in version 2
    EXPECT_FALSE(RetryIntegrityTag::isRetryPacket(v2));

    // Input no longer than a tag comes back whole: 16 bytes stay 16, while 17 lose their last 16.
    EXPECT_EQ(RetryIntegrityTag::retryPacketWithoutTag(Bytes(16)).size(), 16u);
    EXPECT_EQ(RetryIntegrityTag::retryPacketWithoutTag(Bytes(17)).size(), 1u);
}

TEST(RetryIntegrityTag, CreateParseAndVerifyRoundTrip) {
    for (const QUICVersion version : {QUICVersion::v1(), QUICVersion::v2()}) {
        SCOPED_TRACE(version.description());
        // The two IDs differ in length and content, so swapping them would show.
        const ConnectionID dcid(hex("0102030405"));
        const ConnectionID scid(hex("a1a2a3a4a5a6a7a8"));
        const Bytes token = {9, 8, 7, 6, 5, 4, 3, 2, 1};
        const auto packet = RetryIntegrityTag::createRetryPacket(kOdcid, dcid, scid, token, version);
        ASSERT_TRUE(packet.hasValue());
        // The Retry type is 3 in version 1 and 0 in version 2; shifted into 0xc0 that gives 0xf0
        // and 0xc0.
        EXPECT_EQ((*packet)[0], version == QUICVersion::v1() ? 0xf0 : 0xc0);
        EXPECT_TRUE(RetryIntegrityTag::isRetryPacket(*packet));
        const auto parsed = RetryIntegrityTag::parseRetryPacket(*packet);
        ASSERT_TRUE(parsed.hasValue());
        EXPECT_EQ(parsed->version, version);
        EXPECT_EQ(parsed->destinationCID, dcid);
        EXPECT_EQ(parsed->sourceCID, scid);
        EXPECT_EQ(parsed->retryToken, token);
        EXPECT_TRUE(*RetryIntegrityTag::verify(parsed->integrityTag, kOdcid,
                                               RetryIntegrityTag::retryPacketWithoutTag(*packet), version));
    }
    EXPECT_FALSE(RetryIntegrityTag::createRetryPacket(kOdcid, ConnectionID(), ConnectionID(), {}, QUICVersion(7))
                     .hasValue());
}
