/*
 * Pins down how QUIC transport parameters are written and read. Most tests decode a short hex
 * body, laid out as code, length and value, and check either the resulting record or the exact
 * error; others encode a record and compare bytes or decode it again. Two sets of defaults matter
 * throughout: a new record holds this library's own limits, while decoding starts from the
 * protocol's values for absent parameters. The later tests cover the preferred address layout,
 * IPv6 text, the parameter table and the values refused from a peer.
 */
#include <gtest/gtest.h>

#include "corvalis/quic/crypto/transport_parameter_codec.h"
#include "test_hex.h"

using namespace corvalis;
using namespace corvalis::quic;
using corvalis::quic::test::hex;

namespace {

// Returns the error of a body that must not decode. It uses EXPECT because gtest's ASSERT macros
// need a void function; after an unexpected success the test has already failed, and the
// placeholder error only lets it run on without reading an absent one.
TransportParameterDecodeError decodeFailure(const Bytes& body) {
    auto r = TransportParameterCodec::decode(body);
    EXPECT_FALSE(r.hasValue());
    if (r.hasValue()) return {TransportParameterError::insufficientData()};
    return r.error();
}

// Gives "parameter: reason" for a parameter error and the description for other error types, so a
// mismatch still prints something readable.
std::string invalidReason(const Bytes& body) {
    const auto e = decodeFailure(body);
    const auto* tp = e.getIf<TransportParameterError>();
    return tp != nullptr ? tp->parameter + ": " + tp->reason : e.description();
}

}  // namespace

TEST(TransportParameterCodec, DefaultRecordEncodesToItsKnownBytesAndBack) {
    // The top two bits of a varint give its size: 80007530 is 4 bytes holding 30000, and 4064 is 2
    // bytes holding 100. Five entries of 6 bytes and two of 4 make 38. Fields at their protocol
    // value, such as the UDP payload size of 65527, are not written.
    const Bytes body = TransportParameterCodec::encode(TransportParameters());
    EXPECT_EQ(body, hex("01 04 80007530 04 04 80989680 05 04 800f4240 06 04 800f4240 07 04 800f4240"
                        "08 02 4064 09 02 4064"));
    EXPECT_EQ(body.size(), 38u);
    const auto back = TransportParameterCodec::decode(body);
    ASSERT_TRUE(back.hasValue());
    EXPECT_EQ(*back, TransportParameters());
}

TEST(TransportParameterCodec, AbsentParametersTakeTheProtocolValues) {
    // An empty body is valid. Its result differs from a default-constructed record: the idle
    // timeout is 0 here but 30000 there.
    const auto empty = TransportParameterCodec::decode({});
    ASSERT_TRUE(empty.hasValue());
    EXPECT_EQ(empty->maxIdleTimeout, 0u);
    EXPECT_EQ(empty->initialMaxData, 0u);
    EXPECT_EQ(empty->initialMaxStreamDataBidiLocal, 0u);
    EXPECT_EQ(empty->initialMaxStreamsUni, 0u);
    EXPECT_EQ(empty->maxUDPPayloadSize, 65527u);
    EXPECT_EQ(empty->ackDelayExponent, 3u);
    EXPECT_EQ(empty->maxAckDelay, 25u);
    EXPECT_EQ(empty->activeConnectionIDLimit, 2u);
    EXPECT_FALSE(empty->maxDatagramFrameSize.has_value());

    TransportParameters p;
    // Zero is the protocol's value for an absent limit, so the 6-byte entry is left out (38 - 6 =
    // 32), and decoding must give 0, not the record's default of 10000000.
    p.initialMaxData = 0;
    const Bytes body = TransportParameterCodec::encode(p);
    EXPECT_EQ(body.size(), 32u) << "no parameter 0x04";
    EXPECT_EQ(TransportParameterCodec::decode(body)->initialMaxData, 0u);
}

