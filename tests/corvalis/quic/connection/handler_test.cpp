// The connection handler: the frame x level table, the transport error of
// every frame failure, STREAM budgets and CRYPTO splits, CONNECTION_CLOSE
// encodings, ACK-delay scaling, and the re-queueing of lost and probed data.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>

#include "corvalis/common/data_writer.h"
#include "corvalis/quic/connection/quic_connection_handler.h"
#include "corvalis/quic/core/frame_codec.h"
#include "corvalis/quic/core/frame_size.h"
#include "corvalis/tls/engine/tls13_handler.h"

namespace corvalis::quic {
namespace {

using namespace std::chrono_literals;
const Instant handlerT0 = Instant{} + 1000s;

ConnectionID cid(std::size_t length, std::uint8_t fill) {
    const Bytes bytes(length, fill);
    return ConnectionID(ByteSpan(bytes));
}

TransportParameters peerParameters() {
    TransportParameters p;
    p.initialMaxData = 1 << 20;
    p.initialMaxStreamDataBidiLocal = 1 << 20;
    p.initialMaxStreamDataBidiRemote = 1 << 20;
    p.initialMaxStreamDataUni = 1 << 20;
    return p;
}

std::unique_ptr<QUICConnectionHandler> makeHandler(ConnectionRole role = ConnectionRole::client, std::size_t dcidLength = 8,
                                                   TransportParameters local = {}) {
    return std::make_unique<QUICConnectionHandler>(role, QUICVersion::v1(), cid(8, 0xaa), cid(dcidLength, 0xbb), local);
}

std::unique_ptr<QUICConnectionHandler> establishedHandler(ConnectionRole role = ConnectionRole::client,
                                                          std::size_t dcidLength = 8, TransportParameters local = {}) {
    auto h = makeHandler(role, dcidLength, std::move(local));
    h->setPeerTransportParameters(peerParameters());
    h->markHandshakeComplete();
    return h;
}

Bytes encode(const Frame& f) {
    Bytes out;
    DataWriter writer(out);
    EXPECT_TRUE(StandardFrameCodec::encodeFrame(f, writer).hasValue());
    return out;
}

std::optional<TransportError> failureOf(QUICConnectionHandler& h, const std::vector<Frame>& frames, EncryptionLevel level) {
    try {
        h.processFrames(frames, level, handlerT0);
    } catch (const TransportError& e) {
        return e;
    }
    return std::nullopt;
}

const Bytes kPayload(64, 0x42);

// RFC 9000 section 12.4, table 3: which frames each packet type may carry.
TEST(ConnectionHandlerTest, FrameByLevelMatrix) {
    AckFrame ack;
    ack.ackRanges.push_back(AckRange{0, 0});
    AckFrame ackECN = ack;
    ackECN.ecnCounts = ECNCounts{};
    const std::vector<std::pair<Frame, std::uint64_t>> frames = {
        {PaddingFrame{}, 0x00},
        {PingFrame{}, 0x01},
        {ack, 0x02},
        {ackECN, 0x03},
        {CryptoFrame{0, ByteView(kPayload)}, 0x06},
        {NewTokenFrame{ByteView(kPayload)}, 0x07},
        {StreamFrame{1, 0, ByteView(kPayload), false, true}, 0x08},
        {MaxDataFrame{100}, 0x10},
        {PathResponseFrame{}, 0x1b},
        {ConnectionCloseFrame(0, 0, "", false), 0x1c},
        {ConnectionCloseFrame(0, std::nullopt, "", true), 0x1d},
        {HandshakeDoneFrame{}, 0x1e},
        {DatagramFrame{ByteView(kPayload), true}, 0x31},
    };
    // Allowed: initial/handshake, zeroRTT, application.
    const std::map<std::uint64_t, std::array<bool, 3>> allowed = {
        {0x00, {true, true, true}},   {0x01, {true, true, true}},    {0x02, {true, false, true}},
        {0x03, {true, false, true}},  {0x06, {true, false, true}},   {0x07, {false, false, true}},
        {0x08, {false, true, true}},  {0x10, {false, true, true}},   {0x1b, {false, false, true}},
        {0x1c, {true, true, true}},   {0x1d, {false, true, true}},   {0x1e, {false, false, true}},
        {0x31, {false, true, true}},
    };
    const std::vector<std::pair<EncryptionLevel, int>> levels = {{EncryptionLevel::initial, 0},
                                                                 {EncryptionLevel::handshake, 0},
                                                                 {EncryptionLevel::zeroRTT, 1},
                                                                 {EncryptionLevel::application, 2}};
    for (const auto& [frame, type] : frames) {
        for (const auto& [level, column] : levels) {
            SCOPED_TRACE(std::to_string(type) + " at " + levelName(level));
            auto h = establishedHandler(ConnectionRole::server);
            const auto failure = failureOf(*h, {frame}, level);
            const bool notAllowed = failure && failure->code() == rawValue(TransportErrorCode::protocolViolation) &&
                                    std::string(failure->what()).find("not allowed") != std::string::npos;
            EXPECT_EQ(!notAllowed, allowed.at(type)[static_cast<std::size_t>(column)]) << (failure ? failure->what() : "");
            if (notAllowed) { EXPECT_EQ(failure->frameType(), type); }
        }
    }
}

TEST(ConnectionHandlerTest, FrameFailuresCarryTheirTransportError) {
    const Bytes big(2000, 1);
    AckFrame unsent;
    unsent.largestAcknowledged = 5;
    unsent.ackRanges.push_back(AckRange{0, 0});
    NewConnectionIDFrame third;
    third.sequenceNumber = 3;
    third.connectionID = cid(8, 3);
    struct Case {
        const char* name;
        ConnectionRole role;
        std::vector<Frame> frames;
        EncryptionLevel level;
        TransportErrorCode code;
        TransportParameters local;
    };
    TransportParameters small;
    small.initialMaxData = 100;
    small.initialMaxStreamDataBidiRemote = 100;
    TransportParameters noStreams;
    noStreams.initialMaxStreamsBidi = 0;
    NewConnectionIDFrame first = third, second = third;
    first.sequenceNumber = 1;
    first.connectionID = cid(8, 1);
    second.sequenceNumber = 2;
    second.connectionID = cid(8, 2);
    const std::vector<Case> cases = {
        {"STREAM in Initial", ConnectionRole::server, {StreamFrame{0, 0, ByteView(kPayload), false, true}},
         EncryptionLevel::initial, TransportErrorCode::protocolViolation, {}},
        {"client-initiated stream the client never opened", ConnectionRole::client,
         {StreamFrame{4, 0, ByteView(kPayload), false, true}}, EncryptionLevel::application,
         TransportErrorCode::streamStateError, {}},
        {"beyond the stream credit", ConnectionRole::server, {StreamFrame{0, 0, ByteView(big), false, true}},
         EncryptionLevel::application, TransportErrorCode::flowControlError, small},
        {"beyond the stream limit", ConnectionRole::server, {StreamFrame{0, 0, ByteView(kPayload), false, true}},
         EncryptionLevel::application, TransportErrorCode::streamLimitError, noStreams},
        {"DATAGRAM not announced", ConnectionRole::server, {DatagramFrame{ByteView(kPayload), true}},
         EncryptionLevel::application, TransportErrorCode::protocolViolation, {}},
        {"ACK of a packet never sent", ConnectionRole::client, {unsent}, EncryptionLevel::application,
         TransportErrorCode::protocolViolation, {}},
        {"HANDSHAKE_DONE to a server", ConnectionRole::server, {HandshakeDoneFrame{}}, EncryptionLevel::application,
         TransportErrorCode::protocolViolation, {}},
        {"NEW_TOKEN to a server", ConnectionRole::server, {NewTokenFrame{ByteView(kPayload)}},
         EncryptionLevel::application, TransportErrorCode::protocolViolation, {}},
        {"third connection ID over the limit of two", ConnectionRole::client, {first, second, third},
         EncryptionLevel::application, TransportErrorCode::connectionIDLimitError, {}},
        {"CRYPTO beyond the buffer", ConnectionRole::client, {CryptoFrame{100000, ByteView(kPayload)}},
         EncryptionLevel::initial, TransportErrorCode::cryptoBufferExceeded, {}},
        {"RETIRE_CONNECTION_ID never issued", ConnectionRole::client, {RetireConnectionIDFrame{9}},
         EncryptionLevel::application, TransportErrorCode::protocolViolation, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto h = establishedHandler(c.role, 8, c.local);
        const auto failure = failureOf(*h, c.frames, c.level);
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->code(), rawValue(c.code)) << failure->what();
    }
}

TEST(ConnectionHandlerTest, NewTokenIsRefusedByAServerAndTakenByAClient) {
    auto server = establishedHandler(ConnectionRole::server);
    const auto refused = failureOf(*server, {NewTokenFrame{ByteView(kPayload)}}, EncryptionLevel::application);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->code(), rawValue(TransportErrorCode::protocolViolation));
    EXPECT_EQ(refused->frameType(), rawValue(FrameType::newToken));
    auto client = establishedHandler(ConnectionRole::client);
    EXPECT_FALSE(failureOf(*client, {NewTokenFrame{ByteView(kPayload)}}, EncryptionLevel::application).has_value());
}

TEST(ConnectionHandlerTest, StreamDataBeforeAFailingFrameIsNotDelivered) {
    auto h = establishedHandler(ConnectionRole::server);
    const std::vector<Frame> good = {StreamFrame{0, 0, ByteView(kPayload), false, true}, PingFrame{}};
    // A harmless frame after the data: the stream becomes readable.
    const auto result = h->processFrames(good, EncryptionLevel::application, handlerT0);
    EXPECT_EQ(result.newStreams, (std::vector<std::uint64_t>{0}));
    ASSERT_EQ(result.streamData.size(), 1u);
    auto h2 = establishedHandler(ConnectionRole::server);
    const std::vector<Frame> bad = {StreamFrame{0, 0, ByteView(kPayload), false, true}, HandshakeDoneFrame{}};
    EXPECT_THROW(h2->processFrames(bad, EncryptionLevel::application, handlerT0), TransportError);
}

TEST(ConnectionHandlerTest, TheResultNamesStreamsWithDataAndThoseTheirPeerFinished) {
    auto h = establishedHandler(ConnectionRole::server);
    // Stream 0 gets data without its end, stream 4 data with its end, stream 8 only its end.
    const std::vector<Frame> frames = {StreamFrame{0, 0, ByteView(kPayload), false, true},
                                       StreamFrame{4, 0, ByteView(kPayload), true, true},
                                       StreamFrame{8, 0, ByteView(), true, true}};
    const auto result = h->processFrames(frames, EncryptionLevel::application, handlerT0);
    std::vector<std::uint64_t> withData;
    for (const auto& [id, bytes] : result.streamData) withData.push_back(id);
    EXPECT_EQ(withData, (std::vector<std::uint64_t>{0, 4}));
    // Finished: the end arrived and nothing is left to read (stream 4's bytes still wait).
    EXPECT_EQ(result.finishedStreams, (std::vector<std::uint64_t>{8}));
    // The bytes stay with the stream until the application reads them; then it is complete too.
    EXPECT_EQ(h->readFromStream(4), std::optional<Bytes>(kPayload));
    EXPECT_TRUE(h->isStreamReceiveComplete(4));
}

TEST(ConnectionHandlerTest, KeepsTheTLSProviderItIsGiven) {
    auto h = makeHandler();
    EXPECT_EQ(h->tlsProvider(), nullptr) << "none until one is given";

    auto first = std::make_shared<tls::TLS13Handler>(tls::TLSConfiguration::client("first.example", {"h3"}));
    const std::weak_ptr<tls::TLS13Handler> firstAlive = first;
    h->setTLSProvider(first);
    first.reset();
    ASSERT_FALSE(firstAlive.expired()) << "the handler keeps the engine alive for the connection's life";
    EXPECT_EQ(h->tlsProvider().get(), firstAlive.lock().get());

    // What goes through the handler's provider reaches that very engine: the transport parameters
    // set through it read back from the engine, and the ClientHello it starts is that engine's.
    const Bytes parameters{0x01, 0x02, 0x03};
    h->tlsProvider()->setLocalTransportParameters(parameters);
    EXPECT_EQ(firstAlive.lock()->getLocalTransportParameters(), parameters);
    const auto hello = h->tlsProvider()->startHandshake(true);
    ASSERT_FALSE(hello.empty());
    EXPECT_TRUE(firstAlive.lock()->isClient());
    EXPECT_FALSE(firstAlive.lock()->isHandshakeComplete());

    // A second provider replaces the first, which the handler lets go.
    auto second = std::make_shared<tls::TLS13Handler>(tls::TLSConfiguration::client("second.example", {"h3"}));
    h->setTLSProvider(second);
    EXPECT_EQ(h->tlsProvider(), second);
    EXPECT_TRUE(firstAlive.expired()) << "the replaced engine is released";
    EXPECT_TRUE(h->tlsProvider()->getLocalTransportParameters().empty()) << "the new engine has none of the old one's state";
}

// RFC 9000 section 8.2: a PATH_RESPONSE that echoes a challenge validates the path it was made
// for; the handler lists every path validated so far, and the list is a copy.
TEST(ConnectionHandlerTest, ValidatedPathsListsEveryPathAResponseValidated) {
    auto h = establishedHandler();
    EXPECT_TRUE(h->validatedPaths().empty());
    const NetworkPath home{"127.0.0.1:4433", "127.0.0.1:50000"};
    const NetworkPath moved{"127.0.0.1:4433", "127.0.0.1:50001"};
    const NetworkPath unanswered{"127.0.0.1:4433", "127.0.0.1:50002"};
    std::vector<PathChallengeData> challenges;
    for (const NetworkPath& path : {home, moved, unanswered}) {
        const Frame challenge = h->initiatePathValidation(path, handlerT0);
        ASSERT_TRUE(challenge.is<PathChallengeFrame>());
        challenges.push_back(challenge.get<PathChallengeFrame>().data);
    }
    EXPECT_TRUE(h->validatedPaths().empty()) << "a challenge alone validates nothing";

    const auto first = h->processFrames(std::vector<Frame>{PathResponseFrame{challenges[0]}},
                                        EncryptionLevel::application, handlerT0 + 10ms);
    EXPECT_EQ(first.pathValidated, std::optional<NetworkPath>(home));
    EXPECT_EQ(h->validatedPaths(), (std::set<NetworkPath>{home}));
    std::set<NetworkPath> copy = h->validatedPaths();
    copy.insert(unanswered);
    EXPECT_FALSE(h->isPathValidated(unanswered)) << "changing the copy changes nothing in the handler";

    (void)h->processFrames(std::vector<Frame>{PathResponseFrame{challenges[1]}}, EncryptionLevel::application,
                     handlerT0 + 20ms);
    EXPECT_EQ(h->validatedPaths(), (std::set<NetworkPath>{home, moved}));
    for (const NetworkPath& path : h->validatedPaths()) EXPECT_TRUE(h->isPathValidated(path));
    EXPECT_FALSE(h->isPathValidated(unanswered));
}

TEST(ConnectionHandlerTest, NewPeerStreamsListedOnceAndPeerResetReported) {
    auto h = establishedHandler(ConnectionRole::client);
    const std::vector<Frame> frames = {StreamFrame{1, 0, ByteView(kPayload), false, true},
                                       StreamFrame{1, 64, ByteView(kPayload), false, true},
                                       ResetStreamFrame{1, 77, 128}};
    const auto result = h->processFrames(frames, EncryptionLevel::application, handlerT0);
    EXPECT_EQ(result.newStreams, (std::vector<std::uint64_t>{1}));
    ASSERT_EQ(result.resetStreams.size(), 1u);
    EXPECT_EQ(result.resetStreams[0], (std::pair<std::uint64_t, std::uint64_t>{1, 77}));
    EXPECT_TRUE(h->isStreamResetByPeer(1));
}

TEST(ConnectionHandlerTest, APeersStreamGoneInItsFirstFrameIsStillListedAndSoAreTheNext) {
    auto h = establishedHandler(ConnectionRole::server);
    // The client's first unidirectional stream is reset before any byte: it ends and leaves the
    // table at once, yet the application hears of it, and of the streams after it.
    const std::vector<Frame> first = {ResetStreamFrame{2, 77, 0}};
    const auto reset = h->processFrames(first, EncryptionLevel::application, handlerT0);
    EXPECT_EQ(reset.newStreams, (std::vector<std::uint64_t>{2}));
    EXPECT_FALSE(h->streamManager().hasStream(2));
    const std::vector<Frame> next = {StreamFrame{6, 0, ByteView(kPayload), false, true}};
    const auto opened = h->processFrames(next, EncryptionLevel::application, handlerT0);
    EXPECT_EQ(opened.newStreams, (std::vector<std::uint64_t>{6}));
}

// The designed budget of one 1-RTT packet's STREAM frames: 1200 - (1 + DCID + 4 + 16).
TEST(ConnectionHandlerTest, StreamBudgetUsesTheRealDestinationIDLength) {
    for (const std::size_t dcid : {std::size_t{0}, std::size_t{8}, std::size_t{18}, std::size_t{20}}) {
        SCOPED_TRACE(dcid);
        auto h = establishedHandler(ConnectionRole::client, dcid);
        const auto id = h->openStream(true);
        h->writeToStream(id, Bytes(5000, 7));
        std::size_t streamBytes = 0;
        for (const OutboundPacket& p : h->getOutboundPackets(handlerT0))
            if (p.frames.front().is<StreamFrame>()) streamBytes += FrameSize::frame(p.frames.front());
        EXPECT_EQ(streamBytes, 1200 - (1 + dcid + 4 + 16));
    }
}

TEST(ConnectionHandlerTest, BeforeTheHandshakeOnlyQueuedFramesAndAcks) {
    auto h = makeHandler();
    h->setPeerTransportParameters(peerParameters());
    const auto id = h->openStream(true);
    h->writeToStream(id, Bytes(100, 1));
    EXPECT_TRUE(h->getOutboundPackets(handlerT0).empty());
    h->queueFrame(PingFrame{}, EncryptionLevel::initial);
    const auto out = h->getOutboundPackets(handlerT0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].frames.front().is<PingFrame>());
}

