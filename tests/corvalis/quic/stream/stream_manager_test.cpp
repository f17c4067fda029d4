/*
 * Drives one StreamManager at a time by hand, with no real peer, packets or clock. A test feeds in
 * frames as if they had arrived, makes the application's calls (open, write, read, close), then
 * pulls out what the manager wants to send and inspects it. Control frames come from
 * generateFlowControlFrames, stream data from generateStreamFrames or appendStreamFrames, and
 * acknowledgements and losses are reported back by explicit calls. The manager keeps state between
 * these calls: reading makes credit due and building the frames settles it, so the order of steps
 * inside a test matters. The constructor's first argument is true for a client, which decides
 * which stream IDs count as its own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "corvalis/quic/stream/stream_manager.h"

using namespace corvalis::quic;
using corvalis::ByteView;

namespace {
// Byte i is seed + 31 * i modulo 256, so the default seed gives 3, 34, 65 and so on. The step is
// odd, so no value repeats within 256 bytes and a shifted copy shows up in a comparison. The
// pattern restarts at index 0 on each call: a shorter block equals the start of a longer one,
// which lets a test resend a prefix with matching content.
std::vector<std::uint8_t> managerBytes(std::size_t n, std::uint8_t seed = 3) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 31);
  return v;
}

// Sets what the peer grants to this side, generously, so that a test meets just the limit it
// tightens itself. The limits this side grants to the peer (the initialMax fields without the peer
// prefix) keep their defaults.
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

// Runs f and hands back the StreamManagerError it throws, so a test can check kind, stream and
// code together. Another exception type, such as StreamError, passes through. If nothing is thrown
// the test is marked failed, and the placeholder error is there merely to give the caller
// something to return.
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

// The frame is built over data through a ByteView, so keep data alive until the call taking the
// frame returns. A temporary passed in the same expression lasts long enough.
StreamFrame managerFrameAt(std::uint64_t id, std::uint64_t offset, const std::vector<std::uint8_t>& data, bool fin = false) {
  return StreamFrame{id, offset, ByteView(data), fin, true};
}
}  // namespace

// With default limits the peer has granted no streams yet, so even the first open fails. Code 0x04
// is STREAM_LIMIT_ERROR in RFC 9000.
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
  // Closing stream 0 frees no slot: the peer's limit counts streams ever opened, not those open
  // now. Two have been used, so the next open has to wait for a MAX_STREAMS of 3, and it then
  // takes ID 8 rather than reusing 0.
  client.closeStream(0);
  EXPECT_THROW(client.openStream(true), StreamManagerError);
  client.handleMaxStreams(MaxStreamsFrame{3, true});
  EXPECT_EQ(client.openStream(true), 8u);

  // The server's IDs carry the low bit: 1 and 5 for its bidirectional indexes 0 and 1, and 3 for
  // its first unidirectional stream, which is numbered and limited separately.
  StreamManager server(false, open(2));
  EXPECT_EQ(server.openStream(true), 1u);
  EXPECT_EQ(server.openStream(true), 5u);
  EXPECT_EQ(server.openTypedStream(false).rawValue(), 3u);
}

TEST(StreamManager, PeerStreamsAndInvalidIds) {
  StreamManager client(true, open());
  const auto data = managerBytes(3);
  // ID 8 is a client-initiated stream of index 2 that this client never opened, so the peer cannot
  // bring it into being by sending on it. Code 0x05 is STREAM_STATE_ERROR.
  const auto e = managerErrorOf([&] { client.receive(managerFrameAt(8, 0, data)); });
  EXPECT_EQ(e.kind(), StreamManagerError::Kind::invalidStreamID);
  EXPECT_EQ(e.streamID(), 8u);
  EXPECT_EQ(e.transportErrorCode(), 0x05u);
  // ID 1 belongs to the server, so its first frame opens it here without an openStream call, at
  // the default priority of urgency 3.
  client.receive(managerFrameAt(1, 0, data));
  EXPECT_EQ(client.priority(1), StreamPriority(3, false));
  EXPECT_EQ(*client.read(1), data);
}

TEST(StreamManager, PeerLimitIsEnforcedByIndexAndOpensLowerStreams) {
  StreamManager::Limits l = open();
  // A limit of 2 admits indexes 0 and 1, that is IDs 1 and 5. ID 9 has index 9 / 4 = 2 and is
  // refused.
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
  // The FIN was read, but the client's sending half of this bidirectional stream is still open, so
  // the test closes the stream explicitly. The two late frames after it must neither throw nor
  // bring the stream back.
  client.closeStream(1);
  client.receive(managerFrameAt(1, 0, data, true));  // a late retransmission
  client.handleResetStream(ResetStreamFrame{1, 0, 3});
  EXPECT_FALSE(client.hasStream(1));
  // The closed stream's slot is handed back to the peer.
  const auto frames = client.generateFlowControlFrames();
  ASSERT_EQ(frames.size(), 1u);
  // The limit is cumulative: the initial 1 plus one closed stream gives 2, which is what lets ID 5
  // (index 1) in below.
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
  // The stream window is far larger than the connection window, so the connection limit is the one
  // that trips.
  l.initialMaxStreamDataBidiRemote = 5000;
  StreamManager client(true, l);
  client.receive(managerFrameAt(1, 0, managerBytes(990)));
  // 990 + 20 = 1010 exceeds 1000. The refused frame must leave the count untouched, since the 10
  // bytes that follow have to fit exactly.
  const auto e = managerErrorOf([&] { client.receive(managerFrameAt(1, 990, managerBytes(20))); });
  EXPECT_EQ(e.kind(), StreamManagerError::Kind::connectionFlowControlViolation);
  EXPECT_EQ(e.transportErrorCode(), 0x03u);
  client.receive(managerFrameAt(1, 990, managerBytes(10)));
  client.receive(managerFrameAt(1, 0, managerBytes(100)));  // repeats add nothing
  EXPECT_EQ(client.flowControllerSnapshot().connectionBytesReceived(), 1000u);

  // Out-of-order data cannot overrun the limit unnoticed: the gap counts.
  StreamManager other(true, l);
  // Just 20 bytes would arrive in all, but the highest offset would be 995 + 10 = 1005, and that
  // is what is held against the 1000.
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
  // The new limit is twice the initial 1000, which is more than the 800 bytes read plus one window
  // (1800).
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
  // Building the frames has to clear the flag, or a caller polling it would see credit due with
  // nothing to send.
  EXPECT_FALSE(client.hasPendingFlowControlFrames());
}

TEST(StreamManager, FlowControlFrameOrder) {
  StreamManager::Limits l = open();
  l.initialMaxData = 200;
  l.initialMaxStreamDataBidiRemote = 100;
  l.initialMaxStreamsBidi = 2;
  StreamManager client(true, l);
  // The numbers make three kinds of credit due together: 120 of 200 connection bytes are read,
  // stream 5 has used 60 of its 100, and closing stream 1 frees one of two slots. Stream 1 used 60
  // of 100 as well, but it has ended and gets no MAX_STREAM_DATA.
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
  // A reset may be the first frame seen for a peer stream; it opens the stream and puts its
  // receiving side straight into resetRecvd.
  client.handleResetStream(ResetStreamFrame{1, 4, 10});
  EXPECT_TRUE(client.isStreamResetByPeer(1));
  EXPECT_EQ(client.streamState(1)->recvState, RecvState::resetRecvd);
  // The final size of 1 GiB breaks the stream's own window. That check throws StreamError, which
  // managerErrorOf does not catch, hence the plain try block.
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
  // ID 40 would be the client's bidirectional index 10, never opened. Writing to it throws while
  // reading returns empty, and neither call creates the stream.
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
  // The expected results depend on what the loop sets up first: stream 0 opened and closed, stream
  // 2 open. IDs 40 and 6 are client streams never opened, 3 is the server's unidirectional stream,
  // and 1 is a server stream that the frame itself may open.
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
    // Each case gets a fresh manager, because an accepted frame can change stream state and so
    // alter the outcome of a later case.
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
  // The arguments are the peer's limits for bidirectional-local, bidirectional-remote and
  // unidirectional streams, named from the peer's point of view. A stream this client opens is
  // remote to the peer and gets 50000; stream 1, opened by the server, is local to it and gets
  // 100. Swapping the first two would swap both sums below.
  client.updatePeerStreamDataLimits(100, 50000, 10);
  const auto id = client.openStream(true);
  client.write(id, managerBytes(60000));
  std::uint64_t sent = 0;
  for (const auto& f : client.generateStreamFrames(100000)) sent += f.data.size();
  EXPECT_EQ(sent, 50000u);
  // One byte from the server opens stream 1, so that the client has something to answer on.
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
  // A budget of 20000 empties both streams in one call, one frame each. The second pair of writes
  // therefore starts from streams that have already sent and drained, and must still alternate.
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
  // Which stream goes first is left open; the checks ask for strict alternation alone.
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
  // A failed ASSERT inside this lambda returns from the lambda, not from the test, so the loops
  // calling it would carry on.
  const auto sendOne = [&] {
    const auto frames = client.generateStreamFrames(1000);
    ASSERT_EQ(frames.size(), 1u);
    order.push_back(frames[0].streamID);
    sent[frames[0].streamID] += frames[0].data.size();
  };
  for (int i = 0; i < 3; ++i) sendOne();
  client.write(b, managerBytes(10000));
  for (int i = 0; i < 4; ++i) sendOne();
  // The first three packets are a's alone. Once b has data it queues behind a, so a sends once
  // more before they alternate; b gets no extra turns for the time it had nothing to send.
  EXPECT_EQ(order, (std::vector<std::uint64_t>{a, a, a, a, b, a, b}));
  // Both drain; when one is done the other sends alone, and everything written goes out once.
  client.write(a, managerBytes(1000));
  // The bound of 100 rounds turns a stream that never drains into a failed check instead of an
  // endless loop. Stream a ends at 10000 + 1000 bytes.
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
  // Ten calls offer room for 4000 bytes, but the connection window lets out 1000.
  for (int i = 0; i < 10; ++i) {
    for (const auto& f : client.generateStreamFrames(400)) {
      sent.push_back(f);
      total += f.data.size();
    }
  }
  EXPECT_EQ(total, 1000u);
  // The lost bytes were charged to the connection window when first sent, so they may go again
  // although no credit is left. The single frame returned shows that no new data slips out with
  // them.
  client.onStreamFrameLost(id, sent[0].offset, sent[0].data.size(), sent[0].fin);
  const auto again = client.generateStreamFrames(2000);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].offset, sent[0].offset);
}

TEST(StreamManager, ResetAndStopSendingGoOutWithControlFrames) {
  StreamManager client(true, open());
  const auto a = client.openStream(true);
  client.write(a, managerBytes(10));
  // Resetting drops the 10 bytes written but not yet sent, which is why no STREAM frame appears
  // further down.
  client.resetStream(a, 11);
  const auto b = client.openStream(true);
  client.stopSending(b, 12);
  // The peer's STOP_SENDING makes the client reset b with the peer's code 13, while the client's
  // own request for b carries 12. Two resets and one stop are thus due.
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
  // A reported loss makes this one reset due again, and nothing else. The acknowledgement then
  // moves the sending side to its final state.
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
  // Nothing was read since the first frames, so the repeated limits must equal the earlier ones.
  client.onMaxDataLost();
  client.onMaxStreamDataLost(1);
  // No stream was closed, so no MAX_STREAMS went out before. The loss report still makes one due,
  // carrying the current limit, here the default of 100.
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
  // The 10 bytes went out first, so the reset must state a final size of 10; the peer needs that
  // figure for its own flow control count.
  const auto resets = client.closeAllStreams(9);
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0].finalSize, 10u);
  EXPECT_EQ(client.activeStreamCount(), 0);
  // Closing every stream does not rewind the numbering: ID 0 stays used and the next one is 4.
  EXPECT_EQ(client.openStream(true), 4u);
}

// The send queues: urgency first, round robin within one urgency, lost bytes
// ahead of new ones, a stream blocked by its own window comes back when the
// peer raises it, and nothing new goes out while the connection window is shut.
TEST(StreamManager, SendQueuesOrderStreamsByUrgencyThenRoundRobin) {
  StreamManager::Limits l = open(10, 1 << 20);
  // This window applies to a, b and urgent alike and is small enough to block a later in the test,
  // while the connection window of 1 MiB stays out of the way.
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
  // Stream a still holds 1000 written bytes, but its window is used up. It must leave the queue,
  // or a caller looping while data is pending would never stop.
  EXPECT_EQ(client.appendStreamFrames(1200, frames), 0);
  EXPECT_FALSE(client.hasPendingStreamData());  // blocked by its own window: not queued
  client.handleMaxStreamData(MaxStreamDataFrame{a, 10000});
  EXPECT_TRUE(client.hasPendingStreamData());
  frames.clear();
  EXPECT_GT(client.appendStreamFrames(1200, frames), 0);
  EXPECT_EQ(frames[0].streamID, a);
  // Sending resumes exactly where the old window ended, with no gap or repeat.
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
  // A lost 50-byte piece from the middle goes out although the connection window is still shut at
  // 500.
  tight.onStreamFrameLost(c, 100, 50, false);
  EXPECT_GT(tight.appendStreamFrames(1200, frames), 0);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].offset, 100u);
  tight.finish(c);
  // Opens room for the 500 bytes held back. They are the last of the stream, so the FIN set by
  // finish travels on the same frame.
  tight.handleMaxData(MaxDataFrame{2000});
  frames.clear();
  tight.appendStreamFrames(1200, frames);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].data.size(), 500u);
  EXPECT_TRUE(frames[0].fin);
}

// ---- streams that end, stopped streams, credit kept and credit before data --------------

namespace {
// Acknowledges every STREAM frame the manager has to send now.
void sendAndAcknowledge(StreamManager& m) {
  // Stops at the first call that yields nothing. The cap of 100 rounds, 1200 bytes of budget each,
  // keeps a manager that never runs dry from hanging the test.
  for (int round = 0; round < 100; ++round) {
    const auto frames = m.generateStreamFrames(1200);
    if (frames.empty()) return;
    for (const auto& f : frames) m.onStreamFrameAcked(f.streamID, f.offset, f.data.size(), f.fin);
  }
}

// The highest MAX_STREAMS of a direction among the frames, or `limit`.
std::uint64_t raisedStreamLimit(const std::vector<Frame>& frames, bool bidirectional, std::uint64_t limit) {
  for (const auto& f : frames) {
    // Updates for the other direction are skipped, and starting from the caller's limit means the
    // result cannot fall below it.
    if (const auto* m = f.getIf<MaxStreamsFrame>(); m && m->isBidirectional == bidirectional) {
      limit = std::max(limit, m->maxStreams);
    }
  }
  return limit;
}
}  // namespace

TEST(StreamManager, PeerStreamsThatEndAreReleasedAndTheirSlotsHandedBack) {
  for (const bool bidirectional : {true, false}) {
    SCOPED_TRACE(bidirectional ? "bidirectional" : "unidirectional");
    StreamManager::Limits l = open();
    l.initialMaxStreamsBidi = 4;
    l.initialMaxStreamsUni = 4;
    StreamManager server(false, l);
    std::uint64_t peerLimit = 4;
    const auto request = managerBytes(40);
    // Ten times as many requests, one after another, as the peer may open at once.
    for (std::uint64_t i = 0; i < 40; ++i) {
      ASSERT_LT(i, peerLimit) << "the peer is held at " << peerLimit << " streams";
      const std::uint64_t id = StreamID::make(i, true, bidirectional);
      server.receive(managerFrameAt(id, 0, request, true));
      ASSERT_EQ(*server.read(id), request);
      // A unidirectional request ends as soon as its FIN is read. A bidirectional one also needs
      // the answer and its FIN sent and acknowledged, so the stream has to outlive the read.
      if (bidirectional) {
        EXPECT_TRUE(server.hasStream(id)) << "released before the answer went out";
        server.write(id, managerBytes(3000));
        server.finish(id);
        sendAndAcknowledge(server);
      }
      EXPECT_FALSE(server.hasStream(id)) << "stream " << id << " is kept after it ended";
      EXPECT_TRUE(server.isStreamClosed(id));
      // A late retransmission of an ended stream is ignored and opens nothing.
      server.receive(managerFrameAt(id, 0, request, true));
      EXPECT_FALSE(server.hasStream(id));
      // Must be taken before the frames are built, since building them clears the flag.
      const bool due = server.hasPendingFlowControlFrames();
      const auto frames = server.generateFlowControlFrames();
      const std::uint64_t raised = raisedStreamLimit(frames, bidirectional, peerLimit);
      EXPECT_EQ(due || raised == peerLimit, true) << "a MAX_STREAMS came without being announced as due";
      peerLimit = raised;
    }
    EXPECT_EQ(server.activeStreamCount(), 0);
    // With all 40 streams ended, a limit raised for each would stand at 44. Asking for 42 leaves
    // room for a manager that holds a raise back until two slots are free.
    EXPECT_GE(peerLimit, 42u);
    // The limit announced to the peer, not the one the peer announced to this side.
    EXPECT_EQ(server.peerStreamLimit(bidirectional), peerLimit);
  }
}

TEST(StreamManager, AStoppedStreamDropsWhatArrivesAndHandsItsCreditBack) {
  StreamManager::Limits l = open();
  l.initialMaxData = 1000;
  l.initialMaxStreamDataUni = 600;
  StreamManager server(false, l);
  const std::uint64_t id = 2;  // the client's first unidirectional stream
  server.receive(managerFrameAt(id, 0, managerBytes(500)));
  // Stopping discards the 500 unread bytes and counts them as consumed at once; otherwise they
  // would hold connection credit that no read could release.
  server.stopSending(id, 0x10c);
  EXPECT_FALSE(server.hasDataToRead(id));
  EXPECT_EQ(server.flowControllerSnapshot().connectionBytesConsumed(), 500u);
  // What the peer sent before it learnt of the stop is within its credit, and dropped.
  EXPECT_NO_THROW(server.receive(managerFrameAt(id, 500, managerBytes(100))));
  EXPECT_EQ(server.flowControllerSnapshot().connectionBytesConsumed(), 600u);
  const auto frames = server.generateFlowControlFrames();
  bool stop = false;
  bool maxData = false;
  for (const auto& f : frames) {
    if (const auto* s = f.getIf<StopSendingFrame>()) stop = s->streamID == id && s->applicationErrorCode == 0x10c;
    if (f.is<MaxDataFrame>()) maxData = true;
    EXPECT_FALSE(f.is<MaxStreamDataFrame>()) << "a stopped stream was given more credit";
  }
  EXPECT_TRUE(stop);
  // 600 of the 1000 connection bytes are now consumed, enough for a MAX_DATA although the
  // application read none of them.
  EXPECT_TRUE(maxData) << "the connection's credit was not renewed for the dropped bytes";
  // The stream's own limit still holds, as does its final size.
  EXPECT_EQ(managerErrorOf([&] { server.receive(managerFrameAt(id, 600, managerBytes(1))); }).transportErrorCode(), 0x03u);
  // Stopping alone does not end the stream: the manager keeps it until the final size is known.
  // The empty frame with FIN at offset 600 supplies that.
  EXPECT_TRUE(server.hasStream(id));
  // The final size ends it: the stream goes and its slot is handed back.
  server.receive(managerFrameAt(id, 600, {}, true));
  EXPECT_FALSE(server.hasStream(id));
  EXPECT_TRUE(server.isStreamClosed(id));
  EXPECT_EQ(server.flowControllerSnapshot().closedRemoteUniStreams(), 1u);
}

TEST(StreamManager, AStoppedStreamEndsWithThePeersReset) {
  StreamManager::Limits l = open();
  StreamManager server(false, l);
  const std::uint64_t id = 0;
  server.receive(managerFrameAt(id, 0, managerBytes(300)));
  server.write(id, managerBytes(100));
  server.finish(id);
  // Finishes the sending side first, so that the receiving side is all that keeps the stream
  // alive.
  sendAndAcknowledge(server);
  server.stopSending(id, 0x100);
  EXPECT_TRUE(server.hasStream(id));
  server.handleResetStream(ResetStreamFrame{id, 0x100, 450});
  EXPECT_FALSE(server.hasStream(id));
  // 300 bytes arrived but the reset declares 450. The missing 150 count as consumed too, because
  // the peer charged them against its connection credit when it sent them.
  EXPECT_EQ(server.flowControllerSnapshot().connectionBytesConsumed(), 450u);
  EXPECT_EQ(server.flowControllerSnapshot().closedRemoteBidiStreams(), 1u);
}

TEST(StreamManager, APeerSendingWithinItsCreditIsNeverRefused) {
  // The application reads in bursts with pauses of varying length; the peer sends everything its
  // credit allows, in order, whenever it may. Credit renewed while much is unread must still fit
  // the stream's receive buffer.
  StreamManager::Limits l = open();
  // Buffer and stream window are both 1000 and the connection window is huge, so the stream's
  // credit is the one thing that can hold the peer back.
  l.maxBufferSize = 1000;
  l.initialMaxStreamDataBidiRemote = 1000;
  l.initialMaxData = std::uint64_t{1} << 40;
  StreamManager client(true, l);
  const std::uint64_t id = 1;  // the server's first bidirectional stream
  // Loop passes between two reads, used in rotation. Six chunks of up to 167 bytes fill the window
  // (5 * 167 + 165 = 1000), so the pauses of 7 and 20 stall the peer and the short ones leave it
  // partly filled.
  const std::size_t pauses[] = {3, 20, 2, 7, 20, 1, 5, 20, 4};
  std::uint64_t credit = 1000;
  std::uint64_t sent = 0;
  std::uint64_t read = 0;
  std::size_t chunksSinceRead = 0;
  std::size_t pause = 0;
  for (int chunk = 0; chunk < 2000; ++chunk) {
    if (sent < credit) {
      const auto data = managerBytes(static_cast<std::size_t>(std::min<std::uint64_t>(167, credit - sent)));
      ASSERT_NO_THROW(client.receive(managerFrameAt(id, sent, data)))
          << "refused at offset " << sent << " with credit " << credit << " and " << read << " read";
      sent += data.size();
    }
    // Counts passes, including those in which the peer had no credit and sent nothing, so a
    // stalled peer still reaches the next read.
    if (++chunksSinceRead < pauses[pause % std::size(pauses)]) continue;
    chunksSinceRead = 0;
    ++pause;
    if (auto bytes = client.read(id)) read += bytes->size();
    for (const auto& f : client.generateFlowControlFrames()) {
      if (const auto* m = f.getIf<MaxStreamDataFrame>(); m && m->streamID == id) credit = std::max(credit, m->maxStreamData);
    }
  }
  // Twenty windows' worth must get through; without this, a stream stuck after its first credit
  // would pass unnoticed.
  EXPECT_GT(read, 20000u);
  EXPECT_EQ(client.flowControllerSnapshot().connectionBytesReceived(), sent);
}

TEST(StreamManager, MaxStreamDataBeforeAnyStreamFrameOpensThePeersStream) {
  StreamManager::Limits l = open();
  l.peerInitialMaxStreamDataBidiLocal = 1000;  // the peer's credit for the answers on its own streams
  l.initialMaxStreamsBidi = 2;
  StreamManager server(false, l);
  // Reordering brings the credit for the answer before the request.
  server.handleMaxStreamData(MaxStreamDataFrame{4, 5000});
  EXPECT_TRUE(server.hasStream(4));
  EXPECT_TRUE(server.hasStream(0));  // the lower stream of the type opens with it
  server.receive(managerFrameAt(4, 0, managerBytes(10), true));
  ASSERT_TRUE(server.read(4));
  server.write(4, managerBytes(5000));
  std::uint64_t answered = 0;
  for (int round = 0; round < 20; ++round) {
    for (const auto& f : server.generateStreamFrames(1200)) answered += f.data.size();
  }
  EXPECT_EQ(answered, 5000u) << "the answer stalled at the initial credit";

  // Frames that may not open a stream (RFC 9000 sections 4.6, 19.5 and 19.10).
  const struct {
    // Codes depend on the reason. IDs 2 and 6 are client unidirectional streams the server cannot
    // send on, and 1 is its own but unopened: 0x05. IDs 8 and 12 have indexes 2 and 3, past the
    // limit of 2 streams: 0x04.
    const char* name;
    Frame frame;
    std::uint64_t code;
  } refused[] = {
      {"MAX_STREAM_DATA for the peer's unidirectional stream", MaxStreamDataFrame{2, 10}, 0x05},
      {"STOP_SENDING for the peer's unidirectional stream", StopSendingFrame{6, 0}, 0x05},
      {"MAX_STREAM_DATA for an own stream never opened", MaxStreamDataFrame{1, 10}, 0x05},
      {"MAX_STREAM_DATA beyond the stream limit", MaxStreamDataFrame{8, 10}, 0x04},
      {"STOP_SENDING beyond the stream limit", StopSendingFrame{12, 0}, 0x04},
  };
  for (const auto& c : refused) {
    const auto e = managerErrorOf([&] {
      // A Frame holds one kind at a time, so exactly one of the two handlers runs for each case.
      if (const auto* m = c.frame.getIf<MaxStreamDataFrame>()) server.handleMaxStreamData(*m);
      if (const auto* s = c.frame.getIf<StopSendingFrame>()) server.handleStopSending(*s);
    });
    EXPECT_EQ(e.transportErrorCode(), c.code) << c.name;
  }
}

TEST(StreamManager, StopSendingBeforeAnyStreamFrameOpensThePeersStream) {
  StreamManager server(false, open());
  // The client gives up on an answer before its request has arrived. The server opens stream 0 and
  // must reply with a RESET_STREAM that copies the code from the STOP_SENDING.
  server.handleStopSending(StopSendingFrame{0, 0x10c});
  ASSERT_TRUE(server.hasStream(0));
  bool reset = false;
  for (const auto& f : server.generateFlowControlFrames()) {
    if (const auto* r = f.getIf<ResetStreamFrame>()) reset = r->streamID == 0 && r->applicationErrorCode == 0x10c;
  }
  EXPECT_TRUE(reset);
}
