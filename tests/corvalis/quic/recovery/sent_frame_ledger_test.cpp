#include <gtest/gtest.h>

#include "corvalis/quic/recovery/sent_frame_ledger.h"

using namespace corvalis::quic;
using corvalis::ByteView;

TEST(SentFrameLedger, RecordsWhatMustBeRepeated) {
  static const std::uint8_t data[5] = {1, 2, 3, 4, 5};
  std::vector<Frame> frames{StreamFrame{4, 100, ByteView(data, 5), true, true}, PaddingFrame{3},
                            MaxDataFrame{9000}, CryptoFrame{7, ByteView(data, 2)}, PingFrame{},
                            ResetStreamFrame{8, 2, 77}, MaxStreamsFrame{12, false}};
  SentFrameLedger ledger;
  ledger.onPacketSent(EncryptionLevel::application, 10, frames);
  const auto records = ledger.take(EncryptionLevel::application, 10);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 6u);
  const SentFrameRecord& s = (*records)[0];
  EXPECT_EQ(s.kind, SentFrameRecord::Kind::stream);
  EXPECT_EQ(s.streamID, 4u);
  EXPECT_EQ(s.offset, 100u);
  EXPECT_EQ(s.length, 5u);
  EXPECT_TRUE(s.fin);
  EXPECT_EQ((*records)[1].kind, SentFrameRecord::Kind::maxData);
  EXPECT_EQ((*records)[1].value, 9000u);
  EXPECT_EQ((*records)[2].kind, SentFrameRecord::Kind::crypto);
  EXPECT_EQ((*records)[2].length, 2u);
  EXPECT_EQ((*records)[3].kind, SentFrameRecord::Kind::ping);
  EXPECT_EQ((*records)[4].length, 77u);
  EXPECT_FALSE((*records)[5].bidirectional);
  EXPECT_FALSE(ledger.take(EncryptionLevel::application, 10));  // taken once
}

TEST(SentFrameLedger, SpacesAreSeparateAndSlotsAreReleased) {
  SentFrameLedger ledger;
  std::vector<Frame> ping{PingFrame{}};
  for (std::uint64_t pn = 0; pn < 100; ++pn) ledger.onPacketSent(EncryptionLevel::application, pn, ping);
  ledger.onPacketSent(EncryptionLevel::handshake, 0, ping);
  EXPECT_EQ(ledger.trackedPacketCount(), 101u);
  for (std::uint64_t pn = 99; pn > 0; --pn) ASSERT_TRUE(ledger.take(EncryptionLevel::application, pn));
  EXPECT_TRUE(ledger.peek(EncryptionLevel::application, 0));
  EXPECT_TRUE(ledger.take(EncryptionLevel::application, 0));
  EXPECT_EQ(ledger.trackedPacketCount(), 1u);
  ledger.discardLevel(EncryptionLevel::handshake);
  EXPECT_EQ(ledger.trackedPacketCount(), 0u);
  EXPECT_FALSE(ledger.take(EncryptionLevel::initial, 0));
}

TEST(SentFrameLedger, PacketsWithNothingToRepeatAreNotRecorded) {
  SentFrameLedger ledger;
  std::vector<Frame> ackOnly{AckFrame{5, 0, {AckRange{0, 5}}, std::nullopt}, PaddingFrame{10}};
  ledger.onPacketSent(EncryptionLevel::application, 0, ackOnly);
  ledger.onPacketSent(EncryptionLevel::application, 1, SentFrameRecords{});
  EXPECT_EQ(ledger.trackedPacketCount(), 0u);
  EXPECT_EQ(ledger.slotCount(), 0u);
  EXPECT_FALSE(ledger.take(EncryptionLevel::application, 0));
}

TEST(SentFrameLedger, SlotsAreReleasedWhereverTheyAre) {
  SentFrameLedger ledger;
  std::vector<Frame> ping{PingFrame{}};
  for (std::uint64_t pn = 0; pn < 1000; ++pn) ledger.onPacketSent(EncryptionLevel::application, pn, ping);
  // The oldest packet stays outstanding; everything after it is settled.
  for (std::uint64_t pn = 1; pn < 1000; ++pn) ASSERT_TRUE(ledger.take(EncryptionLevel::application, pn));
  EXPECT_EQ(ledger.trackedPacketCount(), 1u);
  EXPECT_LE(ledger.slotCount(), 20u);
  EXPECT_TRUE(ledger.peek(EncryptionLevel::application, 0));
  // Packet numbers recorded out of order are still found.
  ledger.onPacketSent(EncryptionLevel::handshake, 9, ping);
  ledger.onPacketSent(EncryptionLevel::handshake, 4, ping);
  EXPECT_TRUE(ledger.take(EncryptionLevel::handshake, 4));
  EXPECT_TRUE(ledger.take(EncryptionLevel::handshake, 9));
  EXPECT_EQ(ledger.trackedPacketCount(), 1u);
}

TEST(SentFrameLedger, RejectedZeroRttDropsOnlyZeroRttRecords) {
  SentFrameLedger ledger;
  std::vector<Frame> ping{PingFrame{}};
  ledger.onPacketSent(EncryptionLevel::zeroRTT, 0, ping);
  ledger.onPacketSent(EncryptionLevel::zeroRTT, 1, ping);
  ledger.onPacketSent(EncryptionLevel::application, 2, ping);
  ledger.discardLevel(EncryptionLevel::zeroRTT);
  EXPECT_EQ(ledger.trackedPacketCount(), 1u);
  EXPECT_FALSE(ledger.take(EncryptionLevel::application, 0));
  EXPECT_TRUE(ledger.take(EncryptionLevel::application, 2));
}
