// Reader, writer, handshake framing and code points.

#include <gtest/gtest.h>

#include <algorithm>

#include "corvalis/common/crypto/digest.h"
#include "corvalis/tls/handshake_codec.h"
#include "corvalis/tls/tls_code_points.h"
#include "corvalis/tls/tls_reader.h"
#include "corvalis/tls/tls_writer.h"
#include "tls_test_util.h"

namespace corvalis::tls {
namespace {

using test::failsWith;
using test::fromHex;
using test::insufficient;

TEST(TLSReader, ShortReadFailsAndLeavesTheOffset) {
    const Bytes data = fromHex("ab");
    TLSReader reader(data);
    EXPECT_TRUE(failsWith(reader.readUInt16(), insufficient(2, 1)));
    EXPECT_TRUE(failsWith(reader.readUInt24(), insufficient(3, 1)));
    EXPECT_TRUE(failsWith(reader.readUInt32(), insufficient(4, 1)));
    EXPECT_TRUE(failsWith(reader.readBytes(2), insufficient(2, 1)));
    EXPECT_EQ(reader.offset(), 0u);
    auto byte = reader.readUInt8();
    ASSERT_TRUE(byte.ok());
    EXPECT_EQ(*byte, 0xAB);
    EXPECT_FALSE(reader.hasMore());
    EXPECT_TRUE(reader.readRemaining().empty());
}

TEST(TLSReader, ReadsBigEndianIntegersAndVectors) {
    const Bytes data = fromHex("0102 030405 06070809 00 0002aabb 000001cc dd");
    TLSReader reader(data);
    EXPECT_EQ(*reader.readUInt16(), 0x0102);
    EXPECT_EQ(*reader.readUInt24(), 0x030405u);
    EXPECT_EQ(*reader.readUInt32(), 0x06070809u);
    EXPECT_TRUE(reader.readVector8()->empty());
    EXPECT_EQ(*reader.readVector16(), fromHex("aabb"));
    EXPECT_EQ(*reader.readVector24(), fromHex("cc"));
    EXPECT_EQ(reader.remaining(), 1u);
    EXPECT_EQ(reader.readRemaining(), fromHex("dd"));
}

TEST(TLSReader, ShortVectorBodyFailsAfterItsPrefix) {
    const Bytes data = fromHex("00056162");
    TLSReader reader(data);
    EXPECT_TRUE(failsWith(reader.readVector16(), insufficient(5, 2)));
    EXPECT_EQ(reader.offset(), 2u);
}

TEST(TLSReader, SubReaderCoversExactlyItsBytes) {
    const Bytes data = fromHex("010203");
    TLSReader reader(data);
    auto sub = reader.subReader(2);
    ASSERT_TRUE(sub.ok());
    EXPECT_EQ(sub->remaining(), 2u);
    EXPECT_EQ(*sub->readUInt16(), 0x0102);
    EXPECT_EQ(*reader.readUInt8(), 3);
    EXPECT_TRUE(failsWith(reader.subReader(1), insufficient(1, 0)));
}

TEST(TLSWriter, WritesBigEndianAndVectors) {
    TLSWriter writer;
    writer.writeUInt8(1);
    writer.writeUInt16(0x0203);
    writer.writeUInt24(0xFF040506);  // only the low three bytes
    writer.writeUInt32(0x0708090A);
    writer.writeVector8(fromHex("bb"));
    writer.writeVector16({});
    writer.writeVector24(fromHex("cc"));
    EXPECT_EQ(writer.count(), 18u);
    EXPECT_EQ(writer.finish(), fromHex("01 0203 040506 0708090a 01bb 0000 000001cc"));
}

TEST(TLSWriterDeathTest, VectorLongerThanItsPrefixStopsTheProcess) {
    EXPECT_DEATH(
        {
            TLSWriter writer;
            writer.writeVector8(Bytes(256));
        },
        "longer than 255");
}

TEST(HandshakeCodec, FramesAMessage) {
    const Bytes verifyData(32, 0x5A);
    const Bytes framed = HandshakeCodec::encode(HandshakeType::finished, verifyData);
    EXPECT_EQ(framed, test::concat(fromHex("14000020"), verifyData));
    const Bytes empty = HandshakeCodec::encode(HandshakeType::endOfEarlyData, {});
    EXPECT_EQ(empty, fromHex("05000000"));
}

TEST(HandshakeCodec, DecodesHeaders) {
    auto header = HandshakeCodec::decodeHeader(fromHex("14000020"));
    ASSERT_TRUE(header.ok());
    EXPECT_EQ(header->type, HandshakeType::finished);
    EXPECT_EQ(header->bodyLength, 32u);
    EXPECT_EQ(HandshakeCodec::decodeHeader(fromHex("fe000000"))->type, HandshakeType::messageHash);
    EXPECT_TRUE(failsWith(HandshakeCodec::decodeHeader(fromHex("140000")), insufficient(4, 3)));
    EXPECT_TRUE(failsWith(HandshakeCodec::decodeHeader(fromHex("03000000")), TLSDecodeError::unknownHandshakeType(3)));
}

TEST(HandshakeCodec, RefusesMessagesAboveTheReassemblyCap) {
    EXPECT_TRUE(HandshakeCodec::decodeHeader(fromHex("0b010000")).ok());  // exactly 64 KiB
    EXPECT_TRUE(failsWith(HandshakeCodec::decodeHeader(fromHex("0b010001")),
                          test::invalid("Handshake message too long: 65537")));
    EXPECT_TRUE(failsWith(HandshakeCodec::decodeHeader(fromHex("0bffffff")),
                          test::invalid("Handshake message too long: 16777215")));
}

TEST(HandshakeCodec, DecodesOneWholeMessageAndLeavesTheRest) {
    EXPECT_TRUE(failsWith(HandshakeCodec::decodeMessage(fromHex("02000005 aabbcc")), insufficient(9, 7)));
    auto message = HandshakeCodec::decodeMessage(fromHex("18000001 01 0500"));
    ASSERT_TRUE(message.ok());
    EXPECT_EQ(message->type, HandshakeType::keyUpdate);
    EXPECT_EQ(message->body, fromHex("01"));
    EXPECT_EQ(message->totalLength, 5u);
}

TEST(HandshakeCodec, SplitsAStreamFedOneByteAtATime) {
    const Bytes stream = fromHex("14000002 aabb 05000000 18000001 00");
    Bytes buffer;
    std::vector<HandshakeMessage> messages;
    for (const std::uint8_t byte : stream) {
        buffer.push_back(byte);
        while (buffer.size() >= 4) {
            auto header = HandshakeCodec::decodeHeader(buffer);
            ASSERT_TRUE(header.ok());
            if (buffer.size() < header->bodyLength + 4u) break;
            auto message = HandshakeCodec::decodeMessage(buffer);
            ASSERT_TRUE(message.ok());
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(message->totalLength));
            messages.push_back(std::move(*message));
        }
    }
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].type, HandshakeType::finished);
    EXPECT_EQ(messages[0].body, fromHex("aabb"));
    EXPECT_EQ(messages[1].type, HandshakeType::endOfEarlyData);
    EXPECT_EQ(messages[2].type, HandshakeType::keyUpdate);
    EXPECT_TRUE(buffer.empty());
}

