#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "corvalis/quic/stream/stream_manager.h"

using namespace corvalis::quic;
using corvalis::ByteView;

namespace {
std::vector<std::uint8_t> managerBytes(std::size_t n, std::uint8_t seed = 3) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 31);
  return v;
}

StreamManager::Limits open(std::uint64_t peerBidi = 10, std::uint64_t peerData = 1 << 20) {
  StreamManager::Limits l;
  l.peerInitialMaxData = peerData;
  l.peerInitialMaxStreamDataBidiLocal = 1 << 20;
  l.peerInitialMaxStreamDataBidiRemote = 1 << 20;
  l.peerInitialMaxStreamDataUni = 1 << 20;
  l.peerInitialMaxStreamsBidi = peerBidi;
  l.peerInitialMaxStreamsUni = 10;
  return l;
}

template <class F>
StreamManagerError managerErrorOf(F&& f) {
  try {
    f();
  } catch (const StreamManagerError& e) {
    return e;
  }
  ADD_FAILURE() << "no error";
  return StreamManagerError::streamNotFound(0);
}

StreamFrame managerFrameAt(std::uint64_t id, std::uint64_t offset, const std::vector<std::uint8_t>& data, bool fin = false) {
  return StreamFrame{id, offset, ByteView(data), fin, true};
}
}  // namespace

TEST(StreamManager, OpeningNeedsThePeersLimit) {
  StreamManager m(true, StreamManager::Limits{});
  const auto e = managerErrorOf([&] { m.openStream(true); });
  EXPECT_EQ(e.kind(), StreamManagerError::Kind::streamLimitReached);
  EXPECT_TRUE(e.bidirectional());
  EXPECT_EQ(e.transportErrorCode(), 0x04u);
}

TEST(StreamManager, LocalStreamIdsAndLimits) {
  StreamManager client(true, open(2));
  EXPECT_EQ(client.openStream(true), 0u);
  EXPECT_EQ(client.openStream(true), 4u);
  EXPECT_THROW(client.openStream(true), StreamManagerError);
  client.closeStream(0);
  EXPECT_THROW(client.openStream(true), StreamManagerError);
  client.handleMaxStreams(MaxStreamsFrame{3, true});
  EXPECT_EQ(client.openStream(true), 8u);

  StreamManager server(false, open(2));
  EXPECT_EQ(server.openStream(true), 1u);
  EXPECT_EQ(server.openStream(true), 5u);
  EXPECT_EQ(server.openTypedStream(false).rawValue(), 3u);
}

TEST(StreamManager, PeerStreamsAndInvalidIds) {
  StreamManager client(true, open());
  const auto data = managerBytes(3);
  const auto e = managerErrorOf([&] { client.receive(managerFrameAt(8, 0, data)); });
  EXPECT_EQ(e.kind(), StreamManagerError::Kind::invalidStreamID);
  EXPECT_EQ(e.streamID(), 8u);
  EXPECT_EQ(e.transportErrorCode(), 0x05u);
  client.receive(managerFrameAt(1, 0, data));
  EXPECT_EQ(client.priority(1), StreamPriority(3, false));
  EXPECT_EQ(*client.read(1), data);
}

TEST(StreamManager, PeerLimitIsEnforcedByIndexAndOpensLowerStreams) {
  StreamManager::Limits l = open();
  l.initialMaxStreamsBidi = 2;
  StreamManager client(true, l);
  const auto data = managerBytes(3);
  client.receive(managerFrameAt(5, 0, data));  // index 1 opens index 0 too
  EXPECT_TRUE(client.hasStream(1));
  EXPECT_TRUE(client.hasStream(5));
  const auto e = managerErrorOf([&] { client.receive(managerFrameAt(9, 0, data)); });
  EXPECT_EQ(e.kind(), StreamManagerError::Kind::streamLimitReached);
}

