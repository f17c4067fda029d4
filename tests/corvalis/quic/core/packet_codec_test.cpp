/*
 * Exercises PacketEncoder and PacketDecoder against published RFC packets and then against packets
 * built here. The vector checks compare sealed bytes exactly, then open the published bytes with a
 * fresh set of keys and inspect the result. The remaining tests cover padding, the header
 * protection sample, the Length field, packet number recovery, coalescing, and which error is
 * reported when several could apply. Encoding either returns a new packet or appends to a caller's
 * buffer; decoding takes the connection ID length for short headers, the keys and the largest
 * packet number received so far.
 */
#include "corvalis/quic/core/packet_codec.h"

#include <gtest/gtest.h>

#include "corvalis/quic/core/coalesced_packets.h"
#include "corvalis/quic/core/frame_codec.h"
#include "rfc_packet_vectors.h"
#include "test_packet_protection.h"

using namespace corvalis;
using namespace corvalis::quic;
using corvalis::crypto::AeadAlgorithm;
using test::TestProtection;

namespace {

const ConnectionID kClientDcid(bytesFromHex("8394c8f03e515708"));
const ConnectionID kServerScid(bytesFromHex("f067a5502a4262b5"));

// RFC 9001 appendix A.1 and RFC 9369 appendix A.1 keys.
TestProtection rfc9001ClientInitial() {
    return TestProtection(AeadAlgorithm::aes128Gcm, bytesFromHex("1f369613dd76d5467730efcbe3b1a22d"),
                          bytesFromHex("fa044b2f42a3fd3b46fb255c"), bytesFromHex("9f50449e04a0e810283a1e9933adedd2"));
}
TestProtection rfc9001ServerInitial() {
    return TestProtection(AeadAlgorithm::aes128Gcm, bytesFromHex("cf3a5331653c364c88f0f379b6067e37"),
                          bytesFromHex("0ac1493ca1905853b0bba03e"), bytesFromHex("c206b8d9b9f0f37644430b490eeaa314"));
}
TestProtection rfc9369ClientInitial() {
    return TestProtection(AeadAlgorithm::aes128Gcm, bytesFromHex("8b1a0bc121284290a29e0971b5cd045d"),
                          bytesFromHex("91f73e2351d8fa91660e909f"), bytesFromHex("45b95e15235d6f45a6b19cbcb0294ba9"));
}
TestProtection rfc9369ServerInitial() {
    return TestProtection(AeadAlgorithm::aes128Gcm, bytesFromHex("82db637861d55e1d011f19ea71d5d2a7"),
                          bytesFromHex("dd13c276499c0249d3310652"), bytesFromHex("edf6d05c83121201b436e16877593c3a"));
}

const PacketEncoder encoder;
const PacketDecoder decoder;

struct InitialCase {
    QUICVersion version;
    const char* crypto;
    const char* packet;
    // A factory and not an object, so that the sealing and the opening side each build their own
    // keys.
    TestProtection (*keys)();
};

// The client Initial: one CRYPTO frame padded to a 1200-byte packet with a
// 4-byte packet number 2.
void checkClientInitial(const InitialCase& c) {
    Bytes cryptoFrame = bytesFromHex(c.crypto);
    auto frames = StandardFrameCodec().decodeFrames(cryptoFrame);
    ASSERT_TRUE(frames);
    ASSERT_EQ(frames->size(), 1u);
    LongHeader header(PacketType::initial, c.version, kClientDcid, ConnectionID(), std::nullopt, std::nullopt,
                      std::nullopt, 2, 4);
    TestProtection keys = c.keys();
    // The limit equals the padding target of 1200, so the padded packet must fit exactly.
    auto packet = encoder.encodeLongHeaderPacket(*frames, header, 2, keys, 1200);
    ASSERT_TRUE(packet) << packet.error().description();
    EXPECT_EQ(hexString(*packet), c.packet);

    TestProtection peer = c.keys();
    Bytes received = bytesFromHex(c.packet);
    // The connection ID length of 0 does not matter here, although the destination ID has 8 bytes:
    // a long header carries its own ID lengths.
    auto parsed = decoder.decodePacket(received, 0, &peer, 0);
    ASSERT_TRUE(parsed) << parsed.error().description();
    EXPECT_EQ(parsed->packetNumber, 2u);
    EXPECT_EQ(parsed->encryptionLevel, EncryptionLevel::initial);
    EXPECT_EQ(parsed->packetSize, 1200u);
    EXPECT_EQ(parsed->header.packetType(), PacketType::initial);
    EXPECT_EQ(parsed->header.longHeader()->version, c.version);
    // The header up to and including Length takes 1 + 4 + 1 + 8 + 1 + 0 + 1 + 2 = 18 bytes, which
    // leaves 1200 - 18 = 1182.
    EXPECT_EQ(parsed->header.longHeader()->length, 1182u);
    ASSERT_EQ(parsed->frames.size(), 2u);
    EXPECT_EQ(parsed->frames[0], (*frames)[0]);
    // Length 1182 less the 4-byte packet number and the 16-byte tag leaves 1162 bytes of frames;
    // what CRYPTO does not use comes back as a single PADDING frame.
    EXPECT_EQ(parsed->frames[1], Frame(PaddingFrame{1162 - cryptoFrame.size()}));
}

TEST(PacketCodec, Rfc9001_A2_ClientInitial) {
    checkClientInitial({QUICVersion::v1(), test::kRfc9001A2ClientCrypto, test::kRfc9001A2ClientPacket, rfc9001ClientInitial});
}

TEST(PacketCodec, Rfc9369_A2_ClientInitialVersion2) {
    checkClientInitial({QUICVersion::v2(), test::kRfc9369A2ClientCrypto, test::kRfc9369A2ClientPacket, rfc9369ClientInitial});
}

void checkServerInitial(const InitialCase& c) {
    Bytes payload = bytesFromHex(c.crypto);
    auto frames = StandardFrameCodec().decodeFrames(payload);
    ASSERT_TRUE(frames);
    LongHeader header(PacketType::initial, c.version, ConnectionID(), kServerScid, std::nullopt, std::nullopt,
                      std::nullopt, 1, 2);
    TestProtection keys = c.keys();
    // Padding is switched off because the published server packet is shorter than 1200 bytes; the
    // decoded frames can then be compared with the input as they are.
    auto packet = encoder.encodeLongHeaderPacket(*frames, header, 1, keys, 1500, false);
    ASSERT_TRUE(packet) << packet.error().description();
    EXPECT_EQ(hexString(*packet), c.packet);
    TestProtection peer = c.keys();
    Bytes received = bytesFromHex(c.packet);
    auto parsed = decoder.decodePacket(received, 0, &peer, 0);
    ASSERT_TRUE(parsed) << parsed.error().description();
    EXPECT_EQ(parsed->packetNumber, 1u);
    EXPECT_EQ(parsed->frames, *frames);
    EXPECT_EQ(parsed->header.longHeader()->sourceConnectionID, kServerScid);
}

TEST(PacketCodec, Rfc9001_A3_ServerInitial) {
    checkServerInitial({QUICVersion::v1(), test::kRfc9001A3ServerPayload, test::kRfc9001A3ServerPacket, rfc9001ServerInitial});
}

TEST(PacketCodec, Rfc9369_A3_ServerInitialVersion2) {
    checkServerInitial({QUICVersion::v2(), test::kRfc9369A3ServerPayload, test::kRfc9369A3ServerPacket, rfc9369ServerInitial});
}

void checkRetry(const char* hex, QUICVersion version) {
    Bytes retry = bytesFromHex(hex);
    // A null opener is enough, since a Retry packet has no packet protection to remove. It has no
    // packet number or frames either, so those fields keep their empty values.
    auto parsed = decoder.decodePacket(retry, 0, nullptr, 0);
    ASSERT_TRUE(parsed) << parsed.error().description();
    const LongHeader* h = parsed->header.longHeader();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->packetType(), PacketType::retry);
    EXPECT_EQ(h->version, version);
    EXPECT_EQ(h->sourceConnectionID, kServerScid);
    EXPECT_EQ(std::string(h->token->begin(), h->token->end()), "token");
    EXPECT_EQ(h->retryIntegrityTag->size(), 16u);
    EXPECT_EQ(parsed->packetNumber, 0u);
    EXPECT_TRUE(parsed->frames.empty());
    EXPECT_EQ(parsed->encryptionLevel, EncryptionLevel::initial);
    EXPECT_EQ(parsed->packetSize, retry.size());
}

