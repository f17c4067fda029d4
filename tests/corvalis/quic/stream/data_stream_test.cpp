/*
 * Plays the part of a connection for a QUIC stream object, feeding it peer frames, writes,
 * acknowledgements and losses and checking the state and frames that follow. On the receiving side
 * bytes enter through receive and leave through read, with final size and flow control checked on
 * the way. On the sending side written bytes wait in a buffer, leave through generateFrames within
 * a byte budget, and stay held until onDataAcknowledged releases them or onDataLost queues them
 * again. Acknowledgements and losses therefore name ranges that were framed before. Later tests
 * share a SendChunkPool between streams to follow who holds the buffer memory.
 */
#include <gtest/gtest.h>

#include <functional>

#include "corvalis/quic/stream/data_stream.h"

using namespace corvalis::quic;
using corvalis::ByteView;

namespace {
// Steps of 13 modulo 256 give 1, 14, 27 and so on for seed 1. As 13 is odd, a value comes back
// only after 256 bytes, so bytes delivered from a slightly wrong offset do not compare equal.
std::vector<std::uint8_t> streamBytes(std::size_t n, std::uint8_t seed = 1) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 13);
  return v;
}

// The frame only views data. A temporary vector passed here lives to the end of the full
// expression, which covers a receive call around it but not a frame stored in a variable.
StreamFrame streamFrameAt(std::uint64_t id, std::uint64_t offset, const std::vector<std::uint8_t>& data, bool fin = false) {
  return StreamFrame{id, offset, ByteView(data), fin, true};
}

// Hands back a copy of the error so that a test can look at its kind and values after the throw.
// An exception of another type passes through and fails the test in GoogleTest.
template <class F>
StreamError streamErrorOf(F&& f) {
  try {
    f();
  } catch (const StreamError& e) {
    return e;
  }
  // ASSERT macros need a function returning void, so the failure is recorded as non-fatal and a
  // placeholder error is returned for the caller to go on with.
  ADD_FAILURE() << "no error";
  return StreamError::streamReset(0);
}

// Joins the payloads in vector order without looking at offsets, so the result matches the
// stream's bytes only if the frames are in order and without gaps.
std::vector<std::uint8_t> collect(const std::vector<StreamFrame>& frames) {
  std::vector<std::uint8_t> out;
  for (const auto& f : frames) out.insert(out.end(), f.data.begin(), f.data.end());
  return out;
}
}  // namespace

// The low two bits of a stream ID tell who opened it and whether it is unidirectional, so 2
// belongs to the client and 3 to the server. With the second constructor argument true the object
// is on the client's side, which decides which direction is closed to it.
TEST(DataStream, RejectsFramesThatDoNotBelong) {
  DataStream s(4, true, 1000, 1000, 1 << 20);
  const auto data = streamBytes(3);
  auto e = streamErrorOf([&] { s.receive(streamFrameAt(8, 0, data)); });
  EXPECT_EQ(e.kind(), StreamError::Kind::streamIDMismatch);
  // The first value is the stream's own ID, the second the one the frame carried.
  EXPECT_EQ(e.first(), 4u);
  EXPECT_EQ(e.second(), 8u);

  DataStream sendOnly(2, true, 1000, 1000, 1 << 20);  // client's own unidirectional stream
  EXPECT_EQ(streamErrorOf([&] { sendOnly.receive(streamFrameAt(2, 0, data)); }).kind(),
            StreamError::Kind::cannotReceiveOnSendOnlyStream);
  DataStream recvOnly(3, true, 1000, 1000, 1 << 20);  // server's unidirectional stream
  EXPECT_EQ(streamErrorOf([&] { recvOnly.write(data); }).kind(), StreamError::Kind::cannotSendOnReceiveOnlyStream);
}

// The receive limit, the fourth constructor argument, bounds the highest offset and not the number
// of bytes held: 990 + 11 = 1001 breaks a limit of 1000 although only 11 bytes arrive.
TEST(DataStream, StreamFlowControl) {
  DataStream s(1, true, 1000, 1000, 1 << 20);
  const auto eleven = streamBytes(11);
  const auto e = streamErrorOf([&] { s.receive(streamFrameAt(1, 990, eleven)); });
  EXPECT_EQ(e.kind(), StreamError::Kind::flowControlViolation);
  EXPECT_EQ(e.first(), 1000u);
  EXPECT_EQ(e.second(), 1001u);
  EXPECT_EQ(e.transportErrorCode(), 0x03u);
  // Ending exactly at the limit is allowed, 990 + 10 = 1000, and the refused frame before it has
  // not made the stream unusable.
  s.receive(streamFrameAt(1, 990, streamBytes(10)));
}