TEST(ConnectionHandlerTest, CryptoDataSplitsIntoFramesOfAtMost1130Bytes) {
    auto h = makeHandler();
    Bytes data(3000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
    h->queueCryptoData(data, EncryptionLevel::initial);
    const auto out = h->getOutboundPackets(handlerT0);
    ASSERT_EQ(out.size(), 3u);
    const std::vector<std::pair<std::uint64_t, std::size_t>> expected = {{0, 1130}, {1130, 1130}, {2260, 740}};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& frame = out[i].frames.front().get<CryptoFrame>();
        EXPECT_EQ(frame.offset, expected[i].first);
        EXPECT_EQ(frame.data.size(), expected[i].second);
        EXPECT_TRUE(std::equal(frame.data.begin(), frame.data.end(), data.begin() + static_cast<std::ptrdiff_t>(frame.offset)));
    }
}

// RFC 9000 section 19.19 and 10.2.3.
TEST(ConnectionHandlerTest, ConnectionCloseEncodings) {
    struct Case {
        const char* name;
        std::optional<ConnectionCloseError> error;
        bool application;
        EncryptionLevel level;
        Bytes wire;
    };
    const std::vector<Case> cases = {
        {"no error", std::nullopt, false, EncryptionLevel::application, {0x1c, 0x00, 0x00, 0x00}},
        {"transport code", ConnectionCloseError(0x0a, "bad"), false, EncryptionLevel::application,
         {0x1c, 0x0a, 0x00, 0x03, 'b', 'a', 'd'}},
        {"application code", ConnectionCloseError(256, "bye"), true, EncryptionLevel::application,
         {0x1d, 0x41, 0x00, 0x03, 'b', 'y', 'e'}},
        {"application close in a Handshake packet", ConnectionCloseError(256, "bye"), true, EncryptionLevel::handshake,
         {0x1c, 0x0c, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto h = establishedHandler();
        h->close(c.error, c.application);
        EXPECT_EQ(h->status(), ConnectionStatus::draining);
        auto& frames = h->nextPacketFrames(c.level, 1000, true, handlerT0);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(encode(frames[0]), c.wire);
    }
    auto h = establishedHandler();
    h->closeWithError(TransportError(TransportErrorCode::frameEncodingError, 0x08, "x"));
    EXPECT_EQ(encode(h->nextPacketFrames(EncryptionLevel::application, 1000, true, handlerT0)[0]),
              (Bytes{0x1c, 0x07, 0x08, 0x01, 'x'}));
}

// RFC 9000 section 18.2: ack_delay_exponent scales the ACK Delay field.
TEST(ConnectionHandlerTest, AckDelayScaledByThePeersExponent) {
    for (const auto& [exponent, micros] : std::vector<std::pair<std::uint64_t, std::int64_t>>{{0, 100}, {3, 800}, {10, 102400}}) {
        SCOPED_TRACE(exponent);
        auto h = makeHandler();
        TransportParameters p = peerParameters();
        p.ackDelayExponent = exponent;
        h->setPeerTransportParameters(p);
        const std::uint64_t pn = h->getNextPacketNumber(EncryptionLevel::application);
        h->recordSentPacket(SentPacket(pn, EncryptionLevel::application, handlerT0, true, true, 1200),
                            std::vector<Frame>{PingFrame{}});
        AckFrame ack;
        ack.largestAcknowledged = pn;
        ack.ackDelay = 100;
        ack.ackRanges.push_back(AckRange{0, 0});
        const auto result = h->pnSpaceManager().onAckReceived(ack, EncryptionLevel::application, handlerT0 + 50ms);
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(result.ackDelay).count(), micros);
    }
}

/// Sends what the handler offers at a level as one packet and records it.
std::uint64_t sendPacket(QUICConnectionHandler& h, EncryptionLevel level, Instant now, std::vector<Frame>* copy = nullptr) {
    auto& frames = h.nextPacketFrames(level, 1100, true, now);
    const std::uint64_t pn = h.getNextPacketNumber(level);
    const bool eliciting = std::any_of(frames.begin(), frames.end(), [](const Frame& f) { return f.isAckEliciting(); });
    h.recordSentPacket(SentPacket(pn, level, now, eliciting, eliciting, 1200), frames);
    if (copy) *copy = frames;
    return pn;
}

AckFrame ackOf(std::uint64_t largest, std::uint64_t smallest = 0) {
    AckFrame ack;
    ack.largestAcknowledged = largest;
    ack.ackRanges.push_back(AckRange{0, largest - smallest});
    return ack;
}

// A lone ack-eliciting packet's ACK may wait for its delay and ride in an answer that goes first;
// but once the application has read what arrived (the connection looks for flow-control credit to
// give), the ACK leaves at once, alone if need be: a bulk sender's window and loss detection run
// on it. Then nothing is owed any more.
TEST(ConnectionHandlerTest, AnAckRidesInAnAnswerOrLeavesAtOnceAfterARead) {
    auto h = establishedHandler(ConnectionRole::server);
    constexpr auto level = EncryptionLevel::application;
    ASSERT_TRUE(h->recordReceivedPacket(0, level, true, handlerT0));
    h->processFrames(std::vector<Frame>{StreamFrame{0, 0, ByteView(kPayload), false, true}}, level, handlerT0);
    ASSERT_EQ(h->readFromStream(0), std::optional<Bytes>(kPayload));
    {
        auto& lone = h->nextPacketFrames(level, 1100, true, handlerT0);
        ASSERT_EQ(lone.size(), 1u);
        ASSERT_TRUE(lone[0].is<AckFrame>());
        EXPECT_EQ(lone[0].get<AckFrame>().largestAcknowledged, 0u);
    }
    EXPECT_TRUE(h->nextPacketFrames(level, 1100, true, handlerT0 + 1ms).empty());
    // Nothing read: the ACK waits, and rides in the answer.
    ASSERT_TRUE(h->recordReceivedPacket(1, level, true, handlerT0 + 1s));
    h->processFrames(std::vector<Frame>{PingFrame{}}, level, handlerT0 + 1s);
    EXPECT_TRUE(h->nextPacketFrames(level, 1100, true, handlerT0 + 1s).empty());
    h->writeToStream(0, kPayload);
    std::vector<Frame> answer;
    sendPacket(*h, level, handlerT0 + 1s + 1ms, &answer);
    ASSERT_EQ(answer.size(), 2u);
    ASSERT_TRUE(answer[0].is<AckFrame>());
    EXPECT_EQ(answer[0].get<AckFrame>().largestAcknowledged, 1u);
    EXPECT_TRUE(answer[1].is<StreamFrame>());
    EXPECT_TRUE(h->nextPacketFrames(level, 1100, true, handlerT0 + 2s).empty());
    // Without an answer, the ACK leaves alone once its delay is over.
    ASSERT_TRUE(h->recordReceivedPacket(2, level, true, handlerT0 + 3s));
    h->processFrames(std::vector<Frame>{PingFrame{}}, level, handlerT0 + 3s);
    EXPECT_TRUE(h->nextPacketFrames(level, 1100, true, handlerT0 + 3s).empty());
    auto& late = h->nextPacketFrames(level, 1100, true, handlerT0 + 4s);
    ASSERT_EQ(late.size(), 1u);
    EXPECT_TRUE(late[0].is<AckFrame>());
}

TEST(ConnectionHandlerTest, LostCryptoIsSentAgainBeforeNewCrypto) {
    auto h = makeHandler();
    h->queueCryptoData(Bytes(1000, 1), EncryptionLevel::initial);
    std::vector<Frame> first;
    sendPacket(*h, EncryptionLevel::initial, handlerT0, &first);
    ASSERT_EQ(first.size(), 1u);
    for (int i = 0; i < 3; ++i) {
        h->queueCryptoData(Bytes(10, 2), EncryptionLevel::initial);
        sendPacket(*h, EncryptionLevel::initial, handlerT0 + 1ms);
    }
    // Packets 1..3 acknowledged: packet 0 is lost by the packet threshold.
    h->processFrames(std::vector<Frame>{ackOf(3, 1)}, EncryptionLevel::initial, handlerT0 + 50ms);
    h->queueCryptoData(Bytes(10, 3), EncryptionLevel::initial);
    auto& next = h->nextPacketFrames(EncryptionLevel::initial, 1100, true, handlerT0 + 50ms);
    ASSERT_GE(next.size(), 2u);
    EXPECT_EQ(next[0].get<CryptoFrame>().offset, 0u);
    EXPECT_EQ(next[0].get<CryptoFrame>().data.size(), 1000u);
    EXPECT_EQ(next[1].get<CryptoFrame>().offset, 1030u);
}

// The CRYPTO stream remembers what the peer acknowledged: a probe with nothing in flight sends
// only the unacknowledged handshake bytes (here: none, so a PING), and a lost packet brings back
// only its own range.
TEST(ConnectionHandlerTest, AcknowledgedCryptoIsNeverSentAgain) {
    struct Case {
        const char* name;
        std::vector<AckRange> ranges;  // of packets 0..2, largest first
        bool packetOneResent;
    };
    const std::vector<Case> cases = {
        {"all acknowledged: the probe is a PING", {AckRange{0, 2}}, false},
        {"packets 0 and 2 acknowledged, 1 lost", {AckRange{0, 0}, AckRange{0, 0}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto h = makeHandler();
        Bytes data(3000);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
        h->queueCryptoData(data, EncryptionLevel::initial);
        std::vector<Frame> sent[3];
        for (int i = 0; i < 3; ++i) sendPacket(*h, EncryptionLevel::initial, handlerT0, &sent[i]);
        const CryptoFrame one = sent[1].at(0).get<CryptoFrame>();
        ASSERT_GT(one.offset, 0u);
        AckFrame ack;
        ack.largestAcknowledged = 2;
        for (const AckRange& r : c.ranges) ack.ackRanges.push_back(r);
        h->processFrames(std::vector<Frame>{ack}, EncryptionLevel::initial, handlerT0 + 30ms);
        const auto deadline = h->nextTimerDeadline(handlerT0 + 30ms);
        ASSERT_TRUE(deadline.has_value());
        const TimerAction action = h->onTimerExpired(*deadline);
        auto& next = h->nextPacketFrames(EncryptionLevel::initial, 1100, true, *deadline);
        std::vector<const CryptoFrame*> crypto;
        for (const Frame& f : next)
            if (const auto* cf = f.getIf<CryptoFrame>()) crypto.push_back(cf);
        if (!c.packetOneResent) {
            EXPECT_EQ(action.kind, TimerAction::Kind::probe);
            EXPECT_TRUE(crypto.empty());
            EXPECT_TRUE(std::any_of(next.begin(), next.end(), [](const Frame& f) { return f.is<PingFrame>(); }));
            EXPECT_TRUE(h->cryptoStreamManager().sendStream(EncryptionLevel::initial).isFullyAcknowledged());
        } else {
            ASSERT_EQ(crypto.size(), 1u);
            EXPECT_EQ(action.kind, TimerAction::Kind::retransmit);
            EXPECT_EQ(crypto[0]->offset, one.offset);
            EXPECT_EQ(crypto[0]->data.size(), one.data.size());
            EXPECT_TRUE(std::equal(crypto[0]->data.begin(), crypto[0]->data.end(),
                                   data.begin() + static_cast<std::ptrdiff_t>(one.offset)));
        }
    }
}

// After a Retry every Initial byte goes out again from offset 0 (RFC 9000 section 17.2.5.2).
TEST(ConnectionHandlerTest, RetrySendsEveryInitialByteAgainFromTheStart) {
    auto h = makeHandler();
    const Bytes hello(700, 0x16);
    h->queueCryptoData(hello, EncryptionLevel::initial);
    sendPacket(*h, EncryptionLevel::initial, handlerT0);
    EXPECT_FALSE(h->hasAckElicitingData(EncryptionLevel::initial));
    EXPECT_EQ(h->getCryptoDataForRetry(EncryptionLevel::initial), hello);
    h->requeueInitialAfterRetry();
    auto& again = h->nextPacketFrames(EncryptionLevel::initial, 1100, true, handlerT0 + 1ms);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].get<CryptoFrame>().offset, 0u);
    EXPECT_EQ(again[0].get<CryptoFrame>().data.toBytes(), hello);
}

TEST(ConnectionHandlerTest, ProbeCarriesOutstandingDataOrAPing) {
    auto h = establishedHandler();
    h->markHandshakeConfirmed();
    const auto id = h->openStream(true);
    h->writeToStream(id, Bytes(500, 9));
    sendPacket(*h, EncryptionLevel::application, handlerT0);
    const auto deadline = h->nextTimerDeadline(handlerT0);
    ASSERT_TRUE(deadline.has_value());
    const TimerAction action = h->onTimerExpired(*deadline);
    ASSERT_EQ(action.kind, TimerAction::Kind::probe);
    EXPECT_EQ(action.level, EncryptionLevel::application);
    EXPECT_TRUE(h->probeOwed(EncryptionLevel::application));
    // The probe may ignore the window, and it carries the stream bytes again.
    auto& probe = h->nextPacketFrames(EncryptionLevel::application, 1100, true, *deadline);
    ASSERT_FALSE(probe.empty());
    const auto* stream = probe.back().getIf<StreamFrame>();
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->offset, 0u);
    EXPECT_EQ(stream->data.size(), 500u);

    auto idle = establishedHandler();
    idle->markHandshakeConfirmed();
    idle->queueFrame(PingFrame{}, EncryptionLevel::application);
    sendPacket(*idle, EncryptionLevel::application, handlerT0);
    const auto d2 = idle->nextTimerDeadline(handlerT0);
    ASSERT_TRUE(d2);
    ASSERT_EQ(idle->onTimerExpired(*d2).kind, TimerAction::Kind::probe);
    auto& ping = idle->nextPacketFrames(EncryptionLevel::application, 1100, true, *d2);
    ASSERT_EQ(ping.size(), 1u);
    EXPECT_TRUE(ping[0].is<PingFrame>());
}