TEST(PacketCodec, Rfc9001_A4_Retry) { checkRetry(test::kRfc9001A4Retry, QUICVersion::v1()); }
TEST(PacketCodec, Rfc9369_A4_RetryVersion2) { checkRetry(test::kRfc9369A4Retry, QUICVersion::v2()); }

void checkChaChaShortHeader(const char* key, const char* iv, const char* hp, const char* expected) {
    auto keys = [&] { return TestProtection(AeadAlgorithm::chacha20Poly1305, bytesFromHex(key), bytesFromHex(iv), bytesFromHex(hp)); };
    TestProtection sealer = keys();
    // 654360564 is 0x2700bff4, so three bytes carry 0x00bff4. The decoder is told 654360500
    // (0x2700bfb4) was the largest received and restores the missing top byte 0x27 from it.
    ShortHeader header(ConnectionID(), 654360564, 3);
    // One PING is just enough: 3 packet number bytes and 1 frame byte fill the 4 bytes that must
    // precede the header protection sample.
    std::vector<Frame> frames = {PingFrame{}};
    auto packet = encoder.encodeShortHeaderPacket(frames, header, 654360564, sealer, 1200);
    ASSERT_TRUE(packet) << packet.error().description();
    EXPECT_EQ(hexString(*packet), expected);
    TestProtection opener = keys();
    Bytes received = bytesFromHex(expected);
    auto parsed = decoder.decodePacket(received, 0, &opener, 654360500);
    ASSERT_TRUE(parsed) << parsed.error().description();
    EXPECT_EQ(parsed->packetNumber, 654360564u);
    EXPECT_EQ(parsed->frames, frames);
    EXPECT_EQ(parsed->encryptionLevel, EncryptionLevel::application);
}

