/*
 * Exercises a ledger that remembers, per encryption level and packet number, which frames a sent
 * packet carried, so that they can be sent again if it is lost. Packets go in through onPacketSent
 * and come out once through take, while peek looks without removing and discardLevel drops a whole
 * level. Small fixed scenarios come first; two randomized tests then run the ledger beside a
 * std::map that serves as the reference. Besides the contents, the tests bound slotCount, so
 * storage has to follow the packets outstanding rather than the numbers ever used.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "corvalis/quic/recovery/sent_frame_ledger.h"

using namespace corvalis::quic;
using corvalis::ByteView;

TEST(SentFrameLedger, RecordsWhatMustBeRepeated) {
  static const std::uint8_t data[5] = {1, 2, 3, 4, 5};
  // Seven frames go in but six records come out: padding leaves none, so the records after the
  // stream frame sit one index lower than their frames.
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
  // The reset's third field, 77, comes back in the record's length.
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
  // Taking from the newest down leaves packet 0 as the only application packet, so the lookups
  // below must still find the far end of the range.
  for (std::uint64_t pn = 99; pn > 0; --pn) ASSERT_TRUE(ledger.take(EncryptionLevel::application, pn));
  EXPECT_TRUE(ledger.peek(EncryptionLevel::application, 0));
  EXPECT_TRUE(ledger.take(EncryptionLevel::application, 0));
  // What remains is handshake packet 0, which shares its number with the application packet just
  // taken.
  EXPECT_EQ(ledger.trackedPacketCount(), 1u);
  ledger.discardLevel(EncryptionLevel::handshake);
  EXPECT_EQ(ledger.trackedPacketCount(), 0u);
  EXPECT_FALSE(ledger.take(EncryptionLevel::initial, 0));
}

TEST(SentFrameLedger, PacketsWithNothingToRepeatAreNotRecorded) {
  SentFrameLedger ledger;
  std::vector<Frame> ackOnly{AckFrame{5, 0, {AckRange{0, 5}}, std::nullopt}, PaddingFrame{10}};
  ledger.onPacketSent(EncryptionLevel::application, 0, ackOnly);
  // The overload that takes ready-made records follows the same rule: an empty list uses no slot.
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
  // Packets 1 to 999 lie above the outstanding packet 0, so trimming only from the oldest end
  // would leave about 1000 slots here.
  EXPECT_LE(ledger.slotCount(), 20u);
  EXPECT_TRUE(ledger.peek(EncryptionLevel::application, 0));
  // Packet numbers recorded out of order are still found.
  ledger.onPacketSent(EncryptionLevel::handshake, 9, ping);
  // The lower number arrives second, so the ledger cannot rely on numbers only growing within a
  // level.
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
  // 0-RTT and application packets share one packet number space in QUIC, so a lookup by
  // application level must not turn up the discarded 0-RTT packet 0.
  EXPECT_FALSE(ledger.take(EncryptionLevel::application, 0));
  EXPECT_TRUE(ledger.take(EncryptionLevel::application, 2));
}

TEST(SentFrameLedger, AgreesWithAMapUnderRandomSendsAndTakes) {
  // Sending ahead, taking acknowledged and lost packets in any order, and the
  // odd packet number recorded out of order: the ledger answers as a plain map would.
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    // Seeding with the loop counter makes a failing run repeatable from the seed printed in the
    // message.
    std::mt19937_64 random(seed);
    SentFrameLedger ledger;
    std::map<std::uint64_t, std::uint64_t> model;  // packet number -> offset recorded
    std::uint64_t next = 0;
    const auto recordsAt = [](std::uint64_t offset) {
      SentFrameRecord r;
      r.kind = SentFrameRecord::Kind::stream;
      r.offset = offset;
      return SentFrameRecords{r};
    };
    for (int step = 0; step < 5000; ++step) {
      // Of ten choices, 0 to 4 send a new packet, 5 records an older number again and 6 to 9 take
      // one. A 5 drawn before anything was sent falls through to the last branch, where the empty
      // model makes it a no-op.
      const auto choice = random() % 10;
      if (choice < 5) {
        const std::uint64_t pn = next++;
        ledger.onPacketSent(EncryptionLevel::application, pn, recordsAt(pn * 3));
        model[pn] = pn * 3;
      } else if (choice < 6 && next > 0) {
        const std::uint64_t pn = random() % next;  // an older number, recorded (again)
        // The number may still be outstanding or already taken. Either way the new records must
        // replace what was there, and the factor 5 instead of 3 makes stale ones visible: packet 7
        // moves from offset 21 to 35.
        ledger.onPacketSent(EncryptionLevel::application, pn, recordsAt(pn * 5));
        model[pn] = pn * 5;
      } else if (!model.empty()) {
        // Mostly the oldest outstanding packets, sometimes any.
        auto it = model.begin();
        if (choice == 9) std::advance(it, static_cast<long>(random() % model.size()));
        const std::uint64_t pn = it->first;
        const auto taken = ledger.take(EncryptionLevel::application, pn);
        ASSERT_TRUE(taken) << "seed " << seed << " step " << step << " pn " << pn;
        // One record, not two, shows that recording a number again overwrites instead of
        // appending.
        ASSERT_EQ(taken->size(), 1u);
        EXPECT_EQ((*taken)[0].offset, it->second);
        model.erase(it);
        EXPECT_FALSE(ledger.take(EncryptionLevel::application, pn));
      }
      ASSERT_EQ(ledger.trackedPacketCount(), model.size());
      // With 100 packets outstanding at most 220 slots may exist; the constant 20 leaves room when
      // few or none are.
      ASSERT_LE(ledger.slotCount(), 2 * model.size() + 20);
    }
    for (std::uint64_t pn = 0; pn < next; ++pn) {
      const auto* peeked = ledger.peek(EncryptionLevel::application, pn);
      // Checks both directions over the numbers sent so far: a taken packet must be gone, and an
      // untaken one must still be there.
      ASSERT_EQ(peeked != nullptr, model.count(pn) == 1) << pn;
      if (peeked) {
        EXPECT_EQ((*peeked)[0].offset, model[pn]);
      }
    }
  }
}

TEST(SentFrameLedger, KeepsEveryRecordWhileTheWindowSlidesAndWraps) {
  // A window of packets in flight slides far past its own size: the oldest are
  // acknowledged out of order, some declared lost and their ranges sent again
  // in new packets, and the window widens and
  // narrows. Every packet's records come back exactly once, as they went.
  struct Case {
    std::size_t window;
    std::size_t reorder;   // how far back from the oldest an acknowledgement may land
    unsigned lossPerMille;
  };
  // In the last case reorder + 1 equals the window of 17, so any outstanding packet may be picked,
  // and half of them count as lost.
  const Case cases[] = {{8, 0, 0}, {40, 3, 50}, {100, 30, 200}, {17, 16, 500}};
  for (const Case& c : cases) {
    std::mt19937_64 random(c.window * 1000 + c.lossPerMille);
    SentFrameLedger ledger;
    std::map<std::uint64_t, std::uint64_t> outstanding;  // packet number -> offset carried
    std::uint64_t next = 0;
    std::uint64_t offset = 0;
    std::uint64_t acked = 0;
    std::uint64_t resent = 0;
    const auto send = [&](std::uint64_t carried) {
      const std::uint64_t pn = next++;
      SentFrameRecord r;
      r.kind = SentFrameRecord::Kind::stream;
      r.streamID = 4;
      r.offset = carried;
      r.length = 1000;
      // Two equal records per packet let the callback below check that the whole list survives,
      // not just its first entry.
      ledger.onPacketSent(EncryptionLevel::application, pn, SentFrameRecords{r, r});
      outstanding[pn] = carried;
    };
    std::vector<std::uint64_t> lost;
    for (int step = 0; step < 4000; ++step) {
      // The window alternates every 500 steps, for example between 100 and 51. After narrowing,
      // nothing is sent until takes have brought the outstanding count below the smaller size.
      const std::size_t window = step % 1000 < 500 ? c.window : c.window / 2 + 1;
      while (outstanding.size() < window) {
        if (!lost.empty()) {
          // A lost range goes out under a fresh packet number, so the same offset can turn up
          // under several numbers over time.
          send(lost.back());
          lost.pop_back();
          ++resent;
        } else {
          send(offset);
          offset += 1000;
        }
      }
      auto it = outstanding.begin();
      // The min keeps the advance inside the map when the narrowed window holds fewer than reorder
      // + 1 packets. The refill above guarantees at least one, so the modulus is not zero.
      std::advance(it, static_cast<long>(random() % std::min(outstanding.size(), c.reorder + 1)));
      const std::uint64_t pn = it->first;
      const std::uint64_t carried = it->second;
      const bool isLost = random() % 1000 < c.lossPerMille;
      // This form of take hands the records to a callback and returns whether the packet was
      // found. A failed ASSERT inside leaves only the callback, not the test.
      const bool found = ledger.take(EncryptionLevel::application, pn, [&](const SentFrameRecords& records) {
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].offset, carried);
        EXPECT_EQ(records[1], records[0]);
      });
      ASSERT_TRUE(found) << "window " << c.window << " step " << step << " pn " << pn;
      outstanding.erase(it);
      if (isLost) lost.push_back(carried);
      else ++acked;
      EXPECT_FALSE(ledger.peek(EncryptionLevel::application, pn));
      ASSERT_EQ(ledger.trackedPacketCount(), outstanding.size());
      ASSERT_LE(ledger.slotCount(), 2 * outstanding.size() + 20);
    }
    // The case without loss never resends, so the check applies only where losses are drawn.
    if (c.lossPerMille > 0) {
      EXPECT_GT(resent, 0u);
    }
    // Packets still in flight at the end must have kept their records through all the sliding.
    for (const auto& [pn, carried] : outstanding) {
      const auto* records = ledger.peek(EncryptionLevel::application, pn);
      ASSERT_TRUE(records) << pn;
      EXPECT_EQ((*records)[0].offset, carried);
    }
    EXPECT_GT(acked, 0u);
  }
}