TEST(ConnectionHandlerTest, NoApplicationProbeBeforeConfirmationAndAckOnlyWhenWindowClosed) {
    auto h = establishedHandler(ConnectionRole::server);
    h->queueFrame(PingFrame{}, EncryptionLevel::application);
    sendPacket(*h, EncryptionLevel::application, handlerT0);
    EXPECT_FALSE(h->nextTimerDeadline(handlerT0).has_value());
    // A client not yet confirmed still probes, at a handshake level (RFC 9002 section 6.2.2.1).
    auto c = establishedHandler(ConnectionRole::client);
    c->queueFrame(PingFrame{}, EncryptionLevel::application);
    sendPacket(*c, EncryptionLevel::application, handlerT0);
    const auto deadline = c->nextTimerDeadline(handlerT0);
    ASSERT_TRUE(deadline.has_value());
    const TimerAction action = c->onTimerExpired(*deadline);
    EXPECT_EQ(action.kind, TimerAction::Kind::probe);
    EXPECT_NE(action.level, EncryptionLevel::application);

    // Held by the window: only a due ACK goes out (the second ack-eliciting
    // packet makes it due at once).
    h->recordReceivedPacket(0, EncryptionLevel::application, true, handlerT0);
    h->recordReceivedPacket(1, EncryptionLevel::application, true, handlerT0);
    const auto id = h->openStream(true);
    h->writeToStream(id, Bytes(100, 1));
    auto& frames = h->nextPacketFrames(EncryptionLevel::application, 1100, false, handlerT0);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0].is<AckFrame>());
    EXPECT_TRUE(h->hasAckElicitingData(EncryptionLevel::application));
}

