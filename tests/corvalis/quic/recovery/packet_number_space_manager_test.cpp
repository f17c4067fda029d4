#include <gtest/gtest.h>

#include "corvalis/quic/recovery/packet_number_space_manager.h"

#include <map>
#include <random>

#include "corvalis/quic/core/frame_size.h"

using namespace corvalis::quic;
using namespace std::chrono_literals;

namespace {
const Instant spaceT0 = Instant(1000s);

SentPacket spacePacket(std::uint64_t pn, EncryptionLevel level, Instant sent, bool ackEliciting = true) {
  return SentPacket(pn, level, sent, ackEliciting, true, 1200);
}

AckFrame ackOf(std::uint64_t largest, std::uint64_t firstRange = 0, std::uint64_t delayField = 0) {
  AckFrame f;
  f.largestAcknowledged = largest;
  f.ackDelay = delayField;
  f.ackRanges.push_back(AckRange{0, firstRange});
  return f;
}

// A first RTT sample of 333 ms keeps the PTO period at 999 ms.
void takeSample(PacketNumberSpaceManager& m, std::uint64_t pn) {
  m.onPacketSent(spacePacket(pn, EncryptionLevel::application, spaceT0));
  m.onAckReceived(ackOf(pn), EncryptionLevel::application, spaceT0 + 333ms);
}
}  // namespace

TEST(PacketNumberSpaceManager, PtoPeriodAndBackoff) {
  PacketNumberSpaceManager m;
  EXPECT_EQ(m.ptoPeriod(), 999ms);
  EXPECT_EQ(m.nextPTODeadline(spaceT0), spaceT0 + 999ms);
  m.onPTOExpired();
  EXPECT_EQ(m.nextPTODeadline(spaceT0), spaceT0 + 1998ms);
  m.setHandshakeConfirmed(true);
  m.setPeerMaxAckDelay(25ms);
  m.resetPTOCount();
  EXPECT_EQ(m.ptoPeriod(), 1024ms);
}

TEST(PacketNumberSpaceManager, PtoDeadlineRunsFromTheLastAckElicitingPacket) {
  PacketNumberSpaceManager m;
  m.onPacketSent(spacePacket(0, EncryptionLevel::application, spaceT0));
  m.onPacketSent(spacePacket(1, EncryptionLevel::application, spaceT0 + 5ms, false));
  m.setHandshakeConfirmed(true);
  // Asking later does not move the deadline.
  EXPECT_EQ(m.nextPTODeadline(spaceT0 + 500ms), spaceT0 + 1024ms);
}

TEST(PacketNumberSpaceManager, BackoffNeverWraps) {
  PacketNumberSpaceManager m;
  Instant previous = m.nextPTODeadline(spaceT0);
  for (int i = 0; i < 80; ++i) {
    m.onPTOExpired();
    const Instant next = m.nextPTODeadline(spaceT0);
    EXPECT_GE(next, previous);
    previous = next;
  }
  EXPECT_EQ(previous, latestInstant());
}

TEST(PacketNumberSpaceManager, PtoCountResetsOnlyWhenSomethingIsNewlyAcknowledged) {
  PacketNumberSpaceManager m;
  m.onPacketSent(spacePacket(0, EncryptionLevel::application, spaceT0));
  m.onPacketSent(spacePacket(1, EncryptionLevel::application, spaceT0));
  m.onAckReceived(ackOf(0), EncryptionLevel::application, spaceT0 + 1ms);
  m.onPTOExpired();
  m.onAckReceived(ackOf(0), EncryptionLevel::application, spaceT0 + 2ms);  // nothing new
  EXPECT_EQ(m.ptoCount(), 1);
  m.onAckReceived(ackOf(1), EncryptionLevel::application, spaceT0 + 3ms);
  EXPECT_EQ(m.ptoCount(), 0);
}