TEST(PacketCodec, Rfc9001_A5_ChaCha20ShortHeader) {
    checkChaChaShortHeader("c6d98ff3441c3fe1b2182094f69caa2ed4b716b65488960a7a984979fb23e1c8", "e0459b3474bdd0e44a41c144",
                           "25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4", test::kRfc9001A5Packet);
}

TEST(PacketCodec, Rfc9369_A5_ChaCha20ShortHeaderVersion2) {
    checkChaChaShortHeader("3bfcddd72bcf02541d7fa0dd1f5f9eeea817e09a6963a0e6c7df0f9a1bab90f2", "a6b5bc6ab7dafce30ffff5dd",
                           "d659760d2ba434a226fd37b35c69e2da8211d10c4f12538787d65645d5d1b8e2", test::kRfc9369A5Packet);
}

// ---- behaviour beyond the vectors ----

LongHeader longHeader(PacketType type, int pnLen, QUICVersion version = QUICVersion::v1(), std::optional<ByteView> token = {}) {
    return LongHeader(type, version, ConnectionID(bytesFromHex("0102030405060708")),
                      ConnectionID(bytesFromHex("1112131415161718")), token, std::nullopt, std::nullopt, 0, pnLen);
}

TEST(PacketCodec, InitialPaddingTo1200) {
    TestProtection keys = rfc9001ClientInitial();
    Bytes data(300 - 4, 0xAB);  // CRYPTO frame of 300 bytes in all: 1 + 1 + 2 + 296
    std::vector<Frame> frames = {CryptoFrame{0, data}};
    ASSERT_EQ(FrameSize::frame(frames[0]), 300u);
    auto padded = encoder.encodeLongHeaderPacket(frames, longHeader(PacketType::initial, 1), 0, keys, 1500);
    ASSERT_TRUE(padded);
    EXPECT_EQ(padded->size(), 1200u);
    // Without padding the packet has 26 header bytes, a 1-byte packet number, 300 frame bytes and
    // the 16-byte tag, 343 in all. The padded one therefore holds 857 bytes of PADDING.
    auto unpadded = encoder.encodeLongHeaderPacket(frames, longHeader(PacketType::initial, 1), 0, keys, 1500, false);
    EXPECT_LT(unpadded->size(), 1200u);
    auto handshake = encoder.encodeLongHeaderPacket(frames, longHeader(PacketType::handshake, 1), 0, keys, 1500);
    EXPECT_LT(handshake->size(), 1200u);
    // A limit below 1200 makes a padded Initial impossible, and the encoder reports this instead
    // of sending a smaller packet.
    auto tooSmall = encoder.encodeLongHeaderPacket(frames, longHeader(PacketType::initial, 1), 0, keys, 1199);
    ASSERT_FALSE(tooSmall);
    EXPECT_EQ(tooSmall.error(), WireError(PacketCodecError::packetTooLarge(1200, 1199)));

    // With a token (after Retry) the padded Initial is still exactly 1200 bytes.
    Bytes token(150, 0x77);
    // The token adds 150 bytes and its length field grows from 1 byte to 2, so the padding has to
    // shrink by 151 bytes.
    auto withToken = encoder.encodeLongHeaderPacket(frames, longHeader(PacketType::initial, 1, QUICVersion::v1(), ByteView(token)), 0, keys, 1500);
    EXPECT_EQ(withToken->size(), 1200u);
    // The padding is zero bytes after the frames.
    TestProtection opener = rfc9001ClientInitial();
    auto parsed = decoder.decodePacket(*padded, 8, &opener, 0);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->frames.size(), 2u);
    EXPECT_TRUE(parsed->frames[1].is<PaddingFrame>());
    // Already 1200 or more: no padding.
    Bytes large(1300, 0x01);
    std::vector<Frame> big = {CryptoFrame{0, large}};
    auto bigPacket = encoder.encodeLongHeaderPacket(big, longHeader(PacketType::initial, 1), 0, keys, 2000);
    // The terms are first byte, version, two connection IDs each after a length byte, token
    // length, Length, packet number, frames and tag. With a 1304-byte frame that is 27 + 1304 + 16
    // = 1347.
    EXPECT_EQ(bigPacket->size(), 1 + 4 + 1 + 8 + 1 + 8 + 1 + 2 + 1 + FrameSize::frame(big[0]) + 16);
}

