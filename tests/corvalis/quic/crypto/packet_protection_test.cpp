/*
 * Checks QUIC packet protection against published RFC vectors and against rules the vectors do not
 * cover. The path under test runs from a connection ID to the initial secrets, from a secret to
 * key, IV and header-protection key, and from those to a sealer and opener pair. Whole packets are
 * then sealed and masked in place, and read back in the reverse order: the header mask must come
 * off before the payload can be opened, because the clear header is authenticated with it. Later
 * tests cover wrong sizes, altered input, short packets and packet number expansion.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "corvalis/common/crypto/hkdf.h"
#include "corvalis/common/crypto/mask_cipher.h"

#include "corvalis/quic/core/quic_error.h"
#include "corvalis/quic/crypto/key_material.h"
#include "corvalis/quic/crypto/packet_protection.h"
#include "../core/rfc_packet_vectors.h"
#include "test_hex.h"

using namespace corvalis::quic;
using namespace corvalis::quic::test;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Shared by the client and server vectors, since both directions derive their initial secrets from
// the connection ID the client first chose. The server packets below carry an empty destination
// ID, so this value cannot be read back from their headers.
const ConnectionID kDcid(hex("8394c8f03e515708"));

// One row holds both directions for one version, as hex text: 32-byte secrets, 16-byte keys,
// 12-byte IVs and 16-byte header-protection keys.
struct InitialKeyVector {
    std::uint32_t version;
    const char* clientSecret;
    const char* clientKey;
    const char* clientIV;
    const char* clientHP;
    const char* serverSecret;
    const char* serverKey;
    const char* serverIV;
    const char* serverHP;
};

// RFC 9001 Appendix A.1 and RFC 9369 Appendix A.1.
const InitialKeyVector kInitialKeys[] = {
    {quicVersion1, "c0002e8dc0d66b261d98970b9c675985f1c757edf601b6547f4a34acba6df9a9",
     "1f5618da7f60945e5304e2d190aad669", "fa044b2f42a3fd3b46fb255c", "9f50449e04a0e810283a1e9933adedd2",
     "3c199828fd139efd216c155ad844cc81fb82fa8d7446fa7d78be803acdda951b", "cf3a5331653c364c88f0f379b6067e37",
     "0ac1493ca1905853b0bba03e", "c206b8d9b9f0f37644430b490eeaa314"},
    {quicVersion2, "14ec9d6eb9fd7af83bf5a668bc17a7e283766aade7ecd0891f70f9ff7f4bf47b",
     "8b1a0bc121284290a29e0971b5cd045d", "91f73e2351d8fa91660e909f", "45b95e15235d6f45a6b19cbcb0294ba9",
     "0263db1782731bf4588e7e4d93b7463907cb8cd8200b5da55a8bd488eafc37c1", "82db637861d55e1d011f19ea71d5d2a7",
     "dd13c276499c0249d3310652", "edf6d05c83121201b436e16877593c3a"},
};

/// Builds header | payload padded to payloadLength | 16 bytes for the tag.
Bytes plainPacket(const Bytes& header, const Bytes& frames, std::size_t payloadLength) {
    // The client vectors give 22 header bytes + 1162 + 16 = 1200. The zero fill doubles as QUIC
    // PADDING frames, whose type byte is 0, and as room for the tag. payloadLength must be at
    // least frames.size(), or resize would cut frames off.
    Bytes packet = header;
    packet.insert(packet.end(), frames.begin(), frames.end());
    packet.resize(header.size() + payloadLength + aeadTagLength, 0);
    return packet;
}

// header is the clear form and ends with the packet number; protectedHeader is the same bytes
// after masking. payloadLength counts frames and padding but not the tag. sample is the 16
// ciphertext bytes the header mask is made from.
struct InitialPacketVector {
    const char* name;
    std::uint32_t version;
    bool fromClient;
    const char* header;
    const char* frames;
    std::size_t payloadLength;
    std::uint64_t packetNumber;
    const char* sample;
    const char* protectedHeader;
    const char* packet;
};

// The low two bits of the first byte hold the packet number length minus one, so 0xc3 and 0xd3
// mean 4 bytes, 0xc1 and 0xd1 mean 2. The version 2 rows start with 0xd because that version
// numbers the Initial packet type differently.
const InitialPacketVector kInitialPackets[] = {
    {"Rfc9001_A2_ClientInitial", quicVersion1, true, "c300000001088394c8f03e5157080000449e00000002",
     kRfc9001A2ClientCrypto, 1162, 2, "d1517c37dc8989bd1a8063e6573030a0",
     "c000000001088394c8f03e5157080000449e7b9aec34", kRfc9001A2ClientPacket},
    {"Rfc9001_A3_ServerInitial", quicVersion1, false, "c1000000010008f067a5502a4262b50040750001",
     kRfc9001A3ServerPayload, 99, 1, "2cd0991cd25b0aac406a5816b6394100", "cf000000010008f067a5502a4262b5004075c0d9",
     kRfc9001A3ServerPacket},
    {"Rfc9369_A2_ClientInitial", quicVersion2, true, "d36b3343cf088394c8f03e5157080000449e00000002",
     kRfc9369A2ClientCrypto, 1162, 2, "ffe67b6abcdb4298b485dd04de806071",
     "d76b3343cf088394c8f03e5157080000449ea0c95e82", kRfc9369A2ClientPacket},
    {"Rfc9369_A3_ServerInitial", quicVersion2, false, "d16b3343cf0008f067a5502a4262b50040750001",
     kRfc9369A3ServerPayload, 99, 1, "6f05d8a4398c47089698baeea26b91eb", "dc6b3343cf0008f067a5502a4262b5004075d92f",
     kRfc9369A3ServerPacket},
};

}  // namespace

// Uses one connection ID for both versions, so the differing results come from the version alone.
// Secrets are compared before the keys made from them, which shows at which step a mismatch
// begins.
TEST(InitialSecrets, Rfc9001_A1_And_Rfc9369_A1_Keys) {
    for (const auto& v : kInitialKeys) {
        SCOPED_TRACE(v.version);
        const InitialSecrets s = InitialSecrets::derive(kDcid, QUICVersion(v.version));
        EXPECT_EQ(s.clientSecret, hex(v.clientSecret));
        EXPECT_EQ(s.serverSecret, hex(v.serverSecret));
        const KeyMaterial c = KeyMaterial::derive(s.clientSecret, QUICCipherSuite::aes128GcmSha256, QUICVersion(v.version));
        EXPECT_EQ(c.key, hex(v.clientKey));
        EXPECT_EQ(c.iv, hex(v.clientIV));
        EXPECT_EQ(c.hp, hex(v.clientHP));
        const KeyMaterial sv = KeyMaterial::derive(s.serverSecret, QUICCipherSuite::aes128GcmSha256, QUICVersion(v.version));
        EXPECT_EQ(sv.key, hex(v.serverKey));
        EXPECT_EQ(sv.iv, hex(v.serverIV));
        EXPECT_EQ(sv.hp, hex(v.serverHP));
    }
}

// 2 here is the raw wire number, not QUIC version 2, which is 0x6b3343cf on the wire as in the
// headers above. The error must carry the refused number so that a caller can read it back.
TEST(InitialSecrets, UnsupportedVersionAndEmptyConnectionID) {
    try {
        (void)InitialSecrets::derive(kDcid, QUICVersion(2));
        // FAIL returns from the test rather than throwing, so a missing exception cannot slip into
        // the catch block below.
        FAIL();
    } catch (const QUICError& e) {
        EXPECT_EQ(e.kind(), QUICError::Kind::unsupportedVersion);
        EXPECT_EQ(e.version(), 2u);
        EXPECT_STREQ(e.what(), "Unsupported version: 0x2");
    }
    EXPECT_THROW((void)InitialSecrets::derive(kDcid, QUICVersion(0xff00001d)), QUICError);
    // The secret has a valid length, so the version is what is refused: key derivation checks it
    // too and does not rely on InitialSecrets having done so.
    EXPECT_THROW((void)KeyMaterial::derive(Bytes(32), QUICCipherSuite::aes128GcmSha256, QUICVersion(0)), QUICError);
    // An empty connection ID is valid input and still gives full 32-byte secrets. They differ from
    // each other because each direction expands under its own label.
    const InitialSecrets s = InitialSecrets::derive(ConnectionID(), QUICVersion::v1());
    EXPECT_EQ(s.clientSecret.size(), 32u);
    EXPECT_EQ(s.serverSecret.size(), 32u);
    EXPECT_NE(s.clientSecret, s.serverSecret);
}

TEST(KeyMaterial, HkdfExpandLabelFastPathMatchesGeneralRule) {
    // Label and prefix are simply joined, so "tls13 " + "quic key" and "tls1" + "3 quic key" give
    // the same bytes and must give the same key. The second spelling misses the prebuilt entry and
    // takes the general route.
    const Bytes secret = hex("c0002e8dc0d66b261d98970b9c675985f1c757edf601b6547f4a34acba6df9a9");
    // Prebuilt ("quic key", 16) against the same label with a prefix spelled another way.
    EXPECT_EQ(hkdfExpandLabel(secret, "quic key", {}, 16), hkdfExpandLabel(secret, "3 quic key", {}, 16, "tls1"));
    // Pins the result to the RFC client key as well, since two routes that agree could still share
    // one mistake.
    EXPECT_EQ(hkdfExpandLabel(secret, "quic key", {}, 16), hex("1f5618da7f60945e5304e2d190aad669"));
    // General rule: other length, a context.
    EXPECT_EQ(hkdfExpandLabel(secret, "quic key", {}, 32).size(), 32u);
    // The context is part of the expanded input, so even one byte of it has to change the output;
    // a prebuilt label may serve only an empty context.
    EXPECT_NE(hkdfExpandLabel(secret, "quic key", Bytes{1}, 16), hkdfExpandLabel(secret, "quic key", {}, 16));
}

TEST(KeyMaterial, ChaChaSuiteSizesAndCreateCrypto) {
    const KeyMaterial m = KeyMaterial::derive(Bytes(32, 9), QUICCipherSuite::chacha20Poly1305Sha256);
    EXPECT_EQ(m.key.size(), 32u);
    EXPECT_EQ(m.iv.size(), 12u);
    EXPECT_EQ(m.hp.size(), 32u);
    const auto pair = m.createCrypto();
    // The pair holds base-class pointers, so the casts reveal which concrete cipher createCrypto
    // picked for the suite.
    EXPECT_NE(dynamic_cast<const ChaCha20Poly1305Opener*>(pair.opener.get()), nullptr);
    EXPECT_NE(dynamic_cast<const ChaCha20Poly1305Sealer*>(pair.sealer.get()), nullptr);
    // With the suite left out, derive falls back to AES-128-GCM.
    const auto aes = KeyMaterial::derive(Bytes(32, 9)).createCrypto();
    EXPECT_NE(dynamic_cast<const AES128GCMOpener*>(aes.opener.get()), nullptr);
    EXPECT_EQ(quicCipherSuiteFromTLS(0x1302), QUICCipherSuite::aes256GcmSha384);
    EXPECT_EQ(quicCipherSuiteFromTLS(0x1303), QUICCipherSuite::chacha20Poly1305Sha256);
    // An unknown TLS code is an ordinary outcome, reported as nullopt and not as an exception.
    EXPECT_EQ(quicCipherSuiteFromTLS(0x1304), std::nullopt);
    // The round trip also covers the AES-128 code, which the checks above do not name.
    for (auto suite : {QUICCipherSuite::aes128GcmSha256, QUICCipherSuite::aes256GcmSha384,
                       QUICCipherSuite::chacha20Poly1305Sha256})
        EXPECT_EQ(quicCipherSuiteFromTLS(tlsCipherSuiteCode(suite)), suite);
}

// TLS_AES_256_GCM_SHA384 (RFC 9001 section 5): keys, IV and header-protection key come from the
// 48-byte secret with HKDF-SHA384, the AEAD is AES-256-GCM and the mask AES-256-ECB of the sample.
TEST(KeyMaterial, Aes256SuiteUsesSha384AndAes256) {
    // The bytes run from 0x30 to 0x5f and are all different, so using only part of the secret,
    // such as the first 32 bytes, would show up in the derived values.
    Bytes secret(48);
    for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(0x30 + i);
    for (QUICVersion version : {QUICVersion::v1(), QUICVersion::v2()}) {
        SCOPED_TRACE(version.rawValue());
        // The version changes the label text and nothing else in these derivations. The expected
        // values come from the general HKDF function, not from the QUIC layer being tested.
        const std::string prefix = version == QUICVersion::v1() ? "quic " : "quicv2 ";
        const KeyMaterial m = KeyMaterial::derive(secret, QUICCipherSuite::aes256GcmSha384, version);
        using corvalis::crypto::DigestAlgorithm;
        EXPECT_EQ(m.key, corvalis::crypto::hkdfExpandLabel(DigestAlgorithm::sha384, secret, prefix + "key", {}, 32));
        EXPECT_EQ(m.iv, corvalis::crypto::hkdfExpandLabel(DigestAlgorithm::sha384, secret, prefix + "iv", {}, 12));
        EXPECT_EQ(m.hp, corvalis::crypto::hkdfExpandLabel(DigestAlgorithm::sha384, secret, prefix + "hp", {}, 32));
        // ChaCha20 also takes a 32-byte key, so length alone cannot tell the suites apart. The
        // hash does: SHA-256 there, SHA-384 here.
        EXPECT_NE(m.key, KeyMaterial::derive(secret, QUICCipherSuite::chacha20Poly1305Sha256, version).key);
        // The next secret keeps the 48-byte hash length, so it can itself feed another key update.
        // The suite must be passed along, because it selects the hash.
        const Bytes next = nextTrafficSecret(secret, version, QUICCipherSuite::aes256GcmSha384);
        EXPECT_EQ(next, corvalis::crypto::hkdfExpandLabel(DigestAlgorithm::sha384, secret, prefix + "ku", {}, 48));
    }

    const KeyMaterial m = KeyMaterial::derive(secret, QUICCipherSuite::aes256GcmSha384);
    const auto pair = m.createCrypto();
    ASSERT_NE(dynamic_cast<const AES256GCMOpener*>(pair.opener.get()), nullptr);
    ASSERT_NE(dynamic_cast<const AES256GCMSealer*>(pair.sealer.get()), nullptr);
    EXPECT_EQ(pair.sealer->cipherSuite(), QUICCipherSuite::aes256GcmSha384);
    const Bytes sample = hex("5e5cd55c41f69080575d7999c25a5bfb");
    std::array<std::uint8_t, 16> block{};
    ASSERT_TRUE(corvalis::crypto::AesBlockCipher(m.hp).encryptBlock(sample, block));
    const auto mask = pair.sealer->headerProtection().mask(sample);
    // The mask is 5 bytes long, so only the first 5 of the 16 block bytes are compared.
    EXPECT_TRUE(std::equal(mask.begin(), mask.end(), block.begin()));

    // A short-header packet round-trips; a flipped ciphertext bit or an AES-128 opener fails.
    const std::uint64_t pn = 654360564;
    // 654360564 is 0x2700bff4. The low bits of 0x42 are 2, meaning a 3-byte packet number, and
    // 00bff4 is the low 24 bits of the full number.
    Bytes packet = hex("4200bff4");
    for (int i = 0; i < 30; ++i) packet.push_back(static_cast<std::uint8_t>(i));
    packet.resize(packet.size() + 16);
    ASSERT_TRUE(protectPacket(*pair.sealer, packet, 1, pn));
    // Takes the packet by value because both steps rewrite it in place, so each attempt starts
    // from the bytes as sent. The 30 payload bytes sit at 4 to 33, and the two index checks look
    // at the first and last of them.
    auto open = [&](const PacketOpener& opener, Bytes received) {
        const auto h = removePacketHeaderProtection(opener.headerProtection(), received, 1, pn - 1);
        return h && h->packetNumber == pn && openPacketPayload(opener, received, 1, *h) && received[4] == 0 &&
               received[33] == 29;
    };
    EXPECT_TRUE(open(*pair.opener, packet));
    Bytes forged = packet;
    // Byte 10 lies in the ciphertext and also in the header sample, bytes 5 to 20, so the mask
    // changes as well. The lambda returns false whether the packet number comes out wrong or the
    // tag check fails.
    forged[10] ^= 0x01;
    EXPECT_FALSE(open(*pair.opener, forged));
    // Key and header-protection key are cut to 16 bytes so that the constructor accepts them and
    // the failure comes from opening the packet.
    const AES128GCMOpener aes128(Bytes(m.key.begin(), m.key.begin() + 16), m.iv, Bytes(m.hp.begin(), m.hp.begin() + 16));
    EXPECT_FALSE(open(aes128, packet));
}

TEST(PacketProtection, Rfc9001_A2_A3_And_Rfc9369_A2_A3_InitialPackets) {
    for (const auto& v : kInitialPackets) {
        SCOPED_TRACE(v.name);
        const InitialSecrets s = InitialSecrets::derive(kDcid, QUICVersion(v.version));
        const KeyMaterial m = KeyMaterial::derive(v.fromClient ? s.clientSecret : s.serverSecret,
                                                  QUICCipherSuite::aes128GcmSha256, QUICVersion(v.version));
        const auto pair = m.createCrypto();
        const Bytes header = hex(v.header);
        const Bytes expected = hex(v.packet);

        // Sending side.
        Bytes packet = plainPacket(header, hex(v.frames), v.payloadLength);
        // 0xc3 gives 4 and 0xc1 gives 2. The header lengths are 22 and 20, so the packet number
        // starts at offset 18 in every row.
        const std::size_t pnLength = (header[0] & 3u) + 1;
        const std::size_t pnOffset = header.size() - pnLength;
        ASSERT_TRUE(protectPacket(*pair.sealer, packet, pnOffset, v.packetNumber));
        // The sample starts 4 bytes after the packet number begins, whatever its real length,
        // because a receiver does not know that length until the mask is off. Here it covers bytes
        // 22 to 37: the start of the ciphertext for the client, 2 bytes into it for the server.
        EXPECT_EQ(Bytes(packet.begin() + static_cast<long>(pnOffset) + 4,
                        packet.begin() + static_cast<long>(pnOffset) + 20),
                  hex(v.sample));
        EXPECT_EQ(Bytes(packet.begin(), packet.begin() + static_cast<long>(header.size())), hex(v.protectedHeader));
        EXPECT_EQ(packet, expected);

        // Receiving side, in place.
        const Bytes plain = plainPacket(header, hex(v.frames), v.payloadLength);
        Bytes received = expected;
        // The 0 is the largest packet number seen so far, from which the full number is rebuilt.
        const auto unprotected = removePacketHeaderProtection(pair.opener->headerProtection(), received, pnOffset, 0);
        ASSERT_TRUE(unprotected.has_value());
        EXPECT_EQ(unprotected->packetNumber, v.packetNumber);
        EXPECT_EQ(unprotected->packetNumberLength, pnLength);
        // Has to follow the unmasking in the same buffer: the clear header bytes are the
        // associated data that the tag was computed over.
        ASSERT_TRUE(openPacketPayload(*pair.opener, received, pnOffset, *unprotected));
        // The last 16 bytes are left out because plain has only zero filler where the received
        // packet has its tag.
        EXPECT_EQ(Bytes(received.begin(), received.end() - 16), Bytes(plain.begin(), plain.end() - 16));

        // The copying forms agree with the in-place ones.
        const Bytes payload(plain.begin() + static_cast<long>(header.size()), plain.end() - 16);
        const Bytes sealed = pair.sealer->seal(payload, v.packetNumber, header);
        EXPECT_EQ(sealed, Bytes(expected.begin() + static_cast<long>(header.size()), expected.end()));
        const Bytes protectedHeader = hex(v.protectedHeader);
        std::uint8_t first = header[0];
        Bytes pn(header.begin() + static_cast<long>(pnOffset), header.end());
        // The caller supplies the sample here, and first and pn are changed in place. They are
        // therefore copies, and header stays intact for the open call below.
        ASSERT_TRUE(pair.sealer->applyHeaderProtection(hex(v.sample), first, pn).hasValue());
        EXPECT_EQ(first, protectedHeader[0]);
        EXPECT_EQ(pn, Bytes(protectedHeader.begin() + static_cast<long>(pnOffset), protectedHeader.end()));
        const auto opened = pair.opener->open(Bytes(expected.begin() + static_cast<long>(header.size()), expected.end()),
                                              v.packetNumber, header);
        EXPECT_EQ(opened, payload);
    }
}

TEST(PacketProtection, Rfc9001_A2_SampleAndMask) {
    const auto s = InitialSecrets::derive(kDcid, QUICVersion::v1());
    const auto pair = KeyMaterial::derive(s.clientSecret).createCrypto();
    const auto mask = pair.sealer->headerProtection().mask(hex("d1517c37dc8989bd1a8063e6573030a0"));
    // Traced on the client header: 0xc3 ^ (0x43 & 0x0f) is 0xc0, and 00000002 ^ 7b9aec36 is
    // 7b9aec34, the first and last bytes of the protected header above.
    EXPECT_EQ(Bytes(mask.begin(), mask.end()), hex("437b9aec36"));
}

// Many samples in one call give each sample's own mask, for every cipher; the first sample of each
// row is an RFC one with its mask (RFC 9001 A.2 AES-128, A.5 ChaCha20; AES-256 against one block).
TEST(PacketProtection, Rfc9001_A2_A5_MasksOfManySamplesAtOnceMatchOneByOne) {
    const auto initial = InitialSecrets::derive(kDcid, QUICVersion::v1());
    const Bytes chachaSecret = hex("9ac4f4f22615332042d6502614826c1a4790c5e18f2d44d01703159bc6ce7ff1");
    const KeyMaterial aes256 = KeyMaterial::derive(Bytes(48, 0x33), QUICCipherSuite::aes256GcmSha384);
    std::array<std::uint8_t, 16> aes256Block{};
    // The expected AES-256 mask is computed here from a single raw block encryption with the
    // header-protection key.
    ASSERT_TRUE(corvalis::crypto::AesBlockCipher(aes256.hp).encryptBlock(hex("5e5cd55c41f69080575d7999c25a5bfb"), aes256Block));
    const struct {
        const char* name;
        KeyMaterial keys;
        const char* sample;
        Bytes mask;
    } rows[] = {
        {"AES-128", KeyMaterial::derive(initial.clientSecret), "d1517c37dc8989bd1a8063e6573030a0", hex("437b9aec36")},
        {"AES-256", aes256, "5e5cd55c41f69080575d7999c25a5bfb", Bytes(aes256Block.begin(), aes256Block.begin() + 5)},
        {"ChaCha20", KeyMaterial::derive(chachaSecret, QUICCipherSuite::chacha20Poly1305Sha256),
         "5e5cd55c41f69080575d7999c25a5bfb", hex("aefefe7d03")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto pair = row.keys.createCrypto();
        const HeaderProtection& hp = pair.sealer->headerProtection();
        Bytes samples = hex(row.sample);
        // Adds 6 samples for 7 in all, 112 bytes. Each added block starts 80 higher than the one
        // before, modulo 256, so no two of them are equal and a result written to the wrong slot
        // would be noticed.
        for (std::size_t i = 0; i < 16 * 6; ++i) samples.push_back(static_cast<std::uint8_t>(i * 37 + 11));
        Bytes out(samples.size());
        ASSERT_TRUE(hp.masks(samples, out));
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), row.mask);
        // Output keeps the 16-byte stride of the input: the mask for the sample at offset 16
        // starts at out[16]. Only the first 5 bytes of a slot are the mask, so the other 11 are
        // not compared.
        for (std::size_t at = 0; at < samples.size(); at += 16) {
            const auto one = hp.mask(std::span(samples).subspan(at, 16));
            EXPECT_TRUE(std::equal(one.begin(), one.end(), out.begin() + static_cast<long>(at))) << "sample at " << at;
        }
        // In place gives the same masks; no samples is no work; a partial sample or an output of
        // another length is refused.
        Bytes inPlace = samples;
        ASSERT_TRUE(hp.masks(inPlace, inPlace));
        for (std::size_t at = 0; at < samples.size(); at += 16)
            EXPECT_TRUE(std::equal(out.begin() + static_cast<long>(at), out.begin() + static_cast<long>(at) + 5,
                                   inPlace.begin() + static_cast<long>(at)));
        EXPECT_TRUE(hp.masks({}, {}));
        // 17 bytes are one whole sample and one byte over; both spans have that length, so the
        // partial sample is the reason for refusal.
        EXPECT_FALSE(hp.masks(std::span(samples).first(17), std::span(out).first(17)));
        EXPECT_FALSE(hp.masks(samples, std::span(out).first(16)));
    }
}

// ku is the secret for the next key update and nonce the IV combined with the packet number.
// ciphertext is the tail of packet after the 4 header bytes, kept apart so that a mismatch can be
// placed.
struct ShortHeaderVector {
    const char* name;
    std::uint32_t version;
    const char* key;
    const char* iv;
    const char* hp;
    const char* ku;
    const char* nonce;
    const char* ciphertext;
    const char* mask;
    const char* header;
    const char* packet;
};

// RFC 9001 Appendix A.5 and RFC 9369 Appendix A.5.
const ShortHeaderVector kShortHeader[] = {
    {"Rfc9001_A5", quicVersion1, "c6d98ff3441c3fe1b2182094f69caa2ed4b716b65488960a7a984979fb23e1c8",
     "e0459b3474bdd0e44a41c144", "25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4",
     "1223504755036d556342ee9361d253421a826c9ecdf3c7148684b36b714881f9", "e0459b3474bdd0e46d417eb0",
     "655e5cd55c41f69080575d7999c25a5bfb", "aefefe7d03", "4cfe4189", "4cfe4189655e5cd55c41f69080575d7999c25a5bfb"},
    {"Rfc9369_A5", quicVersion2, "3bfcddd72bcf02541d7fa0dd1f5f9eeea817e09a6963a0e6c7df0f9a1bab90f2",
     "a6b5bc6ab7dafce30ffff5dd", "d659760d2ba434a226fd37b35c69e2da8211d10c4f12538787d65645d5d1b8e2",
     "c69374c49e3d2a9466fa689e49d476db5d0dfbc87d32ceeaa6343fd0ae4c7d88", "a6b5bc6ab7dafce328ff4a29",
     "0ae7b6b932bc27d786f4bc2bb20f2162ba", "97580e32bf", "5558b1c6", "5558b1c60ae7b6b932bc27d786f4bc2bb20f2162ba"},
};

TEST(PacketProtection, Rfc9001_A5_And_Rfc9369_A5_ChaCha20ShortHeader) {
    const Bytes secret = hex("9ac4f4f22615332042d6502614826c1a4790c5e18f2d44d01703159bc6ce7ff1");
    const std::uint64_t pn = 654360564;
    for (const auto& v : kShortHeader) {
        SCOPED_TRACE(v.name);
        const KeyMaterial m = KeyMaterial::derive(secret, QUICCipherSuite::chacha20Poly1305Sha256, QUICVersion(v.version));
        EXPECT_EQ(m.key, hex(v.key));
        EXPECT_EQ(m.iv, hex(v.iv));
        EXPECT_EQ(m.hp, hex(v.hp));
        EXPECT_EQ(nextTrafficSecret(secret, QUICVersion(v.version)), hex(v.ku));
        const auto pair = m.createCrypto();
        std::array<std::uint8_t, 12> nonce{};
        // The packet number is XORed into the right-hand end of the IV. In the first row 4a41c144
        // ^ 2700bff4 gives 6d417eb0, the last 4 nonce bytes.
        pair.sealer->nonce(pn, nonce);
        EXPECT_EQ(Bytes(nonce.begin(), nonce.end()), hex(v.nonce));

        // Four header bytes and one payload byte. With the tag this is 21 bytes, the shortest
        // packet that still holds a full sample: bytes 5 to 20.
        Bytes packet = hex("4200bff401");
        packet.resize(packet.size() + 16);
        ASSERT_TRUE(protectPacket(*pair.sealer, packet, 1, pn));
        EXPECT_EQ(packet, hex(v.packet));
        EXPECT_EQ(Bytes(packet.begin() + 4, packet.end()), hex(v.ciphertext));
        // The sample can be read from the finished packet because masking touches only bytes 0 to
        // 3. In the first row 0x42 ^ (0xae & 0x1f) gives 0x4c and 00bff4 ^ fefe7d gives fe4189;
        // the fifth mask byte goes unused with a 3-byte packet number.
        const auto mask = pair.sealer->headerProtection().mask(std::span(packet).subspan(5, 16));
        EXPECT_EQ(Bytes(mask.begin(), mask.end()), hex(v.mask));

        Bytes received = hex(v.packet);
        const auto h = removePacketHeaderProtection(pair.opener->headerProtection(), received, 1, pn - 1);
        ASSERT_TRUE(h.has_value());
        EXPECT_EQ(h->firstByte, 0x42);
        EXPECT_EQ(h->packetNumber, pn);
        EXPECT_EQ(h->packetNumberLength, 3u);
        ASSERT_TRUE(openPacketPayload(*pair.opener, received, 1, *h));
        EXPECT_EQ(received[4], 0x01);
    }
}

TEST(PacketProtection, ConstructorAndSampleChecks) {
    const Bytes key(16, 1), hp(16, 2);
    // One byte on either side of the required 12, so both a short and a long IV must be refused.
    for (int n : {11, 13}) {
        try {
            AES128GCMSealer sealer(key, Bytes(static_cast<std::size_t>(n)), hp);
            FAIL();
        } catch (const PacketProtectionError& e) {
            EXPECT_EQ(e.error(), CryptoError::invalidIVLength(12, n));
        }
    }
    EXPECT_THROW(ChaCha20Poly1305Opener(Bytes(32), Bytes(11), Bytes(32)), PacketProtectionError);
    AES128GCMSealer sealer(key, Bytes(12, 3), hp);
    try {
        (void)sealer.headerProtection().mask(Bytes(15));
        FAIL();
    } catch (const PacketProtectionError& e) {
        EXPECT_EQ(e.error(), CryptoError::insufficientSample(16, 15));
        EXPECT_STREQ(e.what(), "insufficientSample(expected: 16, actual: 15)");
    }
    // A longer sample is accepted and only its first 16 bytes count. The bytes past those are
    // nonzero, so mixing them in would alter the mask.
    Bytes sample20(20);
    for (std::size_t i = 0; i < sample20.size(); ++i) sample20[i] = static_cast<std::uint8_t>(i * 7);
    EXPECT_EQ(sealer.headerProtection().mask(sample20),
              sealer.headerProtection().mask(std::span(sample20).first(16)));
    std::uint8_t first = 0xc0;
    Bytes pn = {1};
    // The same short sample is reported in three ways: mask throws, the in-place form returns
    // false, and applyHeaderProtection returns an error value holding the lengths.
    EXPECT_FALSE(sealer.applyHeaderProtectionInPlace(Bytes(15), first, pn));
    const auto r = sealer.applyHeaderProtection(Bytes(15), first, pn);
    ASSERT_FALSE(r.hasValue());
    EXPECT_EQ(r.error(), corvalis::quic::WireError(CryptoError::insufficientSample(16, 15)));

    try {
        (void)chaCha20Block(Bytes(31), 0, Bytes(11));
        FAIL();
    } catch (const ChaCha20Error& e) {
        EXPECT_EQ(e.kind(), ChaCha20Error::Kind::invalidKeyLength);  // the key is checked first
    }
    // The key now has its right length, which lets the nonce check be reached.
    try {
        (void)chaCha20Block(Bytes(32), 0, Bytes(11));
        FAIL();
    } catch (const ChaCha20Error& e) {
        EXPECT_EQ(e.kind(), ChaCha20Error::Kind::invalidNonceLength);
        EXPECT_EQ(e.actual(), 11);
    }
}

TEST(PacketProtection, HeaderMaskKeepsTheUnprotectedBitsAndRoundTrips) {
    // All ones flips every bit that masking may touch, so whatever stays the same is what the mask
    // must leave alone.
    const HeaderProtectionMask mask = {0xff, 0xff, 0xff, 0xff, 0xff};
    std::uint8_t longByte = 0xc3;
    Bytes none;
    // Long headers mask the low 4 bits, 0xc3 ^ 0x0f = 0xcc. Short headers mask the low 5, leaving
    // the top 3 of 0x43 as they were. The form bit 0x80 is never masked, so a receiver can tell
    // which rule applies. An empty packet number is allowed.
    applyHeaderMask(mask, longByte, none);
    EXPECT_EQ(longByte & 0xf0, 0xc0);
    EXPECT_EQ(longByte, 0xcc);
    std::uint8_t shortByte = 0x43;
    applyHeaderMask(mask, shortByte, none);
    EXPECT_EQ(shortByte & 0xe0, 0x40);

    AES128GCMSealer sealer(Bytes(16, 1), Bytes(12, 2), Bytes(16, 3));
    AES128GCMOpener opener(Bytes(16, 1), Bytes(12, 2), Bytes(16, 3));
    const Bytes sample(16, 0x5a);
    // One long and one short first byte. XOR undoes itself, so the opener restores both values
    // when it has the same key and sample. The low bits of 0x47 announce 4 bytes, yet the 2 passed
    // in are accepted.
    for (std::uint8_t firstByte : {std::uint8_t{0xc1}, std::uint8_t{0x47}}) {
        const Bytes pnBytes = {0x12, 0x34};
        std::uint8_t f = firstByte;
        Bytes p = pnBytes;
        ASSERT_TRUE(sealer.applyHeaderProtection(sample, f, p).hasValue());
        EXPECT_NE(p, pnBytes);
        ASSERT_TRUE(opener.removeHeaderProtection(sample, f, p).hasValue());
        EXPECT_EQ(f, firstByte);
        EXPECT_EQ(p, pnBytes);
    }
}

TEST(PacketProtection, SealOpenAndEveryTamperFails) {
    for (auto suite : {QUICCipherSuite::aes128GcmSha256, QUICCipherSuite::chacha20Poly1305Sha256}) {
        const auto pair = KeyMaterial::derive(Bytes(32, 0x11), suite).createCrypto();
        // Serves only as associated data here; no header protection is applied, so its first byte
        // need not match a packet number length.
        const Bytes header = {0x41, 1, 2, 3, 4};
        const Bytes plaintext = {1, 2, 3, 4, 5, 6, 7};
        const Bytes sealed = pair.sealer->seal(plaintext, 77, header);
        ASSERT_EQ(sealed.size(), plaintext.size() + 16);
        EXPECT_EQ(pair.opener->open(sealed, 77, header), plaintext);
        Bytes badHeader = header;
        badHeader[2] ^= 1;
        EXPECT_FALSE(pair.opener->open(sealed, 77, badHeader).has_value());
        // The packet number is not sent inside the sealed bytes but enters the nonce, so opening
        // with 78 what was sealed with 77 fails the tag check.
        EXPECT_FALSE(pair.opener->open(sealed, 78, header).has_value());
        Bytes badTag = sealed;
        badTag.back() ^= 1;
        EXPECT_FALSE(pair.opener->open(badTag, 77, header).has_value());
        EXPECT_FALSE(pair.opener->open(Bytes(15), 77, header).has_value());
        // An empty payload seals to just the 16-byte tag. Opening it must yield a present but
        // empty result, distinct from the nullopt that marks a failure.
        const Bytes empty = pair.sealer->seal({}, 5, header);
        ASSERT_EQ(empty.size(), 16u);
        const auto opened = pair.opener->open(empty, 5, header);
        ASSERT_TRUE(opened.has_value());
        EXPECT_TRUE(opened->empty());
        // The codec's in-place form: a failure is QUICError(decryptionFailed), never an exception.
        Bytes inPlace = sealed;
        ASSERT_TRUE(pair.opener->open(77, header, inPlace).hasValue());
        // The in-place form does not shrink the buffer: the plaintext fills all but the last 16
        // bytes, which the caller has to leave out.
        EXPECT_EQ(Bytes(inPlace.begin(), inPlace.end() - 16), plaintext);
        Bytes tampered = sealed;
        tampered[0] ^= 1;
        const auto r = pair.opener->open(77, header, tampered);
        ASSERT_FALSE(r.hasValue());
        EXPECT_EQ(r.error(), corvalis::quic::WireError(QUICError(QUICError::Kind::decryptionFailed)));
        Bytes tooShort(15);
        EXPECT_FALSE(pair.opener->open(77, header, tooShort).hasValue());
    }
}

TEST(PacketProtection, WholePacketHelpersRefuseShortPackets) {
    const auto pair = KeyMaterial::derive(Bytes(32, 0x11)).createCrypto();
    // 20 bytes, one too few: the sample begins 4 bytes after offset 1 and needs 16 more, so 21 is
    // the minimum. Both directions refuse with a plain failure value.
    Bytes packet(1 + 4 + 15, 0);
    packet[0] = 0x40;  // 1-byte packet number at offset 1
    EXPECT_FALSE(protectPacket(*pair.sealer, packet, 1, 0));
    EXPECT_FALSE(removePacketHeaderProtection(pair.opener->headerProtection(), packet, 1, 0).has_value());
    packet.resize(21);
    // The header is written afresh so that the second attempt does not depend on what the refused
    // calls left behind. With a 1-byte packet number, 21 bytes leave 3 for the payload.
    packet[0] = 0x40;
    packet[1] = 9;  // the caller writes the packet number
    EXPECT_TRUE(protectPacket(*pair.sealer, packet, 1, 9));
    const auto h = removePacketHeaderProtection(pair.opener->headerProtection(), packet, 1, 8);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->packetNumber, 9u);
    EXPECT_TRUE(openPacketPayload(*pair.opener, packet, 1, *h));
}

// RFC 9000 Appendix A.3.
TEST(PacketProtection, Rfc9000_A3_PacketNumberExpansion) {
    // The next expected number is 0xa82f30eb. Putting 0x9b32 in its low 16 bits gives 0xa82f9b32,
    // less than half a window of 0x8000 away, so it stands.
    EXPECT_EQ(expandPacketNumber(0xa82f30ea, 0x9b32, 2), 0xa82f9b32u);
    // The expected number is 1, and half a window below it would be negative, which wraps in
    // unsigned arithmetic; the result has to stay 0 and not move up to 256.
    EXPECT_EQ(expandPacketNumber(0, 0, 1), 0u);
    EXPECT_EQ(expandPacketNumber(255, 0x00, 1), 256u);
    // With 301 expected, the first candidate is 0x1ff = 511, more than 128 above it, so one window
    // of 256 is taken off and a late packet 255 is recognised.
    EXPECT_EQ(expandPacketNumber(300, 0xff, 1), 255u);
    // 2^62 - 1 is the largest packet number QUIC allows, so the result may reach it but must not
    // be moved up a window past it.
    EXPECT_EQ(expandPacketNumber((std::uint64_t{1} << 62) - 2, 0xff, 1), (std::uint64_t{1} << 62) - 1);
}