TEST(TransportParameterCodec, FlagsTokensConnectionIDsAndDatagrams) {
    TransportParameters p;
    // With these fields zeroed nothing is left to write, so each comparison below sees only the
    // parameter under test.
    p.maxIdleTimeout = 0;
    p.initialMaxData = p.initialMaxStreamDataBidiLocal = p.initialMaxStreamDataBidiRemote = 0;
    p.initialMaxStreamDataUni = p.initialMaxStreamsBidi = p.initialMaxStreamsUni = 0;
    p.disableActiveMigration = true;
    // The flag is carried by its presence alone: code 0x0c, length 0.
    EXPECT_EQ(TransportParameterCodec::encode(p), hex("0c00"));
    p.disableActiveMigration = false;
    // A reset token that is not 16 bytes long is left out, and encode reports nothing.
    p.statelessResetToken = Bytes(15, 1);
    EXPECT_TRUE(TransportParameterCodec::encode(p).empty());
    p.statelessResetToken.reset();
    // An optional that is set to 0 is still written, because an absent datagram size is a
    // different state from 0.
    p.maxDatagramFrameSize = 0;
    EXPECT_EQ(TransportParameterCodec::encode(p), hex("200100"));
    EXPECT_EQ(TransportParameterCodec::decode(hex("200100"))->maxDatagramFrameSize, 0u);

    // Sets the optional fields together, several at the edge of their range: a 20-byte ID, an ack
    // delay exponent of 20, a max ack delay of 16383 and the largest varint, 2^62 - 1, as the idle
    // timeout.
    TransportParameters full;
    full.originalDestinationConnectionID = ConnectionID();
    full.statelessResetToken = Bytes(16, 0xee);
    full.initialSourceConnectionID = ConnectionID(hex("0102030405"));
    full.retrySourceConnectionID = ConnectionID(Bytes(20, 9));
    full.maxUDPPayloadSize = 1350;
    full.ackDelayExponent = 20;
    full.maxAckDelay = 16383;
    full.activeConnectionIDLimit = 8;
    full.maxIdleTimeout = (std::uint64_t{1} << 62) - 1;
    full.preferredAddress = PreferredAddress(ConnectionID(hex("aabbcc")), Bytes(16, 0x77), "192.0.2.1", 443,
                                             "2001:db8::1", 8443);
    const auto back = TransportParameterCodec::decode(TransportParameterCodec::encode(full));
    ASSERT_TRUE(back.hasValue());
    EXPECT_EQ(*back, full);
    // An ID of length 0 is present but empty, which must not turn into an absent one.
    EXPECT_EQ(*TransportParameterCodec::decode(hex("0000"))->originalDestinationConnectionID, ConnectionID());
}

TEST(TransportParameterCodec, DecodeFailuresInCheckOrder) {
    // Unknown codes (here 0x4a) are skipped; twice they are a duplicate.
    EXPECT_TRUE(TransportParameterCodec::decode(hex("404a 03 010203")).hasValue());
    // 0x4a is 74, above the one-byte varint maximum of 63, so the code takes two bytes: 0x4000 |
    // 0x4a is 404a.
    EXPECT_EQ(*decodeFailure(hex("404a 00 404a 00")).getIf<TransportParameterError>(),
              TransportParameterError::duplicateParameter(0x4a));
    // A duplicate is found before its length or its value is looked at.
    EXPECT_EQ(decodeFailure(hex("01 01 05 01 80 01 00 00")).getIf<TransportParameterError>()->kind,
              TransportParameterError::Kind::duplicateParameter);
    // A value length of 65536 fails before the value is read, even with the bytes present.
    Bytes big = hex("404a 80 01 00 00");
    big.resize(big.size() + 65536, 0);
    const auto tooBig = decodeFailure(big);
    ASSERT_NE(tooBig.getIf<ConversionError>(), nullptr);
    EXPECT_EQ(*tooBig.getIf<ConversionError>(),
              ConversionError::exceedsLimit(65536, 65535, "Transport parameter value length"));
    // A conversion error must map to the same transport error code as a parameter error.
    EXPECT_EQ(tooBig.transportErrorCode(), TransportErrorCode::transportParameterError);
    // Cut short: the code or length (varint), then the value.
    EXPECT_EQ(*decodeFailure(hex("40")).getIf<Varint::DecodeError>(), Varint::DecodeError::insufficientData);
    // The code is complete here, but its length is missing.
    EXPECT_EQ(*decodeFailure(hex("01")).getIf<Varint::DecodeError>(), Varint::DecodeError::insufficientData);
    // Length 4 with one byte present: a short value is a parameter error, not a varint error.
    EXPECT_EQ(decodeFailure(hex("01 04 80")).getIf<TransportParameterError>()->kind,
              TransportParameterError::Kind::insufficientData);
}