TEST(ConnectionHandlerTest, DatagramsOnlyWhenThePeerAnnouncedThemAndTheyFit) {
    auto h = establishedHandler();
    EXPECT_FALSE(h->maxDatagramPayload().has_value());
    auto h2 = makeHandler();
    TransportParameters p = peerParameters();
    p.maxDatagramFrameSize = 100;
    h2->setPeerTransportParameters(p);
    h2->markHandshakeComplete();
    EXPECT_EQ(h2->maxDatagramPayload(), 97u);
    p.maxDatagramFrameSize = 65535;
    h2->setPeerTransportParameters(p);
    EXPECT_EQ(h2->maxDatagramPayload(), 1200u - 1 - 8 - 4 - 16 - 3);
    EXPECT_THROW(makeHandler()->sendDatagram(kPayload), QUICConnectionHandlerError);
    // A received DATAGRAM within the announced size is delivered.
    TransportParameters local;
    local.maxDatagramFrameSize = 100;
    auto server = establishedHandler(ConnectionRole::server, 8, local);
    const auto result = server->processFrames(std::vector<Frame>{DatagramFrame{ByteView(kPayload), true}},
                                              EncryptionLevel::application, handlerT0);
    ASSERT_EQ(result.datagramsReceived.size(), 1u);
    const Bytes tooBig(100, 1);
    EXPECT_THROW(server->processFrames(std::vector<Frame>{DatagramFrame{ByteView(tooBig), true}},
                                       EncryptionLevel::application, handlerT0),
                 TransportError);
}