TEST(PacketCodec, SampleNeedsFourBytesAfterThePacketNumberStart) {
    TestProtection keys = rfc9001ClientInitial();
    std::vector<Frame> two = {PingFrame{}, PingFrame{}};
    std::vector<Frame> three = {PingFrame{}, PingFrame{}, PingFrame{}};
    // The 16-byte sample begins 4 bytes after the start of the packet number. A 1-byte number and
    // two PINGs give 3 bytes, one too few even with the tag behind them; a third PING gives
    // exactly 4.
    auto shortHandshake = encoder.encodeLongHeaderPacket(two, longHeader(PacketType::handshake, 1), 0, keys, 1500);
    ASSERT_FALSE(shortHandshake);
    EXPECT_EQ(shortHandshake.error(), WireError(PacketCodecError::invalidPacketFormat("Packet too short for header protection sample")));
    EXPECT_TRUE(encoder.encodeLongHeaderPacket(three, longHeader(PacketType::handshake, 1), 0, keys, 1500));
    ShortHeader sh(ConnectionID(bytesFromHex("0102")), 0, 1);
    EXPECT_FALSE(encoder.encodeShortHeaderPacket(two, sh, 0, keys, 1500));
    EXPECT_TRUE(encoder.encodeShortHeaderPacket(three, sh, 0, keys, 1500));
}

TEST(PacketCodec, LengthFieldCountsPacketNumberFramesAndTag) {
    TestProtection keys = rfc9001ClientInitial();
    for (std::size_t frameBytes : {46u, 47u}) {  // 1 + frames + 16 = 63, then 64
        // The frame's type, offset and length take one byte each at this size, hence the 3.
        Bytes data(frameBytes - 3, 0x01);
        std::vector<Frame> frames = {CryptoFrame{0, data}};
        ASSERT_EQ(FrameSize::frame(frames[0]), frameBytes);
        auto packet = encoder.encodeLongHeaderPacket(frames, longHeader(PacketType::handshake, 1), 0, keys, 1500);
        ASSERT_TRUE(packet);
        auto parsed = ProtectedLongHeader::parse(*packet);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->first.length, 1 + frameBytes + 16);
        // The second member of the result is the offset just past the Length field, where the
        // packet number starts: 23 fixed header bytes plus 1 or 2. A one-byte varint ends at 63,
        // so 64 is the first value that needs two.
        EXPECT_EQ(parsed->second, frameBytes == 46 ? 24u : 25u);  // Length field of 1, then 2 bytes
    }
}

TEST(PacketCodec, RoundTripRecoversLargePacketNumbersFromShortEncodings) {
    TestProtection keys = rfc9001ClientInitial();
    // Each number is sent in one byte and recovered from the largest one received. For example 256
    // is sent as 0x00, and with 255 as the largest received the closest match is 256.
    for (std::uint64_t pn : {0ull, 255ull, 256ull, 1000ull, 70000ull, 0x3fffffffull}) {
        std::vector<Frame> frames = {PingFrame{}, PaddingFrame{3}};
        LongHeader header = longHeader(PacketType::handshake, 1);
        auto packet = encoder.encodeLongHeaderPacket(frames, header, pn, keys, 1500);
        ASSERT_TRUE(packet);
        // The condition keeps pn - 1 from wrapping around when pn is 0.
        auto parsed = decoder.decodePacket(*packet, 8, &keys, pn == 0 ? 0 : pn - 1);
        ASSERT_TRUE(parsed) << pn << ": " << parsed.error().description();
        EXPECT_EQ(parsed->packetNumber, pn);
        EXPECT_EQ(parsed->frames, frames);
        EXPECT_EQ(parsed->header.longHeader()->packetNumberLength, 1);
    }
}