TEST(TransportParameterCodec, ValueRanges) {
    // Without the two size bits 44af is 0x04af, or 1199, one below the limit; 44b0 is 1200 and
    // passes.
    EXPECT_EQ(invalidReason(hex("03 02 44af")), "max_udp_payload_size: Must be >= 1200, got 1199");
    EXPECT_EQ(TransportParameterCodec::decode(hex("03 02 44b0"))->maxUDPPayloadSize, 1200u);
    EXPECT_EQ(invalidReason(hex("03 02 43e8")), "max_udp_payload_size: Must be >= 1200, got 1000");
    EXPECT_EQ(TransportParameterCodec::decode(hex("0a 01 14"))->ackDelayExponent, 20u);
    EXPECT_EQ(invalidReason(hex("0a 01 15")), "ack_delay_exponent: Must be <= 20, got 21");
    // 16383 is also the largest two-byte varint, so the first refused value, 16384, needs the
    // four-byte form 80004000.
    EXPECT_EQ(TransportParameterCodec::decode(hex("0b 02 7fff"))->maxAckDelay, 16383u);
    EXPECT_EQ(invalidReason(hex("0b 04 80004000")), "max_ack_delay: Must be <= 16383, got 16384");
    EXPECT_EQ(invalidReason(hex("0e 01 00")), "active_connection_id_limit: Must be >= 2, got 0");
    EXPECT_EQ(invalidReason(hex("0e 01 01")), "active_connection_id_limit: Must be >= 2, got 1");
    EXPECT_EQ(TransportParameterCodec::decode(hex("0e 01 02"))->activeConnectionIDLimit, 2u);
    EXPECT_EQ(TransportParameterCodec::decode(hex("05 01 05"))->initialMaxStreamDataBidiLocal, 5u);
    // An empty value leaves no varint to read, so the error comes from the varint reader.
    EXPECT_EQ(*decodeFailure(hex("05 00")).getIf<Varint::DecodeError>(), Varint::DecodeError::insufficientData);
    // Even a single zero byte is refused, since the flag has no value that could mean false.
    EXPECT_EQ(invalidReason(hex("0c 01 00")), "disable_active_migration: Must be empty (zero-length)");
    EXPECT_EQ(invalidReason(hex("02 02 0000")), "stateless_reset_token: Must be exactly 16 bytes, got 2");
    // 0x15 is 21, and all 21 bytes follow, so the ID limit fails and not the length check.
    Bytes longCid = hex("0f 15");
    longCid.resize(longCid.size() + 21, 1);
    const auto cidError = decodeFailure(longCid);
    ASSERT_NE(cidError.getIf<ConnectionID::ConnectionIDError>(), nullptr);
    EXPECT_EQ(cidError.getIf<ConnectionID::ConnectionIDError>()->length, 21);
    EXPECT_EQ(cidError.description(), "tooLong(length: 21, maxAllowed: 20)");
}

