// What a connection's streams hold for data that arrived ahead of a gap, seen
// through the stream manager: sparse bytes cost blocks, not spans; a stream
// fragmented past the range bound closes the connection with INTERNAL_ERROR;
// streams that end give their memory back.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "corvalis/quic/stream/stream_manager.h"

using namespace corvalis::quic;
using corvalis::ByteView;

namespace {

constexpr std::uint64_t kReassemblyStreamWindow = 16 << 20;
// A lone byte far past a gap: its block and its range's bookkeeping.
constexpr std::uint64_t kReassemblyBlockCost =
    DataBuffer::kBlockSize + DataBuffer::kBlockOverhead + DataBuffer::kRangeOverhead;

// A server that gives its peer 64 MiB of connection credit and 16 MiB per stream.
StreamManager::Limits generousServer() {
  StreamManager::Limits l;
  l.initialMaxData = 64 << 20;
  l.initialMaxStreamDataBidiRemote = kReassemblyStreamWindow;
  l.initialMaxStreamDataUni = kReassemblyStreamWindow;
  l.initialMaxStreamsBidi = 100;
  l.initialMaxStreamsUni = 100;
  l.maxBufferSize = kReassemblyStreamWindow;
  return l;
}

const std::vector<std::uint8_t> kOneByte{0x5a};

StreamFrame oneByteAt(std::uint64_t id, std::uint64_t offset) {
  return StreamFrame{id, offset, ByteView(kOneByte), false, true};
}

}  // namespace

TEST(StreamReassembly, SparseBytesJustBelowTheStreamLimitsHoldBlocksNotSpans) {
  StreamManager m(false, generousServer());
  for (std::uint64_t id : {0u, 4u, 8u, 2u}) m.receive(oneByteAt(id, kReassemblyStreamWindow - 1));
  EXPECT_EQ(m.activeStreamCount(), 4);
  EXPECT_LE(m.outOfOrderMemory(), 4 * kReassemblyBlockCost);
  for (std::uint64_t id : m.activeStreamIDs()) m.closeStream(id);
  EXPECT_EQ(m.outOfOrderMemory(), 0u);
}

TEST(StreamReassembly, TheLimitIsTwiceTheReceiveWindow) {
  EXPECT_EQ(StreamManager(false, generousServer()).outOfOrderLimit(), 128u << 20);
  StreamManager::Limits small = generousServer();
  small.initialMaxData = 4096;
  EXPECT_EQ(StreamManager(false, small).outOfOrderLimit(), StreamManager::kMinOutOfOrderLimit);
}

TEST(StreamReassembly, FragmentationPastTheBoundIsAnInternalError) {
  StreamManager m(false, generousServer());
  for (std::uint64_t i = 0; i < DataBuffer::kMaxRanges; ++i) m.receive(oneByteAt(0, 1 + 2 * i));
  try {
    m.receive(oneByteAt(0, 1 + 2 * DataBuffer::kMaxRanges));
    ADD_FAILURE() << "no error";
  } catch (const StreamManagerError& e) {
    EXPECT_EQ(e.transportErrorCode(), 0x01u);  // INTERNAL_ERROR: the data was within credit
    EXPECT_NE(std::string(e.what()).find("too fragmented"), std::string::npos) << e.what();
  }
  // Other streams go on; a peer's reset frees what the fragmented one held.
  m.receive(oneByteAt(4, 100));
  m.handleResetStream(ResetStreamFrame{0, 7, 5000});
  m.closeStream(4);
  EXPECT_EQ(m.outOfOrderMemory(), 0u);
}

TEST(StreamReassembly, ALostPacketAndTheDataAfterItCostTheirBytes) {
  StreamManager m(false, generousServer());
  const std::vector<std::uint8_t> packet(1200, 0x11);
  // Packet 0 is lost; 1..99 arrive.
  for (std::uint64_t i = 1; i < 100; ++i) m.receive(StreamFrame{0, i * 1200, ByteView(packet), false, true});
  // The pieces that hold the 99 packets (one more where they start and end mid-piece) and one range.
  EXPECT_LE(m.outOfOrderMemory(), (99u * 1200 / DataBuffer::kBlockSize + 2) * (DataBuffer::kBlockSize + DataBuffer::kBlockOverhead) +
                                      DataBuffer::kRangeOverhead);
  EXPECT_FALSE(m.hasDataToRead(0));
  m.receive(StreamFrame{0, 0, ByteView(packet), false, true});
  EXPECT_EQ(m.outOfOrderMemory(), 0u);
  const auto bytes = m.read(0);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 100u * 1200);
  EXPECT_EQ(m.outOfOrderMemory(), 0u);
}