TEST(StreamManager, ClosedStreamsAreNeverRecreated) {
  StreamManager::Limits l = open();
  l.initialMaxStreamsBidi = 1;
  StreamManager client(true, l);
  const auto data = managerBytes(3);
  client.receive(managerFrameAt(1, 0, data, true));
  ASSERT_TRUE(client.read(1));
  client.closeStream(1);
  client.receive(managerFrameAt(1, 0, data, true));  // a late retransmission
  client.handleResetStream(ResetStreamFrame{1, 0, 3});
  EXPECT_FALSE(client.hasStream(1));
  // The closed stream's slot is handed back to the peer.
  const auto frames = client.generateFlowControlFrames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].get<MaxStreamsFrame>().maxStreams, 2u);
  client.receive(managerFrameAt(5, 0, data));
  EXPECT_TRUE(client.hasStream(5));
  // A closed local stream ignores late frames too.
  const std::uint64_t own = client.openStream(true);
  client.closeStream(own);
  client.receive(managerFrameAt(own, 0, data));
  EXPECT_FALSE(client.hasStream(own));
}

TEST(StreamManager, ConnectionFlowControlCountsTheHighestOffset) {
  StreamManager::Limits l = open();
  l.initialMaxData = 1000;
  l.initialMaxStreamDataBidiRemote = 5000;
  StreamManager client(true, l);
  client.receive(managerFrameAt(1, 0, managerBytes(990)));
  const auto e = managerErrorOf([&] { client.receive(managerFrameAt(1, 990, managerBytes(20))); });
  EXPECT_EQ(e.kind(), StreamManagerError::Kind::connectionFlowControlViolation);
  EXPECT_EQ(e.transportErrorCode(), 0x03u);
  client.receive(managerFrameAt(1, 990, managerBytes(10)));
  client.receive(managerFrameAt(1, 0, managerBytes(100)));  // repeats add nothing
  EXPECT_EQ(client.flowControllerSnapshot().connectionBytesReceived(), 1000u);

  // Out-of-order data cannot overrun the limit unnoticed: the gap counts.
  StreamManager other(true, l);
  other.receive(managerFrameAt(1, 0, managerBytes(10)));
  EXPECT_EQ(managerErrorOf([&] { other.receive(managerFrameAt(1, 995, managerBytes(10))); }).kind(),
            StreamManagerError::Kind::connectionFlowControlViolation);
}

TEST(StreamManager, ConnectionCreditFollowsConsumption) {
  StreamManager::Limits l = open();
  l.initialMaxData = 1000;
  l.initialMaxStreamDataBidiRemote = 5000;
  StreamManager client(true, l);
  client.receive(managerFrameAt(1, 0, managerBytes(800)));
  EXPECT_TRUE(client.generateFlowControlFrames().empty());  // nothing read yet
  ASSERT_TRUE(client.read(1));
  const auto frames = client.generateFlowControlFrames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].get<MaxDataFrame>().maxData, 2000u);
}

// A receiver that sends nothing but credit must be told that credit is waiting: reading is
// what makes it due, building the flow-control frames is what settles it.
TEST(StreamManager, ReadingLeavesCreditPendingUntilTheFramesAreBuilt) {
  StreamManager::Limits l = open();
  l.initialMaxData = 1000;
  l.initialMaxStreamDataBidiRemote = 1000;
  StreamManager client(true, l);
  EXPECT_FALSE(client.hasPendingFlowControlFrames());
  client.receive(managerFrameAt(1, 0, managerBytes(800)));
  EXPECT_FALSE(client.hasPendingFlowControlFrames());  // nothing read yet
  EXPECT_FALSE(client.hasPendingStreamData());
  ASSERT_TRUE(client.read(1));
  EXPECT_TRUE(client.hasPendingFlowControlFrames());
  EXPECT_FALSE(client.hasPendingStreamData());  // credit is not stream data
  EXPECT_FALSE(client.generateFlowControlFrames().empty());
  EXPECT_FALSE(client.hasPendingFlowControlFrames());
}

TEST(StreamManager, FlowControlFrameOrder) {
  StreamManager::Limits l = open();
  l.initialMaxData = 200;
  l.initialMaxStreamDataBidiRemote = 100;
  l.initialMaxStreamsBidi = 2;
  StreamManager client(true, l);
  client.receive(managerFrameAt(1, 0, managerBytes(60), true));
  ASSERT_TRUE(client.read(1));
  client.receive(managerFrameAt(5, 0, managerBytes(60)));
  ASSERT_TRUE(client.read(5));
  client.closeStream(1);
  const auto frames = client.generateFlowControlFrames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_TRUE(frames[0].is<MaxDataFrame>());
  EXPECT_EQ(frames[1].get<MaxStreamDataFrame>().streamID, 5u);
  EXPECT_TRUE(frames[2].get<MaxStreamsFrame>().isBidirectional);
}

