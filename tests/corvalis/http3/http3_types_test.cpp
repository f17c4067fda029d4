// Settings values, stream types, error codes and the reassembly of a
// stream's leading varint.
#include <gtest/gtest.h>

#include <functional>

#include "corvalis/common/bytes.h"
#include "corvalis/http3/http3_error.h"
#include "corvalis/http3/http3_frame_codec.h"
#include "corvalis/http3/http3_settings.h"
#include "corvalis/http3/http3_stream_type.h"

namespace corvalis::http3 {
namespace {

// Callers put spaces in the text to set a type apart from the bytes after it, so the conversion
// has to skip them.
Bytes typesHex(std::string_view text) {
    return bytesFromHex(text);
}

// Only values that differ from the defaults are written, both in the description and on the wire.
// That is why default settings encode to nothing.
TEST(HTTP3Settings, DefaultsAndPresets) {
    const HTTP3Settings defaults;
    EXPECT_EQ(defaults.description(), "HTTP3Settings(defaults)");
    EXPECT_EQ(defaults, HTTP3Settings::literalOnly());
    EXPECT_TRUE(HTTP3FrameCodec::encodeSettings(defaults).empty());
    EXPECT_TRUE(defaults.isLiteralOnly());
    EXPECT_FALSE(defaults.usesDynamicTable());
    EXPECT_FALSE(defaults.hasFieldSectionSizeLimit());

    const HTTP3Settings wt = HTTP3Settings::webTransport(1);
    EXPECT_EQ(wt.description(),
              "HTTP3Settings(enableConnectProtocol=true, enableH3Datagram=true, "
              "webtransportMaxSessions=1)");
    EXPECT_TRUE(wt.isWebTransportReady());
    // A session limit of 0 is a set value and not the same as no value. It shows in the
    // description, but it leaves the settings not ready for WebTransport.
    EXPECT_FALSE(HTTP3Settings::webTransport(0).isWebTransportReady());
    EXPECT_EQ(HTTP3Settings::webTransport(0).description(),
              "HTTP3Settings(enableConnectProtocol=true, enableH3Datagram=true, "
              "webtransportMaxSessions=0)");

    const HTTP3Settings& small = HTTP3Settings::smallDynamicTable();
    EXPECT_EQ(
        small.description(),
        "HTTP3Settings(maxTableCapacity=4096, maxFieldSectionSize=65536, qpackBlockedStreams=100)");
    EXPECT_TRUE(small.usesDynamicTable());
    EXPECT_FALSE(small.isLiteralOnly());
    EXPECT_TRUE(small.hasFieldSectionSizeLimit());
    EXPECT_EQ(HTTP3Settings::largeDynamicTable(),
              HTTP3Settings(16384, 262144, 200, false, false, std::nullopt));

    HTTP3Settings unknown;
    // Unknown settings show up only as a count, not with their identifiers or values.
    unknown.additionalSettings = {{0x21, 1}, {0x40, 2}};
    EXPECT_EQ(unknown.description(), "HTTP3Settings(+2 unknown)");
}

// Additional settings take part in equality, but a different value in them does not change the
// hash. Equal objects still have equal hashes, which is what unordered containers need, and a
// collision like this one only costs a comparison.
TEST(HTTP3Settings, EqualityAndHashing) {
    HTTP3Settings a;
    HTTP3Settings b;
    a.additionalSettings = {{0x21, 1}};
    b.additionalSettings = {{0x21, 2}};
    EXPECT_NE(a, b);
    EXPECT_EQ(std::hash<HTTP3Settings>{}(a), std::hash<HTTP3Settings>{}(b));
    EXPECT_NE(HTTP3Settings::webTransport(1), HTTP3Settings::webTransport(2));
}

// For the table capacity, the blocked streams and the section size the smaller side wins: 16384
// against 4096 gives 4096, 200 against 100 gives 100, and 262144 against 65536 gives 65536.
TEST(HTTP3Settings, EffectiveSendLimits) {
    const HTTP3Settings limits =
        HTTP3Settings::largeDynamicTable().effectiveSendLimits(HTTP3Settings::smallDynamicTable());
    EXPECT_EQ(limits.maxTableCapacity, 4096u);
    EXPECT_EQ(limits.qpackBlockedStreams, 100u);
    EXPECT_EQ(limits.maxFieldSectionSize, 65536u);

    HTTP3Settings peer = HTTP3Settings::webTransport(4);
    peer.additionalSettings = {{0x21, 1}};
    const HTTP3Settings ours;
    // A feature is on only if both sides enable it, so the peer's two flags become false against
    // our defaults. The session limit still comes through as the peer's 4 although ours is unset,
    // and the peer's unknown settings are dropped.
    const HTTP3Settings combined = ours.effectiveSendLimits(peer);
    EXPECT_FALSE(combined.enableConnectProtocol);
    EXPECT_FALSE(combined.enableH3Datagram);
    EXPECT_EQ(combined.webtransportMaxSessions, 4u);
    EXPECT_TRUE(combined.additionalSettings.empty());
    EXPECT_TRUE(HTTP3Settings::webTransport(1).effectiveSendLimits(peer).enableConnectProtocol);
}

// Push is the type that only a server may open, and it is not critical, while the control stream
// is not bound to the server. A value without a known type, such as 0x04, gives no result from
// fromWireValue but can still be classified.
TEST(HTTP3StreamType, TypesAndClassification) {
    EXPECT_EQ(HTTP3StreamTypes::description(HTTP3StreamType::control), "Control(0x00)");
    EXPECT_EQ(HTTP3StreamTypes::description(HTTP3StreamType::push), "Push(0x01)");
    EXPECT_EQ(HTTP3StreamTypes::description(HTTP3StreamType::qpackEncoder), "QPACKEncoder(0x02)");
    EXPECT_EQ(HTTP3StreamTypes::description(HTTP3StreamType::qpackDecoder), "QPACKDecoder(0x03)");
    EXPECT_FALSE(HTTP3StreamTypes::isCritical(HTTP3StreamType::push));
    EXPECT_TRUE(HTTP3StreamTypes::isServerOnly(HTTP3StreamType::push));
    EXPECT_TRUE(HTTP3StreamTypes::isSingleton(HTTP3StreamType::qpackDecoder));
    EXPECT_FALSE(HTTP3StreamTypes::isServerOnly(HTTP3StreamType::control));
    EXPECT_FALSE(HTTP3StreamTypes::fromWireValue(0x04));
    EXPECT_EQ(HTTP3StreamTypes::encode(HTTP3StreamType::qpackDecoder), typesHex("03"));

    using C = HTTP3StreamClassification;
    EXPECT_EQ(C::classify(0x00), (C{C::Known{HTTP3StreamType::control}}));
    // Grease values have the form 0x21 + 31 * N, so 0x21 and 0x40 belong to them. 0x20 lies below
    // the first one, and 0x54 is 84, which is 51 above 0x21 and no multiple of 31, so both are
    // unknown.
    EXPECT_EQ(C::classify(0x21), (C{C::Grease{0x21}}));
    EXPECT_EQ(C::classify(0x40), (C{C::Grease{0x40}}));
    EXPECT_EQ(C::classify(0x04), (C{C::Unknown{0x04}}));
    EXPECT_EQ(C::classify(0x20), (C{C::Unknown{0x20}}));
    EXPECT_EQ(C::classify(0x54), (C{C::Unknown{0x54}}));
    EXPECT_EQ(C::classify(0x00).description(), "known(Control(0x00))");
    // Grease and unknown values are printed in decimal, so 0x21 appears as 33, whereas known types
    // are printed in hexadecimal.
    EXPECT_EQ(C::classify(0x21).description(), "grease(33)");
    EXPECT_EQ(C::classify(0x54).description(), "unknown(84)");
    EXPECT_EQ(HTTP3GreaseStreamType::greaseValue(0), 0x21u);
    EXPECT_EQ(HTTP3GreaseStreamType::greaseValue(1), 0x40u);
}

// There are three outcomes to tell apart: success without a value for empty input, an error for a
// varint that is cut off, and a pair of value and length otherwise.
TEST(HTTP3StreamType, DecodeAtTheStartOfAStream) {
    auto empty = HTTP3StreamTypes::decode({});
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->has_value());
    // The top two bits of 0x40 are 01, which announces a varint of two bytes, and the second one
    // is not there.
    auto cut = HTTP3StreamTypes::decode(typesHex("40"));
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), Varint::DecodeError::insufficientData);
    auto control = HTTP3StreamTypes::decode(typesHex("00 0400"));
    ASSERT_TRUE(control && control->has_value());
    EXPECT_EQ(**control, (std::pair<std::uint64_t, std::size_t>{0, 1}));
    // The bytes 40 54 are a two-byte varint with the value 0x54. The length of 2 tells the caller
    // where the rest of the stream begins.
    auto webTransport = HTTP3StreamTypes::decode(typesHex("4054 01"));
    ASSERT_TRUE(webTransport && webTransport->has_value());
    EXPECT_EQ(**webTransport, (std::pair<std::uint64_t, std::size_t>{0x54, 2}));
}

