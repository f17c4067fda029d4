// The stream send path in steady state: building a packet's STREAM frames
// into a reused list and taking their acknowledgements allocates nothing,
// however many idle streams the connection holds. Counted by the
// process-wide allocation counter.
#include <gtest/gtest.h>

#include "corvalis/quic/stream/stream_manager.h"
#include "support/allocation_counter.h"

using namespace corvalis::quic;

TEST(StreamSendPath, SteadyStatePacketsAllocateNothing) {
  StreamManager::Limits limits;
  limits.peerInitialMaxData = 1ull << 40;
  limits.peerInitialMaxStreamDataBidiRemote = 1ull << 40;
  limits.peerInitialMaxStreamsBidi = 2000;
  StreamManager m(true, limits);
  std::vector<std::uint64_t> active;
  for (int i = 0; i < 1000; ++i) {
    const std::uint64_t id = m.openStream(true);
    if (i % 250 == 0) active.push_back(id);  // 4 busy streams among 996 idle ones
  }
  const std::vector<std::uint8_t> data(4 << 20, 0x5a);
  for (std::uint64_t id : active) m.write(id, data);

  std::vector<Frame> frames;
  frames.reserve(16);
  const auto onePacket = [&] {
    frames.clear();
    m.appendStreamFrames(1100, frames);
    for (const Frame& f : frames) {
      const StreamFrame& s = *f.getIf<StreamFrame>();
      m.onStreamFrameAcked(s.streamID, s.offset, s.data.size(), s.fin);
    }
    return frames.size();
  };
  for (int i = 0; i < 100; ++i) ASSERT_GE(onePacket(), 1u);  // warm-up
  const std::uint64_t before = corvalis::test_support::allocationCount();
  std::size_t sent = 0;
  for (int i = 0; i < 5000; ++i) sent += onePacket();
  EXPECT_EQ(corvalis::test_support::allocationCount() - before, 0u);
  EXPECT_GE(sent, 5000u);  // a frame stops at a 16 KiB chunk boundary, the next stream fills the rest
}

TEST(StreamSendPath, AcknowledgementsWithHolesAndLossesAllocateNothing) {
  // Frames acknowledged out of order (holes in the acknowledged ranges) and every
  // eleventh one lost and sent again: the range sets reuse their nodes.
  StreamManager::Limits limits;
  limits.peerInitialMaxData = 1ull << 40;
  limits.peerInitialMaxStreamDataBidiRemote = 1ull << 40;
  limits.peerInitialMaxStreamsBidi = 10;
  StreamManager m(true, limits);
  const std::uint64_t id = m.openStream(true);
  const std::vector<std::uint8_t> data(8 << 20, 0x5a);
  m.write(id, data);

  struct Sent {
    std::uint64_t offset;
    std::uint64_t length;
  };
  std::vector<Sent> window;
  window.reserve(64);
  std::vector<Frame> frames;
  frames.reserve(16);
  std::uint64_t count = 0;
  const auto round = [&] {
    for (int k = 0; k < 8; ++k) {
      frames.clear();
      m.appendStreamFrames(1100, frames);
      for (const Frame& f : frames) {
        const StreamFrame& s = *f.getIf<StreamFrame>();
        window.push_back({s.offset, s.data.size()});
      }
    }
    // Settle the window from the newest down, so holes open and close.
    while (!window.empty()) {
      const Sent s = window.back();
      window.pop_back();
      if (++count % 11 == 0) {
        m.onStreamFrameLost(id, s.offset, s.length, false);
      } else {
        m.onStreamFrameAcked(id, s.offset, s.length, false);
      }
    }
  };
  for (int i = 0; i < 50; ++i) round();  // warm-up
  const std::uint64_t before = corvalis::test_support::allocationCount();
  for (int i = 0; i < 500; ++i) round();
  EXPECT_EQ(corvalis::test_support::allocationCount() - before, 0u);
}