TEST(ConnectionHandlerTest, PathChallengeFloodKeepsOnlyTheLatestAnswer) {
    auto h = establishedHandler();
    std::vector<Frame> frames;
    for (std::uint8_t i = 0; i < 100; ++i) frames.emplace_back(PathChallengeFrame{PathChallengeData{i}});
    const auto result = h->processFrames(frames, EncryptionLevel::application, handlerT0);
    EXPECT_EQ(result.pathChallengeData.size(), 100u);
    auto& out = h->nextPacketFrames(EncryptionLevel::application, 1100, true, handlerT0);
    std::size_t responses = 0;
    for (const Frame& f : out) {
        if (const auto* r = f.getIf<PathResponseFrame>()) {
            ++responses;
            EXPECT_EQ(r->data[0], 99);
        }
    }
    EXPECT_EQ(responses, 1u);
}

TEST(ConnectionHandlerTest, RetiredPeerIDsTakeTheirResetTokensAlong) {
    auto h = establishedHandler();
    NewConnectionIDFrame a;
    a.sequenceNumber = 1;
    a.connectionID = cid(8, 1);
    a.statelessResetToken.fill(1);
    NewConnectionIDFrame b = a;
    b.sequenceNumber = 2;
    b.retirePriorTo = 2;
    b.connectionID = cid(8, 2);
    b.statelessResetToken.fill(2);
    h->processFrames(std::vector<Frame>{a, b}, EncryptionLevel::application, handlerT0);
    EXPECT_EQ(h->statelessResetManager().receivedTokens().size(), 1u);
    EXPECT_EQ(h->statelessResetManager().receivedTokens().begin()->data[0], 2);
    bool retireQueued = false;
    for (const Frame& f : h->nextPacketFrames(EncryptionLevel::application, 1100, true, handlerT0))
        if (const auto* r = f.getIf<RetireConnectionIDFrame>()) retireQueued = r->sequenceNumber == 1;
    EXPECT_TRUE(retireQueued);
}

TEST(ConnectionHandlerTest, ASpareIDsResetTokenCountsOnlyOncePacketsGoToIt) {
    // RFC 9000 section 10.3.1: tokens of IDs never used are not checked.
    auto h = establishedHandler();
    NewConnectionIDFrame spare;
    spare.sequenceNumber = 1;
    spare.connectionID = cid(8, 7);
    spare.statelessResetToken.fill(7);
    h->processFrames(std::vector<Frame>{spare}, EncryptionLevel::application, handlerT0);
    Bytes reset(30, 0x00);
    reset[0] = 0x41;
    std::copy(spare.statelessResetToken.begin(), spare.statelessResetToken.end(), reset.end() - 16);
    EXPECT_FALSE(h->isStatelessReset(reset));
    ASSERT_TRUE(h->usePeerConnectionID(1));
    EXPECT_TRUE(h->isStatelessReset(reset));
}

