/*
 * Checks that connection events turn into JSON with sorted keys and no entry for absent values,
 * and that a logger passes them to a callback, a channel or a file. log() collects records until
 * the threshold is reached; callback and channel outputs then get the batch at once, while file
 * batches wait for writePending(), finalize() or the destructor. finalize() also hands over a
 * partial batch. Tests that write files use a folder named after the process and the test, removed
 * before and after.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <thread>

#include "corvalis/quic/core/qlog_event.h"
#include "corvalis/quic/core/qlog_logger.h"

using namespace corvalis;
using namespace corvalis::quic;
namespace fs = std::filesystem;

namespace {

// A nlohmann::json object keeps its members in a sorted map, so the result is alphabetical
// whatever order toJSON() adds them in. The expected lists depend on that.
std::vector<std::string> keys(const nlohmann::json& o) {
    std::vector<std::string> k;
    for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
    return k;
}

TEST(QLOGEvent, AbsentFieldsAreLeftOut) {
    ConnectionClosedEvent closed(5, "local", std::nullopt, std::nullopt);
    EXPECT_EQ(keys(closed.toJSON()), (std::vector<std::string>{"category", "name", "owner", "time"}));
    EXPECT_EQ(closed.toJSON().dump(), R"({"category":"connectivity","name":"connection_closed","owner":"local","time":5})");

    RecoveryMetricsUpdatedEvent none(1, {}, {}, {}, {}, {}, {}, {});
    EXPECT_EQ(keys(none.toJSON()), (std::vector<std::string>{"category", "name", "time"}));
    // The 33 is the second optional argument, which ties that position to the smoothedRTT key.
    RecoveryMetricsUpdatedEvent one(1, {}, 33, {}, {}, {}, {}, {});
    EXPECT_EQ(keys(one.toJSON()), (std::vector<std::string>{"category", "name", "smoothedRTT", "time"}));

    PacketReceivedEvent received(2, QLOGPacketHeader{"initial", 0, "0a", std::nullopt}, {}, 1200, std::nullopt);
    auto j = received.toJSON();
    // An empty frame list is still written as [], unlike an absent optional, whose key disappears.
    EXPECT_EQ(j["frames"].dump(), "[]");
    EXPECT_FALSE(j.contains("triggerType"));
    EXPECT_EQ(keys(j["header"]), (std::vector<std::string>{"dcid", "packetNumber", "packetType"}));
    EXPECT_EQ(j["category"], "transport");
    EXPECT_EQ(j["name"], "packet_received");
}

TEST(QLOGEvent, SortedMemberOrder) {
    PacketSentEvent sent(7, QLOGPacketHeader{"1RTT", 9, "aa", "bb"}, {QLOGFrameInfo{"stream", 4}}, 60, false);
    // The whole text is compared, so sorting is checked inside the nested objects as well, and a
    // member added to the event will fail here.
    EXPECT_EQ(sent.toJSON().dump(),
              R"({"category":"transport","frames":[{"frameType":"stream","length":4}],"header":{"dcid":"aa","packetNumber":9,"packetType":"1RTT","scid":"bb"},"isCoalesced":false,"name":"packet_sent","rawLength":60,"time":7})");
    ConnectionStartedEvent started(0, "client", "01", "02", qlogString(QUICVersion::v1()));
    EXPECT_EQ(keys(started.toJSON()),
              (std::vector<std::string>{"category", "dstCID", "name", "role", "srcCID", "time", "version"}));
    PacketsLostEvent lost(3, {QLOGLostPacketInfo{4, "handshake"}});
    EXPECT_EQ(lost.toJSON()["lostPackets"].dump(), R"([{"packetNumber":4,"packetType":"handshake"}])");
    KeyUpdatedEvent key(1, "server_1rtt_secret", 2);
    EXPECT_EQ(keys(key.toJSON()), (std::vector<std::string>{"category", "generation", "keyType", "name", "time"}));
    EXPECT_EQ(KeyDiscardedEvent(1, "x").toJSON()["category"], "security");
    EXPECT_EQ(CongestionStateUpdatedEvent(1, "a", "b").toJSON()["name"], "congestion_state_updated");
    EXPECT_EQ(ConnectionStateUpdatedEvent(1, "a", "b").toJSON()["name"], "connection_state_updated");
    EXPECT_EQ(PacketDroppedEvent(1, std::nullopt, 3, "x").toJSON().dump(),
              R"({"category":"transport","name":"packet_dropped","rawLength":3,"reason":"x","time":1})");
}

TEST(QLOGEvent, TextConversions) {
    // Variants of one frame share a name: the ECN form of ACK is plain "ack", and the
    // unidirectional limit loses its direction.
    EXPECT_EQ(qlogName(FrameType::ackECN), "ack");
    EXPECT_EQ(qlogName(FrameType::maxStreamsUni), "max_streams");
    EXPECT_EQ(qlogName(FrameType::connectionCloseApp), "connection_close");
    EXPECT_EQ(qlogName(FrameType::datagramWithLength), "datagram");
    EXPECT_EQ(qlogName(Frame(PingFrame{})), "ping");
    EXPECT_EQ(qlogName(Frame(HandshakeDoneFrame{})), "handshake_done");
    EXPECT_EQ(qlogName(Frame(ConnectionCloseFrame(1, std::nullopt, "", true))), "connection_close");
    EXPECT_EQ(qlogFrameInfo(PaddingFrame{3}).frameType, "padding");
    EXPECT_FALSE(qlogFrameInfo(PaddingFrame{3}).length);
    // An empty STREAM frame has a length of 0, whereas a frame without a payload, such as
    // MAX_DATA, gives no length at all.
    EXPECT_EQ(payloadLength(StreamFrame{0, 0, {}, false, true}), 0);
    EXPECT_FALSE(payloadLength(MaxDataFrame{5}));
    Bytes token = {1, 2};
    EXPECT_EQ(payloadLength(NewTokenFrame{token}), 2);
    EXPECT_EQ(qlogHex(ConnectionID(bytesFromHex("0aff"))), "0aff");
    EXPECT_EQ(qlogHex(ConnectionID()), "");
    // Versions are padded to eight hex digits, so even 0 keeps the full width.
    EXPECT_EQ(qlogString(QUICVersion(0)), "0x00000000");
    EXPECT_EQ(qlogString(QUICVersion::v2()), "0x6b3343cf");
    EXPECT_EQ(qlogName(EncryptionLevel::zeroRTT), "0rtt");
    EXPECT_EQ(qlogName(EncryptionLevel::application), "1rtt");
    EXPECT_EQ(qlogCategoryFromString("recovery"), QLOGCategory::recovery);
    EXPECT_FALSE(qlogCategoryFromString("Recovery"));
}

class QLOGLoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process ID and test name keep parallel runs apart. The folder is removed but not
        // created, so a test can tell whether the logger makes it.
        dir_ = fs::temp_directory_path() / ("qlog-test-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // A missing file gives an empty list, so check the size before indexing. getline drops the
    // newline, which hides whether the last line had one.
    static std::vector<std::string> lines(const fs::path& p) {
        std::ifstream in(p);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    fs::path dir_;
};

TEST_F(QLOGLoggerTest, BatchesAtTheThresholdInOrder) {
    std::vector<std::vector<std::uint64_t>> batches;
    std::vector<std::uint64_t> current;
    // The callback refers to locals declared before the logger, so they outlive it. Keep that
    // order if the logger may deliver while it is destroyed.
    QLOGLogger logger("conn", QLOGOutput::callback([&](const QLOGRecord& r) { current.push_back(r->time()); }), true, 100);
    for (std::uint64_t i = 1; i <= 99; ++i) logger.log(KeyDiscardedEvent(i, "k"));
    EXPECT_TRUE(current.empty());
    logger.log(KeyDiscardedEvent(100, "k"));
    ASSERT_EQ(current.size(), 100u);
    for (std::uint64_t i = 0; i < 100; ++i) EXPECT_EQ(current[i], i + 1);
    // Record 101 starts a new batch and waits there until finalize() delivers it, far below the
    // threshold. Record 102 comes after finalize() and is dropped.
    logger.log(KeyDiscardedEvent(101, "k"));
    EXPECT_EQ(current.size(), 100u);
    logger.finalize();
    EXPECT_EQ(current.size(), 101u);
    logger.log(KeyDiscardedEvent(102, "k"));
    logger.finalize();
    EXPECT_EQ(current.size(), 101u);
}

TEST_F(QLOGLoggerTest, SmallThresholdsDeliverEveryRecord) {
    // Zero and negative thresholds act like 1: the record goes out inside log(), with no
    // finalize() needed.
    for (int threshold : {1, 0, -5}) {
        int delivered = 0;
        QLOGLogger logger("c", QLOGOutput::callback([&](const QLOGRecord&) { ++delivered; }), true, threshold);
        logger.log(KeyDiscardedEvent(1, "k"));
        EXPECT_EQ(delivered, 1) << threshold;
    }
}

TEST_F(QLOGLoggerTest, DisabledLoggerStillFinishesItsStream) {
    auto channel = std::make_shared<QLOGEventChannel>();
    QLOGLogger logger("c", QLOGOutput::stream(channel), false, 1);
    logger.log(KeyDiscardedEvent(1, "k"));
    // next() gives an empty optional here instead of waiting, which shows that the disabled logger
    // dropped the record.
    EXPECT_FALSE(channel->next());
    logger.finalize();
    EXPECT_TRUE(channel->isFinished());
    logger.finalize();
    // A repeated finalize() reaches the channel again, so the count is 2 while the finished state
    // stays the same.
    EXPECT_EQ(channel->finishCount(), 2);

    fs::path file = dir_ / "disabled.qlog";
    QLOGLogger off("c", QLOGOutput::file(file), false, 1);
    off.log(KeyDiscardedEvent(1, "k"));
    off.finalize();
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(QLOGLoggerTest, StreamGetsRecordsInOrder) {
    auto channel = std::make_shared<QLOGEventChannel>();
    // With a threshold of 2, records 1 and 2 leave as one batch and 3 follows through finalize(),
    // so the loop also checks order across batches.
    QLOGLogger logger("c", QLOGOutput::stream(channel), true, 2);
    logger.log(KeyDiscardedEvent(1, "a"));
    logger.log(KeyDiscardedEvent(2, "b"));
    logger.log(KeyDiscardedEvent(3, "c"));
    logger.finalize();
    for (std::uint64_t t = 1; t <= 3; ++t) EXPECT_EQ((*channel->next())->time(), t);
    EXPECT_FALSE(channel->next());
    EXPECT_TRUE(channel->isFinished());
}

TEST_F(QLOGLoggerTest, WritesNewlineDelimitedJsonCreatingFoldersAndAppending) {
    fs::path file = dir_ / "a" / "b" / "conn.qlog";
    {
        // Neither "a" nor "b" exists yet. Of the three records, two fill a batch and the third is
        // left for finalize().
        QLOGLogger logger("secret-connection-id", QLOGOutput::file(file), true, 2);
        logger.log(ConnectionClosedEvent(1, "local", 0, "bye"));
        logger.log(KeyDiscardedEvent(2, "k"));
        logger.log(KeyDiscardedEvent(3, "k"));
        logger.finalize();
    }
    auto first = lines(file);
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0], R"({"category":"connectivity","errorCode":0,"name":"connection_closed","owner":"local","reason":"bye","time":1})");
    {
        // A second logger on the same path must append: four lines with the first unchanged show
        // that the file was not truncated. The threshold of 100 leaves the write to finalize().
        QLOGLogger again("secret-connection-id", QLOGOutput::file(file), true, 100);
        again.log(KeyDiscardedEvent(4, "k"));
        again.finalize();
    }
    auto all = lines(file);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0], first[0]);
    for (const auto& line : all) {
        // The connection ID given to the logger must not end up in the written lines.
        EXPECT_EQ(line.find("secret-connection-id"), std::string::npos);
        EXPECT_TRUE(nlohmann::json::accept(line));
    }
    // Read again as raw bytes, because lines() cannot show whether the last record ends with a
    // newline.
    std::ifstream in(file, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content.back(), '\n');
}

TEST_F(QLOGLoggerTest, UnwritableRecordsAndPlacesLoseRecordsQuietly) {
    fs::path file = dir_ / "bad.qlog";
    QLOGLogger logger("c", QLOGOutput::file(file), true, 3);
    logger.log(KeyDiscardedEvent(1, "ok"));
    // The bytes 0xff 0xfe are not valid UTF-8, which nlohmann::json refuses to serialize. Only
    // this record is lost; records 1 and 3 of the same batch are still written.
    logger.log(KeyDiscardedEvent(2, "\xff\xfe not utf-8"));
    logger.log(KeyDiscardedEvent(3, "ok"));
    logger.writePending();
    auto written = lines(file);
    ASSERT_EQ(written.size(), 2u);
    EXPECT_NE(written[0].find("\"time\":1"), std::string::npos);
    EXPECT_NE(written[1].find("\"time\":3"), std::string::npos);

    fs::create_directories(dir_);
    fs::path blocked = dir_ / "plain-file";
    std::ofstream(blocked) << "x";
    // The parent of "sub" is a regular file, so the folder cannot be created. log() leaves file
    // batches pending, so the failing write comes with finalize(), and neither call may throw.
    QLOGLogger nowhere("c", QLOGOutput::file(blocked / "sub" / "x.qlog"), true, 1);
    EXPECT_NO_THROW(nowhere.log(KeyDiscardedEvent(1, "k")));
    EXPECT_NO_THROW(nowhere.finalize());
}

TEST_F(QLOGLoggerTest, FileBatchesWaitForTheOwnerOffThePacketPath) {
    // log() never writes: a full batch waits until writePending(), finalize() or the destructor.
    fs::path file = dir_ / "deferred" / "conn.qlog";
    {
        QLOGLogger logger("c", QLOGOutput::file(file), true, 2);
        logger.log(KeyDiscardedEvent(1, "k"));
        logger.log(KeyDiscardedEvent(2, "k"));  // a full batch
        logger.log(KeyDiscardedEvent(3, "k"));
        logger.log(KeyDiscardedEvent(4, "k"));  // and another
        EXPECT_FALSE(fs::exists(file));
        EXPECT_TRUE(logger.hasPendingWrites());
        logger.writePending();
        EXPECT_FALSE(logger.hasPendingWrites());
        ASSERT_EQ(lines(file).size(), 4u);
        logger.writePending();  // nothing more to write
        EXPECT_EQ(lines(file).size(), 4u);
        // Records 5 and 6 form a full batch that nobody writes before the scope ends, so the
        // destructor has to. That makes 6 lines in the file, with record 7 missing.
        logger.log(KeyDiscardedEvent(5, "k"));
        logger.log(KeyDiscardedEvent(6, "k"));
        logger.log(KeyDiscardedEvent(7, "k"));  // below the threshold: lost at release, as designed
    }
    const auto all = lines(file);
    ASSERT_EQ(all.size(), 6u);
    for (std::size_t i = 0; i < all.size(); ++i)
        EXPECT_NE(all[i].find("\"time\":" + std::to_string(i + 1)), std::string::npos) << all[i];
    // Stream and callback outputs have nothing to write later.
    QLOGLogger callback("c", QLOGOutput::callback([](const QLOGRecord&) {}), true, 1);
    // The threshold of 1 makes this a full batch, but the callback has already received it inside
    // log().
    callback.log(KeyDiscardedEvent(1, "k"));
    EXPECT_FALSE(callback.hasPendingWrites());
}

TEST_F(QLOGLoggerTest, RelativeTimeCountsMicroseconds) {
    QLOGLogger logger("c", QLOGOutput::callback([](const QLOGRecord&) {}), true, 1);
    const std::uint64_t start = logger.relativeTime();
    EXPECT_LT(start, 1'000'000u);
    // sleep_for waits at least the given time, so 20 ms is a lower bound of 20000 microseconds. A
    // slow machine can only raise the value, so no upper bound is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(logger.relativeTime(), 20'000u);
}

TEST(QLOGConfiguration, DefaultsAndEnabledFactory) {
    QLOGConfiguration off;
    EXPECT_FALSE(off.enabled);
    EXPECT_FALSE(off.outputDirectory);
    EXPECT_EQ(off.filePrefix, "qlog");
    EXPECT_EQ(off.flushThreshold, 100);
    // The factory sets the folder and prefix and turns logging on, while the threshold keeps its
    // default of 100.
    auto on = QLOGConfiguration::enabledAt("/tmp/q", "conn");
    EXPECT_TRUE(on.enabled);
    EXPECT_EQ(*on.outputDirectory, fs::path("/tmp/q"));
    EXPECT_EQ(on.filePrefix, "conn");
    EXPECT_EQ(on.flushThreshold, 100);
}

}  // namespace
