/*
 * Checks how a stream ID packs index, initiator and direction into one integer, that the typed
 * wrapper and the raw-integer helpers agree on that layout, and what a fresh StreamState holds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "corvalis/quic/stream/stream_identifier.h"

using namespace corvalis::quic;

TEST(StreamIdentifier, LayoutOfTheTwoLowBits) {
  EXPECT_EQ(StreamIdentifier::make(0, true, true).rawValue(), 0u);
  EXPECT_EQ(StreamIdentifier::make(0, false, false).rawValue(), 3u);
  // Index 5 sits above two flag bits: 5 * 4 = 20, plus 2 for unidirectional, plus 0 for
  // client-initiated, gives 22.
  EXPECT_EQ(StreamIdentifier::make(5, true, false).rawValue(), 22u);
  EXPECT_EQ(StreamID::make(5, true, false), 22u);
  const StreamIdentifier s(22);
  EXPECT_EQ(s.streamIndex(), 5u);
  EXPECT_EQ(s.streamType(), StreamID::StreamType::clientInitiatedUnidirectional);
  EXPECT_TRUE(s.isUnidirectional());
  EXPECT_TRUE(s.isClientInitiated());
  EXPECT_EQ(StreamID::streamType(1), StreamID::StreamType::serverInitiatedBidirectional);
}

TEST(StreamIdentifier, LocalAndRemoteByRole) {
  const StreamIdentifier s(1);
  // The argument says whether this side is the client; ID 1 has its low bit set, so the server
  // opened it.
  EXPECT_TRUE(s.isRemote(true));
  EXPECT_TRUE(s.isLocal(false));
  EXPECT_TRUE(StreamIdentifier(0).isLocal(true));
}

TEST(StreamIdentifier, DescriptionAndOrdering) {
  EXPECT_EQ(StreamIdentifier(4).description(), "StreamIdentifier(4, client-bidi)");
  EXPECT_EQ(StreamIdentifier(3).debugDescription(), "StreamIdentifier(3, server-uni)");
  std::vector<StreamIdentifier> ids{4, 3, 9};
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids.front().rawValue(), 3u);
  EXPECT_LT(StreamIdentifier(3), StreamIdentifier(4));
}

TEST(StreamState, InitialValuesAndCapacity) {
  StreamState s(4, 100, 200);
  EXPECT_FALSE(s.finalSize);
  EXPECT_FALSE(s.finSent);
  EXPECT_FALSE(s.finReceived);
  EXPECT_TRUE(s.canSend());
  EXPECT_TRUE(s.canReceive());
  EXPECT_EQ(s.sendCapacity(), 100u);
  // Puts the offset 50 past the limit of 100: capacity must clamp to 0, not wrap around as an
  // unsigned difference.
  s.sendOffset = 150;
  EXPECT_EQ(s.sendCapacity(), 0u);
  EXPECT_EQ(toString(SendState::dataSent), "dataSent");
  EXPECT_EQ(toString(RecvState::sizeKnown), "sizeKnown");
}