TEST(PacketNumberSpaceManager, AckDelayIsScaledByThePeerExponent) {
  for (auto [exponent, micros] : {std::pair<std::uint64_t, std::int64_t>{3, 800}, {0, 100}}) {
    PacketNumberSpaceManager m;
    m.setPeerAckDelayExponent(exponent);
    m.onPacketSent(spacePacket(0, EncryptionLevel::application, spaceT0));
    const auto r = m.onAckReceived(ackOf(0, 0, 100), EncryptionLevel::application, spaceT0 + 10ms);
    EXPECT_EQ(r.ackDelay, Duration(micros * 1000));
    EXPECT_EQ(m.rttEstimator().smoothedRTT(), 10ms);
  }
}

TEST(PacketNumberSpaceManager, PersistentCongestionNeedsASampleASpanAndNoAckBetween) {
  const auto lost = [](std::uint64_t a, Duration at, std::uint64_t b, Duration bt, bool bEliciting = true) {
    return std::vector<SentPacket>{spacePacket(a, EncryptionLevel::application, spaceT0 + 1s + at),
                                   spacePacket(b, EncryptionLevel::application, spaceT0 + 1s + bt, bEliciting)};
  };
  PacketNumberSpaceManager noSample;
  EXPECT_FALSE(noSample.checkPersistentCongestion(lost(1, 0ms, 2, 6s)));

  PacketNumberSpaceManager m;
  takeSample(m, 0);
  ASSERT_EQ(m.ptoPeriod(), 999ms);
  // RFC 9002 section 7.6.1: 3 x (smoothed RTT + max(4 x rttvar, 1 ms) + max_ack_delay)
  // = 3 x (333 + 666 + 25) ms.
  EXPECT_EQ(m.persistentCongestionDuration(), 3072ms);
  EXPECT_TRUE(m.checkPersistentCongestion(lost(1, 0ms, 2, 3072ms)));
  EXPECT_FALSE(m.checkPersistentCongestion(lost(1, 0ms, 2, 3071ms)));   // too short
  EXPECT_TRUE(m.checkPersistentCongestion(lost(1, 0ms, 2, 6s)));
  EXPECT_FALSE(m.checkPersistentCongestion(lost(1, 0ms, 2, 6s, false)));  // one is not ack-eliciting
  EXPECT_FALSE(m.checkPersistentCongestion(lost(1, 0ms, 3, 6s)));       // packet 2 was acknowledged
  // Packets sent before the first RTT sample do not count.
  std::vector<SentPacket> early{spacePacket(1, EncryptionLevel::application, spaceT0 - 10s),
                                spacePacket(2, EncryptionLevel::application, spaceT0 + 1s)};
  EXPECT_FALSE(m.checkPersistentCongestion(early));
  EXPECT_FALSE(m.checkPersistentCongestion({spacePacket(1, EncryptionLevel::application, spaceT0 + 9s)}));
}

TEST(PacketNumberSpaceManager, EarliestLossTimePrefersTheEarlierSpaceOnTies) {
  PacketNumberSpaceManager m;
  for (EncryptionLevel level : {EncryptionLevel::initial, EncryptionLevel::application}) {
    m.onPacketSent(spacePacket(0, level, spaceT0));
    m.onPacketSent(spacePacket(1, level, spaceT0, false));  // no RTT sample: both spaces use the same delay
    m.onAckReceived(ackOf(1), level, spaceT0 + 1ms);
  }
  const auto e = m.earliestLossTime();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->first, EncryptionLevel::initial);
  // 0-RTT packets belong to the application space.
  EXPECT_EQ(m.lossDetector(EncryptionLevel::zeroRTT), m.lossDetector(EncryptionLevel::application));
  EXPECT_EQ(m.ackManager(EncryptionLevel::zeroRTT), m.ackManager(EncryptionLevel::application));
}