TEST(DataStream, FinAndReadComplete) {
  DataStream s(1, true, 1000, 1000, 1 << 20);
  const auto five = streamBytes(5);
  s.receive(streamFrameAt(1, 0, five, true));
  // The FIN fixes the final size at 5, but the state goes on to dataRead only when the application
  // has taken the bytes.
  EXPECT_EQ(s.state().recvState, RecvState::sizeKnown);
  EXPECT_EQ(*s.read(), five);
  EXPECT_EQ(s.state().recvState, RecvState::dataRead);
  EXPECT_TRUE(s.isReceiveComplete());
  EXPECT_FALSE(s.read());
}

TEST(DataStream, EmptyFinAheadOfMissingBytes) {
  DataStream s(1, true, 1000, 1000, 1 << 20);
  const auto all = streamBytes(300);
  s.receive(streamFrameAt(1, 0, std::vector<std::uint8_t>(all.begin(), all.begin() + 100)));
  ASSERT_TRUE(s.read());
  // An empty FIN at offset 300 sets the final size while bytes 100 to 299 are still missing. The
  // frame that fills the gap has no FIN itself, so the size must be remembered for the read below
  // to complete the stream.
  s.receive(StreamFrame{1, 300, ByteView(), true, true});
  EXPECT_EQ(s.state().recvState, RecvState::sizeKnown);
  s.receive(streamFrameAt(1, 100, std::vector<std::uint8_t>(all.begin() + 100, all.end())));
  EXPECT_EQ(s.read()->size(), 200u);
  EXPECT_TRUE(s.isReceiveComplete());
}

TEST(DataStream, FinalSizeBelowReceivedDataIsAnError) {
  DataStream s(1, true, 1000, 1000, 1 << 20);
  s.receive(streamFrameAt(1, 0, streamBytes(50)));
  // Reading empties the buffer, so the checks that follow must rest on the highest offset
  // received, 50, and not on what is still buffered. A final size of 20 or 10 lies below it.
  ASSERT_TRUE(s.read());
  const auto e = streamErrorOf([&] { s.receive(StreamFrame{1, 20, ByteView(), true, true}); });
  EXPECT_EQ(e.transportErrorCode(), 0x06u);  // FINAL_SIZE_ERROR
  const auto r = streamErrorOf([&] { s.handleResetStream(9, 10); });
  EXPECT_EQ(r.kind(), StreamError::Kind::finalSizeMismatch);
  EXPECT_EQ(r.transportErrorCode(), 0x06u);
}

TEST(DataStream, ResetRules) {
  DataStream s(1, true, 1000, 1000, 1 << 20);
  s.receive(streamFrameAt(1, 0, streamBytes(400), true));
  // The FIN has already set the final size to 400, and a reset may not change it. The error gives
  // the known size first and the claimed one second.
  const auto e = streamErrorOf([&] { s.handleResetStream(1, 500); });
  EXPECT_EQ(e.kind(), StreamError::Kind::finalSizeMismatch);
  EXPECT_EQ(e.first(), 400u);
  EXPECT_EQ(e.second(), 500u);
  // A size of 2000 is wrong on both counts, but it is also past the limit of 1000, and that is the
  // error reported.
  EXPECT_EQ(streamErrorOf([&] { s.handleResetStream(1, 2000); }).kind(), StreamError::Kind::flowControlViolation);
  // A reset that agrees on 400 is accepted and discards the unread bytes, so the read after it
  // returns nothing.
  s.handleResetStream(7, 400);
  EXPECT_TRUE(s.isResetByPeer());
  EXPECT_EQ(s.state().recvState, RecvState::resetRecvd);
  EXPECT_FALSE(s.read());
  s.receive(streamFrameAt(1, 0, streamBytes(10)));  // dropped
}

// A budget of 5 yields one byte of data, so 4 are set aside for the header. At offset 0 the type,
// the ID and a one-byte length take 3, which leaves the estimate one byte above the real size;
// erring that way keeps the frame within its budget.
TEST(DataStream, FrameBudgetAndHeaderEstimate) {
  DataStream s(0, true, 1000, 1000, 1 << 20);
  s.write(streamBytes(100));
  EXPECT_TRUE(s.generateFrames(4).empty());
  const auto frames = s.generateFrames(5);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].data.size(), 1u);
  EXPECT_TRUE(frames[0].hasLength);
}