TEST(PacketCodec, DecodeFailuresInOrder) {
    TestProtection keys = rfc9001ClientInitial();
    Bytes empty;
    EXPECT_EQ(decoder.decodePacket(empty, 8, &keys).error(), WireError(PacketCodecError::of(PacketCodecError::Kind::insufficientData)));
    // A short-header packet needs the first byte, the 8-byte connection ID, 4 bytes up to the
    // sample and 16 bytes of sample: 29 bytes. This one has 28.
    Bytes tooShort(1 + 8 + 20 - 1, 0x40);
    EXPECT_EQ(decoder.decodePacket(tooShort, 8, &keys).error(), WireError(PacketCodecError::of(PacketCodecError::Kind::insufficientData)));
    Bytes justEnough(1 + 8 + 20, 0x40);
    EXPECT_TRUE(decoder.decodePacket(justEnough, 8, &keys).error().is<QUICError>());  // got as far as opening
    Bytes cidShort(4, 0x40);
    // The same 4 bytes give two errors: without keys the decoder stops at the missing opener, and
    // with keys it goes on to read the connection ID and finds too few bytes.
    EXPECT_EQ(decoder.decodePacket(cidShort, 8, nullptr).error(), WireError(PacketCodecError::of(PacketCodecError::Kind::noOpener)));
    EXPECT_EQ(decoder.decodePacket(cidShort, 8, &keys).error(), WireError(ConnectionID::DecodeError::insufficientData()));
    // The last byte, 0x15, announces a 21-byte connection ID, one over the limit of 20. The error
    // appears despite the null opener, so a long header is parsed before the opener is looked at.
    Bytes badLong = bytesFromHex("c000000001 15");
    EXPECT_EQ(decoder.decodePacket(badLong, 8, nullptr).error(), WireError(ConnectionID::DecodeError::invalidLength(21)));
    Bytes goodLong = bytesFromHex("e000000001 00 00 05 0000000000");
    EXPECT_EQ(decoder.decodePacket(goodLong, 8, nullptr).error(), WireError(PacketCodecError::of(PacketCodecError::Kind::noOpener)));
}

// Encodes a Handshake packet then rewrites its Length field (2-byte form).
Bytes handshakeWithLength(std::uint64_t length, std::size_t totalSize) {
    TestProtection keys = rfc9001ClientInitial();
    // The data alone is as long as the wanted total, so the encoded packet is larger and the
    // resize below cuts it. The result can no longer be opened and serves only checks made before
    // decryption.
    Bytes data(totalSize, 0x01);
    std::vector<Frame> frames = {CryptoFrame{0, data}};
    Bytes packet = *encoder.encodeLongHeaderPacket(frames, longHeader(PacketType::handshake, 1), 0, keys, 100000);
    packet.resize(totalSize);
    // header: 1 + 4 + 1 + 8 + 1 + 8 = 23 bytes, then a Length field.
    Bytes rewritten(packet.begin(), packet.begin() + 23);
    Bytes len;
    if (length < 16384) {
        // Two-byte varint: prefix 01 in the top bits, then 14 bits of value. 1500 is 0x05dc and
        // becomes 0x45 0xdc. The form is forced even for 0, to keep the header at 25 bytes.
        len = {static_cast<std::uint8_t>(0x40 | (length >> 8)), static_cast<std::uint8_t>(length)};
    } else {
        len = Varint(length).encode();
    }
    rewritten.insert(rewritten.end(), len.begin(), len.end());
    const std::size_t oldLenBytes = Varint::peekEncodedLength(ByteSpan(packet).subspan(23)).value();
    // Copying resumes after the old Length field, whose own size is read from its first byte;
    // otherwise part of it would be left in the packet.
    rewritten.insert(rewritten.end(), packet.begin() + 23 + static_cast<std::ptrdiff_t>(oldLenBytes), packet.end());
    rewritten.resize(totalSize);
    return rewritten;
}