TEST(PacketNumberSpaceManager, PtoSpaceSelection) {
  PacketNumberSpaceManager m;
  EXPECT_EQ(m.getPTOSpace(true, true), EncryptionLevel::initial);
  EXPECT_EQ(m.getPTOSpace(false, true), EncryptionLevel::handshake);
  EXPECT_EQ(m.getPTOSpace(false, false), std::nullopt);
  EXPECT_TRUE(m.needsPTOProbeEvenWithoutInFlight());
  m.setHandshakeConfirmed(true);
  EXPECT_EQ(m.getPTOSpace(true, true), std::nullopt);
  EXPECT_FALSE(m.needsPTOProbeEvenWithoutInFlight());
}

TEST(PacketNumberSpaceManager, HandlePtoTimeoutProbesTheTwoOldestPackets) {
  PacketNumberSpaceManager m;
  m.setHandshakeConfirmed(true);
  for (std::uint64_t pn = 0; pn < 5; ++pn) m.onPacketSent(spacePacket(pn, EncryptionLevel::application, spaceT0));
  const auto action = m.handlePTOTimeout(false, false);
  ASSERT_TRUE(action);
  EXPECT_EQ(action->level, EncryptionLevel::application);
  EXPECT_EQ(action->probeCount, 2);
  ASSERT_EQ(action->packetsToProbe.size(), 2u);
  EXPECT_EQ(action->packetsToProbe[0].id, 0u);
  EXPECT_EQ(action->packetsToProbe[1].id, 1u);
  EXPECT_EQ(m.ptoCount(), 1);
}

TEST(PacketNumberSpaceManager, DiscardLevelDropsItsBytesInFlight) {
  PacketNumberSpaceManager m;
  m.onPacketSent(spacePacket(0, EncryptionLevel::handshake, spaceT0));
  m.onPacketSent(spacePacket(0, EncryptionLevel::application, spaceT0));
  m.onPacketReceived(3, EncryptionLevel::handshake, true, spaceT0);
  EXPECT_EQ(m.totalBytesInFlight(), 2400);
  m.discardLevel(EncryptionLevel::handshake);
  EXPECT_EQ(m.totalBytesInFlight(), 1200);
  EXPECT_FALSE(m.generateAckFrame(EncryptionLevel::handshake, spaceT0, 3, std::nullopt));
  EXPECT_FALSE(m.generateAckFrame(EncryptionLevel::zeroRTT, spaceT0, 3, std::nullopt));
}

TEST(PacketNumberSpaceManager, EarliestAckTime) {
  PacketNumberSpaceManager m;
  EXPECT_FALSE(m.earliestAckTime(spaceT0));
  m.onPacketReceived(0, EncryptionLevel::application, true, spaceT0);
  auto e = m.earliestAckTime(spaceT0 + 1ms);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->first, EncryptionLevel::application);
  EXPECT_EQ(e->second, spaceT0 + 25ms);  // delayed by the local max_ack_delay
  m.onPacketReceived(1, EncryptionLevel::application, true, spaceT0 + 1ms);
  e = m.earliestAckTime(spaceT0 + 2ms);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->second, spaceT0 + 2ms);  // the second ack-eliciting packet: at once
  m.onPacketReceived(0, EncryptionLevel::handshake, true, spaceT0 + 3ms);
  e = m.earliestAckTime(spaceT0 + 1ms);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->first, EncryptionLevel::handshake);
}