TEST(DataStream, LargeFramesNeverExceedTheBudget) {
  DataStream s(0, true, 1u << 20, 1000, 1 << 20);
  s.write(streamBytes(40000));
  // These budgets put payloads around 16384 bytes, where the length field grows from 2 to 4 bytes.
  // Taking 2 for granted at offset 0 with 16390 would allow 16386 bytes of data and a frame of 1 +
  // 1 + 4 + 16386 = 16392.
  for (std::int64_t budget : {16390, 16387, 20000}) {
    for (const auto& f : s.generateFrames(budget)) {
      // The encoded size is worked out independently of the stream: type, one-byte ID, an offset
      // that is left out when zero, then the length and the data.
      const std::int64_t size = 1 + 1 + (f.offset ? (f.offset < 16384 ? 2 : 4) : 0) +
                                (f.data.size() < 64 ? 1 : f.data.size() < 16384 ? 2 : 4) +
                                static_cast<std::int64_t>(f.data.size());
      EXPECT_LE(size, budget);
    }
  }
}

// Flow control counts data bytes only. With a send limit of 0 the ten written bytes must wait,
// while a FIN without data uses no credit and can go at once.
TEST(DataStream, ZeroWindowAndFinOnly) {
  DataStream s(0, true, 0, 1000, 1 << 20);
  s.write(streamBytes(10));
  EXPECT_TRUE(s.generateFrames(1000).empty());
  DataStream t(0, true, 0, 1000, 1 << 20);
  t.finish();
  const auto frames = t.generateFrames(1000);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].fin);
  EXPECT_EQ(frames[0].offset, 0u);
  EXPECT_TRUE(frames[0].data.empty());
  EXPECT_EQ(t.state().sendState, SendState::dataSent);
}

TEST(DataStream, NoWriteOrFinishAfterFin) {
  DataStream s(0, true, 1000, 1000, 1 << 20);
  s.write(streamBytes(3));
  s.finish();
  // Framing the FIN is what moves the stream to dataSent; the errors below name that state and the
  // refused operation.
  ASSERT_FALSE(s.generateFrames(1000).empty());
  auto e = streamErrorOf([&] { s.write(streamBytes(1)); });
  EXPECT_EQ(e.kind(), StreamError::Kind::invalidState);
  EXPECT_EQ(e.current(), "dataSent");
  EXPECT_EQ(e.operation(), "write");
  EXPECT_EQ(streamErrorOf([&] { s.finish(); }).operation(), "finish");
}

TEST(DataStream, StopSendingIsAnsweredWithReset) {
  DataStream s(0, true, 1000, 1000, 1 << 20);
  s.write(streamBytes(50));
  // Only part of the 50 bytes is framed before the peer's STOP_SENDING, so the final size in the
  // reset can be told apart from the amount written.
  ASSERT_FALSE(s.generateFrames(30).empty());
  s.handleStopSending(7);
  // Writes are refused from here on, and the error carries the peer's code.
  EXPECT_EQ(streamErrorOf([&] { s.write(streamBytes(1)); }).first(), 7u);
  EXPECT_TRUE(s.needsResetStream());
  EXPECT_EQ(s.stopSendingErrorCode(), 7u);
  std::vector<Frame> control;
  // Taking the control frames also uses up the pending reset, which is why generateResetStream has
  // nothing to return afterwards.
  s.takePendingControlFrames(control);
  ASSERT_EQ(control.size(), 1u);
  const auto& reset = control[0].get<ResetStreamFrame>();
  EXPECT_EQ(reset.applicationErrorCode, 7u);
  EXPECT_EQ(reset.finalSize, s.state().sendOffset);
  EXPECT_FALSE(s.generateResetStream(7));  // only once
  EXPECT_FALSE(s.hasDataToSend());
}

TEST(DataStream, ExplicitResetFrameCarriesTheFramedBytes) {
  DataStream s(0, true, 1000, 1000, 1 << 20);
  s.write(streamBytes(50));
  const auto frames = s.generateFrames(30);
  const auto r = s.generateResetStream(3);
  ASSERT_TRUE(r);
  // The peer counts the final size against flow control, so it must cover the bytes already framed
  // and leave out those never sent.
  EXPECT_EQ(r->finalSize, collect(frames).size());
  EXPECT_EQ(s.state().sendState, SendState::resetSent);
  // A reset already in flight is not produced a second time; the acknowledgement then completes
  // the sending side.
  EXPECT_FALSE(s.generateResetStream(3));
  s.acknowledgeReset();
  EXPECT_EQ(s.state().sendState, SendState::resetRecvd);
}

