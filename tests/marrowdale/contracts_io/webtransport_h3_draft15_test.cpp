/*
 * Checks the QUIC variable-length integer codec and the WebTransport pieces that build on it:
 * stream prefixes, capsules and the test of whether a server offers what a session needs. Prefixes
 * and capsules are sequences of such integers, so their truncation errors carry the codec's own
 * message. The decoders take the offset by reference, and the tests pin its value after success
 * and after failure, because callers continue from it. Byte strings are written out by hand, so
 * encoding is not checked against decoding alone.
 */
#include "marrowdale/contracts/webtransport_h3_draft15.h"

#include <gtest/gtest.h>

namespace marrowdale::contracts {
namespace {

using ByteVector = std::vector<std::uint8_t>;

// Other exception types pass through and fail the test. The text returned on success differs from
// the messages expected here, so a call that wrongly succeeds is reported as a mismatch.
template <typename F>
std::string errorText(F&& f) {
    try {
        f();
    } catch (const WebTransportH3Error& error) {
        return error.what();
    }
    return "(no error)";
}

TEST(QUICVariableLengthIntegerTest, EncodesInTheShortestForm) {
    // The first byte gives two bits to the length, which leaves 6, 14, 30 or 62 bits for the
    // value. The rows sit on both sides of each step: 63 still fits in one byte, 64 needs two.
    const struct {
        std::uint64_t value;
        size_t length;
    } cases[] = {{0, 1},          {63, 1},         {64, 2}, {16383, 2}, {16384, 4}, {1073741823, 4},
                 {1073741824, 8}, {0x3fffffffffffffffULL, 8}};
    for (const auto& c : cases) {
        const auto bytes = QUICVariableLengthInteger::encode(c.value);
        EXPECT_EQ(bytes.size(), c.length) << c.value;
        size_t offset = 0;
        EXPECT_EQ(QUICVariableLengthInteger::decode(bytes, offset), c.value);
        EXPECT_EQ(offset, c.length);
    }
    // This is 2^62, the first value that no longer fits.
    EXPECT_EQ(errorText([] { QUICVariableLengthInteger::encode(0x4000000000000000ULL); }),
              "QUIC variable-length integer exceeds 62 bits");
}

// RFC 9000, appendix A.1: the sample decodings.
TEST(QUICVariableLengthIntegerTest, Rfc9000_A1_SampleDecodings) {
    // The top two bits of 0x7b are 01, so two bytes are read; the rest, 0x3bbd, is 15293. The last
    // two rows both give 37: the decoder must accept a longer form than necessary, although the
    // encoder does not produce it.
    const struct {
        ByteVector bytes;
        std::uint64_t value;
    } cases[] = {
        {{0xc2, 0x19, 0x7c, 0x5e, 0xff, 0x14, 0xe8, 0x8c}, 151288809941952652ULL},
        {{0x9d, 0x7f, 0x3e, 0x7d}, 494878333},
        {{0x7b, 0xbd}, 15293},
        {{0x25}, 37},
        {{0x40, 0x25}, 37},
    };
    for (const auto& c : cases) {
        size_t offset = 0;
        EXPECT_EQ(QUICVariableLengthInteger::decode(c.bytes, offset), c.value);
        EXPECT_EQ(offset, c.bytes.size());
    }
    EXPECT_EQ(QUICVariableLengthInteger::encode(151288809941952652ULL),
              (ByteVector{0xc2, 0x19, 0x7c, 0x5e, 0xff, 0x14, 0xe8, 0x8c}));
    EXPECT_EQ(QUICVariableLengthInteger::encode(494878333), (ByteVector{0x9d, 0x7f, 0x3e, 0x7d}));
    EXPECT_EQ(QUICVariableLengthInteger::encode(15293), (ByteVector{0x7b, 0xbd}));
}

TEST(QUICVariableLengthIntegerTest, TruncatedInputLeavesTheOffset) {
    const ByteVector bytes{0x25, 0x9d, 0x7f, 0x3e};
    // At offset 1 the byte 0x9d announces four bytes and only three are left.
    size_t offset = 1;
    EXPECT_EQ(errorText([&] { QUICVariableLengthInteger::decode(bytes, offset); }),
              "truncated QUIC variable-length integer");
    EXPECT_EQ(offset, 1u);
    offset = 4;
    EXPECT_EQ(errorText([&] { QUICVariableLengthInteger::decode(bytes, offset); }),
              "truncated QUIC variable-length integer");
    // Far past the end, size minus offset would wrap around as an unsigned number, so the position
    // has to be checked before such a subtraction.
    offset = 99;
    EXPECT_EQ(errorText([&] { QUICVariableLengthInteger::decode(bytes, offset); }),
              "truncated QUIC variable-length integer");
}

// Meets all the requirements, so that a test can break one of them and know which message to
// expect. The settings keys are, in order, those reported as SETTINGS_WT_ENABLED,
// SETTINGS_ENABLE_CONNECT_PROTOCOL and SETTINGS_H3_DATAGRAM.
WebTransportH3Preflight supportedPreflight() {
    WebTransportH3Preflight preflight;
    preflight.serverHTTP3Settings = {{0x2c7cf000, 5}, {0x08, 1}, {0x33, 1}};
    preflight.maxDatagramFrameSize = 65535;
    preflight.resetStreamAtEnabled = true;
    preflight.sessionEngineActive = true;
    preflight.dedicatedUDPPort = 4433;
    preflight.behindNginx = false;
    return preflight;
}

TEST(WebTransportH3PreflightTest, AcceptsACompleteServer) {
    const auto preflight = supportedPreflight();
    EXPECT_NO_THROW(preflight.validateServerSupport());
    EXPECT_EQ(preflight.unsupportedReason(), std::nullopt);
    EXPECT_EQ(preflight, supportedPreflight());
}

TEST(WebTransportH3PreflightTest, ReportsTheFirstUnmetRequirement) {
    using P = WebTransportH3Preflight;
    // The first two rows break several things at once and so fix the order of the checks: an
    // inactive engine is reported before missing settings, and so is the nginx edge. A setting or
    // frame size of 0 counts as missing, and 2 is not accepted where 1 is required.
    const struct {
        void (*change)(P&);
        const char* reason;
    } cases[] = {
        {[](P& p) { p = P{}; p.dedicatedUDPPort = 4433; },
         "Tern WebTransport session engine is not active on dedicated UDP port 4433"},
        {[](P& p) { p.behindNginx = true; p.serverHTTP3Settings.clear(); },
         "WebTransport must use the Tern server app dedicated UDP port, not the nginx HTTP/3 edge"},
        {[](P& p) { p.serverHTTP3Settings.erase(0x2c7cf000); }, "missing required HTTP/3 WebTransport setting SETTINGS_WT_ENABLED"},
        {[](P& p) { p.serverHTTP3Settings[0x2c7cf000] = 0; }, "missing required HTTP/3 WebTransport setting SETTINGS_WT_ENABLED"},
        {[](P& p) { p.serverHTTP3Settings[0x08] = 2; },
         "missing required HTTP/3 WebTransport setting SETTINGS_ENABLE_CONNECT_PROTOCOL"},
        {[](P& p) { p.serverHTTP3Settings.erase(0x33); }, "missing required HTTP/3 WebTransport setting SETTINGS_H3_DATAGRAM"},
        {[](P& p) { p.maxDatagramFrameSize.reset(); },
         "missing required QUIC WebTransport transport parameter max_datagram_frame_size"},
        {[](P& p) { p.maxDatagramFrameSize = 0; },
         "missing required QUIC WebTransport transport parameter max_datagram_frame_size"},
        {[](P& p) { p.resetStreamAtEnabled = false; },
         "missing required QUIC WebTransport transport parameter reset_stream_at"},
    };
    for (const auto& c : cases) {
        // Starts from a fresh copy each time, so that changes do not add up across rows.
        auto preflight = supportedPreflight();
        c.change(preflight);
        EXPECT_EQ(preflight.unsupportedReason(), std::optional<std::string>(c.reason));
        EXPECT_EQ(errorText([&] { preflight.validateServerSupport(); }), c.reason);
    }
}

TEST(WebTransportH3StreamPrefixTest, EncodesAndDecodesBothKinds) {
    using Kind = WebTransportH3StreamPrefix::Kind;
    const WebTransportH3StreamPrefix uni(Kind::unidirectional, 4);
    // The type 0x54 is above 63 and takes two bytes, 0x40 0x54, while session ID 4 fits in one.
    EXPECT_EQ(uni.encode(), (ByteVector{0x40, 0x54, 0x04}));
    const WebTransportH3StreamPrefix bidi(Kind::bidirectional, 0);
    EXPECT_EQ(bidi.encode(), (ByteVector{0x40, 0x41, 0x00}));

    ByteVector stream{0xff, 0x40, 0x54, 0x44, 0x00, 0xaa};
    // Starts after the stray 0xff. The ID 0x44 0x00 decodes to 1024, so four bytes are read and
    // the offset ends at 5, in front of the stream data 0xaa.
    size_t offset = 1;
    const auto decoded = WebTransportH3StreamPrefix::decode(stream, Kind::unidirectional, offset);
    EXPECT_EQ(decoded, WebTransportH3StreamPrefix(Kind::unidirectional, 1024));
    EXPECT_EQ(offset, 5u);
}

TEST(WebTransportH3StreamPrefixTest, RejectsBadSessionIDsAndWrongKinds) {
    using Kind = WebTransportH3StreamPrefix::Kind;
    // Client-initiated bidirectional stream IDs have both low bits clear, so they are multiples of
    // 4; 2 and 7 are not.
    EXPECT_EQ(errorText([] { WebTransportH3StreamPrefix(Kind::bidirectional, 2); }),
              "invalid WebTransport session ID 2; expected a client-initiated bidirectional QUIC stream ID");
    try {
        WebTransportH3StreamPrefix(Kind::unidirectional, 7);
        FAIL();
    } catch (const WebTransportH3Error& error) {
        EXPECT_EQ(error, WebTransportH3Error::invalidWebTransportSessionID(7));
        EXPECT_EQ(error.sessionID(), 7u);
    }

    const ByteVector bidiPrefix{0x40, 0x41, 0x04};
    size_t offset = 0;
    EXPECT_EQ(errorText([&] { WebTransportH3StreamPrefix::decode(bidiPrefix, Kind::unidirectional, offset); }),
              "invalid WebTransport stream prefix");
    // The next decode reuses this offset without a reset, so a wrong kind must leave it where it
    // was.
    EXPECT_EQ(offset, 0u);

    const ByteVector badSession{0x40, 0x41, 0x02, 0x99};
    EXPECT_EQ(errorText([&] { WebTransportH3StreamPrefix::decode(badSession, Kind::bidirectional, offset); }),
              "invalid WebTransport session ID 2; expected a client-initiated bidirectional QUIC stream ID");
    EXPECT_EQ(offset, 3u); // moved past the session id

    // The last 0x40 announces a two-byte session ID of which one byte is there. Unlike the refused
    // ID above, this leaves the offset at the start, although the stream type was complete.
    const ByteVector truncated{0x40, 0x41, 0x40};
    offset = 0;
    EXPECT_EQ(errorText([&] { WebTransportH3StreamPrefix::decode(truncated, Kind::bidirectional, offset); }),
              "truncated QUIC variable-length integer");
    EXPECT_EQ(offset, 0u);
}

TEST(WebTransportH3CapsuleTest, RoundTripsAndRejectsShortPayloads) {
    const WebTransportH3Capsule capsule(0x190b4d3f, {0x41, 0x00});
    const auto bytes = capsule.encode();
    // The type needs 30 bits at most, so it takes four bytes with 0x80 marking the length. Then
    // come the payload length 2 and the payload.
    EXPECT_EQ(bytes, (ByteVector{0x80 | 0x19, 0x0b, 0x4d, 0x3f, 0x02, 0x41, 0x00}));
    size_t offset = 0;
    EXPECT_EQ(WebTransportH3Capsule::decode(bytes, offset), capsule);
    EXPECT_EQ(offset, bytes.size());

    const ByteVector empty{0x00, 0x00};
    offset = 0;
    EXPECT_EQ(WebTransportH3Capsule::decode(empty, offset), WebTransportH3Capsule(0, {}));

    // The length says 10 and three bytes follow. The offset stays behind the type and length, at
    // 2, not at the start of the capsule.
    const ByteVector shortPayload{0x05, 0x0a, 0x01, 0x02, 0x03};
    offset = 0;
    EXPECT_EQ(errorText([&] { WebTransportH3Capsule::decode(shortPayload, offset); }),
              "truncated QUIC variable-length integer");
    EXPECT_EQ(offset, 2u);

    // A length near 2^62 must not wrap around the bounds check.
    const ByteVector huge{0x05, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01};
    offset = 0;
    EXPECT_EQ(errorText([&] { WebTransportH3Capsule::decode(huge, offset); }),
              "truncated QUIC variable-length integer");
}

TEST(WebTransportH3Draft15Test, ConstantsAndStreamIDs) {
    EXPECT_EQ(WebTransportH3Draft15::upgradeToken, "webtransport-h3");
    EXPECT_EQ(WebTransportH3Draft15::Setting::wtEnabled, 0x2c7cf000u);
    EXPECT_EQ(WebTransportH3Draft15::Capsule::wtMaxStreamsUni, 0x190b4d40u);
    EXPECT_TRUE(WebTransportH3Draft15::isClientInitiatedBidirectionalStreamID(0));
    EXPECT_TRUE(WebTransportH3Draft15::isClientInitiatedBidirectionalStreamID(8));
    // 1, 2 and 3 cover the other three patterns of the two low bits; 5 repeats the first with a
    // higher bit set.
    for (std::uint64_t id : {1, 2, 3, 5}) {
        EXPECT_FALSE(WebTransportH3Draft15::isClientInitiatedBidirectionalStreamID(id));
    }
}

} // namespace
} // namespace marrowdale::contracts
