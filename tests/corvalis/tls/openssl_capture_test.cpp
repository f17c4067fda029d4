// Messages that OpenSSL 3 sent on 127.0.0.1 decode: a HelloRetryRequest
// flight with a CertificateRequest, session tickets (one allowing early
// data), a KeyUpdate and alerts.

#include <gtest/gtest.h>

#include "corvalis/tls/certificate_request.h"
#include "corvalis/tls/certificate_verify.h"
#include "corvalis/tls/client_hello.h"
#include "corvalis/tls/encrypted_extensions.h"
#include "corvalis/tls/finished.h"
#include "corvalis/tls/handshake_codec.h"
#include "corvalis/tls/key_update.h"
#include "corvalis/tls/new_session_ticket.h"
#include "corvalis/tls/server_hello.h"
#include "corvalis/tls/tls_alert.h"
#include "openssl_capture_vectors.h"
#include "tls_test_util.h"

namespace corvalis::tls {
namespace {

using test::fromHex;
namespace cap = openssl_capture;

// Unframes one captured handshake message and hands back its body, for decodeStable and the
// Finished test. A total length equal to the input size shows that the header's 24-bit length
// accounts for the whole vector: 1800000101 is type 0x18, length 1, and 4 + 1 = 5 bytes.
Bytes bodyOf(std::string_view hex, HandshakeType type) {
    const Bytes message = fromHex(hex);
    auto decoded = HandshakeCodec::decodeMessage(message);
    EXPECT_TRUE(decoded.ok());
    EXPECT_EQ(decoded->type, type);
    EXPECT_EQ(decoded->totalLength, message.size());
    return decoded->body;
}

/// Decodes the framed message, checks that its encoding decodes to the same
/// value, and returns it.
template <typename T>
T decodeStable(std::string_view hex, HandshakeType type) {
    // Both decode calls take the body without its 4-byte header, so encode() has to produce the
    // same unframed form. Values are compared here, not bytes, because a list may lose codes the
    // stack does not know; tests that expect exact bytes compare the framed encoding themselves.
    auto decoded = T::decode(bodyOf(hex, type));
    EXPECT_TRUE(decoded.ok());
    auto again = T::decode(decoded->encode());
    EXPECT_TRUE(again.ok());
    EXPECT_EQ(*again, *decoded);
    return *decoded;
}

// Follows one handshake through its four hello messages. The client offers a key share only for
// x25519 but lists P-256 as supported, which is what lets the server ask for a retry instead of
// failing.
TEST(OpenSslCapture, HelloRetryRequestAsksForP256) {
    const auto first = decodeStable<ClientHello>(cap::kHrrClientHello1, HandshakeType::clientHello);
    ASSERT_NE(first.keyShare(), nullptr);
    ASSERT_EQ(first.keyShare()->clientShares.size(), 1u);
    EXPECT_EQ(first.keyShare()->clientShares[0].group, NamedGroup::x25519);
    EXPECT_TRUE(first.supportedGroups()->supports(NamedGroup::secp256r1));
    EXPECT_TRUE(first.supportedVersions()->supportsTLS13());

    // A HelloRetryRequest travels as a ServerHello with a fixed random value, so it is decoded
    // with the ServerHello type. Its key_share holds only a group code, here 0x0017 for secp256r1,
    // and no key.
    const auto retry = decodeStable<ServerHello>(cap::kHelloRetryRequest, HandshakeType::serverHello);
    EXPECT_TRUE(retry.isHelloRetryRequest());
    EXPECT_EQ(retry.helloRetryRequestSelectedGroup(), NamedGroup::secp256r1);
    EXPECT_TRUE(retry.supportedVersions()->isTLS13());
    // TLS 1.3 requires the server to echo the client's legacy session ID unchanged, and here it is
    // 32 bytes long.
    EXPECT_EQ(retry.legacySessionIDEcho, first.legacySessionID);
    EXPECT_EQ(retry.encodeAsHandshake(), fromHex(cap::kHelloRetryRequest));

    const auto second = decodeStable<ClientHello>(cap::kHrrClientHello2, HandshakeType::clientHello);
    // The second ClientHello repeats the first one's random; the key share is what answers the
    // retry.
    EXPECT_EQ(second.random, first.random);
    ASSERT_NE(second.keyShare(), nullptr);
    const KeyShareEntry* share = second.keyShare()->keyShare(NamedGroup::secp256r1);
    ASSERT_NE(share, nullptr);
    // 65 is one format byte plus two 32-byte coordinates.
    EXPECT_EQ(share->keyExchange.size(), 65u);  // uncompressed point
    EXPECT_EQ(share->keyExchange[0], 0x04);

    const auto hello = decodeStable<ServerHello>(cap::kHrrServerHello, HandshakeType::serverHello);
    EXPECT_FALSE(hello.isHelloRetryRequest());
    EXPECT_EQ(hello.cipherSuite, CipherSuite::tls_aes_256_gcm_sha384);
    EXPECT_EQ(hello.keyShare()->serverShare.group, NamedGroup::secp256r1);
    EXPECT_EQ(hello.encodeAsHandshake(), fromHex(cap::kHrrServerHello));
}

// Checks the server's messages between ServerHello and its Finished, and the client's
// CertificateVerify, which has the same format.
TEST(OpenSslCapture, ServerFlightWithCertificateRequest) {
    const auto ee = decodeStable<EncryptedExtensions>(cap::kEncryptedExtensions, HandshakeType::encryptedExtensions);
    EXPECT_TRUE(ee.extensions.empty());
    EXPECT_EQ(ee.encodeAsHandshake(), fromHex(cap::kEncryptedExtensions));

    // The body is a zero context length, a block length of 0x26 and one extension holding 16
    // scheme codes. Two of them are looked up by value, so the test does not depend on their
    // order.
    const auto request = decodeStable<CertificateRequest>(cap::kCertificateRequest, HandshakeType::certificateRequest);
    EXPECT_TRUE(request.certificateRequestContext.empty());
    ASSERT_NE(request.signatureAlgorithms(), nullptr);
    const auto& schemes = *request.signatureAlgorithms();
    EXPECT_NE(std::find(schemes.begin(), schemes.end(), SignatureScheme::ecdsa_secp256r1_sha256), schemes.end());
    EXPECT_NE(std::find(schemes.begin(), schemes.end(), SignatureScheme::rsa_pss_rsae_sha256), schemes.end());

    // The two signatures differ in length because DER adds a zero byte to an integer whose top bit
    // is set. The server's is 2 + 34 + 34 = 70 bytes; the client's second integer starts with
    // 0xec, so its signature is 2 + 34 + 35 = 71.
    for (const auto hex : {cap::kServerCertificateVerify, cap::kClientCertificateVerify}) {
        const auto verify = decodeStable<CertificateVerify>(hex, HandshakeType::certificateVerify);
        EXPECT_EQ(verify.algorithm, SignatureScheme::ecdsa_secp256r1_sha256);
        EXPECT_EQ(verify.signature[0], 0x30);  // DER ECDSA-Sig-Value
        EXPECT_EQ(verify.encodeAsHandshake(), fromHex(hex));
    }

    // Finished carries no length of its own for the verify data, so decode needs the hash length
    // of the cipher suite. SHA-384 gives 48 bytes, and the same body must be refused when 32 are
    // expected.
    const Bytes finishedBody = bodyOf(cap::kServerFinished, HandshakeType::finished);
    auto finished = Finished::decode(finishedBody, hashLength(CipherSuite::tls_aes_256_gcm_sha384));
    ASSERT_TRUE(finished.ok());
    EXPECT_EQ(finished->verifyData.size(), 48u);
    EXPECT_FALSE(Finished::decode(finishedBody, 32).ok());
}

// The first ticket has an empty extension block, the second carries early_data. Both are compared
// byte for byte after encoding.
TEST(OpenSslCapture, SessionTickets) {
    const auto stateless = decodeStable<NewSessionTicket>(cap::kStatelessNewSessionTicket, HandshakeType::newSessionTicket);
    // The lifetime is in seconds: 0x00001c20 is 7200, two hours.
    EXPECT_EQ(stateless.ticketLifetime, 7200u);
    EXPECT_FALSE(stateless.ticket.empty());
    EXPECT_EQ(stateless.encodeMessage(), fromHex(cap::kStatelessNewSessionTicket));

    const auto early = decodeStable<NewSessionTicket>(cap::kEarlyDataNewSessionTicket, HandshakeType::newSessionTicket);
    const auto* earlyData = findExtension<EarlyDataExtension>(early.extensions);
    ASSERT_NE(earlyData, nullptr);
    // In a ticket, early_data carries a 32-bit limit: 0x00004000 is 16384, the value given to
    // s_server.
    EXPECT_EQ(earlyData->maxEarlyDataSize(), 16384u);
    EXPECT_EQ(early.encodeMessage(), fromHex(cap::kEarlyDataNewSessionTicket));

    const auto hello = decodeStable<ClientHello>(cap::kEarlyDataClientHello, HandshakeType::clientHello);
    ASSERT_NE(hello.alpn(), nullptr);
    // ALPN nests three lengths on the wire: 5 for the extension, 3 for the list and 2 for the
    // name, which leaves "h3".
    EXPECT_EQ(hello.alpn()->protocols, std::vector<std::string>{"h3"});
}

TEST(OpenSslCapture, KeyUpdateAndAlerts) {
    const auto update = decodeStable<KeyUpdate>(cap::kKeyUpdate, HandshakeType::keyUpdate);
    EXPECT_EQ(update.requestUpdate, KeyUpdate::RequestUpdate::updateRequested);
    EXPECT_EQ(update.encodeAsHandshake(), fromHex(cap::kKeyUpdate));

    // Alerts are not handshake messages and have no header, so they skip bodyOf. The first byte is
    // the level and the second the description: 0100 is a warning close_notify, 0230 a fatal
    // unknown_ca.
    EXPECT_EQ(*TLSAlert::decode(fromHex(cap::kCloseNotify)), TLSAlert::closeNotify);
    auto unknownCA = TLSAlert::decode(fromHex(cap::kUnknownCaAlert));
    ASSERT_TRUE(unknownCA.ok());
    EXPECT_EQ(*unknownCA, TLSAlert(AlertDescription::unknownCA));
    // QUIC reports a TLS alert as 0x100 plus its description code, so unknown_ca, 0x30, becomes
    // 0x130.
    EXPECT_EQ(unknownCA->quicErrorCode(), 0x130u);
    EXPECT_EQ(unknownCA->description(), "TLSAlert(fatal: unknown_ca)");
}

// Feeds 6 + 45 + 78 + 52 = 181 bytes singly, as a stream reader might receive them, and cuts
// messages out by their header alone.
TEST(OpenSslCapture, ServerFlightSplitsIntoMessagesByteByByte) {
    const Bytes flight = test::concat(
        test::concat(fromHex(cap::kEncryptedExtensions), fromHex(cap::kCertificateRequest)),
        test::concat(fromHex(cap::kServerCertificateVerify), fromHex(cap::kServerFinished)));
    Bytes buffer;
    std::vector<HandshakeType> types;
    for (const std::uint8_t byte : flight) {
        buffer.push_back(byte);
        // The type and 24-bit length take 4 bytes; before that there is no header to decode.
        if (buffer.size() < 4) continue;
        auto header = HandshakeCodec::decodeHeader(buffer);
        ASSERT_TRUE(header.ok());
        // The body may still be incomplete here. EncryptedExtensions has a body length of 2, so it
        // is held back at 4 and 5 bytes and accepted at 6.
        if (buffer.size() < header->bodyLength + 4u) continue;
        types.push_back(header->type);
        // Clearing the whole buffer loses nothing, because single-byte steps reach the exact
        // message length before a byte of the next message is added.
        buffer.clear();
    }
    EXPECT_EQ(types, (std::vector<HandshakeType>{HandshakeType::encryptedExtensions, HandshakeType::certificateRequest,
                                                 HandshakeType::certificateVerify, HandshakeType::finished}));
    EXPECT_TRUE(buffer.empty());
}

}  // namespace
}  // namespace corvalis::tls