TEST(ConnectionHandlerTest, KeysPerLevel) {
    auto h = makeHandler();
    tls::KeysAvailableInfo onlyServer;
    onlyServer.level = EncryptionLevel::handshake;
    onlyServer.serverSecret = Bytes(32, 1);
    try {
        h->installKeys(onlyServer);
        ADD_FAILURE();
    } catch (const QUICConnectionHandlerError& e) {
        EXPECT_STREQ(e.what(), "Both client and server secrets required");
    }
    EXPECT_FALSE(h->cryptoContext(EncryptionLevel::handshake).has_value());
    tls::KeysAvailableInfo early;
    early.level = EncryptionLevel::zeroRTT;
    early.clientSecret = Bytes(32, 2);
    h->installKeys(early);
    EXPECT_TRUE(h->cryptoContext(EncryptionLevel::zeroRTT)->sealer);
    EXPECT_FALSE(h->cryptoContext(EncryptionLevel::zeroRTT)->opener);
    auto server = makeHandler(ConnectionRole::server);
    server->installKeys(early);
    EXPECT_TRUE(server->cryptoContext(EncryptionLevel::zeroRTT)->opener);
    EXPECT_FALSE(server->cryptoContext(EncryptionLevel::zeroRTT)->sealer);
    h->deriveInitialKeys();
    EXPECT_TRUE(h->cryptoContext(EncryptionLevel::initial).has_value());
    h->discardLevel(EncryptionLevel::initial);
    EXPECT_FALSE(h->cryptoContext(EncryptionLevel::initial).has_value());
    // Keys made by the packet protection are shared, not derived again, and a discarded level
    // takes them again.
    const CryptoContext shared = *server->cryptoContext(EncryptionLevel::zeroRTT);
    h->installCryptoContext(EncryptionLevel::initial, shared);
    EXPECT_EQ(h->cryptoContext(EncryptionLevel::initial)->opener, shared.opener);
    EXPECT_FALSE(h->isLevelDiscarded(EncryptionLevel::initial));
    h->discardLevel(EncryptionLevel::initial);
    EXPECT_TRUE(h->isRemoteStream(1));
    EXPECT_FALSE(h->isRemoteStream(2));
    EXPECT_TRUE(server->isRemoteStream(0));
}

NewConnectionIDFrame peerID(std::uint64_t sequence, std::uint64_t retirePriorTo) {
    NewConnectionIDFrame f;
    f.sequenceNumber = sequence;
    f.retirePriorTo = retirePriorTo;
    f.connectionID = cid(8, static_cast<std::uint8_t>(sequence * 7 + 1));
    f.statelessResetToken.fill(static_cast<std::uint8_t>(sequence));
    f.statelessResetToken[0] = static_cast<std::uint8_t>(sequence >> 8);
    return f;
}

std::vector<std::uint64_t> queuedRetirements(QUICConnectionHandler& h) {
    std::vector<std::uint64_t> out;
    for (int round = 0; round < 64; ++round) {
        auto& frames = h.nextPacketFrames(EncryptionLevel::application, 1100, true, handlerT0);
        std::size_t retires = 0;
        for (const Frame& f : frames) {
            if (const auto* r = f.getIf<RetireConnectionIDFrame>()) {
                out.push_back(r->sequenceNumber);
                ++retires;
            }
        }
        if (retires == 0) break;
    }
    return out;
}

// Moving to a spare peer ID retires the one in use (the handshake's is sequence 0), and the
// packets' Destination Connection ID follows.
TEST(ConnectionHandlerTest, UseNextPeerConnectionIDRetiresTheOneInUse) {
    auto h = establishedHandler();
    EXPECT_FALSE(h->useNextPeerConnectionID()) << "no spare yet";
    EXPECT_EQ(h->destinationConnectionID(), cid(8, 0xbb));
    h->processFrames(std::vector<Frame>{peerID(1, 0)}, EncryptionLevel::application, handlerT0);
    EXPECT_EQ(h->sparePeerConnectionIDCount(), 1u);
    ASSERT_TRUE(h->useNextPeerConnectionID());
    EXPECT_EQ(h->destinationConnectionID(), peerID(1, 0).connectionID);
    EXPECT_EQ(h->activePeerConnectionIDSequence(), 1u);
    EXPECT_EQ(h->sparePeerConnectionIDCount(), 0u);
    EXPECT_FALSE(h->useNextPeerConnectionID());
    h->processFrames(std::vector<Frame>{peerID(2, 0)}, EncryptionLevel::application, handlerT0);
    ASSERT_TRUE(h->useNextPeerConnectionID());
    EXPECT_EQ(h->destinationConnectionID(), peerID(2, 0).connectionID);
    EXPECT_EQ(queuedRetirements(*h), (std::vector<std::uint64_t>{0, 1}));
    // A repeated NEW_CONNECTION_ID of a retired ID does not bring it back.
    h->processFrames(std::vector<Frame>{peerID(1, 0)}, EncryptionLevel::application, handlerT0);
    EXPECT_EQ(h->sparePeerConnectionIDCount(), 0u);
    EXPECT_TRUE(queuedRetirements(*h).empty());
}

// A path probe may look at the next peer ID first and move to that very ID later.
TEST(ConnectionHandlerTest, PeekAtTheNextPeerIDAndMoveToAChosenOne) {
    TransportParameters local;
    local.activeConnectionIDLimit = 3;
    auto h = establishedHandler(ConnectionRole::client, 8, local);
    EXPECT_FALSE(h->nextPeerConnectionID().has_value());
    h->processFrames(std::vector<Frame>{peerID(1, 0), peerID(2, 0)}, EncryptionLevel::application, handlerT0);
    ASSERT_TRUE(h->nextPeerConnectionID().has_value());
    EXPECT_EQ(h->nextPeerConnectionID()->sequenceNumber, 1u);
    EXPECT_EQ(h->destinationConnectionID(), cid(8, 0xbb)) << "peeking moves nothing";
    struct Step {
        std::uint64_t sequence;
        bool moved;
        std::uint64_t active;
    };
    for (const Step& s : {Step{2, true, 2}, Step{2, false, 2}, Step{9, false, 2}, Step{0, false, 2}, Step{1, true, 1}}) {
        SCOPED_TRACE(s.sequence);
        EXPECT_EQ(h->usePeerConnectionID(s.sequence), s.moved);
        EXPECT_EQ(h->activePeerConnectionIDSequence(), s.active);
    }
    EXPECT_EQ(h->destinationConnectionID(), peerID(1, 0).connectionID);
    EXPECT_EQ(queuedRetirements(*h), (std::vector<std::uint64_t>{0, 2}));
    EXPECT_FALSE(h->nextPeerConnectionID().has_value());
}

// RFC 9000 section 19.15: an ID below an earlier Retire Prior To is retired at once, once; the
// ID in use moves to the lowest one left.
TEST(ConnectionHandlerTest, LateIDsBelowRetirePriorToAreRetiredAtOnce) {
    auto h = establishedHandler();
    h->processFrames(std::vector<Frame>{peerID(5, 5)}, EncryptionLevel::application, handlerT0);
    EXPECT_EQ(h->destinationConnectionID(), peerID(5, 5).connectionID);
    EXPECT_EQ(h->activePeerConnectionIDSequence(), 5u);
    EXPECT_EQ(queuedRetirements(*h), (std::vector<std::uint64_t>{0}));
    h->processFrames(std::vector<Frame>{peerID(3, 0), peerID(3, 0), peerID(4, 2)}, EncryptionLevel::application, handlerT0);
    EXPECT_EQ(queuedRetirements(*h), (std::vector<std::uint64_t>{3, 4}));
    EXPECT_EQ(h->availablePeerCIDs().size(), 1u);
    EXPECT_EQ(h->destinationConnectionID(), peerID(5, 5).connectionID);
}