// Sent bytes stay until acknowledged; lost ranges go out again before new
// data, with the FIN, and the send side completes once all is acknowledged.
TEST(DataStream, LostRangesAreSentAgainBeforeNewData) {
  DataStream s(0, true, 100000, 1000, 1 << 20);
  const auto data = streamBytes(3000);
  s.write(data);
  s.finish();
  std::vector<StreamFrame> sent;
  while (true) {
    // An empty result means that both the data and the FIN have been framed. Nothing is
    // acknowledged in this loop, so the whole 3000 bytes remain held.
    auto f = s.generateFrames(1000);
    if (f.empty()) break;
    sent.insert(sent.end(), f.begin(), f.end());
  }
  // Three frames of at most 1000 bytes, headers included, cannot carry 3000 bytes of data, so at
  // least four are needed.
  ASSERT_GE(sent.size(), 4u);
  ASSERT_TRUE(sent.back().fin);
  EXPECT_EQ(s.state().sendState, SendState::dataSent);
  EXPECT_EQ(s.unacknowledgedBytes(), 3000u);
  // Frames 1 and the last (with the FIN) are lost; the others are acknowledged.
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const auto& f = sent[i];
    if (i == 1 || i + 1 == sent.size()) {
      // The fin flag is passed along with the range, since a lost FIN has to be queued again as
      // well as the bytes.
      s.onDataLost(f.offset, f.data.size(), f.fin);
    } else {
      s.onDataAcknowledged(f.offset, f.data.size(), f.fin);
    }
  }
  EXPECT_TRUE(s.hasDataToSend());
  // The first lost range nearly fills the budget, so the second one waits for the next call.
  // Ranges come back in offset order with their old boundaries.
  auto again = s.generateFrames(1000);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].offset, sent[1].offset);
  EXPECT_EQ(collect(again), collect({sent[1]}));
  auto last = s.generateFrames(1000);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].offset, sent.back().offset);
  EXPECT_TRUE(last[0].fin);
  EXPECT_EQ(std::vector<std::uint8_t>(last[0].data.begin(), last[0].data.end()),
            std::vector<std::uint8_t>(data.begin() + static_cast<long>(sent.back().offset), data.end()));
  EXPECT_FALSE(s.hasDataToSend());
  s.onDataAcknowledged(again[0].offset, again[0].data.size(), false);
  // One range and the FIN are still unacknowledged, so the state must not advance yet.
  EXPECT_EQ(s.state().sendState, SendState::dataSent);
  s.onDataAcknowledged(last[0].offset, last[0].data.size(), true);
  EXPECT_EQ(s.state().sendState, SendState::dataRecvd);
  EXPECT_EQ(s.unacknowledgedBytes(), 0u);
}

TEST(DataStream, AcknowledgedBytesAreNotResentAndLossAfterAckIsIgnored) {
  DataStream s(0, true, 100000, 1000, 1 << 20);
  s.write(streamBytes(100));
  const auto f = s.generateFrames(1000);
  ASSERT_EQ(f.size(), 1u);
  // The acknowledgement wins: once it has arrived, a loss reported for the same range queues
  // nothing.
  s.onDataAcknowledged(0, 100, false);
  s.onDataLost(0, 100, false);  // a late loss of a spuriously resent copy
  EXPECT_FALSE(s.hasDataToSend());
  // Partly acknowledged loss resends only the gap.
  DataStream t(0, true, 100000, 1000, 1 << 20);
  t.write(streamBytes(100));
  (void)t.generateFrames(1000);
  // Bytes 20 to 49 are acknowledged, so losing 0 to 99 leaves two gaps, 0 to 19 and 50 to 99. A
  // frame covers one contiguous range, hence two frames from a single call.
  t.onDataAcknowledged(20, 30, false);
  t.onDataLost(0, 100, false);
  auto again = t.generateFrames(1000);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].offset, 0u);
  EXPECT_EQ(again[0].data.size(), 20u);
  EXPECT_EQ(again[1].offset, 50u);
  EXPECT_EQ(again[1].data.size(), 50u);
}

TEST(DataStream, LostResetAndStopSendingGoOutAgain) {
  DataStream s(0, true, 1000, 1000, 1 << 20);
  // The reset ends the sending half and the STOP_SENDING asks the peer to end the other, so a
  // bidirectional stream can have both pending. Taking them clears the queue, and a loss puts each
  // back with its original code.
  s.requestReset(5);
  s.requestStopSending(6);
  std::vector<Frame> out;
  s.takePendingControlFrames(out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_FALSE(s.hasPendingControlFrames());
  s.onResetLost();
  s.onStopSendingLost();
  std::vector<Frame> again;
  s.takePendingControlFrames(again);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].get<ResetStreamFrame>().applicationErrorCode, 5u);
  EXPECT_EQ(again[1].get<StopSendingFrame>().applicationErrorCode, 6u);
  // After the acknowledgement a late loss report must not bring the reset back.
  s.acknowledgeReset();
  s.onResetLost();
  EXPECT_FALSE(s.hasPendingControlFrames());
}

