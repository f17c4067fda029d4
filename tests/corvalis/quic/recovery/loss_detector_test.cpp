#include <gtest/gtest.h>

#include <random>
#include <set>

#include "corvalis/quic/recovery/ack_manager.h"
#include "corvalis/quic/recovery/loss_detector.h"
#include "corvalis/quic/recovery/rtt_estimator.h"

using namespace corvalis::quic;
using namespace std::chrono_literals;

namespace {
const Instant lossT0 = Instant(100s);

SentPacket lossPacket(std::uint64_t pn, Instant sent, bool ackEliciting = true, std::int64_t bytes = 1200) {
  return SentPacket(pn, EncryptionLevel::application, sent, ackEliciting, true, bytes);
}

AckFrame ack(std::uint64_t largest, std::initializer_list<AckRange> ranges, std::uint64_t delay = 0) {
  AckFrame f;
  f.largestAcknowledged = largest;
  f.ackDelay = delay;
  for (const AckRange& r : ranges) f.ackRanges.push_back(r);
  return f;
}

std::vector<std::uint64_t> numbers(const std::vector<SentPacket>& list) {
  std::vector<std::uint64_t> out;
  for (const auto& p : list) out.push_back(p.id);
  return out;
}
}  // namespace

TEST(RTTEstimator, Rfc9002Section5Updates) {
  RTTEstimator r;
  EXPECT_EQ(r.smoothedRTT(), 333ms);
  EXPECT_EQ(r.rttVariance(), 166500us);
  r.updateRTT(100ms, 0ms, 25ms, true);
  EXPECT_EQ(r.minRTT(), 100ms);
  EXPECT_EQ(r.smoothedRTT(), 100ms);
  EXPECT_EQ(r.rttVariance(), 50ms);

  RTTEstimator confirmed = r;
  confirmed.updateRTT(200ms, 30ms, 25ms, true);
  EXPECT_EQ(confirmed.rttVariance(), 56250us);
  EXPECT_EQ(confirmed.smoothedRTT(), 109375us);
  EXPECT_EQ(confirmed.latestRTT(), 200ms);

  RTTEstimator unconfirmed = r;
  unconfirmed.updateRTT(200ms, 30ms, 25ms, false);
  EXPECT_EQ(unconfirmed.rttVariance(), 62500us);
  EXPECT_EQ(unconfirmed.smoothedRTT(), 112500us);
}

TEST(RTTEstimator, NoAdjustmentWhenItWouldGoBelowMinRtt) {
  RTTEstimator r;
  r.updateRTT(100ms, 0ms, 25ms, true);
  r.updateRTT(125ms, 25ms, 25ms, true);  // 100 + 25 == 125: not strictly less
  EXPECT_EQ(r.smoothedRTT(), Duration(7 * 100ms + 125ms) / 8);
  RTTEstimator huge;
  huge.updateRTT(100ms, 0ms, 25ms, true);
  huge.updateRTT(150ms, Duration::max(), Duration::max(), true);  // a huge peer delay never passes
  EXPECT_EQ(huge.smoothedRTT(), Duration(7 * 100ms + 150ms) / 8);
}

TEST(RTTEstimator, ProbeTimeout) {
  RTTEstimator r;
  EXPECT_EQ(r.probeTimeout(0ms), 999ms);
  EXPECT_EQ(r.probeTimeout(25ms), 1024ms);
}

TEST(LossDetector, LossDelayBeforeAnySampleIs9EighthsOfInitialRtt) {
  LossDetector d;
  RTTEstimator rtt;
  d.onPacketSent(lossPacket(1, lossT0));
  d.onPacketSent(lossPacket(2, lossT0, false));  // acknowledging it alone gives no sample
  d.onAckReceived(ack(2, {{0, 0}}), lossT0, rtt);
  // Packet 1 was sent at lossT0; the loss time is lossT0 + 374.625 ms.
  EXPECT_EQ(d.earliestLossTime(), lossT0 + 374625us);
  EXPECT_TRUE(d.detectLostPackets(lossT0 + 374624us, rtt).empty());
  EXPECT_EQ(numbers(d.detectLostPackets(lossT0 + 374625us, rtt)), (std::vector<std::uint64_t>{1}));
}