// Each stream is split at each possible position, including before the first byte and after the
// last, and fed in two parts. The reader must take exactly the bytes of the varint and leave the
// rest to the caller.
TEST(VarintPrefixReader, ReassemblesAVarintSplitAnywhere) {
    // A stream type (or session ID) of each length, then frame bytes.
    const char* streams[] = {"00 0400", "4054 0102", "80000054 ff", "c000000000000054", "3f"};
    // The value 0x54 comes in two, four and eight bytes, so encodings longer than needed are
    // accepted and give the same number.
    const std::uint64_t values[] = {0x00, 0x54, 0x54, 0x54, 0x3f};
    for (std::size_t s = 0; s < std::size(streams); ++s) {
        const Bytes wire = typesHex(streams[s]);
        // The top two bits of the first byte give the length as a power of two: 0x40 gives 1 and
        // so 2 bytes, 0x80 gives 2 and so 4 bytes, and 0xc0 gives 3 and so 8 bytes.
        const std::size_t prefix = std::size_t{1} << (wire[0] >> 6);
        for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
            VarintPrefixReader reader;
            // feed moves the start of the span past the bytes it takes, so the size afterwards
            // shows how much was left over.
            ByteSpan first = ByteSpan(wire).first(cut);
            ByteSpan second = ByteSpan(wire).subspan(cut);
            auto a = reader.feed(first);
            // The first part ends inside the varint, so it is used up completely and gives no
            // value yet. With a cut of 0 it is empty, which is no error.
            if (cut < prefix) {
                EXPECT_FALSE(a);
                EXPECT_TRUE(first.empty());
                EXPECT_EQ(reader.consumedCount(), cut);
                auto b = reader.feed(second);
                ASSERT_TRUE(b);
                EXPECT_EQ(*b, values[s]);
                EXPECT_EQ(second.size(), wire.size() - prefix);
            } else {
                ASSERT_TRUE(a);
                EXPECT_EQ(*a, values[s]);
                EXPECT_EQ(first.size(), cut - prefix);
                // A finished reader returns its value again and leaves the span untouched, so
                // another call cannot swallow frame bytes.
                EXPECT_EQ(reader.feed(second), values[s]);  // takes nothing more
                EXPECT_EQ(second.size(), wire.size() - cut);
            }
            EXPECT_TRUE(reader.isComplete());
            EXPECT_EQ(reader.value(), values[s]);
        }
    }
}