TEST(PacketCodec, LengthFieldBounds) {
    TestProtection keys = rfc9001ClientInitial();
    // 65536 exceeds the 1200 bytes present as well, so the expected error also shows that the
    // fixed limit is tested before the available size.
    Bytes big = handshakeWithLength(65536, 1200);
    EXPECT_EQ(decoder.decodePacket(big, 8, &keys).error(),
              WireError(ConversionError::exceedsLimit(65536, 65535, "Long header length field")));
    // Length must cover at least one packet number byte, so 0 is reported as an underflow against
    // 1.
    Bytes zero = handshakeWithLength(0, 1200);
    EXPECT_EQ(decoder.decodePacket(zero, 8, &keys).error(), WireError(ConversionError::underflow(0, 1)));
    Bytes over = handshakeWithLength(1500, 1200);  // header 25 bytes: 1175 available
    EXPECT_EQ(decoder.decodePacket(over, 8, &keys).error(),
              WireError(PacketCodecError::invalidPacketFormat(
                  "Length field exceeds available data: 1500 bytes, but only 1175 available")));
}

TEST(PacketCodec, CoalescedPacketsDecodeOneAfterTheOther) {
    TestProtection keys = rfc9001ClientInitial();
    Bytes datagram;
    std::vector<Frame> first = {PingFrame{}, PaddingFrame{10}};
    Bytes payload = {1, 2, 3, 4, 5};
    std::vector<Frame> second = {CryptoFrame{7, payload}};
    ASSERT_TRUE(encoder.encodeLongHeaderPacket(first, longHeader(PacketType::initial, 2), 1, keys, 1500, false, datagram));
    // The encoder appends to the datagram, so its size at this point is where the second packet
    // will begin.
    const std::size_t firstSize = datagram.size();
    ASSERT_TRUE(encoder.encodeLongHeaderPacket(second, longHeader(PacketType::handshake, 2), 9, keys, 1500, false, datagram));
    ParsedPacket p1, p2;
    // The whole datagram is passed in, and the Length field stops the first packet at its own end.
    // The reported packetSize is the caller's step to the next one.
    ASSERT_TRUE(decoder.decodePacket(datagram, 8, &keys, 0, p1));
    EXPECT_EQ(p1.packetSize, firstSize);
    EXPECT_EQ(p1.frames, first);
    ASSERT_TRUE(decoder.decodePacket(MutableByteSpan(datagram).subspan(firstSize), 8, &keys, 0, p2));
    EXPECT_EQ(p2.packetNumber, 9u);
    EXPECT_EQ(p2.frames, second);
    EXPECT_EQ(p2.encryptionLevel, EncryptionLevel::handshake);
}

// RFC 9000 section 17.2 and 17.3.1: reserved bits are checked only after both header and
// packet protection are removed. A forged packet (wrong key) with the bits set fails decryption
// and is dropped; an authentic packet with the bits set is a PROTOCOL_VIOLATION.
TEST(PacketCodec, TamperedPacketsFailToOpenAndReservedBitsAreCheckedAfterOpening) {
    TestProtection keys = rfc9001ClientInitial();
    TestProtection otherKeys = rfc9369ClientInitial();
    std::vector<Frame> frames = {PingFrame{}, PaddingFrame{20}};
    Bytes packet = *encoder.encodeShortHeaderPacket(frames, ShortHeader(ConnectionID(bytesFromHex("0102")), 3, 2), 3, keys, 1500);
    Bytes tampered = packet;
    // Flips one bit of the authentication tag, which ends the packet.
    tampered.back() ^= 1;
    EXPECT_EQ(decoder.decodePacket(tampered, 2, &keys).error(), WireError(QUICError(QUICError::Kind::decryptionFailed)));

    const WireError dropped(QUICError(QUICError::Kind::decryptionFailed));
    for (std::uint8_t bits : {std::uint8_t{0x08}, std::uint8_t{0x10}, std::uint8_t{0x18}}) {
        ShortHeader reserved(ConnectionID(bytesFromHex("0102")), 3, 2);
        // The bits are set before sealing, so the authentic packet opens correctly and fails only
        // at the later reserved-bits check. The error holds the two bits shifted down: 0x08 gives
        // 1, 0x10 gives 2 and 0x18 gives 3.
        reserved.firstByte |= bits;
        Bytes authentic = *encoder.encodeShortHeaderPacket(frames, reserved, 3, keys, 1500);
        Bytes forged = *encoder.encodeShortHeaderPacket(frames, reserved, 3, otherKeys, 1500);
        EXPECT_EQ(decoder.decodePacket(forged, 2, &keys).error(), dropped);
        const auto r = decoder.decodePacket(authentic, 2, &keys);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), WireError(HeaderValidationError::reservedBitsNotZero(bits >> 3)));
        EXPECT_EQ(r.error().transportErrorCode(), TransportErrorCode::protocolViolation);
    }
    for (PacketType type : {PacketType::initial, PacketType::handshake}) {
        LongHeader reserved = longHeader(type, 2);
        // Long headers keep their reserved bits at 0x0c, a position lower than in short headers,
        // so both set also reads as 3.
        reserved.firstByte |= 0x0C;
        Bytes authentic = *encoder.encodeLongHeaderPacket(frames, reserved, 5, keys, 1500, false);
        Bytes forged = *encoder.encodeLongHeaderPacket(frames, reserved, 5, otherKeys, 1500, false);
        EXPECT_EQ(decoder.decodePacket(forged, 8, &keys).error(), dropped);
        EXPECT_EQ(decoder.decodePacket(authentic, 8, &keys).error(), WireError(HeaderValidationError::reservedBitsNotZero(3)));
    }
    // Forged bytes in general, whatever their first byte: dropped, never a protocol error.
    for (std::uint8_t first = 0x40; first < 0x80; ++first) {
        // The sealed packet's own first byte is skipped, because with it the copy would be the
        // authentic packet and would open.
        if (first == packet[0]) continue;
        Bytes forged = packet;
        forged[0] = first;
        const auto r = decoder.decodePacket(forged, 2, &keys);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), dropped) << int(first);
    }
}