TEST(StreamManager, ResetStreamCreatesAndChecks) {
  StreamManager client(true, open());
  client.handleResetStream(ResetStreamFrame{1, 4, 10});
  EXPECT_TRUE(client.isStreamResetByPeer(1));
  EXPECT_EQ(client.streamState(1)->recvState, RecvState::resetRecvd);
  try {
    client.handleResetStream(ResetStreamFrame{5, 4, 1u << 30});
    FAIL();
  } catch (const StreamError& e) {
    EXPECT_EQ(e.kind(), StreamError::Kind::flowControlViolation);
  }
}

TEST(StreamManager, UnknownStreamsForApplicationCalls) {
  StreamManager client(true, open());
  const auto data = managerBytes(1);
  const auto e = managerErrorOf([&] { client.write(40, data); });
  EXPECT_EQ(e.kind(), StreamManagerError::Kind::streamNotFound);
  EXPECT_EQ(e.streamID(), 40u);
  EXPECT_FALSE(client.read(40));
  EXPECT_FALSE(client.hasStream(40));
}

// RFC 9000 sections 19.5 and 19.10: STOP_SENDING and MAX_STREAM_DATA for a
// receive-only stream, or for a local stream not yet opened, are
// STREAM_STATE_ERROR. For a stream that was opened and closed since, or a
// peer stream, they are no error.
TEST(StreamManager, SendSideFramesForStreamsThatCannotSendAreStreamStateErrors) {
  struct Case {
    const char* name;
    bool stopSending;  // else MAX_STREAM_DATA
    std::uint64_t streamID;
    bool refused;
  };
  const Case cases[] = {
      {"STOP_SENDING, local bidi never opened", true, 40, true},
      {"MAX_STREAM_DATA, local bidi never opened", false, 40, true},
      {"STOP_SENDING, local uni never opened", true, 6, true},
      {"STOP_SENDING, peer's uni (receive-only)", true, 3, true},
      {"MAX_STREAM_DATA, peer's uni (receive-only)", false, 3, true},
      {"STOP_SENDING, local bidi opened and closed", true, 0, false},
      {"MAX_STREAM_DATA, local uni open", false, 2, false},
      {"STOP_SENDING, local uni open", true, 2, false},
      {"MAX_STREAM_DATA, peer's bidi", false, 1, false},
  };
  for (const Case& c : cases) {
    StreamManager client(true, open());
    const auto bidi = client.openStream(true);
    ASSERT_EQ(bidi, 0u);
    client.closeStream(bidi);
    ASSERT_EQ(client.openStream(false), 2u);
    const auto apply = [&] {
      if (c.stopSending) {
        client.handleStopSending(StopSendingFrame{c.streamID, 5});
      } else {
        client.handleMaxStreamData(MaxStreamDataFrame{c.streamID, 5});
      }
    };
    if (c.refused) {
      const auto e = managerErrorOf(apply);
      EXPECT_EQ(e.transportErrorCode(), 0x05u) << c.name;
    } else {
      EXPECT_NO_THROW(apply()) << c.name;
    }
  }
}

TEST(StreamManager, PeerInitialStreamLimits) {
  StreamManager client(true, StreamManager::Limits{});
  client.handleMaxData(MaxDataFrame{1 << 20});
  client.handleMaxStreams(MaxStreamsFrame{10, true});
  client.updatePeerStreamDataLimits(100, 50000, 10);
  const auto id = client.openStream(true);
  client.write(id, managerBytes(60000));
  std::uint64_t sent = 0;
  for (const auto& f : client.generateStreamFrames(100000)) sent += f.data.size();
  EXPECT_EQ(sent, 50000u);
  client.receive(managerFrameAt(1, 0, managerBytes(1)));
  client.write(1, managerBytes(500));
  std::uint64_t sentOnPeerStream = 0;
  for (const auto& f : client.generateStreamFrames(100000)) {
    if (f.streamID == 1) sentOnPeerStream += f.data.size();
  }
  EXPECT_EQ(sentOnPeerStream, 100u);
}

