#include "corvalis/common/corvalis_logging.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace corvalis;

namespace {

class CapturingHandler : public LogHandler {
public:
    void log(const LogRecord& r) override { lines.push_back(formatLogLine(r)); }
    std::vector<std::string> lines;
};

class CorvalisLoggingTest : public ::testing::Test {
protected:
    void TearDown() override {
        CorvalisLogging::setOverrideLogLevel(std::nullopt);
        CorvalisLogging::setHandlerFactory({});
        unsetenv("LOG_LEVEL");
    }
};

TEST_F(CorvalisLoggingTest, LevelComesFromLogLevelIgnoringCase) {
    setenv("LOG_LEVEL", "DEBUG", 1);
    EXPECT_EQ(CorvalisLogging::logger("quic.endpoint").logLevel(), LogLevel::debug);
    EXPECT_EQ(CorvalisLogging::environmentLogLevel(), LogLevel::debug);
    for (const char* value : {"verbose", ""}) {
        setenv("LOG_LEVEL", value, 1);
        EXPECT_EQ(CorvalisLogging::logger("quic.endpoint").logLevel(), LogLevel::info) << value;
    }
    unsetenv("LOG_LEVEL");
    EXPECT_EQ(CorvalisLogging::logger("quic.endpoint").logLevel(), LogLevel::info);
    EXPECT_FALSE(CorvalisLogging::effectiveLogLevel().has_value());
}

TEST_F(CorvalisLoggingTest, OverrideWinsAndLoggersKeepTheLevelTheyWereMadeWith) {
    setenv("LOG_LEVEL", "trace", 1);
    CorvalisLogging::setOverrideLogLevel(LogLevel::error);
    Logger early = CorvalisLogging::logger("quic.endpoint");
    EXPECT_EQ(early.logLevel(), LogLevel::error);
    EXPECT_EQ(CorvalisLogging::effectiveLogLevel(), LogLevel::error);
    CorvalisLogging::setOverrideLogLevel(std::nullopt);
    EXPECT_EQ(early.logLevel(), LogLevel::error);
    EXPECT_EQ(CorvalisLogging::logger("quic.endpoint").logLevel(), LogLevel::trace);
}

TEST_F(CorvalisLoggingTest, APeersTextCannotForgeASecondLine) {
    auto handler = std::make_shared<CapturingHandler>();
    CorvalisLogging::setHandlerFactory([&](std::string_view) { return handler; });
    Logger logger = CorvalisLogging::logger("quic.connection");
    LogMetadata meta = {{"reason", "x\r\ninfo quic.endpoint: [QUIC] forged"}};
    logger.log(LogLevel::warning, "CONNECTION_CLOSE received: reason=bye\n\x1b[2Kerror quic: [QUIC] forged", "QUIC/X", "",
               0, &meta);
    ASSERT_EQ(handler->lines.size(), 1u);
    EXPECT_EQ(handler->lines[0],
              "warning quic.connection: reason=x\\r\\ninfo quic.endpoint: [QUIC] forged [QUIC] "
              "CONNECTION_CLOSE received: reason=bye\\n\\x1b[2Kerror quic: [QUIC] forged\n");
}

TEST_F(CorvalisLoggingTest, LinesCarryLevelLabelSourceAndMessage) {
    auto handler = std::make_shared<CapturingHandler>();
    CorvalisLogging::setHandlerFactory([&](std::string_view) { return handler; });
    CorvalisLogging::setOverrideLogLevel(LogLevel::debug);
    Logger logger = CorvalisLogging::logger("quic.core.frame-codec");
    logger.log(LogLevel::trace, "dropped");
    logger.log(LogLevel::debug, "kept", "QUICCore/FrameCodec", "encode");
    LogMetadata meta = {{"z", "1"}, {"a", "2"}};
    logger.log(LogLevel::warning, "with metadata", "QUICCore/X", "", 0, &meta);
    ASSERT_EQ(handler->lines.size(), 2u);
    EXPECT_EQ(handler->lines[0], "debug quic.core.frame-codec: [QUICCore] kept\n");
    EXPECT_EQ(handler->lines[1], "warning quic.core.frame-codec: a=2 z=1 [QUICCore] with metadata\n");
    // Many entries, a key twice: ordered by key, then value, each value escaped.
    LogMetadata many;
    for (const char* key : {"k9", "k1", "k8", "k2", "k7", "k3", "k6", "k4", "k5"}) many.emplace_back(key, key);
    many.emplace_back("k1", "0\n");
    logger.log(LogLevel::info, "many", "QUICCore/X", "", 0, &many);
    ASSERT_EQ(handler->lines.size(), 3u);
    EXPECT_EQ(handler->lines[2],
              "info quic.core.frame-codec: k1=0\\n k1=k1 k2=k2 k3=k3 k4=k4 k5=k5 k6=k6 k7=k7 k8=k8 k9=k9 [QUICCore] many\n");
    EXPECT_EQ(parseLogLevel("Critical"), LogLevel::critical);
    EXPECT_FALSE(parseLogLevel("fatal"));
}

}  // namespace