TEST(LossDetector, PacketThresholdAndLossTime) {
  LossDetector d;
  RTTEstimator rtt;
  for (std::uint64_t pn = 5; pn <= 10; ++pn) d.onPacketSent(lossPacket(pn, lossT0 + Duration((pn - 5) * 1ms), pn != 10));
  auto result = d.onAckReceived(ack(10, {{0, 0}}), lossT0 + 5ms, rtt);
  EXPECT_EQ(numbers(result.ackedPackets), (std::vector<std::uint64_t>{10}));
  EXPECT_EQ(numbers(result.lostPackets), (std::vector<std::uint64_t>{5, 6, 7}));
  EXPECT_EQ(d.earliestLossTime(), lossT0 + 3ms + 374625us);  // packet 8's send time
  EXPECT_EQ(d.bytesInFlight(), 2 * 1200);
  EXPECT_EQ(d.smallestUnacked(), 8u);
}

TEST(LossDetector, DecodesGapsAndRangeLengths) {
  LossDetector d;
  RTTEstimator rtt;
  for (std::uint64_t pn = 5; pn <= 12; ++pn) d.onPacketSent(lossPacket(pn, lossT0));
  auto result = d.onAckReceived(ack(12, {{0, 2}, {1, 2}}), lossT0 + 10ms, rtt);
  EXPECT_EQ(numbers(result.ackedPackets), (std::vector<std::uint64_t>{5, 6, 7, 10, 11, 12}));
  EXPECT_EQ(numbers(result.lostPackets), (std::vector<std::uint64_t>{8, 9}));  // 3 or more below 12
  ASSERT_TRUE(result.rttSample);
  EXPECT_EQ(*result.rttSample, 10ms);
  EXPECT_TRUE(result.isFirstAckElicitingAck);
}

TEST(LossDetector, MalformedFirstRangeAcknowledgesNothing) {
  LossDetector d;
  RTTEstimator rtt;
  d.onPacketSent(lossPacket(1, lossT0));
  auto result = d.onAckReceived(ack(1, {{0, 5}}), lossT0, rtt);
  EXPECT_TRUE(result.ackedPackets.empty());
  EXPECT_FALSE(result.rttSample);
  EXPECT_EQ(d.largestAckedPacket(), std::nullopt);
}

// RFC 9002 section 5.1: a sample is taken when the largest acknowledged is
// newly acknowledged and at least one newly acknowledged packet is
// ack-eliciting, even if the largest itself is not.
TEST(LossDetector, SampleWhenAnyNewlyAcknowledgedPacketIsAckEliciting) {
  LossDetector d;
  RTTEstimator rtt;
  d.onPacketSent(lossPacket(1, lossT0, true));
  d.onPacketSent(lossPacket(2, lossT0 + 2ms, false));
  auto result = d.onAckReceived(ack(2, {{0, 1}}), lossT0 + 7ms, rtt);
  EXPECT_EQ(result.ackedPackets.size(), 2u);
  ASSERT_TRUE(result.rttSample);
  EXPECT_EQ(*result.rttSample, 5ms);  // from the largest acknowledged

  LossDetector none;
  none.onPacketSent(lossPacket(1, lossT0, false));
  none.onPacketSent(lossPacket(2, lossT0, false));
  EXPECT_FALSE(none.onAckReceived(ack(2, {{0, 1}}), lossT0 + 1ms, rtt).rttSample);
  // The largest was acknowledged before: no sample from the older packet.
  LossDetector old;
  old.onPacketSent(lossPacket(1, lossT0, true));
  old.onPacketSent(lossPacket(2, lossT0, true));
  ASSERT_TRUE(old.onAckReceived(ack(2, {{0, 0}}), lossT0 + 1ms, rtt).rttSample);
  EXPECT_FALSE(old.onAckReceived(ack(2, {{0, 1}}), lossT0 + 2ms, rtt).rttSample);
}

// The sample of an ACK frame feeds the loss detection of the same frame.
TEST(LossDetector, LossDetectionUsesTheFreshSample) {
  for (bool viaManagerEstimate : {false, true}) {
    LossDetector d;
    RTTEstimator rtt;
    d.onPacketSent(lossPacket(1, lossT0));
    d.onPacketSent(lossPacket(2, lossT0));
    const LossDetectionResult r =
        viaManagerEstimate ? d.onAckReceived(ack(2, {{0, 0}}), 0, lossT0 + 10ms, rtt, 25ms, false)
                           : d.onAckReceived(ack(2, {{0, 0}}), lossT0 + 10ms, RTTEstimator());
    EXPECT_TRUE(r.lostPackets.empty());
    // 9/8 of the 10 ms sample, not of the initial 333 ms.
    EXPECT_EQ(d.earliestLossTime(), lossT0 + 11250us);
    if (viaManagerEstimate) {
      EXPECT_EQ(rtt.smoothedRTT(), 10ms);
    }
  }
}

