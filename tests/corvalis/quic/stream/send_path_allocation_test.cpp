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
