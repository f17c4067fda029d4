// The packet codec of the wire format with this layer's sealers and openers behind its protection
// interfaces, on the sample packets of RFC 9001 Appendix A.

#include <gtest/gtest.h>

#include "corvalis/quic/core/packet_codec.h"
#include "corvalis/quic/crypto/crypto_state.h"
#include "corvalis/quic/crypto/key_material.h"
#include "../core/rfc_packet_vectors.h"
#include "test_hex.h"

using namespace corvalis;
using namespace corvalis::quic;
using namespace corvalis::quic::test;

namespace {
// Initial secrets come from this connection ID and the version alone, so it must be the ID that
// the sample packets were made with.
const ConnectionID kSeamDcid(hex("8394c8f03e515708"));
}

TEST(CodecSeam, Rfc9001_A2_A3_DecodeWithOpenersAndReencodeWithSealers) {
    for (const QUICVersion version : {QUICVersion::v1(), QUICVersion::v2()}) {
        SCOPED_TRACE(version.description());
        const auto secrets = InitialSecrets::derive(kSeamDcid, version);
        // Each pair serves one direction: the client's opener reads what the client's sealer
        // wrote. That is why the client packet is decoded with the client pair, as a server would
        // do.
        auto client = KeyMaterial::derive(secrets.clientSecret, QUICCipherSuite::aes128GcmSha256, version).createCrypto();
        auto server = KeyMaterial::derive(secrets.serverSecret, QUICCipherSuite::aes128GcmSha256, version).createCrypto();
        const Bytes clientPacket = hex(version == QUICVersion::v1() ? kRfc9001A2ClientPacket : kRfc9369A2ClientPacket);
        const Bytes serverPacket = hex(version == QUICVersion::v1() ? kRfc9001A3ServerPacket : kRfc9369A3ServerPacket);

        PacketDecoder decoder;
        // Decoding gets a copy, because openers decrypt in place and clientPacket is still needed
        // for the comparison below.
        Bytes received = clientPacket;
        const auto parsed = decoder.decodePacket(received, 0, client.opener.get(), 0);
        ASSERT_TRUE(parsed.hasValue()) << parsed.error().description();
        EXPECT_EQ(parsed->packetNumber, 2u);
        EXPECT_EQ(parsed->packetSize, 1200u);
        ASSERT_FALSE(parsed->frames.empty());
        const auto* crypto = parsed->frames[0].getIf<CryptoFrame>();
        ASSERT_NE(crypto, nullptr);
        EXPECT_EQ(crypto->offset, 0u);
        EXPECT_EQ(crypto->data.size(), 241u);

        // Sealing the same frames under the same header gives the RFC's packet byte for byte.
        const LongHeader& header = std::get<LongHeader>(parsed->header.value);
        // The CRYPTO frame is the sole input, yet the result has to equal the 1200-byte packet, so
        // the padding must come from the encoder.
        std::vector<Frame> frames = {*crypto};
        PacketEncoder encoder;
        const auto encoded = encoder.encodeLongHeaderPacket(frames, header, 2, *client.sealer, 1500, true);
        ASSERT_TRUE(encoded.hasValue()) << encoded.error().description();
        EXPECT_EQ(*encoded, clientPacket);

        Bytes fromServer = serverPacket;
        const auto serverParsed = decoder.decodePacket(fromServer, 0, server.opener.get(), 0);
        ASSERT_TRUE(serverParsed.hasValue()) << serverParsed.error().description();
        EXPECT_EQ(serverParsed->packetNumber, 1u);

        // A changed tag byte: a decryption failure, reported as a value.
        Bytes wrong = serverPacket;
        // The last byte belongs to the tag and lies outside the header protection sample, so the
        // header still unmasks correctly and the failure comes from authentication. The copy
        // starts from serverPacket, not from the buffer that was already decoded.
        wrong.back() ^= 1;
        const auto failed = decoder.decodePacket(wrong, 0, server.opener.get(), 0);
        ASSERT_FALSE(failed.hasValue());
        EXPECT_EQ(failed.error(), WireError(QUICError(QUICError::Kind::decryptionFailed)));
    }
}

TEST(CodecSeam, ShortHeaderRoundTripWithChaCha20AndCryptoState) {
    auto keys = KeyMaterial::derive(Bytes(32, 0x33), QUICCipherSuite::chacha20Poly1305Sha256).createCrypto();
    const CryptoState empty;
    // withContext returns a new state and leaves its source alone, so the result has to be kept;
    // the checks below look at both.
    const auto state = empty.withContext(CryptoContext{keys.opener, keys.sealer}, EncryptionLevel::application);
    EXPECT_FALSE(empty.context(EncryptionLevel::application).has_value()) << "the original is unchanged";
    ASSERT_TRUE(state->context(EncryptionLevel::application).has_value());
    EXPECT_FALSE(state->context(EncryptionLevel::handshake).has_value());

    const ConnectionID dcid(hex("0102030405060708"));
    const ShortHeader header(dcid, 0x1234, 2, false, true);
    // Zero bytes are also the PADDING frame type. Reading the CRYPTO length wrongly would
    // therefore change the frame count or the data size checked at the end.
    const Bytes payload(100, 0x00);
    std::vector<Frame> frames = {PingFrame{}, CryptoFrame{7, ByteView(payload)}};
    PacketEncoder encoder;
    const auto packet = encoder.encodeShortHeaderPacket(frames, header, 0x1234,
                                                        *state->context(EncryptionLevel::application)->sealer, 1200);
    ASSERT_TRUE(packet.hasValue()) << packet.error().description();
    Bytes received = *packet;
    // A short header doesn't carry the length of its connection ID, so the caller passes 8 to
    // match dcid. The last argument is the reference for expanding the packet number: after
    // 0x1200, the two bytes 12 34 expand to 0x1234.
    const auto parsed = PacketDecoder().decodePacket(received, 8, state->context(EncryptionLevel::application)->opener.get(),
                                                     0x1200);
    ASSERT_TRUE(parsed.hasValue()) << parsed.error().description();
    EXPECT_EQ(parsed->packetNumber, 0x1234u);
    EXPECT_TRUE(std::get<ShortHeader>(parsed->header.value).keyPhase());
    ASSERT_EQ(parsed->frames.size(), 2u);
    EXPECT_EQ(parsed->frames[1].get<CryptoFrame>().data.size(), 100u);
}
