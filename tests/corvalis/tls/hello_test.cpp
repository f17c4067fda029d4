// ClientHello, ServerHello and HelloRetryRequest.

#include <gtest/gtest.h>

#include "corvalis/tls/client_hello.h"
#include "corvalis/tls/server_hello.h"
#include "tls_test_util.h"

namespace corvalis::tls {
namespace {

using test::failsWith;
using test::fromHex;
using test::insufficient;
using test::invalid;

// Each byte holds its own index, which makes encodings predictable and a shifted or truncated
// random easy to see.
Random patternRandom() {
    Random random{};
    for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<std::uint8_t>(i);
    return random;
}

// legacy_version, random, then whatever the test appends.
Bytes clientHelloHead(std::string_view versionHex = "0303") {
    // The result is 34 bytes, 2 for the version and 32 for the random.
    return test::concat(fromHex(versionHex), patternRandom());
}

TEST(ClientHello, MinimalEncodingIs43Bytes) {
    const ClientHello hello(patternRandom(), {}, {CipherSuite::tls_aes_128_gcm_sha256}, {});
    const Bytes encoded = hello.encode();
    // After the 34-byte head come an empty session id (1 byte), one suite with its length (4), the
    // null compression method with its length (2) and an empty extension block (2): 43 in all.
    EXPECT_EQ(encoded, test::concat(clientHelloHead(), fromHex("00 0002 1301 0100 0000")));
    EXPECT_EQ(encoded.size(), 43u);
    EXPECT_EQ(*ClientHello::decode(encoded), hello);
    // The handshake header is the type, 1, and a 24-bit length: 0x00002b is 43.
    EXPECT_EQ(hello.encodeAsHandshake(), test::concat(fromHex("0100002b"), encoded));
}

// The constructor without a random argument draws a new one for each hello; two equal 32-byte
// draws are too unlikely to matter.
TEST(ClientHello, FreshRandomDiffersBetweenHellos) {
    const ClientHello a({}, {CipherSuite::tls_aes_128_gcm_sha256}, {});
    const ClientHello b({}, {CipherSuite::tls_aes_128_gcm_sha256}, {});
    EXPECT_NE(a.random, b.random);
}

// The input stops after the version, so getting this error and not one about missing bytes shows
// that the version is checked before the random is read.
TEST(ClientHello, RejectsOtherLegacyVersionsFirst) {
    EXPECT_TRUE(failsWith(ClientHello::decode(fromHex("0301")), TLSDecodeError::unsupportedVersion(0x0301)));
}

TEST(ClientHello, CipherSuiteAndCompressionRules) {
    struct Row {
        const char* tail;  // after legacy_version and random
        std::vector<CipherSuite> suites;
        const char* error;  // null: decodes
    };
    // Unknown suites such as 002f are skipped, even if that leaves the list empty, but the list's
    // byte length must be even and not zero. The compression list must contain the null method:
    // 020001 passes because 00 is among its two entries.
    const Row rows[] = {
        {"00 0004 1301002f 0100 0000", {CipherSuite::tls_aes_128_gcm_sha256}, nullptr},
        {"00 0002 002f 0100 0000", {}, nullptr},
        {"00 0003 130100 0100 0000", {}, "Invalid cipher suite length"},
        {"00 0000 0100 0000", {}, "Invalid cipher suite length"},
        {"00 0002 1301 020001 0000", {CipherSuite::tls_aes_128_gcm_sha256}, nullptr},
        {"00 0002 1301 0101 0000", {}, "Invalid compression methods"},
        {"00 0002 1301 00 0000", {}, "Invalid compression methods"},
    };
    for (const Row& row : rows) {
        auto hello = ClientHello::decode(test::concat(clientHelloHead(), fromHex(row.tail)));
        if (row.error != nullptr) {
            EXPECT_TRUE(failsWith(hello, invalid(row.error))) << row.tail;
        } else {
            ASSERT_TRUE(hello.ok()) << row.tail;
            EXPECT_EQ(hello->cipherSuites, row.suites) << row.tail;
        }
    }
}

// The input ends after the compression methods, where the 2-byte length of the extension block
// should start: two bytes needed, none left.
TEST(ClientHello, ExtensionBlockIsRequired) {
    EXPECT_TRUE(failsWith(ClientHello::decode(test::concat(clientHelloHead(), fromHex("00 0002 1301 0100"))),
                          insufficient(2, 0)));
}

TEST(ClientHello, SessionIdUpTo32Bytes) {
    const Bytes id32(32, 0xAA);
    const ClientHello hello(patternRandom(), id32, {CipherSuite::tls_aes_128_gcm_sha256}, {});
    EXPECT_EQ(ClientHello::decode(hello.encode())->legacySessionID, id32);
    // 0x21 is 33, and all 33 bytes follow, so the refusal comes from the limit of 32 and not from
    // missing data.
    Bytes tooLong = test::concat(clientHelloHead(), fromHex("21"));
    tooLong.insert(tooLong.end(), 33, 0xAA);
    const Bytes rest = fromHex("0002 1301 0100 0000");
    tooLong.insert(tooLong.end(), rest.begin(), rest.end());
    EXPECT_TRUE(failsWith(ClientHello::decode(tooLong), invalid("Invalid legacy session id length: 33")));
}

TEST(ClientHello, AccessorsTakeTheFirstExtensionOfTheirForm) {
    // The server forms of key_share, supported_versions and pre_shared_key stand before the client
    // forms. An accessor that took the first extension by type alone would find the wrong form.
    const std::vector<TLSExtension> extensions = {
        KeyShareExtension{KeyShareServerHello{{NamedGroup::secp256r1, fromHex("01")}}},
        TLSExtension::keyShareClient({{NamedGroup::x25519, fromHex("02")}}),
        TLSExtension::keyShareClient({{NamedGroup::x448, fromHex("03")}}),
        TLSExtension::supportedVersionsServer(0x0304),
        TLSExtension::supportedVersionsClient({0x0304, 0x0303}),
        TLSExtension::alpnProtocols({"h3"}),
        TLSExtension::alpnProtocols({"h2"}),
        QUICTransportParametersExtension{fromHex("0102")},
        TLSExtension::preSharedKeyServer(0),
        TLSExtension::preSharedKeyClient({{{fromHex("aa"), 1}}, {Bytes(32)}}),
        TLSExtension::earlyDataClient(),
    };
    const ClientHello hello(patternRandom(), {}, {CipherSuite::tls_aes_128_gcm_sha256}, extensions);
    EXPECT_EQ(hello.keyShare()->clientShares[0].group, NamedGroup::x25519);
    EXPECT_EQ(hello.supportedVersions()->versions.size(), 2u);
    EXPECT_EQ(hello.alpn()->protocols, std::vector<std::string>{"h3"});
    EXPECT_EQ(*hello.quicTransportParameters(), fromHex("0102"));
    EXPECT_EQ(hello.preSharedKey()->identities[0].identity, fromHex("aa"));
    EXPECT_TRUE(hello.earlyData());
    // An absent extension gives a null pointer, so callers must check before they dereference.
    EXPECT_EQ(hello.supportedGroups(), nullptr);
}

TEST(ClientHello, DecodedAccessorsAfterARoundTrip) {
    // The pre_shared_key extension is last, as TLS 1.3 requires in a ClientHello. The two
    // key_share extensions check that the first one is still chosen after decoding.
    const ClientHello hello(patternRandom(), fromHex("0102"),
                            {CipherSuite::tls_aes_128_gcm_sha256, CipherSuite::tls_chacha20_poly1305_sha256},
                            {TLSExtension::keyShareClient({{NamedGroup::x25519, Bytes(32, 1)}}),
                             TLSExtension::keyShareClient({{NamedGroup::secp256r1, Bytes(65, 2)}}),
                             TLSExtension::supportedGroupsList({NamedGroup::x25519}),
                             TLSExtension::earlyDataClient(),
                             TLSExtension::preSharedKeyClient({{{Bytes(5, 9), 77}}, {Bytes(32, 3)}})});
    auto decoded = ClientHello::decode(hello.encode());
    ASSERT_TRUE(decoded.ok()) << decoded.error().what();
    EXPECT_EQ(*decoded, hello);
    EXPECT_EQ(decoded->keyShare()->clientShares[0].group, NamedGroup::x25519);
    EXPECT_TRUE(decoded->earlyData());
    EXPECT_EQ(decoded->preSharedKey()->identities[0].obfuscatedTicketAge, 77u);
}

TEST(ServerHello, RoundTripAndAccessors) {
    const ServerHello hello(patternRandom(), fromHex("0102"), CipherSuite::tls_aes_256_gcm_sha384,
                            {TLSExtension::supportedVersionsServer(0x0304),
                             TLSExtension::keyShareServer({NamedGroup::x25519, Bytes(32, 7)}),
                             TLSExtension::preSharedKeyServer(0)});
    auto decoded = ServerHello::decode(hello.encode());
    ASSERT_TRUE(decoded.ok()) << decoded.error().what();
    EXPECT_EQ(*decoded, hello);
    EXPECT_TRUE(decoded->supportedVersions()->isTLS13());
    EXPECT_EQ(decoded->keyShare()->serverShare.keyExchange, Bytes(32, 7));
    EXPECT_EQ(decoded->findExtension<PreSharedKeyExtension>()->serverHello()->selectedIdentity, 0);
    // 2 is the handshake type of a ServerHello.
    EXPECT_EQ(hello.encodeAsHandshake()[0], 2);
}

TEST(ServerHello, FieldErrors) {
    const Bytes head = test::concat(fromHex("0303"), patternRandom());
    // 0x1304 is 4868. A ClientHello merely skips suites it does not know, but here the one suite
    // is the server's choice, so an unknown value is an error.
    EXPECT_TRUE(failsWith(ServerHello::decode(test::concat(head, fromHex("00 1304 00 0000"))),
                          invalid("Unknown cipher suite: 4868")));
    EXPECT_TRUE(failsWith(ServerHello::decode(test::concat(head, fromHex("00 1301 01 0000"))),
                          invalid("Invalid compression method: 1")));
    // TLS 1.3 keeps 0x0303 in this field and announces 0x0304 in supported_versions, so 0x0304
    // here is refused, again before the random is read.
    EXPECT_TRUE(failsWith(ServerHello::decode(fromHex("0304")), TLSDecodeError::unsupportedVersion(0x0304)));
    EXPECT_TRUE(failsWith(ServerHello::decode(test::concat(head, fromHex("00 1301 00"))), insufficient(2, 0)));
}

TEST(ServerHello, HelloRetryRequestAsksForAGroup) {
    const ServerHello retry = ServerHello::helloRetryRequest(
        {}, CipherSuite::tls_aes_128_gcm_sha256,
        {TLSExtension::supportedVersionsServer(0x0304), KeyShareExtension{KeyShareHelloRetryRequest{NamedGroup::secp256r1}}});
    const Bytes framed = retry.encodeAsHandshake();
    // A retry request shares the ServerHello's handshake type, so the type byte cannot tell them
    // apart.
    EXPECT_EQ(framed[0], 2);
    // Skips the handshake header, one type byte and three length bytes, because decode expects the
    // body alone.
    auto decoded = ServerHello::decode(ByteSpan(framed).subspan(4));
    ASSERT_TRUE(decoded.ok());
    EXPECT_TRUE(decoded->isHelloRetryRequest());
    EXPECT_EQ(decoded->helloRetryRequestSelectedGroup(), NamedGroup::secp256r1);
    EXPECT_TRUE(decoded->supportedVersions()->isTLS13());

    ServerHello ordinary = *decoded;
    // Only the random changes and the extensions stay. The message then stops being a retry
    // request, so the random alone marks one, and the group is no longer reported although the
    // key_share is still there.
    ordinary.random = patternRandom();
    EXPECT_FALSE(ordinary.isHelloRetryRequest());
    EXPECT_FALSE(ordinary.helloRetryRequestSelectedGroup());

    // A retry whose key_share carries a whole entry names the entry's group.
    const ServerHello withEntry = ServerHello::helloRetryRequest(
        {}, CipherSuite::tls_aes_128_gcm_sha256, {TLSExtension::keyShareServer({NamedGroup::x25519, Bytes(32)})});
    EXPECT_EQ(withEntry.helloRetryRequestSelectedGroup(), NamedGroup::x25519);
    // A key_share in the client's form names no selected group, so the result is empty.
    const ServerHello withoutShare =
        ServerHello::helloRetryRequest({}, CipherSuite::tls_aes_128_gcm_sha256, {TLSExtension::keyShareClient({})});
    EXPECT_FALSE(withoutShare.helloRetryRequestSelectedGroup());
}

}  // namespace
}  // namespace corvalis::tls