// RFC 9000 section 13.1: an ACK of a packet number never sent in the space is
// a PROTOCOL_VIOLATION. It is not adopted as the largest acknowledged, so it
// cannot make fresh packets look lost.
TEST(PacketNumberSpaceManager, ForgedAckForAnUnsentPacketIsRefused) {
  PacketNumberSpaceManager m;
  for (std::uint64_t pn = 0; pn < 3; ++pn) m.onPacketSent(spacePacket(pn, EncryptionLevel::application, spaceT0));
  m.onPacketSent(spacePacket(0, EncryptionLevel::handshake, spaceT0));
  try {
    m.onAckReceived(ackOf(1'000'000), EncryptionLevel::application, spaceT0 + 10ms);
    FAIL() << "accepted";
  } catch (const RecoveryError& e) {
    EXPECT_EQ(e.transportErrorCode(), TransportErrorCode::protocolViolation);
  }
  EXPECT_THROW(m.onAckReceived(ackOf(1), EncryptionLevel::handshake, spaceT0 + 10ms), RecoveryError);
  EXPECT_THROW(m.onAckReceived(ackOf(0), EncryptionLevel::initial, spaceT0 + 10ms), RecoveryError);  // nothing sent
  EXPECT_EQ(m.lossDetector(EncryptionLevel::application)->largestAckedPacket(), std::nullopt);
  EXPECT_EQ(m.totalBytesInFlight(), 4 * 1200);
  EXPECT_FALSE(m.rttEstimator().hasEstimate());
  m.onPacketSent(spacePacket(3, EncryptionLevel::application, spaceT0));
  const auto r = m.onAckReceived(ackOf(3), EncryptionLevel::application, spaceT0 + 5ms);
  EXPECT_EQ(r.ackedPackets.size(), 1u);
  ASSERT_EQ(r.lostPackets.size(), 1u);  // only packet 0 passes the packet threshold
  EXPECT_EQ(r.lostPackets[0].id, 0u);
}

// RFC 9002 section 6.2.1 and appendix A.8: no application-space probe before
// the handshake is confirmed; Initial and Handshake probes leave out the
// peer's max_ack_delay; the application probe adds it.
TEST(PacketNumberSpaceManager, NoApplicationProbeBeforeTheHandshakeIsConfirmed) {
  PacketNumberSpaceManager m;
  m.setPeerMaxAckDelay(100ms);
  m.onPacketSent(spacePacket(0, EncryptionLevel::application, spaceT0));
  EXPECT_EQ(m.ptoDeadline(spaceT0, false, false, false), std::nullopt);
  // With only application packets in flight, the handshake is probed (from
  // the last ack-eliciting packet, without max_ack_delay), never the
  // application space.
  EXPECT_EQ(m.ptoDeadline(spaceT0 + 50ms, false, true, true), (PTODeadline{EncryptionLevel::handshake, spaceT0 + 999ms}));
  EXPECT_EQ(m.ptoDeadline(spaceT0 + 50ms, false, true, false), (PTODeadline{EncryptionLevel::handshake, spaceT0 + 999ms}));
  EXPECT_EQ(m.getPTOSpace(false, false), std::nullopt);
  EXPECT_EQ(m.handlePTOTimeout(false, false), std::nullopt);
  EXPECT_EQ(m.ptoCount(), 0);

  m.onPacketSent(spacePacket(0, EncryptionLevel::handshake, spaceT0 + 10ms));
  EXPECT_EQ(m.ptoDeadline(spaceT0, false, true, true), (PTODeadline{EncryptionLevel::handshake, spaceT0 + 10ms + 999ms}));
  EXPECT_EQ(m.getPTOSpace(false, true), EncryptionLevel::handshake);

  m.setHandshakeConfirmed(true);
  m.discardLevel(EncryptionLevel::handshake);
  EXPECT_EQ(m.ptoDeadline(spaceT0, false, false, false), (PTODeadline{EncryptionLevel::application, spaceT0 + 1099ms}));
  EXPECT_EQ(m.getPTOSpace(false, false), EncryptionLevel::application);
}

