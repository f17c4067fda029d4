// A hostile server against our client's receive path: STREAM frames sealed as
// the server's own and delivered to the real client connection, which leave
// gaps that are never filled. What the client holds for them follows the bytes
// that arrived, and fragmentation past the bound closes the connection. Streams
// filled to their credit and then read give the memory back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "corvalis/quic/core/frame.h"
#include "support/in_memory_link.h"

namespace corvalis::quic::testing {
namespace {

constexpr std::uint64_t kStreamCredit = 1'000'000;

struct Fragment {
  std::uint64_t stream;
  std::uint64_t offset;
};

/// The client with its connection up and a reader taking every stream the server opens (and
/// reading what arrives in order).
struct Established {
  LinkConfig config;
  InMemoryLink link;
  std::string failure;

  Established() : config(makeConfig()), link(config) {
    link.start();
    spawn(link, [this]() -> asio::awaitable<void> {
      co_await link.client->waitForHandshake();
      while (auto s = co_await link.client->incomingStreams().next()) {
        auto stream = *s;
        spawn(link, [stream]() -> asio::awaitable<void> {
          while (!(co_await stream->read()).empty()) {
          }
        }, nullptr, nullptr);
      }
    }, &failure, nullptr);
  }

  static LinkConfig makeConfig() {
    LinkConfig c;
    c.initialMaxData = 10'000'000;
    c.initialMaxStreamData = kStreamCredit;
    return c;
  }

  bool up() {
    return link.runUntil([&] { return link.server && link.server->isEstablished() && link.client->isEstablished(); });
  }

  /// One-byte STREAM frames, as many to a packet as fit comfortably.
  void send(const std::vector<Fragment>& fragments) {
    static const Bytes one(1, 0x42);
    std::vector<Frame> frames;
    for (const Fragment& f : fragments) {
      frames.push_back(StreamFrame{f.stream, f.offset, ByteView(one), false, true});
      if (frames.size() == 60) {
        link.injectFromServer(frames);
        frames.clear();
      }
    }
    if (!frames.empty()) link.injectFromServer(frames);
  }

  const StreamManager& clientStreams() { return link.client->handler().streamManager(); }
};

TEST(LinkReassembly, SparseBytesFromTheServerHoldTheirBytesNotTheSpan) {
  Established e;
  ASSERT_TRUE(e.up()) << e.link.stats.failure;
  // Four server-initiated streams, one byte each just below the stream credit; the gap below is
  // never filled.
  e.send({{1, kStreamCredit - 1}, {5, kStreamCredit - 1}, {9, kStreamCredit - 1}, {13, kStreamCredit - 1}});
  ASSERT_TRUE(e.link.runUntil([&] { return e.clientStreams().activeStreamCount() >= 4; })) << e.link.stats.failure;
  // The buffers hold a block each, not the megabyte below each byte.
  EXPECT_LE(e.clientStreams().outOfOrderMemory(),
            4 * (DataBuffer::kBlockSize + DataBuffer::kBlockOverhead + DataBuffer::kRangeOverhead));
  EXPECT_FALSE(e.link.client->localCloseError().has_value());
}

TEST(LinkReassembly, FragmentsPastTheRangeBoundCloseTheConnection) {
  Established e;
  ASSERT_TRUE(e.up()) << e.link.stats.failure;
  std::vector<Fragment> fragments;
  for (std::uint64_t i = 0; i <= DataBuffer::kMaxRanges; ++i) fragments.push_back({1, 1 + 2 * i});
  e.send(fragments);
  ASSERT_TRUE(e.link.runUntil([&] { return e.link.server->peerCloseFrame().has_value(); })) << e.link.stats.failure;
  EXPECT_EQ(e.link.server->peerCloseFrame()->errorCode, 0x01u);  // INTERNAL_ERROR
  EXPECT_FALSE(e.link.server->peerCloseFrame()->isApplicationError);
  ASSERT_TRUE(e.link.client->localCloseError().has_value());
  EXPECT_NE(std::string(e.link.client->localCloseError()->what()).find("too fragmented"), std::string::npos)
      << e.link.client->localCloseError()->what();
  // Closed: what the stream held past its gap went with it.
  EXPECT_EQ(e.clientStreams().outOfOrderMemory(), 0u);
}

// A peer fills 100 long-lived streams to their credit at once; once the application has read
// everything, each stream holds at most a small window, not the burst it once buffered.
TEST(LinkReassembly, HundredStreamsFilledToTheirCreditGiveTheMemoryBackOnceRead) {
  constexpr std::size_t kStreams = 100;
  constexpr std::uint64_t kCredit = 32 << 10;
  LinkConfig config;
  config.initialMaxData = 2 * kStreams * kCredit;
  config.initialMaxStreamData = kCredit;
  InMemoryLink link(config);
  std::string failure;
  std::size_t written = 0;
  link.onServer = [&](ManagedConnection& server) {
    auto self = server.shared_from_this();
    spawn(link, [&, self]() -> asio::awaitable<void> {
      co_await self->waitForHandshake();
      for (std::size_t i = 0; i < kStreams; ++i) {
        auto stream = co_await self->openUniStream();
        co_await stream->write(Bytes(kCredit, 0x5a));  // no FIN: the stream stays open
        ++written;
      }
    }, &failure, nullptr);
  };
  link.start();
  const StreamManager& streams = link.client->handler().streamManager();
  const auto filled = [&] {
    const std::vector<std::uint64_t> ids = streams.activeStreamIDs();
    if (ids.size() < kStreams) return false;
    const FlowController flow = streams.flowControllerSnapshot();
    return std::all_of(ids.begin(), ids.end(), [&](std::uint64_t id) { return flow.streamBytesReceived(id) == kCredit; });
  };
  ASSERT_TRUE(link.runUntil(filled)) << link.stats.failure << " " << failure;
  EXPECT_EQ(written, kStreams);
  EXPECT_GE(streams.receiveMemoryAllocated(), kStreams * kCredit);

  std::uint64_t received = 0;
  spawn(link, [&]() -> asio::awaitable<void> {
    for (std::size_t i = 0; i < kStreams; ++i) {
      auto stream = co_await link.client->incomingStreams().next();
      if (!stream) co_return;
      for (std::uint64_t got = 0; got < kCredit;) {
        const Bytes b = co_await (*stream)->read();
        if (b.empty()) co_return;
        got += b.size();
        received += b.size();
      }
    }
  }, &failure, nullptr);
  ASSERT_TRUE(link.runUntil([&] { return received == kStreams * kCredit; })) << link.stats.failure << " " << failure;
  EXPECT_EQ(streams.activeStreamCount(), static_cast<std::int64_t>(kStreams));  // still open
  // A small window each, and at most one kept for the connection's next burst.
  EXPECT_LE(streams.receiveMemoryAllocated(), kStreams * DataBuffer::kRetainedCapacity + 2 * kCredit);
}

}  // namespace
}  // namespace corvalis::quic::testing
