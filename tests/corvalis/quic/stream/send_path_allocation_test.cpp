// The stream send path in steady state: building a packet's STREAM frames
// into a reused list and taking their acknowledgements allocates nothing,
// however many idle streams the connection holds. Counted by replacing the
// global allocation functions.
#include <gtest/gtest.h>

// operator delete below frees what operator new took from malloc.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <cstdlib>
#include <new>

#include "corvalis/quic/stream/stream_manager.h"

namespace {
std::atomic<long> allocations{0};
}

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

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
  const long before = allocations.load();
  std::size_t sent = 0;
  for (int i = 0; i < 5000; ++i) sent += onePacket();
  EXPECT_EQ(allocations.load() - before, 0);
  EXPECT_GE(sent, 5000u);  // a frame stops at a 16 KiB chunk boundary, the next stream fills the rest
}
