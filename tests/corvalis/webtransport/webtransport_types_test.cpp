// Close information, session state, error codes and texts, stream prefixes,
// datagram framing and the initial-data buffer.
#include <gtest/gtest.h>

#include "corvalis/common/bytes.h"
#include "corvalis/http3/http3_stream_type.h"
#include "corvalis/webtransport/initial_data_buffer.h"
#include "corvalis/webtransport/webtransport_error.h"
#include "corvalis/webtransport/webtransport_stream_framing.h"

namespace corvalis::webtransport {
namespace {

// Pins the texts, numbers and bytes of the small WebTransport value types and framing helpers. The
// tests are independent and share only the two byte helpers. The parsing tests tell three outcomes
// apart: a value, an empty optional for empty input, and an error for a varint cut short. The
// split-read test chains two prefix readers over the same span, so the type, then the session ID,
// then the data are taken from it in order. The buffer test closes the set by draining stored
// bytes until nothing is left.
Bytes typesHex(std::string_view text) {
    return bytesFromHex(text);
}
// Copies the viewed bytes so that a parsed remainder or payload can be compared by content with an
// expected Bytes.
Bytes toBytes(ByteSpan s) {
    return Bytes(s.begin(), s.end());
}

TEST(WebTransportSessionCloseInfo, TextsAndState) {
    EXPECT_EQ(WebTransportSessionCloseInfo::noError().description(), "CloseInfo(code=0)");
    // Quotes inside the reason are printed without escaping, so the text is meant for reading and
    // cannot be parsed back reliably.
    EXPECT_EQ((WebTransportSessionCloseInfo{7, "say \"bye\""}).description(),
              "CloseInfo(code=7, reason=\"say \"bye\"\")");
    EXPECT_EQ(WebTransportSessionState::connecting().description(), "connecting");
    EXPECT_EQ(WebTransportSessionState::established().description(), "established");
    EXPECT_EQ(WebTransportSessionState::draining().description(), "draining");
    EXPECT_EQ(WebTransportSessionState::closed().description(), "closed");
    // A closed state prints its close information only when it carries some; code 0 still counts
    // as information.
    EXPECT_EQ(
        WebTransportSessionState::closed(WebTransportSessionCloseInfo::noError()).description(),
        "closed(CloseInfo(code=0))");
    EXPECT_EQ(WebTransportSessionState::closed(), WebTransportSessionState::closed());
    // Closing without information and closing with a default CloseInfo are different states, so
    // the absence must not be folded into code 0.
    EXPECT_NE(WebTransportSessionState::closed(),
              WebTransportSessionState::closed(WebTransportSessionCloseInfo{}));
    EXPECT_NE(WebTransportSessionState::closed(WebTransportSessionCloseInfo{1, ""}),
              WebTransportSessionState::closed(WebTransportSessionCloseInfo{2, ""}));
    EXPECT_EQ(WebTransportErrorCode::internalError, 255u);
    EXPECT_EQ(WebTransportErrorCode::serverGoingAway, 4u);
}

TEST(WebTransportStreamErrorCode, ContiguousBlockFromTheBase) {
    using namespace WebTransportStreamErrorCode;
    EXPECT_EQ(toHTTP3ErrorCode(0), 0x52E4A40Du);
    // The sum needs 64 bits: 0x52E4A40D + 0xFFFFFFFF = 0x152E4A40C. Narrowing it to 32 bits would
    // drop the leading 1.
    EXPECT_EQ(toHTTP3ErrorCode(0xFFFFFFFF), 0x152E4A40Cull);
    // One below the base and, on the next line, one past the last code: the block holds exactly
    // 2^32 values, with both ends included.
    EXPECT_FALSE(fromHTTP3ErrorCode(0x52E4A40D - 1));
    EXPECT_FALSE(fromHTTP3ErrorCode(0x52E4A40D + 0x100000000ull));
    EXPECT_FALSE(fromHTTP3ErrorCode(0));
    EXPECT_FALSE(fromHTTP3ErrorCode(UINT64_MAX));
    // The optional must hold 0 here. An empty one means the value lies outside the block, so
    // callers cannot treat application code 0 as absent.
    EXPECT_EQ(fromHTTP3ErrorCode(0x52E4A40D), 0u);
    EXPECT_EQ(fromHTTP3ErrorCode(0x52E4A40D + 0xFFFFFFFFull), 0xFFFFFFFFu);
    // Code 9 lands on a reserved code point and is kept.
    EXPECT_EQ((toHTTP3ErrorCode(9) - 0x21) % 0x1f, 0u);
    EXPECT_EQ(fromHTTP3ErrorCode(toHTTP3ErrorCode(9)), 9u);
    EXPECT_TRUE(isWebTransportCode(0x52E4A40D));
    EXPECT_FALSE(isWebTransportCode(0x100));
}

TEST(WebTransportError, Texts) {
    // An optional part that is absent leaves out its punctuation as well, while one that is
    // present but empty keeps it: status 429 with "" ends in a colon and a space, whereas 404 with
    // nullopt ends at the number. An underlying error follows in parentheses.
    const std::pair<WebTransportError, const char*> cases[] = {
        {WebTransportError::sessionClosed(std::nullopt), "WebTransport session closed"},
        {WebTransportError::sessionClosed(WebTransportSessionCloseInfo::noError()),
         "WebTransport session closed: CloseInfo(code=0)"},
        {WebTransportError::sessionRejected(404, "Not Found"),
         "WebTransport session rejected with status 404: Not Found"},
        {WebTransportError::sessionRejected(404, std::nullopt),
         "WebTransport session rejected with status 404"},
        {WebTransportError::sessionRejected(429, ""),
         "WebTransport session rejected with status 429: "},
        {WebTransportError::peerDoesNotSupportWebTransport("no CONNECT"),
         "Peer does not support WebTransport: no CONNECT"},
        {WebTransportError::maxSessionsExceeded(0),
         "Maximum WebTransport sessions exceeded (limit: 0)"},
        {WebTransportError::streamError("s"), "WebTransport stream error: s"},
        {WebTransportError::streamError("s", "u"), "WebTransport stream error: s (u)"},
        {WebTransportError::datagramError("d", "too big"),
         "WebTransport datagram error: d (too big)"},
        {WebTransportError::capsuleError("c"), "WebTransport capsule error: c"},
        {WebTransportError::invalidSessionID(4), "Invalid WebTransport session ID: 4"},
        {WebTransportError::invalidStream("x"), "Invalid WebTransport stream: x"},
        {WebTransportError::unknownStream(9), "Unknown WebTransport stream: 9"},
        {WebTransportError::internalError("Failed to create WebTransport session"),
         "WebTransport internal error: Failed to create WebTransport session"},
        {WebTransportError::internalError("Failed to create WebTransport session", "boom"),
         "WebTransport internal error: Failed to create WebTransport session (boom)"},
        {WebTransportError::http3Error("h", "H3_FRAME_ERROR (0x106)"),
         "WebTransport HTTP/3 error: h (H3_FRAME_ERROR (0x106))"},
        {WebTransportError::sessionNotEstablished(), "WebTransport session not established"},
    };
    // Compares the characters that what() points to, not the pointers.
    for (const auto& [error, text] : cases) EXPECT_STREQ(error.what(), text);
    EXPECT_EQ(WebTransportError::sessionRejected(404, std::nullopt).number(), 404);
    EXPECT_EQ(WebTransportError::sessionClosed(WebTransportSessionCloseInfo{3, "r"}).closeInfo(),
              (WebTransportSessionCloseInfo{3, "r"}));
    // The message alone, without the leading words and the underlying error.
    EXPECT_EQ(WebTransportError::capsuleError("c").detail(), "c");
    EXPECT_EQ(WebTransportError::datagramError("d", "too big").detail(), "d");
    // This error carries only a number, so there is no message to return and the detail is empty.
    EXPECT_EQ(WebTransportError::unknownStream(9).detail(), "");
}

TEST(WebTransportStreamFraming, PrefixBytes) {
    // The stream type 0x54 is 84, too large for the 63 that fits a one-byte varint, so it is
    // written as 4054. The session ID follows directly.
    EXPECT_EQ(WebTransportStreamFraming::unidirectionalHeader(0), typesHex("4054 00"));
    EXPECT_EQ(WebTransportStreamFraming::unidirectionalHeader(4), typesHex("4054 04"));
    EXPECT_EQ(WebTransportStreamFraming::bidirectionalHeader(0), typesHex("00"));
    // 64 is the first ID that needs two bytes. No stream type comes before the ID in this header.
    EXPECT_EQ(WebTransportStreamFraming::bidirectionalHeader(64), typesHex("4040"));
    EXPECT_TRUE(WebTransportStreamClassification::isWebTransportStream(0x54));
    for (std::uint64_t t : {0x41ull, 0x00ull, 0x02ull})
        EXPECT_FALSE(WebTransportStreamClassification::isWebTransportStream(t));
    EXPECT_EQ(description(WebTransportStreamDirection::bidirectional), "bidirectional");
    EXPECT_EQ(description(WebTransportStreamDirection::unidirectional), "unidirectional");
}

TEST(WebTransportStreamFraming, ReadingTheSessionID) {
    // No input at all is a success without a value, which tells the caller to wait for data.
    auto empty = WebTransportStreamFraming::readBidirectionalSessionID({});
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->has_value());
    // The input gets a name because remaining is read after the call, and a view into a temporary
    // would dangle by then.
    const Bytes one = typesHex("04");
    auto four = WebTransportStreamFraming::readBidirectionalSessionID(one);
    ASSERT_TRUE(four && four->has_value());
    EXPECT_EQ((*four)->sessionID, 4u);
    EXPECT_TRUE((*four)->remaining.empty());
    const Bytes withData = typesHex("04 6162");
    auto data = WebTransportStreamFraming::readUnidirectionalSessionID(withData);
    ASSERT_TRUE(data && data->has_value());
    EXPECT_EQ((*data)->sessionID, 4u);
    EXPECT_EQ(toBytes((*data)->remaining), typesHex("6162"));
    // The byte 40 announces a two-byte varint whose second byte is absent. Here that is an error,
    // unlike a cut capsule, which the capsule codec reports as incomplete.
    auto cut = WebTransportStreamFraming::readBidirectionalSessionID(typesHex("40"));
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), Varint::DecodeError::insufficientData);
}

