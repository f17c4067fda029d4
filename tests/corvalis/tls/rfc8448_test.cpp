// Every handshake message of the RFC 8448 traces of sections 3 (simple 1-RTT
// handshake) and 4 (resumed 0-RTT handshake), and the HelloRetryRequest and
// CertificateRequest of sections 5 and 6, decodes and encodes back to the
// same bytes. The traces' ClientHellos and EncryptedExtensions list finite
// field groups and legacy signature schemes that this stack does not know;
// those lists decode to their known codes, and every other extension encodes
// back byte for byte.

#include <gtest/gtest.h>

#include "corvalis/common/crypto/digest.h"
#include "corvalis/tls/certificate.h"
#include "corvalis/tls/certificate_request.h"
#include "corvalis/tls/certificate_verify.h"
#include "corvalis/tls/client_hello.h"
#include "corvalis/tls/encrypted_extensions.h"
#include "corvalis/tls/end_of_early_data.h"
#include "corvalis/tls/finished.h"
#include "corvalis/tls/handshake_codec.h"
#include "corvalis/tls/new_session_ticket.h"
#include "corvalis/tls/psk_binder_helper.h"
#include "corvalis/tls/server_hello.h"
#include "corvalis/tls/session_ticket_data.h"
#include "corvalis/tls/tls_alert.h"
#include "rfc8448_vectors.h"
#include "tls_test_util.h"