// RFC 9000 section 13.1: acknowledging a packet that was never sent is a
// PROTOCOL_VIOLATION; the frame changes nothing.
TEST(LossDetector, AckOfAnUnsentPacketIsAProtocolViolation) {
  LossDetector d;
  RTTEstimator rtt;
  EXPECT_THROW(d.onAckReceived(ack(0, {{0, 0}}), lossT0, rtt), RecoveryError);  // nothing sent yet
  for (std::uint64_t pn = 0; pn < 4; ++pn) d.onPacketSent(lossPacket(pn, lossT0));
  try {
    d.onAckReceived(ack(1000, {{0, 0}, {5, 1}}), lossT0 + 1ms, rtt);
    FAIL() << "no error";
  } catch (const RecoveryError& e) {
    EXPECT_EQ(e.kind(), RecoveryError::Kind::ackOfUnsentPacket);
    EXPECT_EQ(e.transportErrorCode(), TransportErrorCode::protocolViolation);
    EXPECT_STREQ(e.what(), "ACK of a packet that was never sent: largest acknowledged 1000, largest sent 3");
  }
  EXPECT_EQ(d.largestAckedPacket(), std::nullopt);
  EXPECT_EQ(d.bytesInFlight(), 4 * 1200);
  // Fresh packets do not look lost afterwards.
  const auto r = d.onAckReceived(ack(3, {{0, 0}}), lossT0 + 2ms, rtt);
  EXPECT_EQ(numbers(r.ackedPackets), (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(numbers(r.lostPackets), (std::vector<std::uint64_t>{0}));
}

// Lost packets that were not in flight (ACK-only) are reported too, so that
// whatever tracks them can let go; they leave no bytes in flight behind.
TEST(LossDetector, LostPacketsNotInFlightAreReported) {
  LossDetector d;
  RTTEstimator rtt;
  d.onPacketSent(SentPacket(0, EncryptionLevel::application, lossT0, false, false, 50));
  d.onPacketSent(lossPacket(1, lossT0));
  for (std::uint64_t pn = 2; pn <= 4; ++pn) d.onPacketSent(lossPacket(pn, lossT0));
  const auto r = d.onAckReceived(ack(4, {{0, 0}}), lossT0 + 1ms, rtt);
  EXPECT_EQ(numbers(r.lostPackets), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_FALSE(r.lostPackets[0].inFlight);
  EXPECT_EQ(d.bytesInFlight(), 2 * 1200);
}

TEST(LossDetector, DetectBeforeAnyAckChangesNothing) {
  LossDetector d;
  RTTEstimator rtt;
  d.onPacketSent(lossPacket(1, lossT0));
  EXPECT_TRUE(d.detectLostPackets(lossT0 + 10s, rtt).empty());
  EXPECT_EQ(d.earliestLossTime(), std::nullopt);
  EXPECT_EQ(d.bytesInFlight(), 1200);
}

TEST(LossDetector, AckDelayIsMicroseconds) {
  LossDetector d;
  RTTEstimator rtt;
  d.onPacketSent(lossPacket(0, lossT0));
  EXPECT_EQ(d.onAckReceived(ack(0, {{0, 0}}, 800), lossT0 + 1ms, rtt).ackDelay, 800us);
}

// Receiver-side ACK generation feeds the sender's loss detector: across
// random reordering and loss, every packet the receiver recorded is
// acknowledged exactly once, none that it did not record is, and the
// bookkeeping of bytes in flight stays exact.
TEST(AckRoundTrip, GeneratedAckFramesAcknowledgeExactlyWhatArrived) {
  for (std::uint32_t seed = 1; seed <= 30; ++seed) {
    std::mt19937 rng(seed);
    AckManager receiver;
    LossDetector sender;
    RTTEstimator rtt;
    std::set<std::uint64_t> delivered;
    std::set<std::uint64_t> acknowledged;
    std::set<std::uint64_t> lost;
    std::vector<std::uint64_t> inTransit;
    Instant now = lossT0;
    std::uint64_t next = 0;
    for (int step = 0; step < 400; ++step) {
      now += 1ms;
      for (int k = 0; k < 3; ++k) {
        sender.onPacketSent(lossPacket(next, now));
        if (rng() % 10 != 0) inTransit.push_back(next);  // 10% lost
        ++next;
      }
      std::shuffle(inTransit.begin(), inTransit.end(), rng);
      const std::size_t arriving = rng() % (inTransit.size() + 1);
      for (std::size_t i = 0; i < arriving; ++i) {
        receiver.recordReceivedPacket(inTransit.back(), true, now);
        delivered.insert(inTransit.back());
        inTransit.pop_back();
      }
      if (auto frame = receiver.generateAckFrame(now, 0, std::nullopt, true)) {
        auto result = sender.onAckReceived(*frame, now, rtt);
        for (const auto& p : result.ackedPackets) {
          ASSERT_TRUE(delivered.count(p.id)) << "seed " << seed << " acked undelivered " << p.id;
          ASSERT_TRUE(acknowledged.insert(p.id).second);
          ASSERT_FALSE(lost.count(p.id));
        }
        for (const auto& p : result.lostPackets) ASSERT_TRUE(lost.insert(p.id).second);
      }
    }
    // Everything delivered and not declared lost first has been acknowledged.
    for (std::uint64_t pn : delivered) {
      if (!lost.count(pn)) {
        EXPECT_TRUE(acknowledged.count(pn)) << "seed " << seed << " pn " << pn;
      }
    }
    const auto outstanding = static_cast<std::int64_t>(next - acknowledged.size() - lost.size());
    EXPECT_EQ(sender.bytesInFlight(), outstanding * 1200);
    EXPECT_EQ(sender.ackElicitingInFlight(), outstanding);
  }
}

// A receiver of a fast upload sends more ACK-only packets in one round trip
// than it keeps records of. An ACK whose largest acknowledged packet is one of
// the forgotten ones still gives a sample when it newly acknowledges an
// ack-eliciting packet, from the send time of that largest packet; an ACK
// that covers it again, or acknowledges nothing ack-eliciting, gives none.
// Send times are kept for the newest maxForgottenSendTimes forgotten packets.
TEST(LossDetector, SampleWhenTheLargestAcknowledgedIsAForgottenAckOnlyPacket) {
  constexpr std::size_t kept = LossDetector::maxAckOnlyRecords;
  constexpr std::size_t remembered = LossDetector::maxForgottenSendTimes;
  struct Case {
    const char* name;
    std::uint64_t ackOnlySent;  // after the ack-eliciting packet 0, one every 10 us
    std::uint64_t largest;      // what the ACK acknowledges: 0..largest
    bool sample;
  };
  const Case cases[] = {
      {"record kept", kept / 2, kept / 4, true},
      {"record forgotten", 3 * kept, kept, true},
      {"record forgotten long ago", remembered, 1, true},
      {"send time no longer kept", 3 * kept + remembered, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LossDetector d;
    RTTEstimator rtt;
    d.onPacketSent(lossPacket(0, lossT0, true));
    for (std::uint64_t pn = 1; pn <= c.ackOnlySent; ++pn) {
      d.onPacketSent(SentPacket(pn, EncryptionLevel::application, lossT0 + pn * 10us, false, false, 50));
    }
    ASSERT_LE(d.ackOnlyOutstanding(), kept);
    ASSERT_LE(d.forgottenSendTimesKept(), remembered);
    const Instant received = lossT0 + 200ms;
    const auto r = d.onAckReceived(ack(c.largest, {{0, c.largest}}), 0, received, rtt, 25ms, true);
    EXPECT_EQ(d.ackElicitingInFlight(), 0);
    EXPECT_EQ(r.rttSample.has_value(), c.sample);
    if (c.sample && r.rttSample) {
      EXPECT_EQ(*r.rttSample, received - (lossT0 + c.largest * 10us));
      EXPECT_EQ(rtt.latestRTT(), *r.rttSample);
    }
  }

  // The largest forgotten, nothing ack-eliciting newly acknowledged; then the
  // same largest again with an ack-eliciting packet below it.
  LossDetector d;
  RTTEstimator rtt;
  d.onPacketSent(lossPacket(0, lossT0, true));
  for (std::uint64_t pn = 1; pn <= 3 * kept; ++pn) {
    d.onPacketSent(SentPacket(pn, EncryptionLevel::application, lossT0 + pn * 10us, false, false, 50));
  }
  EXPECT_FALSE(d.onAckReceived(ack(kept, {{0, 0}}), 0, lossT0 + 200ms, rtt, 25ms, true).rttSample);
  EXPECT_FALSE(d.onAckReceived(ack(kept, {{0, kept}}), 0, lossT0 + 210ms, rtt, 25ms, true).rttSample);
  // Both ACKs count: the ack-eliciting packet is settled either way.
  EXPECT_EQ(d.ackElicitingInFlight(), 0);
}