TEST(WebTransportStreamFraming, UnidirectionalPrefixSplitAcrossReads) {
    // Stream type then session ID 256, each reassembled from reads cut at
    // every point, then the data.
    const Bytes wire = typesHex("4054 4100 616263");
    // With a cut at 3, the first part is 4054 41: the type takes two bytes and the session reader
    // keeps 41. The second part supplies 00, giving 0x100 = 256, and 616263 is left as data. Cuts
    // at 0 and at the full size make one part empty.
    for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
        http3::VarintPrefixReader type;
        http3::VarintPrefixReader session;
        Bytes data;
        for (ByteSpan part : {ByteSpan(wire).first(cut), ByteSpan(wire).subspan(cut)}) {
            // feed returns false until its varint is complete, and it moves part past the bytes it
            // takes. Once complete it must return true and take nothing, or the second part would
            // lose session or data bytes.
            if (!type.feed(part)) continue;
            if (!session.feed(part)) continue;
            // Whatever both readers left in part is stream data, and it must be kept because it
            // arrived in the same read as the prefix.
            data.insert(data.end(), part.begin(), part.end());
        }
        ASSERT_TRUE(type.isComplete() && session.isComplete()) << cut;
        EXPECT_EQ(type.value(), kWebTransportUniStreamType);
        EXPECT_EQ(session.value(), 256u);
        EXPECT_EQ(data, typesHex("616263")) << cut;
    }
}

