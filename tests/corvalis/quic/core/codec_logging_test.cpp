// The codecs' trace lines. A process of its own, so that the codecs'
// loggers (made once, on first use) are made at trace level here.
#include <gtest/gtest.h>

#include "corvalis/common/corvalis_logging.h"
#include "corvalis/quic/core/frame_codec.h"
#include "corvalis/quic/core/packet_codec.h"

using namespace corvalis;
using namespace corvalis::quic;

namespace {

struct Line {
    std::string label, file, function, text;
};

// Keeps each record as owned strings, so the lines can be checked after the logging call has
// returned. The text is rendered by formatLogLine, which is why the expected strings end in a
// newline.
class Capture : public LogHandler {
public:
    void log(const LogRecord& r) override {
        lines.push_back({std::string(r.label), std::string(r.file), std::string(r.function), formatLogLine(r)});
    }
    std::vector<Line> lines;
};

TEST(CodecLogging, TraceLinesOfTheStreamEncoderAndThePacketDecoder) {
    auto capture = std::make_shared<Capture>();
    // Both settings must be in place before the first codec call below, because a logger keeps
    // what it was made with.
    CorvalisLogging::setHandlerFactory([&](std::string_view) { return capture; });
    CorvalisLogging::setOverrideLogLevel(LogLevel::trace);

    Bytes data(5, 0x61);
    // The type byte is 0x08 with OFF 4, LEN 2 and FIN 1 added, giving 0x0F. The total of 9 is one
    // byte each for type, stream ID, offset and length, plus 5 of data.
    ASSERT_TRUE(StandardFrameCodec().encode(StreamFrame{4, 7, data, true, true}));
    ASSERT_EQ(capture->lines.size(), 3u);
    EXPECT_EQ(capture->lines[0].label, "quic.core.frame-codec");
    EXPECT_EQ(capture->lines[0].file, "QUICCore/FrameCodec");
    EXPECT_EQ(capture->lines[0].function, "encodeStreamFrame(_:to:)");
    EXPECT_EQ(capture->lines[0].text,
              "trace quic.core.frame-codec: [QUICCore] Encoding STREAM frame: streamID=4, offset=7, dataLen=5, "
              "fin=true, hasLength=true\n");
    EXPECT_EQ(capture->lines[1].text,
              "trace quic.core.frame-codec: [QUICCore] Type byte: 0x0F (OFF=true, LEN=true, FIN=true)\n");
    EXPECT_EQ(capture->lines[2].text, "trace quic.core.frame-codec: [QUICCore] STREAM frame encoded: 9 bytes total\n");

    capture->lines.clear();
    // The trace line is written before decoding can fail, so the results are ignored. 0x4A has the
    // top bit clear and is logged as a short header; 0xE5 has it set and is logged as a long one.
    Bytes shortPacket = bytesFromHex("4a0102");
    (void)PacketDecoder().decodePacket(shortPacket, 2, nullptr);
    Bytes longPacket = bytesFromHex("e5000000010000");
    (void)PacketDecoder().decodePacket(longPacket, 2, nullptr);
    ASSERT_EQ(capture->lines.size(), 2u);
    EXPECT_EQ(capture->lines[0].label, "quic.core.packet-codec");
    EXPECT_EQ(capture->lines[0].file, "QUICCore/PacketCodec");
    EXPECT_EQ(capture->lines[0].function, "decodePacket(data:dcidLength:opener:largestPN:)");
    EXPECT_EQ(capture->lines[0].text,
              "trace quic.core.packet-codec: [QUICCore] Decoding Short Header packet (1-RTT) (firstByte: 0x4A)\n");
    EXPECT_EQ(capture->lines[1].text,
              "trace quic.core.packet-codec: [QUICCore] Decoding Long Header packet (firstByte: 0xE5)\n");

    // The factory lambda refers to the local capture, so it has to be replaced before this
    // function returns.
    CorvalisLogging::setOverrideLogLevel(std::nullopt);
    CorvalisLogging::setHandlerFactory({});
}

}  // namespace