TEST(StreamManager, StreamsOfEqualUrgencyTakeTurns) {
  StreamManager client(true, open());
  const auto a = client.openStream(true);
  const auto b = client.openStream(true);
  client.write(a, managerBytes(5000));
  client.write(b, managerBytes(5000));
  auto both = client.generateStreamFrames(20000);
  ASSERT_EQ(both.size(), 2u);
  client.write(a, managerBytes(5000));
  client.write(b, managerBytes(5000));
  std::vector<std::uint64_t> firsts;
  for (int i = 0; i < 4; ++i) {
    const auto frames = client.generateStreamFrames(1000);
    ASSERT_EQ(frames.size(), 1u);
    firsts.push_back(frames[0].streamID);
  }
  EXPECT_NE(firsts[0], firsts[1]);
  EXPECT_EQ(firsts[0], firsts[2]);
  EXPECT_NE(firsts[2], firsts[3]);
}

TEST(StreamManager, AStreamThatSentAloneTakesTurnsOnceAnotherJoins) {
  StreamManager client(true, open());
  const auto a = client.openStream(true);
  const auto b = client.openStream(true);
  client.write(a, managerBytes(10000));
  std::vector<std::uint64_t> order;
  std::map<std::uint64_t, std::uint64_t> sent;
  const auto sendOne = [&] {
    const auto frames = client.generateStreamFrames(1000);
    ASSERT_EQ(frames.size(), 1u);
    order.push_back(frames[0].streamID);
    sent[frames[0].streamID] += frames[0].data.size();
  };
  for (int i = 0; i < 3; ++i) sendOne();
  client.write(b, managerBytes(10000));
  for (int i = 0; i < 4; ++i) sendOne();
  EXPECT_EQ(order, (std::vector<std::uint64_t>{a, a, a, a, b, a, b}));
  // Both drain; when one is done the other sends alone, and everything written goes out once.
  client.write(a, managerBytes(1000));
  for (int i = 0; i < 100 && client.hasPendingStreamData(); ++i) {
    for (const auto& f : client.generateStreamFrames(1000)) sent[f.streamID] += f.data.size();
  }
  EXPECT_FALSE(client.hasPendingStreamData());
  EXPECT_EQ(sent[a], 11000u);
  EXPECT_EQ(sent[b], 10000u);
}

TEST(StreamManager, ConnectionWindowLimitsNewDataNotRetransmissions) {
  StreamManager client(true, open(10, 1000));
  const auto id = client.openStream(true);
  client.write(id, managerBytes(5000));
  std::vector<StreamFrame> sent;
  std::uint64_t total = 0;
  for (int i = 0; i < 10; ++i) {
    for (const auto& f : client.generateStreamFrames(400)) {
      sent.push_back(f);
      total += f.data.size();
    }
  }
  EXPECT_EQ(total, 1000u);
  client.onStreamFrameLost(id, sent[0].offset, sent[0].data.size(), sent[0].fin);
  const auto again = client.generateStreamFrames(2000);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].offset, sent[0].offset);
}

TEST(StreamManager, ResetAndStopSendingGoOutWithControlFrames) {
  StreamManager client(true, open());
  const auto a = client.openStream(true);
  client.write(a, managerBytes(10));
  client.resetStream(a, 11);
  const auto b = client.openStream(true);
  client.stopSending(b, 12);
  client.handleStopSending(StopSendingFrame{b, 13});
  const auto frames = client.generateFlowControlFrames();
  int resets = 0;
  int stops = 0;
  for (const auto& f : frames) {
    if (const auto* r = f.getIf<ResetStreamFrame>()) {
      ++resets;
      EXPECT_EQ(r->applicationErrorCode, r->streamID == a ? 11u : 13u);
    }
    if (f.is<StopSendingFrame>()) ++stops;
  }
  EXPECT_EQ(resets, 2);
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(client.generateStreamFrames(1000).empty());
  client.onResetStreamLost(a);
  ASSERT_EQ(client.generateFlowControlFrames().size(), 1u);
  client.onResetStreamAcked(a);
  EXPECT_EQ(client.streamState(a)->sendState, SendState::resetRecvd);
}

TEST(StreamManager, LostCreditFramesAreRepeated) {
  StreamManager::Limits l = open();
  l.initialMaxData = 100;
  l.initialMaxStreamDataBidiRemote = 100;
  StreamManager client(true, l);
  client.receive(managerFrameAt(1, 0, managerBytes(60)));
  ASSERT_TRUE(client.read(1));
  const auto first = client.generateFlowControlFrames();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_TRUE(client.generateFlowControlFrames().empty());
  client.onMaxDataLost();
  client.onMaxStreamDataLost(1);
  client.onMaxStreamsLost(true);
  const auto again = client.generateFlowControlFrames();
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[0].get<MaxDataFrame>().maxData, first[0].get<MaxDataFrame>().maxData);
  EXPECT_EQ(again[1].get<MaxStreamDataFrame>().maxStreamData, first[1].get<MaxStreamDataFrame>().maxStreamData);
  EXPECT_EQ(again[2].get<MaxStreamsFrame>().maxStreams, 100u);
}

