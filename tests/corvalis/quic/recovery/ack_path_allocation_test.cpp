// Recovery in steady state: recording sent and received packets, building
// ACK frames and applying them into a reused result allocates nothing.
// Counted by the process-wide allocation counter.
#include <gtest/gtest.h>

#include "corvalis/quic/recovery/new_reno_congestion_controller.h"
#include "corvalis/quic/recovery/packet_number_space_manager.h"
#include "corvalis/quic/recovery/sent_frame_ledger.h"
#include "support/allocation_counter.h"

using namespace corvalis::quic;
using namespace std::chrono_literals;

TEST(AckPath, SteadyStateAllocatesNothing) {
  constexpr auto level = EncryptionLevel::application;
  PacketNumberSpaceManager sender;
  PacketNumberSpaceManager receiver;
  NewRenoCongestionController cc;
  sender.setHandshakeConfirmed(true);
  receiver.setHandshakeConfirmed(true);
  LossDetectionResult result;
  Instant now = Instant(std::chrono::seconds(10));
  std::uint64_t pn = 0;
  const auto round = [&] {
    // Ten packets, every seventh lost on the way, then one ACK back.
    for (int k = 0; k < 10; ++k, ++pn) {
      now += 100us;
      sender.onPacketSent(SentPacket(pn, level, now, true, true, 1200));
      cc.onPacketSent(1200, now);
      if (pn % 7 != 3) receiver.onPacketReceived(pn, level, true, now + 10ms);
    }
    now += 20ms;
    if (auto ack = receiver.generateAckFrame(level, now, 3, std::nullopt, true)) {
      sender.onAckReceived(*ack, level, now, result);
      if (!result.ackedPackets.empty()) cc.onPacketsAcknowledged(result.ackedPackets, now, sender.rttEstimator());
      if (!result.lostPackets.empty()) cc.onPacketsLost(result.lostPackets, now, sender.rttEstimator());
    }
    // The receiver learns that its ACKs arrived (as a packet carrying one
    // would tell it), so its ranges stay few.
    if (auto largest = receiver.ackManager(level)->largestReceived(); largest && *largest > 20) {
      receiver.ackManager(level)->onAckFrameAcknowledged(*largest - 20);
    }
  };
  for (int i = 0; i < 200; ++i) round();  // warm-up
  const std::uint64_t before = corvalis::test_support::allocationCount();
  for (int i = 0; i < 2000; ++i) round();
  EXPECT_EQ(corvalis::test_support::allocationCount() - before, 0u);
  EXPECT_LT(sender.lossDetector(level)->outstandingPackets().size(), 64u);
}

TEST(AckPath, SentFrameLedgerInSteadyStateAllocatesNothing) {
  // Packets carrying STREAM data go out in order; most are acknowledged from
  // the oldest on, every ninth is declared lost later (out of order).
  SentFrameLedger ledger;
  static const std::uint8_t data[8] = {};
  std::uint64_t pn = 0;
  std::uint64_t settled = 0;
  std::vector<std::uint64_t> late;
  late.reserve(64);
  const auto round = [&] {
    for (int k = 0; k < 12; ++k, ++pn) {
      const Frame frames[] = {StreamFrame{4, pn * 8, corvalis::ByteView(data, 8), false, true}, MaxDataFrame{pn}};
      ledger.onPacketSent(EncryptionLevel::application, pn, std::span<const Frame>(frames));
    }
    for (; settled + 40 < pn; ++settled) {
      if (settled % 9 == 4) {
        late.push_back(settled);
      } else {
        ASSERT_TRUE(ledger.take(EncryptionLevel::application, settled));
      }
    }
    if (late.size() > 3) {
      for (const std::uint64_t lost : late) ASSERT_TRUE(ledger.take(EncryptionLevel::application, lost));
      late.clear();
    }
  };
  for (int i = 0; i < 200; ++i) round();  // warm-up
  const std::uint64_t before = corvalis::test_support::allocationCount();
  for (int i = 0; i < 2000; ++i) round();
  EXPECT_EQ(corvalis::test_support::allocationCount() - before, 0u);
  EXPECT_LT(ledger.trackedPacketCount(), 64u);
}