// The HTTP/3 codes fill the range 0x100 to 0x110 without a gap, and the values on either side are
// refused. Each code must turn back into the same wire value.
TEST(HTTP3ErrorCode, CodesNamesAndReasons) {
    EXPECT_EQ(http3ErrorCodeFromWireValue(0x10a), HTTP3ErrorCode::missingSettings);
    EXPECT_FALSE(http3ErrorCodeFromWireValue(0x111));
    EXPECT_FALSE(http3ErrorCodeFromWireValue(0xff));
    EXPECT_EQ(description(HTTP3ErrorCode::noError), "H3_NO_ERROR");
    EXPECT_EQ(description(HTTP3ErrorCode::versionFallback), "H3_VERSION_FALLBACK");
    EXPECT_EQ(reason(HTTP3ErrorCode::frameError), "Frame format error");
    EXPECT_EQ(reason(HTTP3ErrorCode::requestIncomplete),
              "Client stream terminated without complete request");
    for (std::uint64_t v = 0x100; v <= 0x110; ++v) {
        // The dereferences below need a value, so a gap in the range has to end the test here.
        ASSERT_TRUE(http3ErrorCodeFromWireValue(v));
        EXPECT_EQ(wireValue(*http3ErrorCodeFromWireValue(v)), v);
        EXPECT_EQ(description(*http3ErrorCodeFromWireValue(v)).substr(0, 3), "H3_");
    }
    EXPECT_TRUE(isGreaseErrorCode(0x21));
    EXPECT_TRUE(isGreaseErrorCode(0x40));
    // 0x5f is 95, which is 0x21 plus two times 31. The neighbours of 0x21 are not of that form.
    EXPECT_TRUE(isGreaseErrorCode(0x5f));
    EXPECT_FALSE(isGreaseErrorCode(0x20));
    EXPECT_FALSE(isGreaseErrorCode(0x22));
    EXPECT_EQ(qpackErrorCodeFromWireValue(0x201), QPACKErrorCode::encoderStreamError);
    EXPECT_FALSE(qpackErrorCodeFromWireValue(0x203));
    EXPECT_EQ(description(QPACKErrorCode::decompressionFailed), "QPACK_DECOMPRESSION_FAILED");
    EXPECT_EQ(description(QPACKErrorCode::decoderStreamError), "QPACK_DECODER_STREAM_ERROR");
}