TEST(PacketNumberSpaceManager, ProbeWithNothingInFlightOnlyForAClientNotYetValidated) {
  PacketNumberSpaceManager m;
  EXPECT_EQ(m.ptoDeadline(spaceT0, true, false, false), std::nullopt);  // a server waits
  EXPECT_EQ(m.ptoDeadline(spaceT0, true, false, true), (PTODeadline{EncryptionLevel::initial, spaceT0 + 999ms}));
  EXPECT_EQ(m.ptoDeadline(spaceT0, false, true, true), (PTODeadline{EncryptionLevel::handshake, spaceT0 + 999ms}));
  EXPECT_EQ(m.ptoDeadline(spaceT0, false, false, true), std::nullopt);
  // A Handshake ACK shows the server validated the client's address.
  m.onPacketSent(spacePacket(0, EncryptionLevel::handshake, spaceT0));
  m.onAckReceived(ackOf(0), EncryptionLevel::handshake, spaceT0 + 50ms);
  EXPECT_TRUE(m.peerCompletedAddressValidation());
  EXPECT_EQ(m.ptoDeadline(spaceT0, false, true, true), std::nullopt);
}

TEST(PacketNumberSpaceManager, ZeroRttPacketsAreTrackedInTheApplicationSpace) {
  PacketNumberSpaceManager m;
  m.onPacketSent(spacePacket(0, EncryptionLevel::zeroRTT, spaceT0));
  m.onPacketSent(spacePacket(1, EncryptionLevel::zeroRTT, spaceT0));
  m.onPacketSent(spacePacket(2, EncryptionLevel::application, spaceT0 + 1ms));
  EXPECT_EQ(m.lossDetector(EncryptionLevel::application)->bytesInFlight(), 3 * 1200);
  const auto r = m.onAckReceived(ackOf(2, 2), EncryptionLevel::application, spaceT0 + 20ms);
  EXPECT_EQ(r.ackedPackets.size(), 3u);
  EXPECT_EQ(m.totalBytesInFlight(), 0);
  EXPECT_TRUE(m.onPacketReceived(0, EncryptionLevel::zeroRTT, true, spaceT0));
  EXPECT_FALSE(m.onPacketReceived(0, EncryptionLevel::application, true, spaceT0));  // same space: a duplicate
  EXPECT_TRUE(m.isDuplicate(EncryptionLevel::zeroRTT, 0));
  EXPECT_TRUE(m.onPacketReceived(1, EncryptionLevel::application, true, spaceT0));
}

namespace {

// One direction of a path: fixed delay, seeded loss.
struct Path {
  Duration delay;
  double loss;
  std::mt19937_64 rng;
  std::multimap<Instant, std::pair<std::uint64_t, std::vector<Frame>>> queue;