// The send buffer counts what it holds for the peer, unsent or unacknowledged; its chunks go
// back to the connection's pool once acknowledged and come from it again for the next writes.
TEST(DataStream, AcknowledgedChunksAreReusedByLaterWrites) {
  auto pool = std::make_shared<SendChunkPool>();
  DataStream s(0, true, 1 << 20, 1000, 1 << 20, StreamPriority::defaultPriority, pool);
  const std::size_t chunk = DataStream::kChunkSize;
  const auto first = streamBytes(3 * chunk, 5);
  s.write(first);
  EXPECT_EQ(s.bufferedSendBytes(), 3 * chunk);
  std::vector<std::uint8_t> sent;
  while (s.hasDataToSend()) {
    const auto frames = s.generateFrames(1200);
    // Stops the test if the stream claims to have data but frames none; the loop would otherwise
    // never end.
    ASSERT_FALSE(frames.empty());
    const auto part = collect(frames);
    sent.insert(sent.end(), part.begin(), part.end());
  }
  EXPECT_EQ(sent, first);
  EXPECT_EQ(s.bufferedSendBytes(), 3 * chunk) << "sent but unacknowledged bytes are still held";
  // Two whole chunks acknowledged, the rest of the stream not: those two go to the pool.
  s.onDataAcknowledged(0, 2 * chunk + 10, false);
  // The acknowledgement reaches 10 bytes into the third chunk. Those bytes no longer count as
  // buffered, but the chunk itself stays with the stream because the rest of it is still needed.
  EXPECT_EQ(s.bufferedSendBytes(), chunk - 10);
  EXPECT_EQ(pool->size(), 2u);
  // The next write fills the partly used chunk, then takes a pooled one.
  const auto second = streamBytes(chunk, 9);
  s.write(second);
  EXPECT_EQ(pool->size(), 1u);
  EXPECT_EQ(s.bufferedSendBytes(), 2 * chunk - 10);
  std::vector<std::uint8_t> resent;
  while (s.hasDataToSend()) {
    const auto part = collect(s.generateFrames(1200));
    resent.insert(resent.end(), part.begin(), part.end());
  }
  // Seeds 5 and 9 make the two writes differ, which lets this comparison notice old bytes sent out
  // of a reused chunk.
  EXPECT_EQ(resent, second) << "a reused chunk carries the new bytes";
}

// The chunks of a stream that goes return to its connection's pool, and a connection that goes
// leaves its pooled chunks to the connections after it: their first writes take memory used
// before instead of the allocator's.
TEST(DataStream, ChunksOfStreamsAndPoolsThatWentServeLaterWrites) {
  {
    // Whatever earlier pools left is taken (and freed) first.
    SendChunkPool drain;
    std::vector<SendChunkPool::Chunk> taken;
    // The vector keeps the chunks out of circulation until the block ends. Nothing gives them back
    // to the pool, so they cannot turn up in the steps below.
    for (std::size_t i = 0; i < SendChunkPool::kCapacity; ++i) taken.push_back(drain.take());
  }
  // Kept only as an address to compare with; it is never read through.
  const std::uint8_t* used = nullptr;
  {
    auto pool = std::make_shared<SendChunkPool>();
    {
      DataStream s(0, true, 1 << 20, 1000, 1 << 20, StreamPriority::defaultPriority, pool);
      s.write(streamBytes(100, 1));
      ASSERT_FALSE(s.generateFrames(1200).empty());
      EXPECT_EQ(pool->size(), 0u) << "the chunk is the stream's while it lives";
    }
    ASSERT_EQ(pool->size(), 1u);
    // Borrowed just to learn its address. It has to be given back before the pool goes, or there
    // would be nothing to leave to the next one.
    auto chunk = pool->take();
    used = chunk.get();
    pool->give(std::move(chunk));
  }
  auto next = std::make_shared<SendChunkPool>();
  {
    DataStream s(0, true, 1 << 20, 1000, 1 << 20, StreamPriority::defaultPriority, next);
    const auto data = streamBytes(300, 7);
    s.write(data);
    std::vector<std::uint8_t> sent;
    while (s.hasDataToSend()) {
      const auto part = collect(s.generateFrames(1200));
      sent.insert(sent.end(), part.begin(), part.end());
    }
    EXPECT_EQ(sent, data);
  }
  // The stream ended without any acknowledgement, so its chunk came back through its destruction
  // alone.
  ASSERT_EQ(next->size(), 1u);
  EXPECT_EQ(next->take().get(), used) << "the chunk the pool that went had used";
}