// The text is the code's name and its hexadecimal value. A colon and the reason follow only if
// there is a reason.
TEST(HTTP3Error, TextsAndClasses) {
    EXPECT_STREQ(HTTP3Error::missingSettings().what(),
                 "H3_MISSING_SETTINGS (0x10a): No SETTINGS frame received on control stream");
    EXPECT_STREQ(HTTP3Error::noError().what(), "H3_NO_ERROR (0x100)");
    EXPECT_FALSE(HTTP3Error::requestCancelled().reason());
    EXPECT_EQ(HTTP3Error::frameError("x").description(), "H3_FRAME_ERROR (0x106): x");
    EXPECT_EQ(HTTP3Error::protocolError("p").code(), HTTP3ErrorCode::generalProtocolError);
    EXPECT_EQ(HTTP3Error::frameUnexpected("f").code(), HTTP3ErrorCode::frameUnexpected);
    EXPECT_EQ(HTTP3Error::settingsError("s").code(), HTTP3ErrorCode::settingsError);
    EXPECT_EQ(HTTP3Error::closedCriticalStream("c").code(), HTTP3ErrorCode::closedCriticalStream);
    EXPECT_EQ(HTTP3Error::messageError("m").code(), HTTP3ErrorCode::messageError);
    const auto inner = std::make_exception_ptr(std::runtime_error("inner"));
    const auto internal = HTTP3Error::internalError("i", inner);
    EXPECT_EQ(internal.code(), HTTP3ErrorCode::internalError);
    // Two exception pointers are equal when they refer to the same exception object, so this shows
    // that the given one is kept.
    EXPECT_EQ(internal.underlyingError(), inner);

    // These eight codes end the whole connection. The loop requires that the other codes in the
    // range do not, so moving a code between the two classes means changing this list.
    const HTTP3ErrorCode connectionCodes[] = {
        HTTP3ErrorCode::generalProtocolError, HTTP3ErrorCode::closedCriticalStream,
        HTTP3ErrorCode::frameUnexpected,      HTTP3ErrorCode::frameError,
        HTTP3ErrorCode::excessiveLoad,        HTTP3ErrorCode::idError,
        HTTP3ErrorCode::settingsError,        HTTP3ErrorCode::missingSettings};
    for (std::uint64_t v = 0x100; v <= 0x110; ++v) {
        // The dereference relies on the range having no gap, which the test of the codes above
        // establishes.
        const auto code = *http3ErrorCodeFromWireValue(v);
        const bool connection = std::find(std::begin(connectionCodes), std::end(connectionCodes),
                                          code) != std::end(connectionCodes);
        EXPECT_EQ(HTTP3Error(code).isConnectionError(), connection) << v;
        // Only a rejected request may be tried again.
        EXPECT_EQ(HTTP3Error(code).isRetryable(), code == HTTP3ErrorCode::requestRejected) << v;
    }
}

}  // namespace
}  // namespace corvalis::http3