TEST(WebTransportDatagramFraming, FrameAndParse) {
    // The quarter stream ID is a varint placed before the payload. No payload length is written,
    // so the payload runs to the end of the datagram.
    EXPECT_EQ(WebTransportDatagramFraming::frameDatagram(typesHex("aabbcc"), 2), typesHex("02 aabbcc"));
    EXPECT_EQ(WebTransportDatagramFraming::frameDatagram(typesHex("aa"), 64), typesHex("4040 aa"));
    const Bytes d = typesHex("01aabb");
    auto parsed = WebTransportDatagramFraming::parseDatagram(d);
    ASSERT_TRUE(parsed && parsed->has_value());
    EXPECT_EQ((*parsed)->quarterStreamID, 1u);
    EXPECT_EQ(toBytes((*parsed)->payload), typesHex("aabb"));
    const Bytes lone = typesHex("02");
    // An ID with nothing after it is a valid datagram with an empty payload, which differs from
    // the empty input below that yields no value.
    auto emptyPayload = WebTransportDatagramFraming::parseDatagram(lone);
    ASSERT_TRUE(emptyPayload && emptyPayload->has_value());
    EXPECT_EQ((*emptyPayload)->quarterStreamID, 2u);
    EXPECT_TRUE((*emptyPayload)->payload.empty());
    auto cut = WebTransportDatagramFraming::parseDatagram(typesHex("40"));
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), Varint::DecodeError::insufficientData);
    auto none = WebTransportDatagramFraming::parseDatagram({});
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
}

TEST(InitialDataBuffer, DrainsInOrderAndOnlyOnce) {
    InitialDataBuffer buffer(typesHex("00010203040506070809"));
    // The argument is an upper bound: 4 and 4 leave 2 of the ten bytes, and asking for 100 then
    // returns just those 2.
    EXPECT_EQ(buffer.drain(4), typesHex("00010203"));
    EXPECT_EQ(buffer.drain(4), typesHex("04050607"));
    EXPECT_EQ(buffer.size(), 2u);
    EXPECT_EQ(buffer.drain(100), typesHex("0809"));
    // An exhausted buffer returns no value instead of an empty Bytes, so a loop can stop on the
    // missing value.
    EXPECT_FALSE(buffer.drain(100));
    EXPECT_FALSE(buffer.drain());
    InitialDataBuffer all(typesHex("0102"));
    // Without an argument, drain hands over everything in one piece.
    EXPECT_EQ(all.drain(), typesHex("0102"));
    EXPECT_FALSE(all.drain());
    InitialDataBuffer empty({});
    // A buffer built empty behaves like one already drained, with or without a limit.
    EXPECT_FALSE(empty.drain());
    EXPECT_FALSE(empty.drain(1));
}

}  // namespace
}  // namespace corvalis::webtransport
