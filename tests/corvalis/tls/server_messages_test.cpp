// EncryptedExtensions, Certificate, CertificateRequest, CertificateVerify,
// Finished, KeyUpdate and EndOfEarlyData.

#include <gtest/gtest.h>

#include "corvalis/tls/certificate.h"
#include "corvalis/tls/certificate_request.h"
#include "corvalis/tls/certificate_verify.h"
#include "corvalis/tls/encrypted_extensions.h"
#include "corvalis/tls/end_of_early_data.h"
#include "corvalis/tls/finished.h"
#include "corvalis/tls/key_update.h"
#include "tls_test_util.h"

namespace corvalis::tls {
namespace {

using test::failsWith;
using test::fromHex;
using test::insufficient;
using test::invalid;

// Pins the exact bytes of several TLS 1.3 handshake messages and the exact error for malformed
// ones. A message is built, encoded and decoded again, then compared with the original, so a field
// lost in either direction shows up. The decode functions take the body alone, while
// encodeAsHandshake and encodeMessage put a type byte and a 24-bit length in front. Decoding
// returns a result that holds a value or an error, so tests that read several fields assert ok()
// before dereferencing it.
TEST(EncryptedExtensions, EmptyListAndFraming) {
    const EncryptedExtensions empty;
    EXPECT_EQ(empty.encode(), fromHex("0000"));
    EXPECT_EQ(empty.encodeAsHandshake(), fromHex("08000002 0000"));
    EXPECT_TRUE(EncryptedExtensions::decode(fromHex("0000"))->extensions.empty());
    // The prefix announces 5 bytes and one is left; insufficient takes the needed count first,
    // then the available one.
    EXPECT_TRUE(failsWith(EncryptedExtensions::decode(fromHex("0005 00")), insufficient(5, 1)));
}

TEST(EncryptedExtensions, AccessorsTakeTheFirst) {
    // Two ALPN extensions with different protocols make the lookup order visible: h3 must win,
    // while the equality check below proves that the second one survives decoding too.
    const EncryptedExtensions ee{{TLSExtension::alpnProtocols({"h3"}), TLSExtension::alpnProtocols({"h2"}),
                                  QUICTransportParametersExtension{fromHex("0400")}, ServerNameExtension{}}};
    auto decoded = EncryptedExtensions::decode(ee.encode());
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(*decoded, ee);
    EXPECT_EQ(decoded->selectedALPN(), "h3");
    EXPECT_EQ(*decoded->quicTransportParameters(), fromHex("0400"));
    EXPECT_NE(decoded->serverName(), nullptr);
    // An ALPN extension with no protocols is still present, so alpn() finds it although there is
    // nothing to select. Callers have to tell these two cases apart.
    const EncryptedExtensions emptyAlpn{{TLSExtension::alpnProtocols({})}};
    EXPECT_NE(emptyAlpn.alpn(), nullptr);
    EXPECT_FALSE(emptyAlpn.selectedALPN());
}

TEST(Certificate, LayoutOfOneEntry) {
    const Bytes der = fromHex("3003020101");
    const Certificate certificate = Certificate::fromCertificates({}, {der});
    // The empty context takes one zero byte. The list length 00000a is 10: a 3-byte certificate
    // length, 5 bytes of DER and a 2-byte extensions length of zero.
    EXPECT_EQ(certificate.encode(), fromHex("00 00000a 000005 3003020101 0000"));
    EXPECT_EQ(*Certificate::decode(certificate.encode()), certificate);
    EXPECT_EQ(*certificate.leafCertificate(), der);
}

TEST(Certificate, EmptyListAndEntryExtensions) {
    auto empty = Certificate::decode(fromHex("00 000000"));
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->isEmpty());
    EXPECT_EQ(empty->leafCertificate(), nullptr);

