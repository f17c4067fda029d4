// Extension codec, the simple extensions and the pre-shared-key payloads.

#include <gtest/gtest.h>

#include "corvalis/tls/tls_extension.h"
#include "tls_test_util.h"

namespace corvalis::tls {
namespace {

using test::failsWith;
using test::fromHex;
using test::insufficient;
using test::invalid;

// Exercises the extension codec at two levels: whole blocks of type, length and body, and the
// payload classes called directly. This helper decodes a block from hex without an outer length
// prefix. Its byte buffer is gone when it returns, so the decoded extensions must own their data.
// Many payload tests set a valid form beside its nearest invalid neighbours, to fix which unknown
// codes are skipped and which are errors. Several payloads have one layout per message, and the
// tests pin how the form is recognised or which function has to be called.
DecodeResult<std::vector<TLSExtension>> block(std::string_view hex) {
    const Bytes bytes = fromHex(hex);
    return TLSExtension::decodeExtensions(bytes);
}

TEST(TLSExtension, BlockFailsOnShortTypeLengthOrBody) {
    // The three failures follow the reading order: one byte of a 2-byte type, one byte of a 2-byte
    // length, then one byte of a 5-byte body.
    EXPECT_TRUE(failsWith(block("00"), insufficient(2, 1)));
    EXPECT_TRUE(failsWith(block("0000 00"), insufficient(2, 1)));
    EXPECT_TRUE(failsWith(block("0000 0005 00"), insufficient(5, 1)));
    EXPECT_TRUE(block("")->empty());
}

TEST(TLSExtension, UnknownCodeKeepsItsBytesAndEncodesBack) {
    // Type 0x0015 (21) has no known counterpart here. It is kept with its number and raw body, so
    // encoding gives the same bytes back.
    auto extensions = block("0015 0001 00");
    ASSERT_TRUE(extensions.ok());
    ASSERT_EQ(extensions->size(), 1u);
    const TLSExtension& extension = extensions->front();
    EXPECT_FALSE(extension.extensionType());
    EXPECT_EQ(extension.rawType(), 21);
    ASSERT_NE(extension.get<UnknownExtension>(), nullptr);
    EXPECT_EQ(extension.get<UnknownExtension>()->data, fromHex("00"));
    EXPECT_EQ(extension.encode(), fromHex("0015000100"));
}

TEST(TLSExtension, DuplicatesAreKeptInWireOrder) {
    // Both entries are server names. The body length 8 is a list length (2), a name type (1), a
    // name length (2) and three letters. The lookup returns the first, and the second stays
    // reachable by index.
    auto extensions = block("0000 0008 0006 00 0003 616263  0000 0008 0006 00 0003 78797a");
    ASSERT_TRUE(extensions.ok());
    ASSERT_EQ(extensions->size(), 2u);
    EXPECT_EQ(findExtension<ServerNameExtension>(*extensions)->hostName, "abc");
    EXPECT_EQ((*extensions)[1].get<ServerNameExtension>()->hostName, "xyz");
}

TEST(TLSExtension, QuicTransportParametersBodyTravelsUnchanged) {
    auto extensions = block("0039 0003 010203");
    ASSERT_TRUE(extensions.ok());
    const TLSExtension& extension = extensions->front();
    EXPECT_EQ(extension.extensionType(), TLSExtensionType::quicTransportParameters);
    // The codec hands the body over as raw bytes and does not parse the parameters inside.
    EXPECT_EQ(extension.get<QUICTransportParametersExtension>()->data, fromHex("010203"));
    EXPECT_EQ(extension.encode(), fromHex("0039 0003 010203"));
}

TEST(TLSExtension, EarlyDataMustBeEmptyOutsideNewSessionTicket) {
    auto empty = block("002a 0000");
    ASSERT_TRUE(empty.ok());
    // An empty body fits both ClientHello and EncryptedExtensions; the general decoder labels it
    // as the ClientHello form.
    EXPECT_EQ(empty->front().get<EarlyDataExtension>()->form(), EarlyDataExtension::Form::clientHello);
    EXPECT_TRUE(failsWith(block("002a 0001 00"),
                          invalid("EarlyData: expected empty for ClientHello/EncryptedExtensions")));

    const Bytes ticketForm = fromHex("002a 0004 ffffffff");
    TLSReader reader(ticketForm);
    // The 4-byte form has the same type code, and the bytes don't say which message they came
    // from. The caller therefore picks this function when reading a NewSessionTicket.
    auto extension = TLSExtension::decodeForNewSessionTicket(reader);
    ASSERT_TRUE(extension.ok());
    EXPECT_EQ(extension->get<EarlyDataExtension>()->maxEarlyDataSize(), 0xFFFFFFFFu);
    EXPECT_FALSE(reader.hasMore());
}

TEST(TLSExtension, FactoriesEncodeTheirPayloads) {
    struct Row {
        TLSExtension extension;
        const char* hex;
    };
    // Client and server forms of one type differ in their prefixes. Client versions have a 1-byte
    // list length (03 = 1 + 2) and the server's single version has none. The client key share adds
    // a 2-byte list length (0008 = 2 + 6), and the server share does not. The client PSK body is 2
    // + 7 for the identities and 2 + 2 for the binders, 13 or 000d.
    const Row rows[] = {
        {TLSExtension::supportedVersionsClient({0x0304}), "002b 0003 02 0304"},
        {TLSExtension::supportedVersionsServer(0x0304), "002b 0002 0304"},
        {TLSExtension::keyShareClient({{NamedGroup::x25519, fromHex("aabb")}}), "0033 0008 0006 001d 0002 aabb"},
        {TLSExtension::keyShareServer({NamedGroup::secp256r1, fromHex("cc")}), "0033 0005 0017 0001 cc"},
        {TLSExtension::alpnProtocols({"h3"}), "0010 0005 0003 02 6833"},
        {TLSExtension::supportedGroupsList({NamedGroup::x25519}), "000a 0004 0002 001d"},
        {TLSExtension::signatureAlgorithmsList({SignatureScheme::ed25519}), "000d 0004 0002 0807"},
        {TLSExtension::pskKeyExchangeModesList({PskKeyExchangeMode::psk_dhe_ke}), "002d 0002 01 01"},
        {TLSExtension::earlyDataClient(), "002a 0000"},
        {TLSExtension::earlyDataServer(), "002a 0000"},
        {TLSExtension::preSharedKeyServer(1), "0029 0002 0001"},
        {TLSExtension::preSharedKeyClient({{{fromHex("aa"), 7}}, {fromHex("bb")}}),
         "0029 000d 0007 0001 aa 00000007 0002 01 bb"},
    };
    for (const Row& row : rows) {
        // Comparing hex text makes a mismatch readable, and passing the expected text through
        // fromHex and toHex removes its spaces.
        EXPECT_EQ(test::toHex(row.extension.encode()), test::toHex(fromHex(row.hex))) << row.hex;
        // Dereferencing the type is valid because the rows hold known extensions; an unknown one
        // has no type.
        EXPECT_EQ(row.extension.rawType(), codeOf(*row.extension.extensionType()));
    }
}

TEST(ServerName, EncodesAndDecodesAHostName) {
    const ServerNameExtension name{"example.com"};
    // 000b is the 11 letters of the name. 000e is 14: name type, 2-byte name length and the
    // letters.
    EXPECT_EQ(name.encode(), fromHex("000e 00 000b 6578616d706c652e636f6d"));
    EXPECT_EQ(*ServerNameExtension::decode(name.encode()), name);
    // Without a host name the body is empty and not an empty list. A server acknowledges the name
    // in this form.
    EXPECT_TRUE(ServerNameExtension{}.encode().empty());
}

TEST(ServerName, EmptyFormsAndBadEntries) {
    // An absent list and a list of length zero both decode successfully, with no host name.
    EXPECT_FALSE(ServerNameExtension::decode({})->hostName);
    EXPECT_FALSE(ServerNameExtension::decode(fromHex("0000"))->hostName);
    // An unknown name type is an error, whereas a name that is not valid text merely leaves the
    // host name unset.
    EXPECT_TRUE(failsWith(ServerNameExtension::decode(fromHex("0005 01 0002 6162")), invalid("Unknown name type: 1")));
    EXPECT_FALSE(ServerNameExtension::decode(fromHex("0004 00 0001 ff"))->hostName);  // not UTF-8
    // Only the first entry is read.
    EXPECT_EQ(ServerNameExtension::decode(fromHex("0008 00 0001 61 00 0001 62"))->hostName, "a");
}

TEST(SupportedGroups, SkipsUnknownCodesAndChecksTheLength) {
    EXPECT_EQ(SupportedGroupsExtension::defaultList().encode(), fromHex("0006 001d 0017 0018"));
    // Unknown codes are dropped, so a peer may offer groups this code does not know. If nothing is
    // left, the list is empty and decoding still succeeds.
    EXPECT_TRUE(SupportedGroupsExtension::decode(fromHex("0002 0100"))->namedGroups.empty());
    EXPECT_TRUE(failsWith(SupportedGroupsExtension::decode(fromHex("0000")), invalid("Invalid supported groups length")));
    // Codes are two bytes wide, so an odd length such as 3 is refused. The zero length above gives
    // the same error, although a list of unknown codes may end up empty.
    EXPECT_TRUE(failsWith(SupportedGroupsExtension::decode(fromHex("0003 001d00")),
                          invalid("Invalid supported groups length")));
    const auto mine = SupportedGroupsExtension{{NamedGroup::secp384r1, NamedGroup::x25519}};
    // The order of the object asked decides: secp384r1 comes first in its list and last in the
    // default one.
    EXPECT_EQ(mine.findCommon(SupportedGroupsExtension::defaultList()), NamedGroup::secp384r1);
    EXPECT_FALSE(mine.findCommon(SupportedGroupsExtension{{NamedGroup::x448}}));
}

TEST(SignatureAlgorithms, DefaultListAndCommonScheme) {
    EXPECT_EQ(SignatureAlgorithmsExtension::defaultList().encode(), fromHex("000c 0403 0503 0804 0805 0806 0807"));
    // The unknown code 0201 is skipped and 0807 kept.
    EXPECT_EQ(SignatureAlgorithmsExtension::decode(fromHex("0004 0201 0807"))->supportedSignatureAlgorithms,
              std::vector<SignatureScheme>{SignatureScheme::ed25519});
    EXPECT_TRUE(failsWith(SignatureAlgorithmsExtension::decode(fromHex("0001 04")),
                          invalid("Invalid signature algorithms length")));
    const SignatureAlgorithmsExtension peer{{SignatureScheme::ed25519, SignatureScheme::rsa_pss_rsae_sha256}};
    // The peer prefers ed25519, but the default list has 0804 ahead of 0807, so
    // rsa_pss_rsae_sha256 is chosen.
    EXPECT_EQ(SignatureAlgorithmsExtension::defaultList().findCommon(peer), SignatureScheme::rsa_pss_rsae_sha256);
    EXPECT_TRUE(peer.supports(SignatureScheme::ed25519));
}

TEST(ALPN, EncodesDecodesAndNegotiates) {
    const ALPNExtension offer{{"h3", "h3-29"}};
    // Names have a 1-byte length: 1 + 2 for h3 and 1 + 5 for h3-29 make the list length 9.
    EXPECT_EQ(offer.encode(), fromHex("0009 02 6833 05 68332d3239"));
    EXPECT_EQ(*ALPNExtension::decode(offer.encode()), offer);
    // The name is the single byte ff, which is not valid UTF-8. It is left out and does not fail
    // the list.
    EXPECT_TRUE(ALPNExtension::decode(fromHex("0002 01 ff"))->protocols.empty());
    // The list length is right, but the name inside claims 5 bytes with one left.
    EXPECT_TRUE(failsWith(ALPNExtension::decode(fromHex("0002 05 61")), insufficient(5, 1)));
    // The left-hand list sets the preference, so h3 wins although the other side puts h2 first.
    EXPECT_EQ(ALPNExtension({"h3", "h2"}).negotiate(ALPNExtension{{"h2", "h3"}}), "h3");
    EXPECT_FALSE(ALPNExtension({"h3"}).negotiate(ALPNExtension{{"http/1.1"}}));
    EXPECT_EQ(ALPNExtension::h3().selectedProtocol(), "h3");
    EXPECT_FALSE(ALPNExtension{}.selectedProtocol());
}

TEST(SupportedVersions, FormFollowsTheLength) {
    auto server = SupportedVersionsExtension::decode(fromHex("0304"));
    ASSERT_TRUE(server.ok());
    ASSERT_NE(server->serverHello(), nullptr);
    EXPECT_TRUE(server->serverHello()->isTLS13());
    // Two bytes are read as the server's choice whatever their value; 0103 is not taken for a
    // client list of length 1.
    EXPECT_EQ(SupportedVersionsExtension::decode(fromHex("0103"))->serverHello()->selectedVersion, 0x0103);
    auto client = SupportedVersionsExtension::decode(fromHex("02 0304"));
    ASSERT_NE(client->clientHello(), nullptr);
    EXPECT_EQ(client->clientHello()->versions, std::vector<std::uint16_t>{0x0304});
    EXPECT_TRUE(client->clientHello()->supportsTLS13());
    // Versions are kept as plain numbers, so the unrecognised 7f1c stays in the list, unlike
    // unknown groups or schemes.
    EXPECT_EQ(SupportedVersionsExtension::decode(fromHex("04 7f1c 0304"))->clientHello()->versions.size(), 2u);
    // Three bytes select the client form, whose list length 1 neither fits 2-byte versions nor
    // matches the two bytes that follow.
    EXPECT_TRUE(failsWith(SupportedVersionsExtension::decode(fromHex("01 0304")),
                          invalid("Invalid supported versions length")));
}

TEST(KeyShare, FormFollowsTheShape) {
    // Two bytes are a bare group code, the retry form. The exception is 0000 below, which reads as
    // a client list of length zero.
    auto retry = KeyShareExtension::decode(fromHex("001d"));
    ASSERT_NE(retry->helloRetryRequest(), nullptr);
    EXPECT_EQ(retry->helloRetryRequest()->selectedGroup, NamedGroup::x25519);
    auto none = KeyShareExtension::decode(fromHex("0000"));
    ASSERT_NE(none->clientHello(), nullptr);
    EXPECT_TRUE(none->clientHello()->clientShares.empty());
    // Read as a client list, 0017 would announce 23 bytes where 4 follow. So it is a single share:
    // group 0x17 with a 2-byte key.
    auto server = KeyShareExtension::decode(fromHex("0017 0002 0405"));
    ASSERT_NE(server->serverHello(), nullptr);
    EXPECT_EQ(server->serverHello()->serverShare.keyExchange, fromHex("0405"));
}

TEST(KeyShare, ClientListSkipsUnknownGroups) {
    // The list length 000b is 11: 5 bytes for the unknown group 0100 and 6 for x25519. The unknown
    // entry's key has to be skipped too, or the next entry would be read from the wrong place.
    auto shares = KeyShareExtension::decode(fromHex("000b 0100 0001 aa 001d 0002 bbcc"));
    ASSERT_TRUE(shares.ok());
    const auto& list = shares->clientHello()->clientShares;
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].group, NamedGroup::x25519);
    EXPECT_EQ(shares->clientHello()->keyShare(NamedGroup::x25519)->keyExchange, fromHex("bbcc"));
    // A known group that was not offered gives a null pointer, so callers must test the result
    // before using it.
    EXPECT_EQ(shares->clientHello()->keyShare(NamedGroup::secp256r1), nullptr);
    // The list length is right in both cases. First the key length has one of its two bytes, then
    // a key of 5 bytes has one.
    EXPECT_TRUE(failsWith(KeyShareClientHello::decode(fromHex("0003 001d 00")), insufficient(2, 1)));
    EXPECT_TRUE(failsWith(KeyShareClientHello::decode(fromHex("0005 001d 0005 aa")), insufficient(5, 1)));
}

