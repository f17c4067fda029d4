// Every decoder, table-driven: a valid input decodes and encodes back to the
// same bytes, the input one byte short fails, and the input with one byte of
// trailing garbage fails.

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "corvalis/tls/certificate.h"
#include "corvalis/tls/certificate_request.h"
#include "corvalis/tls/certificate_verify.h"
#include "corvalis/tls/client_hello.h"
#include "corvalis/tls/encrypted_extensions.h"
#include "corvalis/tls/end_of_early_data.h"
#include "corvalis/tls/finished.h"
#include "corvalis/tls/handshake_codec.h"
#include "corvalis/tls/key_update.h"
#include "corvalis/tls/new_session_ticket.h"
#include "corvalis/tls/server_hello.h"
#include "corvalis/tls/tls_alert.h"
#include "rfc8448_vectors.h"
#include "tls_test_util.h"

namespace corvalis::tls {
namespace {

using test::fromHex;

/// Decodes and, on success, encodes the result again.
using RoundTrip = std::function<std::optional<Bytes>(ByteSpan)>;

// Builds the round trip for a type whose decode() takes just the bytes and whose result has
// encode(). A failed decode becomes an empty optional, so the tests can treat all decoders alike;
// the reason for the failure is lost here. Decoders with another signature get their own lambda in
// the table.
template <typename T>
RoundTrip via() {
    return [](ByteSpan bytes) -> std::optional<Bytes> {
        auto decoded = T::decode(bytes);
        if (!decoded.ok()) return std::nullopt;
        return decoded->encode();
    };
}

// Strips the handshake header, one byte of type and three of length, because the message decoders
// in the table take the body alone. The hex must hold at least those four bytes, or the range
// would start past the end.
Bytes body(std::string_view framedHex) {
    const Bytes framed = fromHex(framedHex);
    return Bytes(framed.begin() + 4, framed.end());
}

// The valid bytes must be in the form the encoder writes, since the round trip is compared byte
// for byte, and must not be empty, since one test removes the last byte.
struct Case {
    const char* name;
    Bytes valid;
    RoundTrip roundTrip;
};

// Builds the table afresh on each call, so a test may not rely on changes made by another.
// Messages with a published trace use it; the others are encoded from objects, which shows that
// encoder and decoder agree with each other but not that the format is right.
std::vector<Case> cases() {
    // Puts many kinds of extension into one message, including an unknown type with an empty body
    // that must survive the round trip. The pre_shared_key extension stays last because TLS 1.3
    // requires that position in a ClientHello.
    const ClientHello clientHello(
        Random{}, fromHex("0a0b"), {CipherSuite::tls_aes_128_gcm_sha256, CipherSuite::tls_aes_256_gcm_sha384},
        {ServerNameExtension{"example.com"}, SupportedGroupsExtension::defaultList(),
         SignatureAlgorithmsExtension::defaultList(), ALPNExtension{{"h3", "h3-29"}},
         TLSExtension::supportedVersionsClient({0x0304}),
         TLSExtension::keyShareClient({{NamedGroup::x25519, Bytes(32, 1)}, {NamedGroup::secp256r1, Bytes(65, 4)}}),
         PskKeyExchangeModesExtension::quicDefault(), TLSExtension::earlyDataClient(),
         QUICTransportParametersExtension{fromHex("0104 80007530")}, UnknownExtension{0x4469, {}},
         TLSExtension::preSharedKeyClient({{{Bytes(16, 7), 1234}}, {Bytes(32, 8)}})});
    // A HelloRetryRequest has the layout of a ServerHello and goes through the same decoder, but
    // its key_share holds only a group and no key. The decoder has to tell the two apart to read
    // that extension.
    const ServerHello retry = ServerHello::helloRetryRequest(
        fromHex("0a0b"), CipherSuite::tls_aes_128_gcm_sha256,
        {TLSExtension::supportedVersionsServer(0x0304),
         KeyShareExtension{KeyShareHelloRetryRequest{NamedGroup::secp256r1}}});
    const EncryptedExtensions encryptedExtensions{{ALPNExtension::h3(), ServerNameExtension{},
                                                   TLSExtension::earlyDataServer(),
                                                   QUICTransportParametersExtension{fromHex("0f00")}}};
    const NewSessionTicket quicTicket(
        86400, 0x01020304, fromHex("00"), Bytes(40, 3),
        {EarlyDataExtension::newSessionTicket(EarlyDataExtension::quicMaxEarlyDataSize)});

    return {
        {"ClientHello", clientHello.encode(), via<ClientHello>()},
        {"ServerHello (RFC 8448 section 3)", body(rfc8448::kRfc8448_3_ServerHello), via<ServerHello>()},
        {"ServerHello with pre_shared_key (RFC 8448 section 4)", body(rfc8448::kRfc8448_4_ServerHello),
         via<ServerHello>()},
        {"HelloRetryRequest", retry.encode(), via<ServerHello>()},
        {"EncryptedExtensions", encryptedExtensions.encode(), via<EncryptedExtensions>()},
        {"Certificate (RFC 8448 section 3)", body(rfc8448::kRfc8448_3_Certificate), via<Certificate>()},
        {"CertificateRequest", CertificateRequest::withDefaultSignatureAlgorithms(fromHex("01")).encode(),
         via<CertificateRequest>()},
        {"CertificateVerify (RFC 8448 section 3)", body(rfc8448::kRfc8448_3_CertificateVerify),
         via<CertificateVerify>()},
        {"Finished", Bytes(32, 9),
         [](ByteSpan b) -> std::optional<Bytes> {
             // Finished carries no length of its own, so the expected 32 bytes are passed in.
             // Without that number, inputs of 31 or 33 bytes could not be recognised as wrong.
             auto d = Finished::decode(b, 32);
             return d.ok() ? std::optional<Bytes>(d->encode()) : std::nullopt;
         }},
        {"KeyUpdate", fromHex("01"), via<KeyUpdate>()},
        {"NewSessionTicket (RFC 8448 section 3)", body(rfc8448::kRfc8448_3_NewSessionTicket),
         via<NewSessionTicket>()},
        {"NewSessionTicket for QUIC", quicTicket.encode(), via<NewSessionTicket>()},
        {"Alert", fromHex("0228"), via<TLSAlert>()},
        {"extension block",
         TLSExtension::encodeExtensions({ALPNExtension::h3(), UnknownExtension{0x1a1a, fromHex("00")}}),
         [](ByteSpan b) -> std::optional<Bytes> {
             auto d = TLSExtension::decodeExtensions(b);
             // The explicit optional gives both branches of the conditional a common type; Bytes
             // and std::nullopt alone have none.
             return d.ok() ? std::optional<Bytes>(TLSExtension::encodeExtensions(*d)) : std::nullopt;
         }},
        {"server_name", ServerNameExtension{"h"}.encode(), via<ServerNameExtension>()},
        {"supported_groups", SupportedGroupsExtension::defaultList().encode(), via<SupportedGroupsExtension>()},
        {"signature_algorithms", SignatureAlgorithmsExtension::defaultList().encode(),
         via<SignatureAlgorithmsExtension>()},
        {"application_layer_protocol_negotiation", ALPNExtension{{"h3", ""}}.encode(), via<ALPNExtension>()},
        {"supported_versions (ClientHello)", fromHex("04 0304 0303"), via<SupportedVersionsClientHello>()},
        {"supported_versions (ServerHello)", fromHex("0304"), via<SupportedVersionsServerHello>()},
        {"key_share (ClientHello)", KeyShareClientHello{{{NamedGroup::x448, Bytes(56, 2)}}}.encode(),
         via<KeyShareClientHello>()},
        {"key_share (ServerHello)", KeyShareServerHello{{NamedGroup::secp384r1, Bytes(97, 2)}}.encode(),
         via<KeyShareServerHello>()},
        {"key_share (HelloRetryRequest)", fromHex("0018"), via<KeyShareHelloRetryRequest>()},
        {"pre_shared_key (ClientHello)",
         OfferedPsks{{{fromHex("aa"), 1}, {fromHex("bbbb"), 2}}, {Bytes(32, 5), Bytes(48, 6)}}.encode(),
         via<OfferedPsks>()},
        {"pre_shared_key (ServerHello)", fromHex("0001"), via<SelectedPsk>()},
        {"psk_key_exchange_modes", fromHex("02 0100"), via<PskKeyExchangeModesExtension>()},
        {"early_data (NewSessionTicket)", fromHex("00004000"),
         [](ByteSpan b) -> std::optional<Bytes> {
             auto d = EarlyDataExtension::decodeNewSessionTicket(b);
             return d.ok() ? std::optional<Bytes>(d->encode()) : std::nullopt;
         }},
        {"early_data indication", fromHex("00004000"), via<EarlyDataIndication>()},
        {"handshake message", fromHex("18000001 00"),
         [](ByteSpan b) -> std::optional<Bytes> {
             auto d = HandshakeCodec::decodeMessage(b);
             // The decoder reports how much it used, and bytes beyond that are not necessarily an
             // error to it. The header 18 000001 announces one body byte, so totalLength is 5;
             // with a garbage byte added the input has 6, and this comparison turns that into a
             // failure.
             if (!d.ok() || d->totalLength != b.size()) return std::nullopt;
             return HandshakeCodec::encode(d->type, d->body);
         }},
    };
}

TEST(DecoderTable, ValidInputRoundTrips) {
    for (const Case& c : cases()) {
        const auto encoded = c.roundTrip(c.valid);
        ASSERT_TRUE(encoded.has_value()) << c.name;
        // Compared as hex so that a mismatch prints readable bytes.
        EXPECT_EQ(test::toHex(*encoded), test::toHex(c.valid)) << c.name;
    }
}

TEST(DecoderTable, OneByteShortFails) {
    for (const Case& c : cases()) {
        // An empty input would make end() - 1 below invalid, so a case without bytes has to stop
        // the test here.
        ASSERT_FALSE(c.valid.empty()) << c.name;
        const Bytes shortInput(c.valid.begin(), c.valid.end() - 1);
        EXPECT_FALSE(c.roundTrip(shortInput).has_value()) << c.name;
    }
}

TEST(DecoderTable, TrailingGarbageFails) {
    for (const Case& c : cases()) {
        // Two values are tried because a decoder that wrongly reads on could take 0x00 for an
        // empty item and accept it, while 0xFF would look like a long one.
        for (const std::uint8_t garbage : {0x00, 0xFF}) {
            Bytes longer = c.valid;
            longer.push_back(garbage);
            // The cast prints the garbage as a number; a std::uint8_t would be streamed as a
            // character.
            EXPECT_FALSE(c.roundTrip(longer).has_value()) << c.name << " + " << int(garbage);
        }
    }
}

// These bodies are empty when valid, so they cannot be in the table, where each case must have a
// last byte to remove.
TEST(DecoderTable, EmptyMessagesRejectAnyByte) {
    EXPECT_TRUE(EndOfEarlyData::decode({}).ok());
    EXPECT_FALSE(EndOfEarlyData::decode(fromHex("00")).ok());
    EXPECT_TRUE(EarlyDataExtension::decodeEmpty({}).ok());
    EXPECT_FALSE(EarlyDataExtension::decodeEmpty(fromHex("00")).ok());
}

TEST(DecoderTable, TrailingBytesErrorNamesTheStructure) {
    Bytes ticket = body(rfc8448::kRfc8448_3_NewSessionTicket);
    ticket.insert(ticket.end(), {1, 2, 3});
    // The message has to give both the structure and the exact number of bytes left over, here the
    // three just appended.
    EXPECT_TRUE(test::failsWith(NewSessionTicket::decode(ticket), test::invalid("NewSessionTicket: 3 trailing bytes")));
    Bytes hello = body(rfc8448::kRfc8448_3_ServerHello);
    // Count and value, in that order: five zero bytes are added, which is the 5 in the expected
    // text.
    hello.insert(hello.end(), 5, 0);
    EXPECT_TRUE(test::failsWith(ServerHello::decode(hello), test::invalid("ServerHello: 5 trailing bytes")));
}

}  // namespace
}  // namespace corvalis::tls