// A packet-sized frame starting near the end of a send-buffer chunk runs on into the next one:
// one frame, not two, whether the bytes are new or sent again, written in pieces of any size,
// and in chunks taken from the pool with other bytes left in them.
TEST(DataStream, FramesRunAcrossSendBufferChunks) {
  const std::size_t chunk = DataStream::kChunkSize;
  auto pool = std::make_shared<SendChunkPool>();
  {
    DataStream earlier(4, true, 1 << 20, 1000, 1 << 20, StreamPriority::defaultPriority, pool);
    // Fills the pool with four chunks full of 0xee, so that a frame reading past the newly written
    // bytes would show up in the comparisons below.
    earlier.write(std::vector<std::uint8_t>(4 * chunk, 0xee));
    while (earlier.hasDataToSend()) earlier.generateFrames(60000);
    earlier.onDataAcknowledged(0, 4 * chunk, false);
    ASSERT_EQ(pool->size(), 4u);
  }
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1000}, 4 * chunk}) {
    SCOPED_TRACE("written in pieces of " + std::to_string(piece));
    DataStream s(0, true, 1 << 20, 1000, 1 << 20, StreamPriority::defaultPriority, pool);
    // Stopping 100 bytes short of four chunks leaves three chunk boundaries inside the data.
    const auto data = streamBytes(4 * chunk - 100, static_cast<std::uint8_t>(piece));
    for (std::size_t at = 0; at < data.size(); at += piece) {
      s.write(std::span(data).subspan(at, std::min(piece, data.size() - at)));
    }
    std::vector<std::uint8_t> sent;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> crossing;
    while (s.hasDataToSend()) {
      const auto frames = s.generateFrames(1400);
      ASSERT_EQ(frames.size(), 1u) << "at offset " << sent.size();
      const auto& f = frames[0];
      ASSERT_EQ(f.offset, sent.size());
      // Compares the chunk of the first byte with that of the last. The end offset is exclusive,
      // so without the - 1 a frame stopping exactly at a boundary would count as crossing it.
      if (f.offset / chunk != (f.offset + f.data.size() - 1) / chunk) crossing.emplace_back(f.offset, f.data.size());
      sent.insert(sent.end(), f.data.begin(), f.data.end());
    }
    EXPECT_EQ(sent, data);
    // One frame for each inner boundary.
    ASSERT_EQ(crossing.size(), 3u);
    // Lost, the crossing frames go again as one frame each, with the same bytes.
    for (const auto& [offset, length] : crossing) s.onDataLost(offset, length, false);
    for (const auto& [offset, length] : crossing) {
      const auto again = s.generateFrames(1400);
      ASSERT_EQ(again.size(), 1u);
      EXPECT_EQ(again[0].offset, offset);
      const std::vector<std::uint8_t> expected(data.begin() + static_cast<std::ptrdiff_t>(offset),
                                               data.begin() + static_cast<std::ptrdiff_t>(offset + length));
      EXPECT_EQ(collect(again), expected);
    }
    // The acknowledgement and then the stream's end return the chunks, ready for the next piece
    // size to write over.
    s.onDataAcknowledged(0, data.size(), false);
  }
}

// A stream this side resets, or the peer stops, never sends its buffered bytes again: they are
// released at once, not kept until the stream goes, and writes are no longer taken.
TEST(DataStream, AResetOrStoppedStreamReleasesItsSendBuffer) {
  for (const bool peerStops : {false, true}) {
    SCOPED_TRACE(peerStops ? "STOP_SENDING from the peer" : "reset by this side");
    auto pool = std::make_shared<SendChunkPool>();
    DataStream s(0, true, 1000, 1000, 1 << 20, StreamPriority::defaultPriority, pool);
    s.write(streamBytes(4 * DataStream::kChunkSize));
    // The send limit of 1000 and the small budget keep nearly all of the four chunks unsent, so
    // the stream has both kinds of bytes to release.
    ASSERT_FALSE(s.generateFrames(500).empty());  // some bytes in flight, the rest unsent
    EXPECT_TRUE(s.acceptsWrites());
    if (peerStops) {
      s.handleStopSending(4);
    } else {
      s.requestReset(4);
    }
    // All four chunks are back while the stream still exists, including the one whose bytes are in
    // flight.
    EXPECT_EQ(pool->size(), 4u);
    EXPECT_FALSE(s.acceptsWrites());
    EXPECT_FALSE(s.hasDataToSend());
    // Acknowledgement or loss of what was in flight changes nothing any more.
    s.onDataLost(0, 400, false);
    s.onDataAcknowledged(0, 400, false);
    EXPECT_FALSE(s.hasDataToSend());
    // Still four: a late acknowledgement must not return a chunk twice.
    EXPECT_EQ(pool->size(), 4u);
  }
}