    // Just the first entry carries an extension, so a decoder that attached extensions to the
    // wrong certificate would break the equality.
    const Certificate chain(fromHex("abcd"), {{fromHex("01"), {UnknownExtension{5, fromHex("00")}}}, {fromHex("02"), {}}});
    auto decoded = Certificate::decode(chain.encode());
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(*decoded, chain);
    EXPECT_EQ(decoded->certificates(), (std::vector<Bytes>{fromHex("01"), fromHex("02")}));
    // The list length 4 matches the bytes that follow, so the outer check passes and the failure
    // comes from the entry, which claims 5 bytes with one left.
    EXPECT_TRUE(failsWith(Certificate::decode(fromHex("00 000004 000005 01")), insufficient(5, 1)));
}

TEST(CertificateRequest, DefaultSignatureAlgorithms) {
    const CertificateRequest request = CertificateRequest::withDefaultSignatureAlgorithms({});
    // Lengths nest from the inside out: six 2-byte schemes give 000c (12), the list prefix makes
    // 000e (14), and the extension type and length make 0012 (18). With the context byte and the
    // outer length that is 1 + 2 + 18 = 21 bytes.
    EXPECT_EQ(request.encode(), fromHex("00 0012 000d 000e 000c 0403 0503 0807 0804 0805 0806"));
    EXPECT_EQ(request.encode().size(), 21u);
    EXPECT_EQ(request.encodeAsHandshake()[0], 13);
    auto decoded = CertificateRequest::decode(request.encode());
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(*decoded, request);
    EXPECT_EQ(decoded->signatureAlgorithms()->size(), 6u);
}

TEST(CertificateRequest, LengthChecksAreHandshakeDecodeErrors) {
    struct Row {
        const char* body;
        const char* text;
    };
    // The rows fail one step later as the body grows: no context length, a context shorter than
    // announced (5 against 2, then 2 against 1), one byte where the extensions length needs two, 5
    // extension bytes announced with none present, and one byte left after an empty list.
    for (const Row& row : {Row{"", "CertificateRequest too short"},
                           Row{"050102", "CertificateRequest context truncated"},
                           Row{"02aa", "CertificateRequest context truncated"},
                           Row{"0000", "CertificateRequest extensions length truncated"},
                           Row{"000005", "CertificateRequest extensions truncated"},
                           Row{"00000000", "CertificateRequest trailing data"}}) {
        auto result = CertificateRequest::decode(fromHex(row.body));
        ASSERT_FALSE(result.ok()) << row.body;
        // The error is a variant. Framing faults of this message carry a TLSHandshakeError,
        // whereas the other messages here report a decode error.
        const auto* error = std::get_if<TLSHandshakeError>(&result.error());
        ASSERT_NE(error, nullptr) << row.body;
        EXPECT_EQ(error->kind(), TLSHandshakeError::Kind::decodeError);
        EXPECT_STREQ(error->what(), row.text);
        EXPECT_EQ(error->toAlert(), TLSAlert::decodeError);
        // Asking a failed result for its value throws the stored error with its own type.
        EXPECT_THROW((void)result.value(), TLSHandshakeError);
    }
    auto empty = CertificateRequest::decode(fromHex("000000"));
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->certificateRequestContext.empty());
    EXPECT_TRUE(empty->extensions.empty());
    // The extensions length 4 covers an empty early data extension exactly, which leaves one byte
    // over.
    auto badExtension = CertificateRequest::decode(fromHex("00 0004 002a 0000 00"));
    ASSERT_FALSE(badExtension.ok());
    // Here the framing is right and the extension body is wrong. The extension's own
    // TLSDecodeError comes through instead of being turned into a handshake error.
    auto extensionError = CertificateRequest::decode(fromHex("00 0005 002a 0001 00"));
    ASSERT_FALSE(extensionError.ok());
    EXPECT_EQ(std::get<TLSDecodeError>(extensionError.error()),
              invalid("EarlyData: expected empty for ClientHello/EncryptedExtensions"));
}