// A peer that issues ID after ID, each retiring the ones before, leaves bounded state behind:
// the retired numbers are folded, the reset tokens capped, and the last ID is in use.
TEST(ConnectionHandlerTest, EndlessRetirePriorToKeepsStateBounded) {
    auto h = establishedHandler();
    Instant now = handlerT0;
    for (std::uint64_t seq = 1; seq <= 400; ++seq) {
        h->processFrames(std::vector<Frame>{peerID(seq, seq)}, EncryptionLevel::application, now);
        if (seq % 5 == 0) {
            // Our RETIRE_CONNECTION_ID frames leave and are acknowledged.
            const std::uint64_t pn = sendPacket(*h, EncryptionLevel::application, now);
            now += 10ms;
            h->processFrames(std::vector<Frame>{ackOf(pn, pn)}, EncryptionLevel::application, now);
            ASSERT_EQ(h->outstandingRetirements(), 0u) << seq;
        }
    }
    EXPECT_EQ(h->activePeerConnectionIDSequence(), 400u);
    EXPECT_EQ(h->destinationConnectionID(), peerID(400, 400).connectionID);
    EXPECT_LE(h->connectionIDManager().retiredSequences().size(), ConnectionIDManager::maxListedRetiredSequences);
    EXPECT_LE(h->statelessResetManager().receivedTokens().size(), StatelessResetManager::maxReceivedTokens);
    for (std::uint64_t seq = 0; seq < 400; seq += 37) EXPECT_TRUE(h->connectionIDManager().isRetiredPeerSequence(seq) || seq == 0);
    EXPECT_FALSE(h->connectionIDManager().isRetiredPeerSequence(400));
    EXPECT_EQ(h->availablePeerCIDs().size(), 1u);
}

// RFC 9000 section 5.1.2: a peer that retires our held IDs faster than our RETIRE_CONNECTION_ID
// frames are acknowledged is closed with CONNECTION_ID_LIMIT_ERROR once too many wait.
TEST(ConnectionHandlerTest, UnacknowledgedRetirementsAreBounded) {
    auto h = establishedHandler();
    const std::size_t cap = h->maxOutstandingRetirements();
    EXPECT_GE(cap, 4u);
    std::optional<TransportError> failure;
    std::uint64_t seq = 1;
    for (; seq <= 1000 && !failure; ++seq) {
        failure = failureOf(*h, {peerID(seq, seq)}, EncryptionLevel::application);
        if (seq % 3 == 0) sendPacket(*h, EncryptionLevel::application, handlerT0);  // sent, never acknowledged
    }
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->code(), rawValue(TransportErrorCode::connectionIDLimitError)) << failure->what();
    // Frame n retires sequence n - 1 (the first one the handshake's): frame cap + 1 is one too many.
    EXPECT_EQ(seq - 1, cap + 1);
}

// RFC 9000 sections 5.1.1 and 19.15: the handshake's ID counts towards the limit while it is in
// use, and a peer that is sent a zero-length ID may not issue others.
TEST(ConnectionHandlerTest, ConnectionIDFrameErrors) {
    struct Case {
        const char* name;
        std::size_t dcidLength;
        std::vector<Frame> frames;
        TransportErrorCode code;
    };
    const std::vector<Case> cases = {
        {"second spare with the handshake ID held", 8, {peerID(1, 0), peerID(2, 0)}, TransportErrorCode::connectionIDLimitError},
        {"zero-length ID in use", 0, {peerID(1, 0)}, TransportErrorCode::protocolViolation},
        {"sequence 0 for another ID", 8, {peerID(0, 0)}, TransportErrorCode::protocolViolation},
        {"stored sequence for another ID", 8,
         {peerID(1, 0), [] { auto f = peerID(1, 0); f.connectionID = cid(8, 0x77); return Frame(f); }()},
         TransportErrorCode::protocolViolation},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto h = establishedHandler(ConnectionRole::client, c.dcidLength);
        const auto failure = failureOf(*h, c.frames, EncryptionLevel::application);
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->code(), rawValue(c.code)) << failure->what();
    }
    // Retiring the handshake ID by Retire Prior To makes room for one more.
    auto h = establishedHandler();
    EXPECT_FALSE(failureOf(*h, {peerID(1, 0), peerID(2, 1)}, EncryptionLevel::application).has_value());
}