TEST(DataStream, LentBytesAreSentInPlaceAndHeldUntilAcknowledged) {
  // Copied bytes, lent bytes, copied bytes: every frame carries the right bytes, those of the
  // lent range straight from the lender's memory, which stays held until all of it is
  // acknowledged, and a lost piece of it goes again from there.
  auto pool = std::make_shared<SendChunkPool>();
  DataStream s(0, true, 1 << 24, 1000, 1 << 20, StreamPriority::defaultPriority, pool);
  const auto head = streamBytes(100, 3);
  auto lent = std::make_shared<std::vector<std::uint8_t>>(streamBytes(3 * DataStream::kChunkSize + 77, 5));
  const auto tail = streamBytes(DataStream::kChunkSize + 10, 9);
  // Watches the lender's memory without keeping it alive, so expired() tells exactly when the
  // stream lets go.
  std::weak_ptr<std::vector<std::uint8_t>> lender = lent;
  s.write(head);
  // The second argument is the owner the stream holds on to in place of copying the bytes.
  s.write(*lent, lent);
  s.write(tail);
  const std::uint64_t lentStart = head.size();
  const std::uint64_t lentEnd = lentStart + lent->size();
  const std::uint8_t* lentBytes = lent->data();
  lent.reset();  // the stream's hold alone keeps the bytes now

  std::vector<std::uint8_t> expected = head;
  expected.insert(expected.end(), lentBytes, lentBytes + (lentEnd - lentStart));
  expected.insert(expected.end(), tail.begin(), tail.end());
  std::vector<std::uint8_t> sent;
  std::vector<StreamFrame> inLent;
  while (s.hasDataToSend()) {
    for (const StreamFrame& f : s.generateFrames(1400)) {
      ASSERT_EQ(f.offset, sent.size());
      const std::uint64_t end = f.offset + f.data.size();
      if (f.offset >= lentStart && end <= lentEnd) {
        EXPECT_EQ(f.data.data(), lentBytes + (f.offset - lentStart)) << "at offset " << f.offset;
        inLent.push_back(f);
      } else {
        // A frame views one contiguous piece of memory, so it has to stop where copied bytes meet
        // lent ones, even with budget left over.
        EXPECT_TRUE(end <= lentStart || f.offset >= lentEnd) << "frame " << f.offset << "+" << f.data.size()
                                                               << " runs across the lent range's edge";
      }
      sent.insert(sent.end(), f.data.begin(), f.data.end());
    }
  }
  ASSERT_EQ(sent, expected);
  // At least three, so that inLent[1] has lent bytes on both sides of it.
  ASSERT_GE(inLent.size(), 3u);

  // A piece in the middle of the lent range is lost: it goes again from the same bytes.
  const StreamFrame lost = inLent[1];
  s.onDataAcknowledged(0, lost.offset, false);
  EXPECT_FALSE(lender.expired());
  s.onDataLost(lost.offset, lost.data.size(), false);
  const auto again = s.generateFrames(1400);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].offset, lost.offset);
  EXPECT_EQ(again[0].data.data(), lost.data.data());
  EXPECT_EQ(again[0].data.size(), lost.data.size());

  // Covers everything up to the last lent byte, which is left out so that the release can be tied
  // to that single byte.
  s.onDataAcknowledged(lost.offset, lentEnd - lost.offset - 1, false);
  EXPECT_FALSE(lender.expired()) << "released with a byte still unacknowledged";
  s.onDataAcknowledged(lentEnd - 1, 1, false);
  EXPECT_TRUE(lender.expired());
  // The tail is one full chunk and 10 bytes of another, and it did not continue in the head's
  // chunk after the lent range.
  s.onDataAcknowledged(lentEnd, tail.size(), false);
  EXPECT_EQ(pool->size(), 2u);  // the head's chunk and the tail's first; the one writes still fill stays
}