TEST(CertificateVerify, DecodeAndSignatureContent) {
    auto verify = CertificateVerify::decode(fromHex("0403 0002 aabb"));
    ASSERT_TRUE(verify.ok());
    EXPECT_EQ(verify->algorithm, SignatureScheme::ecdsa_secp256r1_sha256);
    EXPECT_EQ(verify->signature, fromHex("aabb"));
    EXPECT_EQ(verify->encode(), fromHex("0403 0002 aabb"));
    // 0x0201 is reported in decimal: 2 * 256 + 1 = 513. A signature needs a known scheme, so an
    // unknown code is an error here.
    EXPECT_TRUE(failsWith(CertificateVerify::decode(fromHex("0201 0000")), invalid("Unknown signature scheme: 513")));

    const Bytes hash(32, 0xEE);
    const Bytes content = CertificateVerify::constructSignatureContent(hash, true);
    // 64 spaces, 33 characters of context text, one zero byte and the 32-byte hash add up to 130.
    ASSERT_EQ(content.size(), 130u);
    EXPECT_EQ(Bytes(content.begin(), content.begin() + 64), Bytes(64, 0x20));
    EXPECT_EQ(std::string(content.begin() + 64, content.begin() + 97), "TLS 1.3, server CertificateVerify");
    EXPECT_EQ(content[97], 0);
    EXPECT_EQ(Bytes(content.begin() + 98, content.end()), hash);
    // A 48-byte hash gives 64 + 33 + 1 + 48 = 146. The server and client texts are equally long,
    // so the same offsets serve both.
    const Bytes client = CertificateVerify::constructSignatureContent(Bytes(48, 1), false);
    EXPECT_EQ(client.size(), 146u);
    EXPECT_EQ(std::string(client.begin() + 64, client.begin() + 97), "TLS 1.3, client CertificateVerify");
}

TEST(Finished, ExactLengthAndComparison) {
    // The body has no length field of its own, so the caller passes the expected size and any
    // other size is refused.
    EXPECT_TRUE(failsWith(Finished::decode(Bytes(48), 32), invalid("Invalid verify data length: expected 32, got 48")));
    const Bytes data(32, 0x42);
    auto finished = Finished::decode(data, 32);
    ASSERT_TRUE(finished.ok());
    EXPECT_EQ(finished->verifyData, data);
    EXPECT_TRUE(finished->verify(data));
    Bytes lastDiffers = data;
    // The change sits in the last byte, which catches a comparison that stops early.
    lastDiffers.back() ^= 0x80;
    EXPECT_FALSE(finished->verify(lastDiffers));
    // These 31 bytes equal the start of the data, so a comparison that ignored the length would
    // accept them.
    EXPECT_FALSE(finished->verify(Bytes(31, 0x42)));
    EXPECT_TRUE(Finished{}.verify({}));
}

TEST(KeyUpdate, OneByteZeroOrOne) {
    EXPECT_EQ(KeyUpdate{KeyUpdate::RequestUpdate::updateRequested}.encodeAsHandshake(), fromHex("18000001 01"));
    EXPECT_EQ(KeyUpdate::decode(fromHex("00"))->requestUpdate, KeyUpdate::RequestUpdate::updateNotRequested);
    EXPECT_TRUE(failsWith(KeyUpdate::decode(fromHex("02")), invalid("Invalid KeyUpdateRequest: 2")));
    // The first byte is a valid value, so this shows that the length decides before the value is
    // looked at.
    EXPECT_TRUE(failsWith(KeyUpdate::decode(fromHex("0000")), invalid("Invalid KeyUpdate length: 2")));
    EXPECT_TRUE(failsWith(KeyUpdate::decode({}), invalid("Invalid KeyUpdate length: 0")));
}

TEST(EndOfEarlyData, EmptyMessage) {
    // With no body, the message is the 4-byte header: type 5 and length zero.
    EXPECT_EQ(EndOfEarlyData{}.encodeMessage(), fromHex("05000000"));
    EXPECT_TRUE(EndOfEarlyData::decode({}).ok());
    EXPECT_TRUE(failsWith(EndOfEarlyData::decode(fromHex("00")), invalid("EndOfEarlyData must be empty")));
}

}  // namespace
}  // namespace corvalis::tls