  void send(Instant now, std::uint64_t pn, std::vector<Frame> frames) {
    if (std::uniform_real_distribution<double>(0, 1)(rng) < loss) return;
    queue.emplace(now + delay, std::make_pair(pn, std::move(frames)));
  }
};

struct AckTrafficStats {
  std::size_t ackFrames = 0;
  std::size_t ackBytes = 0;
  std::size_t largestAck = 0;
  std::size_t pings = 0;
};

// A sender sends 1000 ack-eliciting packets, 1 ms apart, over a path with
// 5 % loss and 10 ms delay each way; the receiver sends ACK-only packets
// when its ACK manager says one is due, with a PING when it should elicit an
// acknowledgement of its ACKs. The sender's packets carry an ACK of what it
// received whenever something is pending, and it feeds the receiver's ACKs
// to its recovery state.
AckTrafficStats runAckTraffic(std::uint64_t seed) {
  PacketNumberSpaceManager sender;
  PacketNumberSpaceManager receiver;
  sender.setHandshakeConfirmed(true);
  receiver.setHandshakeConfirmed(true);
  Path forward{10ms, 0.05, std::mt19937_64(seed), {}};
  Path back{10ms, 0.0, std::mt19937_64(seed + 1), {}};
  AckTrafficStats stats;
  std::uint64_t senderPN = 0;
  std::uint64_t receiverPN = 0;
  constexpr auto level = EncryptionLevel::application;
  for (Instant now = spaceT0; now < spaceT0 + 1200ms; now += 100us) {
    // Arrivals.
    while (!back.queue.empty() && back.queue.begin()->first <= now) {
      auto [pn, frames] = back.queue.begin()->second;
      back.queue.erase(back.queue.begin());
      bool eliciting = false;
      for (const Frame& f : frames) {
        if (const auto* a = f.getIf<AckFrame>()) sender.onAckReceived(*a, level, now);
        eliciting = eliciting || f.isAckEliciting();
      }
      sender.onPacketReceived(pn, level, eliciting, now);
    }
    while (!forward.queue.empty() && forward.queue.begin()->first <= now) {
      auto [pn, frames] = forward.queue.begin()->second;
      forward.queue.erase(forward.queue.begin());
      for (const Frame& f : frames) {
        if (const auto* a = f.getIf<AckFrame>()) receiver.onAckReceived(*a, level, now);
      }
      receiver.onPacketReceived(pn, level, true, now);
    }
    // The sender: one packet per millisecond.
    if (senderPN < 1000 && now >= spaceT0 + Duration(std::chrono::milliseconds(senderPN))) {
      std::vector<Frame> frames;
      SentPacket sent(senderPN, level, now, true, true, 1200);
      if (auto ack = sender.generateAckFrame(level, now, 3, std::nullopt, true)) {
        sent.carriedAckLargest = ack->largestAcknowledged;
        frames.emplace_back(std::move(*ack));
      }
      frames.emplace_back(PingFrame{});
      sender.onPacketSent(sent);
      forward.send(now, senderPN++, std::move(frames));
    }
    // The receiver: an ACK-only packet when one is due.
    if (auto due = receiver.earliestAckTime(now); due && due->second <= now) {
      auto ack = receiver.generateAckFrame(level, now, 3, std::nullopt);
      if (ack) {
        ++stats.ackFrames;
        const std::size_t size = FrameSize::ackFrame(*ack);
        stats.ackBytes += size;
        stats.largestAck = std::max(stats.largestAck, size);
        const bool ping = receiver.shouldElicitAckOfAck(level);
        SentPacket sent(receiverPN, level, now, ping, ping, 50);
        sent.carriedAckLargest = ack->largestAcknowledged;
        std::vector<Frame> frames;
        frames.emplace_back(std::move(*ack));
        if (ping) {
          frames.emplace_back(PingFrame{});
          ++stats.pings;
        }
        receiver.onPacketSent(sent);
        back.send(now, receiverPN++, std::move(frames));
      }
    }
  }
  return stats;
}

}  // namespace

// RFC 9000 section 13.2: about one ACK frame per two ack-eliciting packets
// (plus one per out-of-order arrival), and small frames because ranges the
// peer has seen acknowledged are dropped.
TEST(AckFrequency, AckFramesPer1000PacketsAtFivePercentLoss) {
  for (std::uint64_t seed = 1; seed <= 5; ++seed) {
    const AckTrafficStats s = runAckTraffic(seed);
    EXPECT_GE(s.ackFrames, 450u) << "seed " << seed;
    EXPECT_LE(s.ackFrames, 620u) << "seed " << seed;
    EXPECT_LE(s.ackBytes / s.ackFrames, 16u) << "seed " << seed;
    EXPECT_LE(s.largestAck, 32u) << "seed " << seed;
    EXPECT_LE(s.pings, s.ackFrames / 2) << "seed " << seed;
  }
}

// RFC 9002 section 6.4: when 0-RTT is rejected only the 0-RTT packets leave
// the application space; 1-RTT packets and received packets stay.
TEST(PacketNumberSpaceManager, RejectedZeroRttDropsOnlyZeroRttPackets) {
  PacketNumberSpaceManager m;
  m.onPacketSent(spacePacket(0, EncryptionLevel::zeroRTT, spaceT0));
  m.onPacketSent(spacePacket(1, EncryptionLevel::zeroRTT, spaceT0));
  m.onPacketSent(spacePacket(2, EncryptionLevel::application, spaceT0));
  m.onPacketReceived(7, EncryptionLevel::application, true, spaceT0);
  const auto removed = m.discardLevel(EncryptionLevel::zeroRTT);
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_EQ(removed[0].id, 0u);
  EXPECT_EQ(removed[1].id, 1u);
  EXPECT_EQ(m.totalBytesInFlight(), 1200);
  EXPECT_EQ(m.ackManager(EncryptionLevel::application)->largestReceived(), 7u);
  EXPECT_EQ(m.onAckReceived(ackOf(2, 2), EncryptionLevel::application, spaceT0 + 5ms).ackedPackets.size(), 1u);
}