TEST(DataStream, LentBytesAreReleasedWhenTheStreamDropsThem) {
  for (const int way : {0, 1, 2}) {
    SCOPED_TRACE(way == 0 ? "reset by this side" : way == 1 ? "STOP_SENDING from the peer" : "stream destroyed");
    auto lent = std::make_shared<std::vector<std::uint8_t>>(streamBytes(5000));
    std::weak_ptr<std::vector<std::uint8_t>> lender = lent;
    {
      DataStream s(0, true, 1000, 1000, 1 << 20);
      s.write(*lent, lent);
      lent.reset();
      ASSERT_FALSE(s.generateFrames(500).empty());
      EXPECT_FALSE(lender.expired());
      if (way == 0) s.requestReset(4);
      if (way == 1) s.handleStopSending(4);
      // A reset or a stop must let go at once, with the stream still alive; in the third case the
      // release comes with the destructor at the end of the block.
      if (way != 2) {
        EXPECT_TRUE(lender.expired());
      }
    }
    EXPECT_TRUE(lender.expired());
  }
}

TEST(DataStream, ClosedOnceBothDirectionsAreDone) {
  // The server's view of the client's first bidirectional stream: a request in, an answer out.
  const auto request = streamBytes(50);
  // Each case handles the request differently, then the same 30-byte answer is sent. The stream
  // may close only when the receiving half is finished and the answer with its FIN is
  // acknowledged.
  const struct {
    const char* name;
    std::function<void(DataStream&)> receiving;  // what happens to the request
    bool answerAcknowledged;
    bool closed;
  } cases[] = {
      {"read to its end, answer acknowledged",
       [&](DataStream& s) { s.receive(streamFrameAt(0, 0, request, true)); (void)s.read(); }, true, true},
      {"read to its end, answer in flight",
       [&](DataStream& s) { s.receive(streamFrameAt(0, 0, request, true)); (void)s.read(); }, false, false},
      {"all arrived, not read", [&](DataStream& s) { s.receive(streamFrameAt(0, 0, request, true)); }, true, false},
      {"reset by the peer", [&](DataStream& s) { s.handleResetStream(9, 20); }, true, true},
      {"stopped, final size known",
       [&](DataStream& s) {
         s.receive(streamFrameAt(0, 0, streamBytes(20)));
         s.requestStopSending(0x100);
         // The FIN arrives after the stop and sets the final size to 20 + 50 = 70. That is enough
         // to finish the receiving half without a read.
         s.receive(streamFrameAt(0, 20, request, true));
       },
       true, true},
      {"stopped, final size not known yet",
       [&](DataStream& s) {
         s.receive(streamFrameAt(0, 0, streamBytes(20)));
         s.requestStopSending(0x100);
         // The same bytes without a FIN: the final size stays open, so the stream has to remain to
         // account for what may still arrive.
         s.receive(streamFrameAt(0, 20, request));
       },
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DataStream s(0, false, 1000, 1000, 1 << 20);
    c.receiving(s);
    s.write(streamBytes(30));
    s.finish();
    const auto sent = s.generateFrames(1000);
    if (c.answerAcknowledged) {
      for (const auto& f : sent) s.onDataAcknowledged(f.offset, f.data.size(), f.fin);
    }
    EXPECT_EQ(s.isClosed(), c.closed);
  }
}

TEST(DataStream, AStoppedStreamDropsWhatArrivesButKeepsItsLimits) {
  DataStream s(2, false, 0, 100, 1 << 20);  // the client's first unidirectional stream
  s.receive(streamFrameAt(2, 0, streamBytes(40)));
  // The 40 unread bytes are dropped here, and later ones are not buffered.
  s.requestStopSending(0x10c);
  EXPECT_TRUE(s.isReceiveStopped());
  EXPECT_FALSE(s.hasDataToRead());
  s.receive(streamFrameAt(2, 40, streamBytes(40)));
  EXPECT_FALSE(s.hasDataToRead());
  EXPECT_EQ(s.bufferedReadBytes(), 0);
  // Dropped bytes still count by offset: 90 + 20 = 110 exceeds the limit of 100.
  EXPECT_EQ(streamErrorOf([&] { s.receive(streamFrameAt(2, 90, streamBytes(20))); }).transportErrorCode(), 0x03u);
  // Sets the final size to 90. The next two frames end at 95, within the limit of 100, so they
  // fail on the final size and not on flow control.
  s.receive(streamFrameAt(2, 80, streamBytes(10), true));
  EXPECT_EQ(streamErrorOf([&] { s.receive(streamFrameAt(2, 85, streamBytes(10))); }).transportErrorCode(), 0x06u);
  EXPECT_EQ(streamErrorOf([&] { s.receive(streamFrameAt(2, 0, streamBytes(95), true)); }).transportErrorCode(), 0x06u);
  // This stream only receives, so a stop together with a known final size closes it with no read
  // and nothing to send.
  EXPECT_TRUE(s.isClosed());
}