TEST(StreamManager, CloseAllStreams) {
  StreamManager client(true, open());
  const auto a = client.openStream(true);
  client.write(a, managerBytes(10));
  (void)client.generateStreamFrames(1000);
  const auto resets = client.closeAllStreams(9);
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0].finalSize, 10u);
  EXPECT_EQ(client.activeStreamCount(), 0);
  EXPECT_EQ(client.openStream(true), 4u);
}

// The send queues: urgency first, round robin within one urgency, lost bytes
// ahead of new ones, a stream blocked by its own window comes back when the
// peer raises it, and nothing new goes out while the connection window is shut.
TEST(StreamManager, SendQueuesOrderStreamsByUrgencyThenRoundRobin) {
  StreamManager::Limits l = open(10, 1 << 20);
  l.peerInitialMaxStreamDataBidiRemote = 3000;
  StreamManager client(true, l);
  const auto a = client.openStream(true);
  const auto b = client.openStream(true);
  const auto urgent = client.openStream(true, StreamPriority(1, false));
  client.write(a, managerBytes(2000));
  client.write(b, managerBytes(2000));
  std::vector<std::uint64_t> order;
  for (int i = 0; i < 4; ++i) {
    std::vector<StreamFrame> frames;
    client.appendStreamFrames(600, frames);
    ASSERT_EQ(frames.size(), 1u);
    order.push_back(frames[0].streamID);
  }
  EXPECT_EQ(order, (std::vector<std::uint64_t>{a, b, a, b}));
  client.write(urgent, managerBytes(100));
  std::vector<StreamFrame> frames;
  client.appendStreamFrames(600, frames);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].streamID, urgent);
  // Lost bytes of b go before anything new.
  client.onStreamFrameLost(b, 0, 100, false);
  frames.clear();
  client.appendStreamFrames(600, frames);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].streamID, b);
  EXPECT_EQ(frames[0].offset, 0u);
  EXPECT_EQ(frames[0].data.size(), 100u);
  // Drain a and b up to their 3000-byte windows, then write more to a.
  for (int i = 0; i < 20; ++i) {
    frames.clear();
    client.appendStreamFrames(1200, frames);
  }
  client.write(a, managerBytes(2000));
  frames.clear();
  client.appendStreamFrames(1200, frames);
  std::uint64_t fromA = 0;
  for (const auto& f : frames) fromA += f.streamID == a ? f.data.size() : 0;
  EXPECT_EQ(fromA, 1000u);  // 3000 allowed, 2000 sent before
  frames.clear();
  EXPECT_EQ(client.appendStreamFrames(1200, frames), 0);
  EXPECT_FALSE(client.hasPendingStreamData());  // blocked by its own window: not queued
  client.handleMaxStreamData(MaxStreamDataFrame{a, 10000});
  EXPECT_TRUE(client.hasPendingStreamData());
  frames.clear();
  EXPECT_GT(client.appendStreamFrames(1200, frames), 0);
  EXPECT_EQ(frames[0].streamID, a);
  EXPECT_EQ(frames[0].offset, 3000u);

  // The connection window shut: nothing new, lost bytes still.
  StreamManager tight(true, open(10, 500));
  const auto c = tight.openStream(true);
  tight.write(c, managerBytes(1000));
  frames.clear();
  tight.appendStreamFrames(1200, frames);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].data.size(), 500u);
  frames.clear();
  EXPECT_EQ(tight.appendStreamFrames(1200, frames), 0);
  tight.onStreamFrameLost(c, 100, 50, false);
  EXPECT_GT(tight.appendStreamFrames(1200, frames), 0);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].offset, 100u);
  tight.finish(c);
  tight.handleMaxData(MaxDataFrame{2000});
  frames.clear();
  tight.appendStreamFrames(1200, frames);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].data.size(), 500u);
  EXPECT_TRUE(frames[0].fin);
}