// The pacer lets a small window out in bursts of a quarter of the smoothed round trip, so that
// the peer acknowledges several bursts of one flight; a window of 16 datagrams or more goes in
// bursts of the timer granularity. Both start from a 2 ms round trip, with the ten unpaced
// packets of the connection's start spent.
TEST(ConnectionHandlerTest, SmallWindowsLeaveInSeveralBurstsPerRoundTrip) {
    struct Case {
        const char* name;
        std::uint64_t smallestAcked;  // of packets 0..9; the ones below are lost
        std::int64_t window;
        int burst;
    };
    for (const Case& c : std::vector<Case>{
             // 12000 + 7 x 1200 in slow start, halved by the loss: 10200 at 1.25 x 10200 per 2 ms.
             {"small window after a loss: 500 us bursts", 3, 10200, 3},
             // 12000 + 10 x 1200: 24000 at 1.25 x 24000 per 2 ms.
             {"large window: 1 ms bursts", 0, 24000, 13}}) {
        SCOPED_TRACE(c.name);
        auto h = establishedHandler(ConnectionRole::server);
        h->markHandshakeConfirmed();
        h->writeToStream(h->openStream(true), Bytes(100'000, 7));
        for (int i = 0; i < 10; ++i) sendPacket(*h, EncryptionLevel::application, handlerT0);
        const Instant now = handlerT0 + 2ms;
        h->processFrames(std::vector<Frame>{ackOf(9, c.smallestAcked)}, EncryptionLevel::application, now);
        ASSERT_EQ(h->congestionController().congestionWindow(), c.window);
        int sent = 0;
        while (sent < 100 && h->canSendPacket(1200, now)) {
            sendPacket(*h, EncryptionLevel::application, now);
            ++sent;
        }
        EXPECT_EQ(sent, c.burst);
        // The next burst is due when the pacer's instant comes within the quantum again.
        const auto next = h->nextTimerDeadline(now);
        ASSERT_TRUE(next.has_value());
        EXPECT_GT(*next, now);
        EXPECT_TRUE(h->canSendPacket(1200, *next));
    }
}


// A congestion window of fewer than four full datagrams goes out in four smaller packets, so that
// one flight draws more than one acknowledgement; a larger window fills full datagrams. Each round
// here sends four packets and has only the last acknowledged 1 ms later, which loses the first and
// halves the window.
TEST(ConnectionHandlerTest, AWindowOfFewerThanFourDatagramsGoesOutInFourPackets) {
    struct Round {
        std::int64_t window;  // after the round's loss
        std::size_t datagram;  // for a path of 1200-byte datagrams
        std::size_t largerPath;  // for a path of 1452-byte datagrams
    };
    auto h = establishedHandler(ConnectionRole::server);
    h->markHandshakeConfirmed();
    h->writeToStream(h->openStream(true), Bytes(1'000'000, 7));
    EXPECT_EQ(h->datagramSizeForWindow(1200), 1200u);  // the initial window: ten datagrams
    Instant now = handlerT0;
    for (const Round& r : std::vector<Round>{{6600, 1200, 1452}, {3300, 825, 825}, {2400, 600, 600}}) {
        SCOPED_TRACE(r.window);
        std::uint64_t last = 0;
        for (int i = 0; i < 4; ++i) last = sendPacket(*h, EncryptionLevel::application, now);
        now += 1ms;
        h->processFrames(std::vector<Frame>{ackOf(last, last)}, EncryptionLevel::application, now);
        ASSERT_EQ(h->congestionController().congestionWindow(), r.window);
        EXPECT_EQ(h->datagramSizeForWindow(1200), r.datagram);
        EXPECT_EQ(h->datagramSizeForWindow(1452), r.largerPath);
        now += 10us;  // the next round's packets leave after the recovery period began
    }
}

// A loss that starts a recovery period lets one packet go beyond the reduced window: the lost
// data again, which draws one more acknowledgement from the peer. A further loss in the same
// period adds none, and an ACK that arrives before the packet went takes it away.
TEST(ConnectionHandlerTest, EnteringRecoveryLetsOnePacketGoBeyondTheWindow) {
    for (const bool ackBeforeSending : {false, true}) {
        SCOPED_TRACE(ackBeforeSending ? "an ACK comes first" : "the packet goes");
        auto h = establishedHandler(ConnectionRole::server);
        h->markHandshakeConfirmed();
        h->writeToStream(h->openStream(true), Bytes(100'000, 7));
        for (int i = 0; i < 10; ++i) sendPacket(*h, EncryptionLevel::application, handlerT0);
        EXPECT_FALSE(h->canSendPacket(1200, handlerT0));

        // Packet 3 acknowledged and packet 0 lost: 12000 + 1200 in slow start, halved to 6600 with
        // 9600 still in flight.
        Instant now = handlerT0 + 2ms;
        h->processFrames(std::vector<Frame>{ackOf(3, 3)}, EncryptionLevel::application, now);
        ASSERT_EQ(h->congestionController().congestionWindow(), 6600);
        ASSERT_EQ(h->availableWindow(), 0);
        EXPECT_TRUE(h->canSendPacket(1200, now));
        EXPECT_LE(h->nextTimerDeadline(now).value_or(latestInstant()), now);
        if (ackBeforeSending) {
            now += 10us;
            h->processFrames(std::vector<Frame>{ackOf(3, 3)}, EncryptionLevel::application, now);
            EXPECT_FALSE(h->canSendPacket(1200, now));
            continue;
        }
        std::vector<Frame> frames;
        sendPacket(*h, EncryptionLevel::application, now, &frames);
        ASSERT_FALSE(frames.empty());
        const auto* stream = frames.front().getIf<StreamFrame>();
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(stream->offset, 0u);
        EXPECT_FALSE(h->canSendPacket(1200, now));

        // Packet 1 lost too, sent before the period began: the same period, no further packet.
        now += 100us;
        h->processFrames(std::vector<Frame>{ackOf(4, 3)}, EncryptionLevel::application, now);
        EXPECT_EQ(h->congestionController().congestionWindow(), 6600);
        EXPECT_FALSE(h->canSendPacket(1200, now));
    }
}

// While stream data waits on a small window, the first ack-eliciting packet after an ACK (the
// start of a flight) leaves one packet number unused, at most once per smoothed round trip: the
// peer acknowledges a packet that follows missing ones at once. Packets that elicit nothing keep
// the numbers in sequence; windows of 16 datagrams or more, and a sender that had sent all it had,
// leave none; an ACK whose range covers the unused number is taken like any other.
TEST(ConnectionHandlerTest, AFlightLeavesOnePacketNumberUnusedWhileDataWaitsOnASmallWindow) {
    struct Case {
        const char* name;
        std::size_t bytes;  // written at the start
        std::uint64_t smallestAcked;  // of packets 0..9; the ones below are lost
        std::int64_t window;
        bool gaps;
    };
    for (const Case& c : std::vector<Case>{
             // With packets 0-2 lost the window falls to 10200 bytes (8.5 datagrams); with all ten
             // acknowledged it grows to 24000 (20 datagrams).
             {"data waits on a small window", 1'000'000, 3, 10200, true},
             {"data waits on a large window", 1'000'000, 0, 24000, false},
             {"all sent: the next write answers a request", 10 * 1000, 3, 10200, false}}) {
        SCOPED_TRACE(c.name);
        auto h = establishedHandler(ConnectionRole::server);
        h->markHandshakeConfirmed();
        const std::uint64_t stream = h->openStream(true);
        h->writeToStream(stream, Bytes(c.bytes, 7));
        // One packet as one round of sending.
        const auto send = [&](Instant at, bool eliciting) {
            const std::vector<Frame> frames = eliciting ? h->nextPacketFrames(EncryptionLevel::application, 1100, true, at)
                                                        : std::vector<Frame>{PaddingFrame{8}};
            const std::uint64_t pn = h->packetNumberFor(EncryptionLevel::application, eliciting, at);
            h->recordSentPacket(SentPacket(pn, EncryptionLevel::application, at, eliciting, eliciting, 1200), frames);
            h->endSendRound(at);
            return pn;
        };
        const auto ack = [&](Instant at, std::uint64_t largest, std::uint64_t smallest) {
            h->processFrames(std::vector<Frame>{ackOf(largest, smallest)}, EncryptionLevel::application, at);
        };
        for (std::uint64_t i = 0; i < 10; ++i) EXPECT_EQ(send(handlerT0, true), i);  // no ACK yet: no gap

        Instant now = handlerT0 + 2ms;  // a 2 ms round trip
        ack(now, 9, c.smallestAcked);
        ASSERT_EQ(h->congestionController().congestionWindow(), c.window);
        h->writeToStream(stream, Bytes(100'000, 8));
        if (!c.gaps) {
            EXPECT_EQ(send(now, true), 10u);
            EXPECT_EQ(send(now, true), 11u);
            continue;
        }
        EXPECT_EQ(send(now, false), 10u);  // elicits nothing: keeps the gap for the flight's data
        EXPECT_EQ(send(now, true), 12u);   // 11 left unused
        EXPECT_EQ(send(now, true), 13u);   // one per flight

        // An ACK 1 ms after the gap (under the smoothed round trip): the next flight goes in sequence.
        // The ACK's range covers the unused 11.
        now += 1ms;
        ack(now, 13, 10);
        EXPECT_EQ(h->pnSpaceManager().totalBytesInFlight(), 0);
        EXPECT_EQ(send(now, true), 14u);

        // 2 ms after the gap: the next flight starts with one again; without an ACK, none.
        now += 1ms;
        ack(now, 14, 14);
        EXPECT_EQ(send(now, true), 16u);
        EXPECT_EQ(send(now + 3ms, true), 17u);
    }
}

// A sender of bulk data answers the peer's ack-eliciting packets in the data packets it sends
// anyway, and only those: the peer's ACK-only packets wait for no acknowledgement (RFC 9000
// section 13.2.1), and acknowledging each would hand the receiver an ACK frame to process every
// few packets. An acknowledgement that may have been lost (a probe timeout) goes again.
TEST(ConnectionHandlerTest, DataPacketsCarryAnAckOnlyWhenThePeerWaitsForOne) {
    auto h = establishedHandler(ConnectionRole::server);
    h->markHandshakeConfirmed();
    h->writeToStream(h->openStream(true), Bytes(200'000, 7));
    const auto ackIn = [](const std::vector<Frame>& frames) -> std::optional<std::uint64_t> {
        for (const Frame& f : frames)
            if (const auto* ack = f.getIf<AckFrame>()) return ack->largestAcknowledged;
        return std::nullopt;
    };
    struct Step {
        const char* name;
        std::vector<bool> received;  // the peer's next packets: ack-eliciting or not
        bool probeTimeout;
        std::optional<std::uint64_t> ackInFirst;  // the largest acknowledged in the next data packet
    };
    std::uint64_t peerPN = 0;
    Instant now = handlerT0;
    for (const Step& step : std::vector<Step>{
             {"ACK-only packets", {false, false, false}, false, std::nullopt},
             {"a PING among them", {false, true, false}, false, 5},
             {"ACK-only packets again", {false, false}, false, std::nullopt},
             {"after a probe timeout the last ranges go again", {}, true, 7},
             {"then nothing new", {}, false, std::nullopt},
             {"two PINGs", {true, true}, false, 9}}) {
        SCOPED_TRACE(step.name);
        for (bool eliciting : step.received) h->recordReceivedPacket(peerPN++, EncryptionLevel::application, eliciting, now);
        if (step.probeTimeout) h->pnSpaceManager().onPTOExpired();
        now += 1ms;
        std::vector<Frame> first;
        std::vector<Frame> second;
        sendPacket(*h, EncryptionLevel::application, now, &first);
        const std::uint64_t last = sendPacket(*h, EncryptionLevel::application, now, &second);
        EXPECT_TRUE(std::any_of(first.begin(), first.end(), [](const Frame& f) { return f.is<StreamFrame>(); }));
        EXPECT_EQ(ackIn(first), step.ackInFirst);
        EXPECT_EQ(ackIn(second), std::nullopt);  // once is enough
        h->processFrames(std::vector<Frame>{ackOf(last)}, EncryptionLevel::application, now);
    }
}

}  // namespace
}  // namespace corvalis::quic