TEST(TransportParameterCodec, PreferredAddressLayout) {
    // Zeroed so that the body starts with the preferred address: one code byte and one length
    // byte, then the value from offset 2.
    TransportParameters p;
    p.maxIdleTimeout = 0;
    p.initialMaxData = p.initialMaxStreamDataBidiLocal = p.initialMaxStreamDataBidiRemote = 0;
    p.initialMaxStreamDataUni = p.initialMaxStreamsBidi = p.initialMaxStreamsUni = 0;
    p.preferredAddress = PreferredAddress(ConnectionID(), Bytes(16, 0), "192.0.2.1", 443);
    Bytes body = TransportParameterCodec::encode(p);
    // The value opens with 4 address bytes and a big-endian port: 443 is 01bb.
    EXPECT_EQ(Bytes(body.begin() + 2, body.begin() + 8), hex("c0000201 01bb"));
    // Without a port the address is not written either; all 6 bytes are zero.
    p.preferredAddress = PreferredAddress(ConnectionID(), Bytes(16, 0), "192.0.2.1", std::nullopt);
    body = TransportParameterCodec::encode(p);
    EXPECT_EQ(Bytes(body.begin() + 2, body.begin() + 8), Bytes(6, 0));
    // Text that does not parse zeroes only the address, and the port is still written.
    p.preferredAddress = PreferredAddress(ConnectionID(), Bytes(16, 0), "192.0.2", 443);
    body = TransportParameterCodec::encode(p);
    EXPECT_EQ(Bytes(body.begin() + 2, body.begin() + 8), hex("00000000 01bb"));

    // 0x2c is 44: 4 + 2 for IPv4, 16 + 2 for IPv6, 1 for the ID length, 3 for the ID and 16 for
    // the token. The ID length therefore sits at offset 24 of the value.
    Bytes zeros = hex("0d 2c");
    zeros.resize(2 + 44, 0);
    zeros[2 + 24] = 3;  // a 3-byte connection ID
    zeros[2 + 25] = 0xab;
    const auto decoded = TransportParameterCodec::decode(zeros);
    ASSERT_TRUE(decoded.hasValue());
    const PreferredAddress& a = *decoded->preferredAddress;
    // All-zero IPv4 bytes decode to an address and port 0, while all-zero IPv6 bytes decode to no
    // address and no port.
    EXPECT_EQ(a.ipv4Address, "0.0.0.0");
    EXPECT_EQ(a.ipv4Port, 0);
    EXPECT_FALSE(a.ipv6Address.has_value());
    EXPECT_FALSE(a.ipv6Port.has_value());
    EXPECT_EQ(a.connectionID, ConnectionID(hex("ab0000")));
    EXPECT_EQ(a.statelessResetToken, Bytes(16, 0));
    Bytes short43 = hex("0d 2b");
    // After 25 fixed bytes and the 3-byte ID, 15 bytes are left, one short of the token.
    short43.resize(2 + 43, 0);
    short43[2 + 24] = 3;
    EXPECT_EQ(decodeFailure(short43).getIf<TransportParameterError>()->reason, "Invalid preferred address reset token");
    Bytes cid21 = hex("0d 29");
    cid21.resize(2 + 41, 0);
    // Only 16 bytes follow, fewer than 21, yet the error names the limit: the ID length is checked
    // against 20 before the bytes are counted.
    cid21[2 + 24] = 21;
    EXPECT_EQ(decodeFailure(cid21).getIf<TransportParameterError>()->reason, "Preferred address CID too long: 21 > 20");
    EXPECT_EQ(decodeFailure(hex("0d 03 000000")).getIf<TransportParameterError>()->reason,
              "Invalid preferred address IPv4");
    // The IPv4 part takes 6 of the 8 bytes, which leaves 2 where IPv6 needs 18.
    EXPECT_EQ(decodeFailure(hex("0d 08 0000000000000000")).getIf<TransportParameterError>()->reason,
              "Invalid preferred address IPv6");
}