TEST(PacketCodec, Rfc9000_12_4_PacketWithoutFramesIsRejected) {
    // A sealed payload of zero frames needs header-protection room: use a
    // 4-byte packet number and no frames.
    TestProtection keys = rfc9001ClientInitial();
    std::vector<Frame> none;
    // The 4-byte packet number fills the space before the sample and the 16-byte tag supplies the
    // sample. The packet thus seals and opens normally, and the error comes from the empty frame
    // list.
    Bytes packet = *encoder.encodeShortHeaderPacket(none, ShortHeader(ConnectionID(), 7, 4), 7, keys, 1500);
    auto r = decoder.decodePacket(packet, 0, &keys);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), WireError(PacketCodecError::of(PacketCodecError::Kind::noFrames)));
    EXPECT_EQ(r.error().transportErrorCode(), TransportErrorCode::protocolViolation);
}

TEST(PacketCodec, Version2PacketsRoundTripWithTheirOwnTypeBits) {
    TestProtection keys = rfc9369ClientInitial();
    for (PacketType type : {PacketType::initial, PacketType::zeroRTT, PacketType::handshake}) {
        std::vector<Frame> frames = {PingFrame{}, PaddingFrame{5}};
        // Version 2 assigns the type bits differently from version 1, so both sides must use the
        // header's version to map them. The same keys serve all three types.
        auto packet = encoder.encodeLongHeaderPacket(frames, longHeader(type, 2, QUICVersion::v2()), 42, keys, 1500, false);
        ASSERT_TRUE(packet);
        auto parsed = decoder.decodePacket(*packet, 8, &keys, 40);
        ASSERT_TRUE(parsed) << parsed.error().description();
        EXPECT_EQ(parsed->header.packetType(), type);
        EXPECT_EQ(parsed->encryptionLevel, encryptionLevel(type));
        EXPECT_EQ(parsed->frames, frames);
    }
}

TEST(PacketCodec, OverheadEstimates) {
    // The 7 is the first byte, the 4-byte version and two connection ID length bytes. Then come
    // both IDs, an empty token's length, a 1-byte Length, a 4-byte packet number and the tag, 45
    // in all.
    EXPECT_EQ(PacketEncoder::longHeaderOverhead(8, 8), 7u + 16 + 1 + 1 + 4 + 16);
    // A 100-byte token needs a 2-byte length since it exceeds 63, and so does the Length field for
    // a 1000-byte payload: 147 in all.
    EXPECT_EQ(PacketEncoder::longHeaderOverhead(8, 8, 100, 4, 1000), 7u + 16 + 2 + 100 + 2 + 4 + 16);
    EXPECT_EQ(PacketEncoder::shortHeaderOverhead(8), 1u + 8 + 4 + 16);
}

}  // namespace

