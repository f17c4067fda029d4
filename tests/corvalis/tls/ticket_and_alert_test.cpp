// NewSessionTicket, session ticket data and alerts.

#include <gtest/gtest.h>

#include "corvalis/tls/new_session_ticket.h"
#include "corvalis/tls/session_ticket_data.h"
#include "corvalis/tls/tls_alert.h"
#include "corvalis/tls/tls_handshake_error.h"
#include "tls_test_util.h"

namespace corvalis::tls {
namespace {

using test::failsWith;
using test::fromHex;
using test::insufficient;
using test::invalid;

// Checks session tickets from the wire message to the stored form used for resumption, then alerts
// and the handshake errors that map to them. Ticket tests cover the message layout, the lifetime
// limit, and the age arithmetic that feeds a PSK identity. Alert tests follow a description
// through the two-byte form, the record form and the QUIC error code, which must agree. Times are
// passed in as plain numbers, so no test depends on a clock.
TEST(NewSessionTicket, EncodesTheBody) {
    const NewSessionTicket ticket(3600, 5, Bytes(8, 0x11), fromHex("abcd"), {});
    const Bytes body = ticket.encode();
    // 0e10 is 3600. The sizes add up to 4 + 4 + 1 + 8 + 2 + 2 + 2 = 23, which returns as 0x17 in
    // the message header below.
    EXPECT_EQ(body, fromHex("00000e10 00000005 08 1111111111111111 0002 abcd 0000"));
    EXPECT_EQ(body.size(), 23u);
    EXPECT_EQ(ticket.encodeMessage(), test::concat(fromHex("04000017"), body));
    EXPECT_EQ(*NewSessionTicket::decode(body), ticket);
}

TEST(NewSessionTicket, EarlyDataAndUnknownExtensions) {
    const NewSessionTicket ticket(60, 0, {}, fromHex("01"),
                                  {EarlyDataExtension::newSessionTicket(EarlyDataExtension::quicMaxEarlyDataSize),
                                   UnknownExtension{0x7777, fromHex("beef")}});
    const Bytes body = ticket.encode();
    // Skipping 24 hex digits passes 12 bytes: lifetime 4, age add 4, empty nonce 1, ticket length
    // 2 and ticket 1. The extensions length 000e is 14, from 8 bytes of early data and 6 of the
    // unknown extension.
    EXPECT_EQ(test::toHex(body).substr(24), "000e" "002a0004ffffffff" "77770002beef");
    auto decoded = NewSessionTicket::decode(body);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(*decoded, ticket);
    // Inside this message early data carries a 4-byte size, so a 2-byte body fails even though its
    // framing is right.
    EXPECT_TRUE(failsWith(NewSessionTicket::decode(fromHex("0000003c 00000000 00 0001 01 0006 002a 0002 0000")),
                          invalid("EarlyData in NewSessionTicket: expected 4 bytes")));
}

TEST(NewSessionTicket, LifetimeIsCappedAtSevenDays) {
    // 604800 is 7 * 86400 seconds. A larger lifetime is lowered and not rejected, both when
    // decoding and when constructing; 604800 itself stays as it is.
    EXPECT_EQ(NewSessionTicket::decode(fromHex("ffffffff 00000000 00 0001 01 0000"))->ticketLifetime, 604800u);
    EXPECT_EQ(NewSessionTicket(604801, 0, {}, fromHex("01"), {}).ticketLifetime, 604800u);
    EXPECT_EQ(NewSessionTicket(604800, 0, {}, fromHex("01"), {}).ticketLifetime, 604800u);
}

TEST(NewSessionTicket, EmptyTicketFailsBeforeTheExtensions) {
    // The extensions length ffff has nothing behind it and could not be read either, so getting
    // the ticket error proves that the empty ticket is caught first.
    EXPECT_TRUE(failsWith(NewSessionTicket::decode(fromHex("0000003c 00000000 00 0000 ffff")),
                          invalid("NewSessionTicket: ticket must not be empty")));
    EXPECT_TRUE(failsWith(NewSessionTicket::decode(fromHex("0000003c 00000000 00 0001")), insufficient(1, 0)));
}

// Builds a ticket in which just the values that matter to validity and age vary. Receive time and
// lifetime are in seconds, while ageAdd is added to an age in milliseconds.
SessionTicketData ticketData(double receiveTime, std::uint32_t lifetime, std::uint32_t ageAdd) {
    return SessionTicketData{fromHex("7465"), Bytes(32, 1), 0, ageAdd, receiveTime, lifetime,
                             CipherSuite::tls_aes_128_gcm_sha256, "example.com", "h3"};
}

TEST(SessionTicketData, ValidFromReceiptUntilItsLifetime) {
    const auto ticket = ticketData(1000.0, 60, 0);
    EXPECT_TRUE(ticket.isValid(1000.0));
    // A time before receipt is outside the range, as when the clock has been set back.
    EXPECT_FALSE(ticket.isValid(999.0));
    EXPECT_TRUE(ticket.isValid(1059.5));
    // The end is exclusive: 1000 + 60 = 1060 is already too late. By the same rule a lifetime of 0
    // is not valid even at the moment of receipt.
    EXPECT_FALSE(ticket.isValid(1060.0));
    EXPECT_FALSE(ticketData(1000.0, 0, 0).isValid(1000.0));
}

TEST(SessionTicketData, ObfuscatedAge) {
    // 2.5 seconds are 2500 ms, plus the add value 10.
    EXPECT_EQ(ticketData(0, 60, 10).obfuscatedAge(2.5), 2510u);
    EXPECT_EQ(ticketData(0, 60, 0).obfuscatedAge(0.0004), 0u);
    // The add value is 2^32 - 1000, so adding 1500 ms passes 2^32 by 500.
    EXPECT_EQ(ticketData(0, 60, 0xFFFFFFFFu - 999).obfuscatedAge(1.5), 500u);  // wraps modulo 2^32
    // Outside the valid range the age is clamped, never undefined.
    EXPECT_EQ(ticketData(100, 60, 7).obfuscatedAge(50), 7u);
    EXPECT_EQ(ticketData(0, 60, 1).obfuscatedAge(1e12), 0u);  // 2^32 - 1 ms, plus 1, wraps
    const auto ticket = ticketData(0, 60, 10);
    const PskIdentity identity = PskIdentity::fromTicket(ticket, 2.5);
    EXPECT_EQ(identity.identity, ticket.ticket);
    EXPECT_EQ(identity.obfuscatedTicketAge, 2510u);
}

TEST(EarlyDataIndication, OptionalSize) {
    EXPECT_EQ(EarlyDataIndication{16}.encode(), fromHex("00000010"));
    EXPECT_TRUE(EarlyDataIndication{}.encode().empty());
    // An empty body is valid and means that no size was given, which differs from a size of zero.
    // A body that is present needs 4 bytes, so 3 fail below.
    EXPECT_FALSE(EarlyDataIndication::decode({})->maxEarlyDataSize);
    EXPECT_EQ(EarlyDataIndication::decode(fromHex("00000010"))->maxEarlyDataSize, 16u);
    EXPECT_TRUE(failsWith(EarlyDataIndication::decode(fromHex("000001")), insufficient(4, 3)));
}

TEST(TLSAlert, DecodesLevelThenDescription) {
    EXPECT_EQ(*TLSAlert::decode(fromHex("0228")), TLSAlert(AlertLevel::fatal, AlertDescription::handshakeFailure));
    EXPECT_EQ(*TLSAlert::decode(fromHex("0100")), TLSAlert::closeNotify);
    // The level is taken as sent.
    EXPECT_EQ(*TLSAlert::decode(fromHex("0128")), TLSAlert(AlertLevel::warning, AlertDescription::handshakeFailure));
    struct Row {
        const char* bytes;
        const char* text;
    };
    // 0063 has a bad level and a bad description, and the level is the one reported, so it is
    // checked first. 0x63 is 99 in the text. The last row shows that bytes after a complete alert
    // are an error.
    for (const Row& row : {Row{"02", "Alert too short"}, Row{"", "Alert too short"},
                           Row{"0328", "Unknown alert level: 3"}, Row{"0063", "Unknown alert level: 0"},
                           Row{"0263", "Unknown alert description: 99"}, Row{"0128ff", "Alert: 1 trailing bytes"}}) {
        EXPECT_TRUE(failsWith(TLSAlert::decode(fromHex(row.bytes)), invalid(row.text))) << row.bytes;
    }
}

TEST(TLSAlert, WireFormsAndText) {
    EXPECT_EQ(TLSAlert::handshakeFailure.encode(), fromHex("0228"));
    // The record header is content type 0x15, version 0303 and length 2, followed by the same two
    // bytes that encode() gives.
    EXPECT_EQ(TLSAlert::handshakeFailure.encodeAsRecord(), fromHex("15030300020228"));
    EXPECT_EQ(TLSAlert::handshakeFailure.description(), "TLSAlert(fatal: handshake_failure)");
    EXPECT_EQ(TLSAlert::closeNotify.description(), "TLSAlert(warning: close_notify)");
    // With a description alone, the constructor derives the level: closing and cancelling are
    // warnings, unknownCA is fatal.
    EXPECT_EQ(TLSAlert(AlertDescription::userCanceled).level, AlertLevel::warning);
    EXPECT_EQ(TLSAlert(AlertDescription::closeNotify).level, AlertLevel::warning);
    EXPECT_EQ(TLSAlert(AlertDescription::unknownCA).level, AlertLevel::fatal);
}

TEST(TLSAlert, EveryDescriptionRoundTripsThroughTheQuicErrorCode) {
    int known = 0;
    for (int code = 0; code < 256; ++code) {
        const auto description = alertDescriptionFromCode(static_cast<std::uint8_t>(code));
        const auto fromQuic = TLSAlert::fromQUICErrorCode(0x100 + static_cast<std::uint64_t>(code));
        // Both lookups must agree on which of the 256 codes exist, so the unknown codes are tested
        // here before the loop skips them.
        ASSERT_EQ(description.has_value(), fromQuic.has_value()) << code;
        if (!description) continue;
        ++known;
        EXPECT_EQ(fromQuic->alertDescription, *description);
        EXPECT_EQ(fromQuic->quicErrorCode(), 0x100u + static_cast<std::uint64_t>(code));
        // The QUIC code has no room for a level, so it has to be derived again from the
        // description.
        EXPECT_EQ(fromQuic->level, isFatal(*description) ? AlertLevel::fatal : AlertLevel::warning);
        EXPECT_FALSE(tls::description(*description).empty());
        EXPECT_EQ(*TLSAlert::decode(TLSAlert(*description).encode()), TLSAlert(*description));
    }
    // Fixes the size of the set, so adding or dropping a description also means changing this
    // number.
    EXPECT_EQ(known, 27);
    // The QUIC code is 0x100 plus the alert code: 120 is 0x78, which gives 0x178.
    EXPECT_EQ(TLSAlert::noApplicationProtocol.quicErrorCode(), 0x178u);
    EXPECT_EQ(TLSAlert::closeNotify.quicErrorCode(), 0x100u);
    EXPECT_EQ(TLSAlert::fromQUICErrorCode(0x15a), TLSAlert(AlertLevel::warning, AlertDescription::userCanceled));
    EXPECT_EQ(TLSAlert::fromQUICErrorCode(0x128), TLSAlert::handshakeFailure);
    // 0xff and 0x200 lie just outside the 256-code range, 0x101 is inside it but has no
    // description, and the last is the largest 64-bit value.
    for (const std::uint64_t code : {0xffull, 0x200ull, 0x101ull, 0xffffffffffffffffull}) {
        EXPECT_FALSE(TLSAlert::fromQUICErrorCode(code)) << code;
    }
}

TEST(TLSHandshakeError, TextsAndAlerts) {
    const TLSHandshakeError withText(TLSHandshakeError::Kind::unexpectedMessage, "Unexpected ClientHello");
    EXPECT_STREQ(withText.what(), "Unexpected ClientHello");
    EXPECT_EQ(withText.toAlert(), TLSAlert::unexpectedMessage);
    EXPECT_EQ(TLSHandshakeError(TLSHandshakeError::Kind::noALPNMatch).toAlert(), TLSAlert::noApplicationProtocol);
    EXPECT_EQ(TLSHandshakeError(TLSHandshakeError::Kind::certificateRequired).toAlert().alertDescription,
              AlertDescription::certificateRequired);
    // The error kind and the alert need not share a name: a failed Finished check is sent as
    // decrypt_error.
    EXPECT_EQ(TLSHandshakeError(TLSHandshakeError::Kind::finishedVerificationFailed).toAlert(), TLSAlert::decryptError);
    EXPECT_EQ(withText, TLSHandshakeError(TLSHandshakeError::Kind::unexpectedMessage, "Unexpected ClientHello"));
    // Equality covers the text as well as the kind.
    EXPECT_FALSE(withText == TLSHandshakeError(TLSHandshakeError::Kind::unexpectedMessage, "other"));
}

}  // namespace
}  // namespace corvalis::tls