TEST(CodePoints, UnknownCodesGiveNone) {
    EXPECT_FALSE(cipherSuiteFromCode(0x1304));
    EXPECT_FALSE(namedGroupFromCode(26));
    EXPECT_FALSE(signatureSchemeFromCode(0x0201));
    EXPECT_FALSE(handshakeTypeFromCode(3));
    EXPECT_FALSE(extensionTypeFromCode(21));
    EXPECT_EQ(cipherSuiteFromCode(0x1302), CipherSuite::tls_aes_256_gcm_sha384);
    EXPECT_EQ(namedGroupFromCode(0x1D), NamedGroup::x25519);
    EXPECT_EQ(signatureSchemeFromCode(0x0807), SignatureScheme::ed25519);
    EXPECT_EQ(extensionTypeFromCode(57), TLSExtensionType::quicTransportParameters);
}

TEST(CodePoints, SuiteSizesAndNames) {
    struct Row {
        CipherSuite suite;
        std::size_t hash, key, iv;
        const char* name;
    };
    for (const Row& row : {Row{CipherSuite::tls_aes_128_gcm_sha256, 32, 16, 12, "tls_aes_128_gcm_sha256"},
                           Row{CipherSuite::tls_aes_256_gcm_sha384, 48, 32, 12, "tls_aes_256_gcm_sha384"},
                           Row{CipherSuite::tls_chacha20_poly1305_sha256, 32, 32, 12, "tls_chacha20_poly1305_sha256"}}) {
        EXPECT_EQ(hashLength(row.suite), row.hash) << row.name;
        EXPECT_EQ(keyLength(row.suite), row.key) << row.name;
        EXPECT_EQ(ivLength(row.suite), row.iv) << row.name;
        EXPECT_EQ(name(row.suite), row.name);
    }
    EXPECT_EQ(name(HandshakeType::newSessionTicket), "newSessionTicket");
    EXPECT_EQ(allCipherSuites.front(), CipherSuite::tls_aes_128_gcm_sha256);
}

TEST(CodePoints, HelloRetryRequestRandomIsSha256OfItsName) {
    // RFC 8446 section 4.1.3.
    const auto digest = crypto::sha256(std::string_view("HelloRetryRequest"));
    EXPECT_TRUE(std::equal(digest.begin(), digest.end(), TLSConstants::helloRetryRequestRandom.begin()));
}

}  // namespace
}  // namespace corvalis::tls