namespace {

// Every packet decoder fed the sample packets one byte short and with
// bytes after them.
TEST(PacketCodec, SamplePacketsOneByteShortAndWithTrailingBytes) {
    const Bytes trailing = bytesFromHex("41deadbeef");
    struct Case {
        const char* packet;
        TestProtection (*keys)();
    };
    for (const Case& c : {Case{test::kRfc9001A2ClientPacket, rfc9001ClientInitial},
                          Case{test::kRfc9369A2ClientPacket, rfc9369ClientInitial},
                          Case{test::kRfc9001A3ServerPacket, rfc9001ServerInitial},
                          Case{test::kRfc9369A3ServerPacket, rfc9369ServerInitial}}) {
        const Bytes packet = bytesFromHex(c.packet);
        // The Length field still names the full size, so both the decoder and the splitter find
        // one byte too few. The decoder reports a format error before it tries to decrypt.
        Bytes cut(packet.begin(), packet.end() - 1);
        TestProtection keys = c.keys();
        auto shortResult = decoder.decodePacket(cut, 0, &keys);
        ASSERT_FALSE(shortResult);
        EXPECT_TRUE(shortResult.error().is<PacketCodecError>()) << shortResult.error().description();
        EXPECT_FALSE(CoalescedPacketParser::parse(cut, 0));
        // Ten bytes end inside the connection ID fields, so even the header cannot be parsed.
        EXPECT_FALSE(ProtectedLongHeader::parse(ByteSpan(packet).first(10)));

        Bytes longer = packet;
        longer.insert(longer.end(), trailing.begin(), trailing.end());
        TestProtection keys2 = c.keys();
        auto parsed = decoder.decodePacket(longer, 0, &keys2);
        ASSERT_TRUE(parsed) << parsed.error().description();
        EXPECT_EQ(parsed->packetSize, packet.size());
        auto split = CoalescedPacketParser::parse(longer, 0);
        ASSERT_TRUE(split);
        ASSERT_EQ(split->size(), 2u);  // the trailing bytes read as a short-header packet
        EXPECT_EQ((*split)[0].data.size(), packet.size());
    }
    // A short-header packet runs to the end of its input: any change in
    // length fails authentication.
    auto chacha = [] {
        return TestProtection(AeadAlgorithm::chacha20Poly1305,
                              bytesFromHex("c6d98ff3441c3fe1b2182094f69caa2ed4b716b65488960a7a984979fb23e1c8"),
                              bytesFromHex("e0459b3474bdd0e44a41c144"),
                              bytesFromHex("25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4"));
    };
    const Bytes a5 = bytesFromHex(test::kRfc9001A5Packet);
    Bytes cut(a5.begin(), a5.end() - 1);
    TestProtection k1 = chacha();
    // The full packet is 1 + 0 + 20 = 21 bytes, the minimum for an empty connection ID. With one
    // byte less the size check fails before decryption is tried.
    EXPECT_EQ(decoder.decodePacket(cut, 0, &k1, 654360500).error(), WireError(PacketCodecError::of(PacketCodecError::Kind::insufficientData)));
    Bytes longer = a5;
    longer.insert(longer.end(), trailing.begin(), trailing.end());
    TestProtection k2 = chacha();
    // With no Length field the five extra bytes count as part of the packet, so the last 16 bytes
    // are no longer the real tag.
    EXPECT_EQ(decoder.decodePacket(longer, 0, &k2, 654360500).error(), WireError(QUICError(QUICError::Kind::decryptionFailed)));
    // Retry takes everything after its Source Connection ID.
    Bytes retry = bytesFromHex(test::kRfc9001A4Retry);
    Bytes retryCut(retry.begin(), retry.end() - 1);
    // The last 16 bytes are taken as the integrity tag by position, so the missing byte comes off
    // the token and leaves 4 of its 5. That decoding succeeds shows that the decoder does not
    // verify the tag itself.
    auto cutRetry = decoder.decodePacket(retryCut, 0, nullptr);
    ASSERT_TRUE(cutRetry);
    EXPECT_EQ(cutRetry->header.longHeader()->token->size(), 4u);
}

}  // namespace

namespace {

TEST(PacketCodec, EncoderRefusesAPacketNumberLengthTheFirstByteDoesNotAnnounce) {
    TestProtection keys = rfc9001ClientInitial();
    std::vector<Frame> frames = {PingFrame{}, PaddingFrame{10}};
    LongHeader header = longHeader(PacketType::handshake, 2);
    // A receiver learns the packet number length from the low bits of the first byte, so a
    // mismatch would make it split the number from the payload at the wrong place.
    header.packetNumberLength = 3;  // first byte still says 2
    // The marker byte shows that a refused call leaves the caller's buffer as it was, with no
    // partial packet appended.
    Bytes out = {0x99};
    auto r = encoder.encodeLongHeaderPacket(frames, header, 5, keys, 1500, false, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(out, Bytes{0x99});
    ShortHeader sh(ConnectionID(), 5, 1);
    // Zero is outside the 1 to 4 bytes a packet number may take, and the first byte still
    // announces 1.
    sh.packetNumberLength = 0;
    EXPECT_FALSE(encoder.encodeShortHeaderPacket(frames, sh, 5, keys, 1500));
}

}  // namespace