TEST(KeyShare, UnknownGroupFailsInTheServerForms) {
    // The server forms name a single group, so there is no other entry to fall back on and an
    // unknown code is an error. 0x1a is 26 in the text.
    EXPECT_TRUE(failsWith(KeyShareExtension::decode(fromHex("001a 0001 00")), invalid("Unknown named group: 26")));
    EXPECT_TRUE(failsWith(KeyShareHelloRetryRequest::decode(fromHex("001a")), invalid("Unknown named group: 26")));
    const Bytes entry = fromHex("0100 0001 aa 0017 0000");
    TLSReader reader(entry);
    // tryDecode has three outcomes: an error, an entry, or success with no entry for an unknown
    // group. A caller must check ok() first and then whether an entry is there.
    auto skipped = KeyShareEntry::tryDecode(reader);
    ASSERT_TRUE(skipped.ok());
    EXPECT_FALSE(*skipped);
    // 2 bytes of group, 2 of length and 1 of key make 5, the start of the next entry. The second
    // call then reads secp256r1 with an empty key.
    EXPECT_EQ(reader.offset(), 5u);  // consumed all the same
    EXPECT_EQ((*KeyShareEntry::tryDecode(reader))->group, NamedGroup::secp256r1);
}

TEST(PreSharedKey, OfferedPsksLayout) {
    const OfferedPsks offered{{{fromHex("abcd"), 5}}, {Bytes(32, 0x11)}};
    const Bytes encoded = offered.encode();
    // 26 hex digits are the first 13 bytes. The identities length 8 is 2 + 2 + 4, and the binders
    // length 0021 is 33: one length byte and a 32-byte binder.
    EXPECT_EQ(test::toHex(encoded).substr(0, 26), "0008" "0002abcd" "00000005" "0021" "20");
    EXPECT_EQ(encoded.size(), 45u);
    // Both parts include their 2-byte list length: 10 bytes of identities plus 35 of binders are
    // the 45 encoded. TLS 1.3 computes binders over a ClientHello cut off before the binders list,
    // so bindersSize() must match the encoding exactly.
    EXPECT_EQ(offered.encodedIdentities(), Bytes(encoded.begin(), encoded.begin() + 10));
    EXPECT_EQ(offered.bindersSize(), 35u);
    EXPECT_EQ(*OfferedPsks::decode(encoded), offered);
}