namespace corvalis::tls {
namespace {

using test::fromHex;
using test::toHex;
namespace v = rfc8448;

/// The body of a framed message of the expected type.
Bytes rfcBodyOf(std::string_view hex, HandshakeType type) {
    // The checks on type and total length make sure a vector is one whole message of the kind the
    // caller names, with no bytes left over.
    const Bytes message = fromHex(hex);
    auto decoded = HandshakeCodec::decodeMessage(message);
    EXPECT_TRUE(decoded.ok());
    EXPECT_EQ(decoded->type, type);
    EXPECT_EQ(decoded->totalLength, message.size());
    return decoded->body;
}

// One extension as it stood on the wire, kept apart from the decoder under test so that the two
// can be compared.
struct RawExtension {
    std::uint16_t type;
    Bytes encoded;  // type, length, body
    Bytes body;
};

// Cuts an extension block into its entries without using the library's decoder. The caller strips
// the block's own two-byte length first. For example, 00 2a 00 04 00 00 04 00 gives type 42,
// length 4, and an offset of 8.
std::vector<RawExtension> splitBlock(ByteSpan block) {
    std::vector<RawExtension> out;
    std::size_t offset = 0;
    // An entry needs at least its 4-byte header, so an empty block gives an empty list.
    while (offset + 4 <= block.size()) {
        const std::uint16_t type = static_cast<std::uint16_t>((block[offset] << 8) | block[offset + 1]);
        const std::size_t length = (std::size_t{block[offset + 2]} << 8) | block[offset + 3];
        const auto begin = block.begin() + static_cast<std::ptrdiff_t>(offset);
        out.push_back({type, Bytes(begin, begin + 4 + static_cast<std::ptrdiff_t>(length)),
                       Bytes(begin + 4, begin + 4 + static_cast<std::ptrdiff_t>(length))});
        offset += 4 + length;
    }
    // The entries must fill the block exactly; one to three stray bytes at the end would stop the
    // loop early and show up here.
    EXPECT_EQ(offset, block.size());
    return out;
}

/// Checks every decoded extension against its wire bytes and returns the list
/// with the two lists that drop unknown codes replaced by their wire bytes.
std::vector<TLSExtension> checkExtensions(const std::vector<TLSExtension>& decoded, ByteSpan block) {
    // Decoded and raw entries are matched by position, so this also checks that the decoder keeps
    // the extensions in wire order.
    const auto raw = splitBlock(block);
    EXPECT_EQ(decoded.size(), raw.size());
    std::vector<TLSExtension> patched;
    // The size check above does not stop the function, so the shorter length bounds the loop when
    // the counts differ.
    for (std::size_t i = 0; i < std::min(decoded.size(), raw.size()); ++i) {
        EXPECT_EQ(decoded[i].rawType(), raw[i].type);
        // 10 is supported_groups and 13 is signature_algorithms, the two lists whose unknown codes
        // are dropped on decoding. Encoding them again can therefore give fewer bytes than were
        // received.
        if (raw[i].type == 10 || raw[i].type == 13) {
            std::vector<std::uint16_t> known;
            // Starts at 2 to skip the list's own length, then reads two-byte codes. A body of 00
            // 04 00 1d 01 00 gives 0x001d at k = 2 and 0x0100 at k = 4; the second is a finite
            // field group, so only 0x001d is kept as known.
            for (std::size_t k = 2; k + 1 < raw[i].body.size(); k += 2) {
                const auto code = static_cast<std::uint16_t>((raw[i].body[k] << 8) | raw[i].body[k + 1]);
                if ((raw[i].type == 10 && namedGroupFromCode(code)) ||
                    (raw[i].type == 13 && signatureSchemeFromCode(code))) {
                    known.push_back(code);
                }
            }
            // At most one of the two lookups below fills this list. If the extension was decoded
            // as some other type it stays empty and differs from any known codes found on the
            // wire.
            std::vector<std::uint16_t> got;
            if (const auto* groups = decoded[i].get<SupportedGroupsExtension>()) {
                for (const NamedGroup g : groups->namedGroups) got.push_back(codeOf(g));
            }
            if (const auto* schemes = decoded[i].get<SignatureAlgorithmsExtension>()) {
                for (const SignatureScheme s : schemes->supportedSignatureAlgorithms) got.push_back(codeOf(s));
            }
            // The order matters as well as the content, since both lists express the sender's
            // preference.
            EXPECT_EQ(got, known) << "extension " << raw[i].type;
            // Wrapping the raw body as an unknown extension makes it encode exactly as received.
            // The caller can then compare the whole message, including the outer lengths that
            // depend on this list's size.
            patched.push_back(UnknownExtension{raw[i].type, raw[i].body});
        } else {
            EXPECT_EQ(toHex(decoded[i].encode()), toHex(raw[i].encoded)) << "extension " << raw[i].type;
            patched.push_back(decoded[i]);
        }
    }
    return patched;
}

/// The extension block of a ClientHello body, found by walking its fields.
ByteSpan clientHelloBlock(ByteSpan body) {
    // Skips the two-byte version and the 32-byte random. For the section 3 hello the session ID is
    // empty, so the offset goes 34, 35, then 43 after three cipher suites, 45 after one
    // compression method, and the block's contents start at 47.
    std::size_t offset = 2 + 32;
    offset += 1 + body[offset];                                          // session id
    offset += 2 + ((std::size_t{body[offset]} << 8) | body[offset + 1]);  // cipher suites
    offset += 1 + body[offset];                                          // compression methods
    // Steps over the block's two-byte length and takes the rest, as extensions are the last field
    // of a ClientHello. The result is a view into the caller's bytes, which must outlive it.
    return body.subspan(offset + 2);
}

// Checks the decoded fields one by one, then rebuilds the message from them to show that nothing
// else was lost.
TEST(Rfc8448, Section3_ClientHello) {
    const Bytes body = rfcBodyOf(v::kRfc8448_3_ClientHello, HandshakeType::clientHello);
    auto hello = ClientHello::decode(body);
    ASSERT_TRUE(hello.ok()) << hello.error().what();
    EXPECT_EQ(toHex(hello->random), "6660261ff947cea49cce6cfad687f457cf1b14531ba14131a0e8f309a1d0b9c4");
    EXPECT_TRUE(hello->legacySessionID.empty());
    EXPECT_EQ(hello->cipherSuites, (std::vector<CipherSuite>{CipherSuite::tls_aes_128_gcm_sha256,
                                                              CipherSuite::tls_chacha20_poly1305_sha256,
                                                              CipherSuite::tls_aes_256_gcm_sha384}));
    EXPECT_EQ(hello->findExtension<ServerNameExtension>()->hostName, "server");
    ASSERT_NE(hello->keyShare(), nullptr);
    EXPECT_EQ(toHex(hello->keyShare()->keyShare(NamedGroup::x25519)->keyExchange),
              "4cfdfcd178b784bf328cae793b136f2aedce005ff183d7bb1495207236647037");
    EXPECT_EQ(hello->supportedVersions()->versions, std::vector<std::uint16_t>{0x0304});
    // The trace lists finite field groups too; only the four elliptic curve groups remain after
    // decoding.
    EXPECT_EQ(hello->supportedGroups()->namedGroups,
              (std::vector<NamedGroup>{NamedGroup::x25519, NamedGroup::secp256r1, NamedGroup::secp384r1,
                                       NamedGroup::secp521r1}));
    EXPECT_TRUE(hello->findExtension<PskKeyExchangeModesExtension>()->supportsPskDheKe());
    EXPECT_FALSE(hello->earlyData());
    EXPECT_EQ(hello->preSharedKey(), nullptr);

    // Nine extensions: three of them (renegotiation_info, session_ticket,
    // record_size_limit) unknown here and kept as they came.
    ASSERT_EQ(hello->extensions.size(), 9u);
    // Compares each extension with its wire bytes and returns a list in which the two lossy ones
    // are restored.
    const auto patched = checkExtensions(hello->extensions, clientHelloBlock(body));
    // Random, session ID, cipher suites and the other fields still come from the decoder; only the
    // extensions are replaced. An exact match therefore also covers the framing and the fields
    // before the block.
    ClientHello canonical = *hello;
    canonical.extensions = patched;
    // Comparing hex strings instead of byte vectors makes a mismatch readable in the test output.
    EXPECT_EQ(toHex(canonical.encodeAsHandshake()), toHex(fromHex(v::kRfc8448_3_ClientHello)));
}

// A ServerHello carries neither of the lossy lists, so it is encoded straight from the decoded
// value, without checkExtensions.
TEST(Rfc8448, Section3_ServerHello) {
    const Bytes body = rfcBodyOf(v::kRfc8448_3_ServerHello, HandshakeType::serverHello);
    auto hello = ServerHello::decode(body);
    ASSERT_TRUE(hello.ok()) << hello.error().what();
    EXPECT_FALSE(hello->isHelloRetryRequest());
    EXPECT_EQ(hello->cipherSuite, CipherSuite::tls_aes_128_gcm_sha256);
    ASSERT_NE(hello->keyShare(), nullptr);
    EXPECT_EQ(hello->keyShare()->serverShare.group, NamedGroup::x25519);
    EXPECT_EQ(toHex(hello->keyShare()->serverShare.keyExchange),
              "c7bb6bdfc26350b929a08a41a76ddac210b096868d960c4845987dc3a7fa650a");
    EXPECT_TRUE(hello->supportedVersions()->isTLS13());
    // An ordinary ServerHello has a full key share, so there is no retry group to report even
    // though key_share is present.
    EXPECT_FALSE(hello->helloRetryRequestSelectedGroup());
    EXPECT_EQ(toHex(hello->encodeAsHandshake()), toHex(fromHex(v::kRfc8448_3_ServerHello)));
}

// The server's supported_groups may name groups the stack drops, so this message takes the same
// route through checkExtensions as the ClientHello.
TEST(Rfc8448, Section3_EncryptedExtensions) {
    const Bytes body = rfcBodyOf(v::kRfc8448_3_EncryptedExtensions, HandshakeType::encryptedExtensions);
    auto ee = EncryptedExtensions::decode(body);
    ASSERT_TRUE(ee.ok()) << ee.error().what();
    ASSERT_EQ(ee->extensions.size(), 3u);
    ASSERT_NE(ee->serverName(), nullptr);
    EXPECT_FALSE(ee->serverName()->hostName);  // the empty acknowledgement
    EXPECT_FALSE(ee->selectedALPN());
    EXPECT_EQ(ee->quicTransportParameters(), nullptr);
    // The body is only a two-byte block length followed by the extensions, hence the offset of 2.
    EncryptedExtensions canonical{checkExtensions(ee->extensions, ByteSpan(body).subspan(2))};
    EXPECT_EQ(toHex(canonical.encodeAsHandshake()), toHex(fromHex(v::kRfc8448_3_EncryptedExtensions)));
}

TEST(Rfc8448, Section3_Certificate) {
    const Bytes body = rfcBodyOf(v::kRfc8448_3_Certificate, HandshakeType::certificate);
    auto certificate = Certificate::decode(body);
    ASSERT_TRUE(certificate.ok()) << certificate.error().what();
    EXPECT_TRUE(certificate->certificateRequestContext.empty());
    ASSERT_EQ(certificate->certificateList.size(), 1u);
    // The size agrees with the DER header tested next: 30 82 01ac announces 0x01ac = 428 content
    // bytes, and the 4 header bytes bring it to 432.
    EXPECT_EQ(certificate->leafCertificate()->size(), 432u);
    EXPECT_EQ(toHex(*certificate->leafCertificate()).substr(0, 8), "308201ac");  // a DER SEQUENCE
    EXPECT_TRUE(certificate->certificateList[0].extensions.empty());
    EXPECT_EQ(toHex(certificate->encodeAsHandshake()), toHex(fromHex(v::kRfc8448_3_Certificate)));
    // Building the message again from the bare certificates gives an equal value only because the
    // context and the entry's extensions are both empty, as checked above.
    EXPECT_EQ(Certificate::fromCertificates({}, certificate->certificates()), *certificate);
}

TEST(Rfc8448, Section3_CertificateVerify) {
    const Bytes body = rfcBodyOf(v::kRfc8448_3_CertificateVerify, HandshakeType::certificateVerify);
    auto verify = CertificateVerify::decode(body);
    ASSERT_TRUE(verify.ok()) << verify.error().what();
    EXPECT_EQ(verify->algorithm, SignatureScheme::rsa_pss_rsae_sha256);
    // An RSA signature is as long as the modulus, so 128 bytes means the trace uses a 1024-bit
    // key.
    EXPECT_EQ(verify->signature.size(), 128u);
    EXPECT_EQ(toHex(verify->encodeAsHandshake()), toHex(fromHex(v::kRfc8448_3_CertificateVerify)));
}

// Both directions use the same format and differ only in the verify data, which is written out
// here so that verify() is tested against a value not taken from the decoded message.
TEST(Rfc8448, Section3_ServerAndClientFinished) {
    for (const auto& [hex, verifyData] :
         {std::pair{v::kRfc8448_3_ServerFinished,
                    "4c92b1b256d861a1830167827d3e288d1a76f03484e9ec886d4ff66149cbec2f"},
          std::pair{v::kRfc8448_3_ClientFinished,
                    "80a2c0d6cbc21078dba30affbf091929278edc832db4bfa1c811c9e8c67da9bb"}}) {
        // 32 is the SHA-256 output length, the hash of the suite negotiated in this trace.
        auto finished = Finished::decode(rfcBodyOf(hex, HandshakeType::finished), 32);
        ASSERT_TRUE(finished.ok());
        EXPECT_TRUE(finished->verify(fromHex(verifyData)));
        EXPECT_EQ(toHex(finished->encodeAsHandshake()), toHex(fromHex(hex)));
    }
}

// The section 4 ClientHello test decodes this ticket again and offers it for resumption.
TEST(Rfc8448, Section3_NewSessionTicket) {
    const Bytes body = rfcBodyOf(v::kRfc8448_3_NewSessionTicket, HandshakeType::newSessionTicket);
    auto ticket = NewSessionTicket::decode(body);
    ASSERT_TRUE(ticket.ok()) << ticket.error().what();
    EXPECT_EQ(ticket->ticketLifetime, 30u);
    EXPECT_EQ(ticket->ticketAgeAdd, 0x933d0932u);
    // The nonce is two zero bytes, which is not the same as an empty nonce.
    EXPECT_EQ(ticket->ticketNonce, fromHex("0000"));
    EXPECT_EQ(ticket->ticket.size(), 178u);
    ASSERT_EQ(ticket->extensions.size(), 1u);
    EXPECT_EQ(ticket->extensions[0].get<EarlyDataExtension>()->maxEarlyDataSize(), 1024u);
    EXPECT_EQ(toHex(ticket->encodeMessage()), toHex(fromHex(v::kRfc8448_3_NewSessionTicket)));
}

// The payload is an alert, not a handshake message, so it is decoded directly and not through
// rfcBodyOf.
TEST(Rfc8448, Section3_CloseNotifyAlert) {
    auto alert = TLSAlert::decode(fromHex(v::kRfc8448_3_AlertPayload));
    ASSERT_TRUE(alert.ok());
    EXPECT_EQ(*alert, TLSAlert::closeNotify);
    EXPECT_EQ(alert->encode(), fromHex(v::kRfc8448_3_AlertPayload));
}

// Ties the two traces together: the identity offered here must be the ticket received in section
// 3, and the encoding cut short must be the input that the binder test hashes.
TEST(Rfc8448, Section4_ClientHelloOffersTheSection3Ticket) {
    const Bytes body = rfcBodyOf(v::kRfc8448_4_ClientHello, HandshakeType::clientHello);
    auto hello = ClientHello::decode(body);
    ASSERT_TRUE(hello.ok()) << hello.error().what();
    EXPECT_TRUE(hello->earlyData());
    const OfferedPsks* offered = hello->preSharedKey();
    ASSERT_NE(offered, nullptr);
    ASSERT_EQ(offered->identities.size(), 1u);
    // TLS 1.3 pairs binders with identities by position, so one identity needs exactly one binder.
    ASSERT_EQ(offered->binders.size(), 1u);
    EXPECT_EQ(toHex(offered->binders[0]), v::kRfc8448_4_Binder);

    const auto ticket = NewSessionTicket::decode(rfcBodyOf(v::kRfc8448_3_NewSessionTicket, HandshakeType::newSessionTicket));
    EXPECT_EQ(offered->identities[0].identity, ticket->ticket);
    // The client offered the ticket 5 ms after receiving it.
    const SessionTicketData stored{ticket->ticket, {}, 1024, ticket->ticketAgeAdd, 0.0, ticket->ticketLifetime,
                                   CipherSuite::tls_aes_128_gcm_sha256, "server", std::nullopt};
    EXPECT_EQ(PskIdentity::fromTicket(stored, 0.005), offered->identities[0]);

    const auto patched = checkExtensions(hello->extensions, clientHelloBlock(body));
    ClientHello canonical = *hello;
    canonical.extensions = patched;
    const Bytes encoded = canonical.encodeAsHandshake();
    EXPECT_EQ(toHex(encoded), toHex(fromHex(v::kRfc8448_4_ClientHello)));

    // The binder covers the message without its binders part.
    const Bytes truncated(encoded.begin(), encoded.end() - static_cast<std::ptrdiff_t>(offered->bindersSize()));
    EXPECT_EQ(toHex(truncated), toHex(fromHex(v::kRfc8448_4_ClientHelloPrefix)));
}

// Walks the binder calculation step by step against the trace: early secret, binder key, finished
// key, then an HMAC over the transcript hash. Checking the steps separately shows which one broke.
TEST(Rfc8448, Section4_PskBinder) {
    const PSKBinderHelper helper(CipherSuite::tls_aes_128_gcm_sha256);
    // The flag selects a resumption PSK, whose key is derived with the label "res binder".
    const Bytes binderKey = helper.binderKey(fromHex(v::kRfc8448_4_EarlySecret), true);
    EXPECT_EQ(toHex(binderKey), v::kRfc8448_4_BinderKey);
    // The hash covers the ClientHello only up to its binders, since a binder cannot cover itself.
    // The length fields in that prefix already count the binders.
    const auto transcript = crypto::sha256(fromHex(v::kRfc8448_4_ClientHelloPrefix));
    EXPECT_EQ(toHex(transcript), v::kRfc8448_4_BinderHash);
    EXPECT_EQ(toHex(helper.hkdfExpandLabel(binderKey, "finished", {}, 32)), v::kRfc8448_4_BinderFinishedKey);
    EXPECT_EQ(toHex(helper.binder(binderKey, transcript)), v::kRfc8448_4_Binder);
    EXPECT_TRUE(helper.isValidBinder(binderKey, transcript, fromHex(v::kRfc8448_4_Binder)));

    Bytes wrong = fromHex(v::kRfc8448_4_Binder);
    // Flipping one bit keeps the length at 32, so the rejection has to come from the contents.
    wrong.back() ^= 1;
    EXPECT_FALSE(helper.isValidBinder(binderKey, transcript, wrong));
    // Now the value is 31 bytes long, so a binder of the wrong length is rejected too.
    wrong.pop_back();
    EXPECT_FALSE(helper.isValidBinder(binderKey, transcript, wrong));
    // A PSK set up outside TLS uses a different label, so the same secret must give a different
    // key.
    EXPECT_NE(helper.binderKey(fromHex(v::kRfc8448_4_EarlySecret), false), binderKey);  // "ext binder"
}

// The same extension type has a different form in each direction: the client sends identities and
// binders, the server only an index.
TEST(Rfc8448, Section4_ServerHelloSelectsThePsk) {
    const Bytes body = rfcBodyOf(v::kRfc8448_4_ServerHello, HandshakeType::serverHello);
    auto hello = ServerHello::decode(body);
    ASSERT_TRUE(hello.ok()) << hello.error().what();
    const auto* psk = hello->findExtension<PreSharedKeyExtension>();
    ASSERT_NE(psk, nullptr);
    ASSERT_NE(psk->serverHello(), nullptr);
    // Index 0 is the only identity the client offered.
    EXPECT_EQ(psk->serverHello()->selectedIdentity, 0);
    // A key share next to the PSK means the handshake still runs a fresh Diffie-Hellman exchange.
    EXPECT_NE(hello->keyShare(), nullptr);
    EXPECT_EQ(toHex(hello->encodeAsHandshake()), toHex(fromHex(v::kRfc8448_4_ServerHello)));
}

TEST(Rfc8448, Section4_EncryptedExtensionsAcceptEarlyData) {
    const Bytes body = rfcBodyOf(v::kRfc8448_4_EncryptedExtensions, HandshakeType::encryptedExtensions);
    auto ee = EncryptedExtensions::decode(body);
    ASSERT_TRUE(ee.ok()) << ee.error().what();
    // The presence of early_data in this message is the server's acceptance of the client's 0-RTT
    // data; it carries no limit here, unlike in a ticket.
    ASSERT_NE(ee->findExtension<EarlyDataExtension>(), nullptr);
    EncryptedExtensions canonical{checkExtensions(ee->extensions, ByteSpan(body).subspan(2))};
    EXPECT_EQ(toHex(canonical.encodeAsHandshake()), toHex(fromHex(v::kRfc8448_4_EncryptedExtensions)));
}

TEST(Rfc8448, Section4_FinishedAndEndOfEarlyData) {
    for (const auto hex : {v::kRfc8448_4_ServerFinished, v::kRfc8448_4_ClientFinished}) {
        auto finished = Finished::decode(rfcBodyOf(hex, HandshakeType::finished), 32);
        ASSERT_TRUE(finished.ok());
        EXPECT_EQ(toHex(finished->encodeAsHandshake()), toHex(fromHex(hex)));
    }
    // EndOfEarlyData has an empty body, so the whole message is its 4-byte header. Decoding must
    // accept zero bytes, and a default value must encode to that header.
    EXPECT_TRUE(EndOfEarlyData::decode(rfcBodyOf(v::kRfc8448_4_EndOfEarlyData, HandshakeType::endOfEarlyData)).ok());
    EXPECT_EQ(EndOfEarlyData{}.encodeMessage(), fromHex(v::kRfc8448_4_EndOfEarlyData));
}

TEST(Rfc8448, Section5_HelloRetryRequestWithCookie) {
    auto retry = ServerHello::decode(rfcBodyOf(v::kRfc8448_5_HelloRetryRequest, HandshakeType::serverHello));
    ASSERT_TRUE(retry.ok()) << retry.error().what();
    EXPECT_TRUE(retry->isHelloRetryRequest());
    EXPECT_EQ(retry->helloRetryRequestSelectedGroup(), NamedGroup::secp256r1);
    EXPECT_TRUE(retry->supportedVersions()->isTLS13());
    ASSERT_EQ(retry->extensions.size(), 3u);
    // The decoder has no type of its own for the cookie. The fixed index relies on extensions
    // keeping their wire order, which the exact encoding below needs too.
    EXPECT_EQ(retry->extensions[1].rawType(), 44);  // cookie, kept as it came
    // The 116 bytes are the raw extension body: a two-byte length and a 114-byte cookie.
    EXPECT_EQ(retry->extensions[1].get<UnknownExtension>()->data.size(), 116u);
    EXPECT_EQ(toHex(retry->encodeAsHandshake()), toHex(fromHex(v::kRfc8448_5_HelloRetryRequest)));
}

TEST(Rfc8448, Section6_CertificateRequest) {
    const Bytes body = rfcBodyOf(v::kRfc8448_6_CertificateRequest, HandshakeType::certificateRequest);
    auto request = CertificateRequest::decode(body);
    ASSERT_TRUE(request.ok());
    EXPECT_TRUE(request->certificateRequestContext.empty());
    ASSERT_NE(request->signatureAlgorithms(), nullptr);
    EXPECT_EQ(request->signatureAlgorithms()->front(), SignatureScheme::ecdsa_secp256r1_sha256);
    // The list names legacy schemes too; those are dropped, everything else encodes back.
    CertificateRequest canonical = *request;
    // The offset is 3, not 2, because this body starts with the context length byte before the
    // block's two-byte length. It holds only while the context is empty, as checked above.
    canonical.extensions = checkExtensions(request->extensions, ByteSpan(body).subspan(3));
    EXPECT_EQ(toHex(canonical.encodeAsHandshake()), toHex(fromHex(v::kRfc8448_6_CertificateRequest)));
}

}  // namespace
}  // namespace corvalis::tls