TEST(TransportParameterCodec, IPv6TextForms) {
    // Packs groups into 16 bytes in network order, so 0x2001 becomes 20 01. It takes at most eight
    // groups, since the index is not checked; groups not given stay zero.
    auto fmt = [](std::initializer_list<std::uint16_t> groups) {
        std::array<std::uint8_t, 16> b{};
        std::size_t i = 0;
        for (auto g : groups) {
            b[i++] = static_cast<std::uint8_t>(g >> 8);
            b[i++] = static_cast<std::uint8_t>(g);
        }
        return TransportParameterCodec::formatIPv6Address(b);
    };
    EXPECT_EQ(fmt({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), "2001:db8::1");
    EXPECT_EQ(fmt({0, 0, 0, 0, 0, 0, 0, 1}), "::1");
    EXPECT_EQ(fmt({0xfe80, 0, 0, 0, 0, 0, 0, 0}), "fe80::");
    EXPECT_EQ(fmt({0, 0, 0, 0, 0, 0, 0, 0}), "::");
    // A single zero group is written out; only runs of two or more become "::".
    EXPECT_EQ(fmt({1, 0, 2, 0, 3, 0, 4, 0}), "1:0:2:0:3:0:4:0");
    // The longer run is shortened: three zeros win over the earlier two.
    EXPECT_EQ(fmt({1, 0, 0, 2, 0, 0, 0, 3}), "1:0:0:2::3");
    // With two runs of equal length the first is shortened.
    EXPECT_EQ(fmt({1, 0, 0, 2, 0, 0, 3, 4}), "1::2:0:0:3:4");

    const auto a = TransportParameterCodec::parseIPv6String("2001:db8::1");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(TransportParameterCodec::parseIPv6String("2001:DB8::1"), a);
    // A zone suffix after "%" is ignored.
    EXPECT_EQ(TransportParameterCodec::parseIPv6String("2001:db8::1%en0"), a);
    EXPECT_EQ(TransportParameterCodec::formatIPv6Address(*a), "2001:db8::1");
    EXPECT_FALSE(TransportParameterCodec::parseIPv6String("1:2:3:4:5:6:7:8:9").has_value());
    // Fewer than eight groups need a "::" to fill the gap.
    EXPECT_FALSE(TransportParameterCodec::parseIPv6String("1:2:3").has_value());
    EXPECT_EQ(TransportParameterCodec::formatIPv6Address(*TransportParameterCodec::parseIPv6String("1::2::3")),
              "1::2:3");
    const auto mapped = TransportParameterCodec::parseIPv6String("::ffff:192.0.2.1");
    ASSERT_TRUE(mapped.has_value());
    EXPECT_EQ(TransportParameterCodec::formatIPv6Address(*mapped), "::ffff");

    // An unparsable IPv6 text is written as 16 zero bytes (and decodes as no IPv6 address).
    TransportParameters p;
    p.preferredAddress = PreferredAddress(ConnectionID(hex("0102")), Bytes(16, 0), "10.0.0.1", 1, "1:2:3", 2);
    const auto back = TransportParameterCodec::decode(TransportParameterCodec::encode(p));
    ASSERT_TRUE(back.hasValue());
    EXPECT_FALSE(back->preferredAddress->ipv6Address.has_value());
}

TEST(TransportParameterCodec, ParameterTable) {
    // RFC 9000 defines the 17 codes 0x00 to 0x10; 0x20 from the datagram extension makes 18.
    EXPECT_EQ(allTransportParameterIDs.size(), 18u);
    EXPECT_EQ(transportParameterIDFromRawValue(0x20), TransportParameterID::maxDatagramFrameSize);
    EXPECT_FALSE(transportParameterIDFromRawValue(0x11).has_value());
    EXPECT_TRUE(isServerOnly(TransportParameterID::preferredAddress));
    // Both sides send this one, so it must also pass when a client is the sender.
    EXPECT_FALSE(isServerOnly(TransportParameterID::initialSourceConnectionID));
    EXPECT_TRUE(isRequired(TransportParameterID::initialSourceConnectionID));
    EXPECT_EQ(defaultValue(TransportParameterID::maxUDPPayloadSize), 65527u);
    // The flag has no default value to give, as its absence already means false.
    EXPECT_FALSE(defaultValue(TransportParameterID::disableActiveMigration).has_value());
}

// RFC 9000 sections 4.6, 18 and 18.2: the values a peer's parameters are
// refused for, each a TRANSPORT_PARAMETER_ERROR.
TEST(TransportParameterCodec, RefusalTable) {
    // A complete 41-byte address whose ID length is 0. It serves two cases: from a server the
    // empty ID is the fault, from a client the sender is, so the sender check must come first.
    Bytes emptyCidAddress = hex("0d 29");
    emptyCidAddress.resize(2 + 41, 0);
    struct Case {
        const char* name;
        Bytes body;
        bool sentByServer;
        std::string reason;  // "parameter: reason"
    };
    // An integer must fill its value exactly: 4064 reads as 2 bytes, so a third is an error. In
    // the stream cases d000000000000001 is 2^60 + 1 without its size bits, and all ff is 2^62 - 1.
    const Case cases[] = {
        {"bidi streams above 2^60", hex("08 08 d000000000000001"), true,
         "initial_max_streams_bidi: Must be <= 1152921504606846976, got 1152921504606846977"},
        {"uni streams above 2^60", hex("09 08 ffffffffffffffff"), true,
         "initial_max_streams_uni: Must be <= 1152921504606846976, got 4611686018427387903"},
        {"integer with a trailing byte", hex("04 03 4064 00"), true,
         "initial_max_data: Integer of 2 bytes in a value of 3 bytes"},
        {"one-byte integer padded", hex("01 02 05 ff"), false, "max_idle_timeout: Integer of 1 bytes in a value of 2 bytes"},
        {"preferred address without connection ID", emptyCidAddress, true,
         "preferred_address: Connection ID must not be empty"},
        {"original_destination_connection_id from a client", hex("00 04 01020304"), false,
         "original_destination_connection_id: Only a server may send it"},
        {"stateless_reset_token from a client", [] {
             // 16 token bytes, the correct length, so only the sender can be the reason for the
             // refusal.
             Bytes b = hex("02 10");
             b.resize(18, 7);
             return b;
         }(), false, "stateless_reset_token: Only a server may send it"},
        {"preferred_address from a client", emptyCidAddress, false, "preferred_address: Only a server may send it"},
        {"retry_source_connection_id from a client", hex("10 01 01"), false,
         "retry_source_connection_id: Only a server may send it"},
    };
    for (const Case& c : cases) {
        const auto r = TransportParameterCodec::decode(c.body, c.sentByServer);
        ASSERT_FALSE(r.hasValue()) << c.name;
        // The peer sees only this code, so each refusal must map to it whatever its reason text.
        EXPECT_EQ(r.error().transportErrorCode(), TransportErrorCode::transportParameterError) << c.name;
        const auto* tp = r.error().getIf<TransportParameterError>();
        ASSERT_NE(tp, nullptr) << c.name;
        EXPECT_EQ(tp->parameter + ": " + tp->reason, c.reason) << c.name;
    }
    // What stays allowed: exactly 2^60 streams, the server-only parameters from a server.
    EXPECT_EQ(TransportParameterCodec::decode(hex("08 08 d000000000000000"), true)->initialMaxStreamsBidi, 1ull << 60);
    EXPECT_TRUE(TransportParameterCodec::decode(hex("00 04 01020304 10 01 01"), true).hasValue());
    // The initial source connection ID is the ID parameter that a client may send.
    EXPECT_TRUE(TransportParameterCodec::decode(hex("0f 04 01020304"), false).hasValue());
}