TEST(PreSharedKey, OfferedPsksErrors) {
    // Zero identities and zero binders would agree in number, so the empty case needs its own
    // check.
    EXPECT_TRUE(failsWith(OfferedPsks::decode(fromHex("0000 0000")), invalid("PreSharedKey: no identities")));
    // 0010 covers two identities of 8 bytes, while the binders list holds one 1-byte binder.
    // Binders pair with identities by position, so the counts must match.
    EXPECT_TRUE(failsWith(OfferedPsks::decode(fromHex("0010 0002 aaaa 00000001 0002 bbbb 00000002 0002 01 cc")),
                          invalid("PreSharedKey: identities count (2) != binders count (1)")));
    EXPECT_TRUE(failsWith(OfferedPsks::decode(fromHex("0004 0009 aaaa")), insufficient(9, 2)));
    EXPECT_TRUE(failsWith(OfferedPsks::decode(fromHex("0001 00")), insufficient(2, 1)));
    // The age has 3 of its 4 bytes inside the list. The binders length follows directly, so a read
    // not bounded by the identities length would take a byte from it.
    EXPECT_TRUE(failsWith(OfferedPsks::decode(fromHex("0006 0001 aa 000000 0000")), insufficient(4, 3)));
    EXPECT_TRUE(failsWith(OfferedPsks::decode(fromHex("0007 0001 aa 00000000 0002 05 aa")), insufficient(5, 1)));
}