// Once the round trip is known, a lone packet's ACK waits an eighth of it (at least the 1 ms
// granularity), at most the local max_ack_delay: a peer with nothing else in flight waits for it.
TEST(PacketNumberSpaceManager, LonePacketAckWaitsAnEighthOfTheRoundTrip) {
  struct Case {
    Duration rtt;
    Duration due;
  };
  const Case cases[] = {{333ms, 25ms}, {200ms, 25ms}, {16ms, 2ms}, {4ms, 1ms}};
  for (const Case& c : cases) {
    PacketNumberSpaceManager m;
    m.onPacketSent(spacePacket(0, EncryptionLevel::application, spaceT0));
    m.onAckReceived(ackOf(0), EncryptionLevel::application, spaceT0 + c.rtt);
    const Instant at = spaceT0 + 1s;
    m.onPacketReceived(0, EncryptionLevel::application, true, at);
    const auto e = m.earliestAckTime(at);
    ASSERT_TRUE(e) << c.rtt.count();
    EXPECT_EQ(e->second, at + c.due) << c.rtt.count();
  }
}

// A probe timeout puts the received ranges back on the next packet sent in the space: the
// unanswered packets may have held the last ACK frame, and the probes carry it again.
TEST(PacketNumberSpaceManager, ProbeTimeoutResendsTheRanges) {
  constexpr auto app = EncryptionLevel::application;
  PacketNumberSpaceManager m;
  m.onPacketReceived(0, app, true, spaceT0);
  m.onPacketReceived(1, app, true, spaceT0);
  ASSERT_TRUE(m.generateAckFrame(app, spaceT0, 3, std::nullopt));
  ASSERT_FALSE(m.generateAckFrame(app, spaceT0, 3, std::nullopt, true));
  m.onPTOExpired();
  EXPECT_FALSE(m.generateAckFrame(app, spaceT0 + 10ms, 3, std::nullopt));  // not due on its own
  const auto again = m.generateAckFrame(app, spaceT0 + 10ms, 3, std::nullopt, true);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->largestAcknowledged, 1u);
}

// RFC 9002 section 9.4: on a new path the estimate starts again, and a packet sent on the
// previous path, acknowledged late, says nothing of the new one.
TEST(PacketNumberSpaceManager, AfterANewPathOnlyPacketsSentOnItGiveRttSamples) {
  constexpr auto app = EncryptionLevel::application;
  PacketNumberSpaceManager m;
  m.onPacketSent(spacePacket(0, app, spaceT0));
  m.onPacketSent(spacePacket(1, app, spaceT0));
  m.onAckReceived(ackOf(0), app, spaceT0 + 20ms);
  ASSERT_EQ(m.rttEstimator().smoothedRTT(), 20ms);
  m.resetRTT();
  EXPECT_FALSE(m.rttEstimator().hasEstimate());
  auto r = m.onAckReceived(ackOf(1), app, spaceT0 + 500ms);
  EXPECT_EQ(r.ackedPackets.size(), 1u);
  EXPECT_FALSE(r.rttSample);
  EXPECT_FALSE(m.rttEstimator().hasEstimate());
  m.onPacketSent(spacePacket(2, app, spaceT0 + 600ms));
  r = m.onAckReceived(ackOf(2), app, spaceT0 + 650ms);
  ASSERT_TRUE(r.rttSample);
  EXPECT_EQ(m.rttEstimator().smoothedRTT(), 50ms);
}