TEST(PreSharedKey, SelectedIdentity) {
    EXPECT_EQ(SelectedPsk::decode(fromHex("0001"))->selectedIdentity, 1);
    EXPECT_TRUE(failsWith(SelectedPsk::decode(fromHex("00")), insufficient(2, 1)));
    // The server form is a bare index and is decoded by its own function. Zero is a valid choice,
    // the first identity, and must not be taken for no selection.
    auto server = PreSharedKeyExtension::decodeServerHello(fromHex("0000"));
    ASSERT_NE(server->serverHello(), nullptr);
    EXPECT_EQ(server->encode(), fromHex("0000"));
}

TEST(PskKeyExchangeModes, KeepsKnownModesInWireOrder) {
    EXPECT_EQ(PskKeyExchangeModesExtension::decode(fromHex("01 01"))->keModes,
              std::vector<PskKeyExchangeMode>{PskKeyExchangeMode::psk_dhe_ke});
    // The unknown mode 05 is dropped and 00 stays, which leaves psk_ke alone.
    const auto mixed = PskKeyExchangeModesExtension::decode(fromHex("02 05 00"));
    EXPECT_EQ(mixed->keModes, std::vector<PskKeyExchangeMode>{PskKeyExchangeMode::psk_ke});
    EXPECT_TRUE(mixed->supportsPskKe());
    EXPECT_FALSE(mixed->supportsPskDheKe());
    // Unlike supported groups, a list with no known mode left is an error. An empty list has a
    // different text, so the two causes can be told apart.
    EXPECT_TRUE(failsWith(PskKeyExchangeModesExtension::decode(fromHex("01 07")),
                          invalid("PskKeyExchangeModes: no supported modes")));
    EXPECT_TRUE(failsWith(PskKeyExchangeModesExtension::decode(fromHex("00")), invalid("PskKeyExchangeModes: empty")));
    EXPECT_EQ(PskKeyExchangeModesExtension::quicDefault().encode(), fromHex("0101"));
    // Two modes in order of preference: 01 is psk_dhe_ke and 00 is psk_ke. The QUIC default offers
    // just the first.
    EXPECT_EQ(PskKeyExchangeModesExtension::tlsDefault().encode(), fromHex("020100"));
    EXPECT_FALSE(pskKeyExchangeModeFromCode(2));
}

TEST(EarlyData, PayloadForms) {
    EXPECT_TRUE(EarlyDataExtension::decodeEmpty({}).ok());
    EXPECT_TRUE(failsWith(EarlyDataExtension::decodeEmpty(fromHex("00")),
                          invalid("EarlyData: expected empty for ClientHello/EncryptedExtensions")));
    EXPECT_EQ(EarlyDataExtension::decodeNewSessionTicket(fromHex("ffffffff"))->maxEarlyDataSize(),
              EarlyDataExtension::quicMaxEarlyDataSize);
    // The size must be exactly 4 bytes, so one byte less and one byte more fail with the same
    // error.
    for (const char* bad : {"ffffff", "ffffffffff"}) {
        EXPECT_TRUE(failsWith(EarlyDataExtension::decodeNewSessionTicket(fromHex(bad)),
                              invalid("EarlyData in NewSessionTicket: expected 4 bytes")));
    }
    EXPECT_TRUE(EarlyDataExtension::encryptedExtensions().encode().empty());
    EXPECT_EQ(EarlyDataExtension::newSessionTicket(16).encode(), fromHex("00000010"));
}

TEST(EarlyData, StateBookkeeping) {
    EarlyDataState state;
    // A fresh state permits nothing; early data must first be attempted and given a limit.
    EXPECT_FALSE(state.canSendMoreEarlyData());
    state.attemptingEarlyData = true;
    state.maxEarlyDataSize = 100;
    // 99 of 100 bytes leave room for one more. The next byte reaches the limit, and at the limit
    // sending stops.
    state.recordEarlyData(99);
    EXPECT_TRUE(state.canSendMoreEarlyData());
    state.recordEarlyData(1);
    EXPECT_FALSE(state.canSendMoreEarlyData());
    state.earlyDataSent = 0xFFFFFFFF;
    state.recordEarlyData(2);
    EXPECT_EQ(state.earlyDataSent, 1u);  // wraps modulo 2^32
}

}  // namespace
}  // namespace corvalis::tls
