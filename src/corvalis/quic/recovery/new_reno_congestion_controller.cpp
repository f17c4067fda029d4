#include "corvalis/quic/recovery/new_reno_congestion_controller.h"

#include <algorithm>
#include <limits>

namespace corvalis::quic {

namespace {
constexpr std::int64_t kInfiniteThreshold = std::numeric_limits<std::int64_t>::max();
// The pacer sends 5/4 of the window per smoothed RTT (RFC 9002 section 7.7).
constexpr double kPacingGain = 1.25;
}  // namespace

NewRenoCongestionController::NewRenoCongestionController(std::int64_t maxDatagramSize, Instant now) {
  state_.congestionWindow = LossDetectionConstants::initialWindow(maxDatagramSize);
  state_.ssthresh = kInfiniteThreshold;
  state_.nextSendTime = now;
  state_.burstTokens = LossDetectionConstants::initialBurstTokens;
  state_.maxDatagramSize = maxDatagramSize;
  state_.minimumWindow = LossDetectionConstants::minimumWindow(maxDatagramSize);
}

CongestionState NewRenoCongestionController::stateOf(const CCState& s) {
  if (s.inRecovery && s.recoveryStartTime) return CongestionState::recovery(*s.recoveryStartTime);
  return s.congestionWindow < s.ssthresh ? CongestionState::slowStart() : CongestionState::congestionAvoidance();
}

std::int64_t NewRenoCongestionController::congestionWindow() const { return state_.congestionWindow; }

CongestionState NewRenoCongestionController::currentState() const { return stateOf(state_); }

std::int64_t NewRenoCongestionController::availableWindow(std::int64_t bytesInFlight) const {
  return std::max<std::int64_t>(state_.congestionWindow - bytesInFlight, 0);
}

std::optional<Instant> NewRenoCongestionController::nextSendTime() const {
  if (state_.burstTokens > 0 || state_.pacingRate <= 0) return std::nullopt;
  return state_.nextSendTime;
}

void NewRenoCongestionController::onPacketSent(std::int64_t bytes, Instant now) {
  CCState& s = state_;
  if (s.burstTokens >= 1) {
    --s.burstTokens;
    return;
  }
  if (s.pacingRate > 0) {
    const double ns = static_cast<double>(bytes) / s.pacingRate;
    const double capped = std::min(ns, 9.0e18);
    // Send times add up from the later of the last one and now: a round that sends several
    // packets at one instant spaces them out instead of letting each one start afresh.
    s.nextSendTime = std::max(s.nextSendTime, now) + Duration(static_cast<std::int64_t>(capped));
  }
}

void NewRenoCongestionController::updatePacing(CCState& s, const RTTEstimator& rtt) {
  if (rtt.hasEstimate() && rtt.smoothedRTT().count() >= 1) {
    s.pacingRate = kPacingGain * static_cast<double>(s.congestionWindow) / static_cast<double>(rtt.smoothedRTT().count());
  }
}

void NewRenoCongestionController::onPacketsAcknowledged(const std::vector<SentPacket>& packets, Instant /*now*/,
                                                        const RTTEstimator& rtt) {
  CCState& s = state_;
  for (const SentPacket& p : packets) {
    if (!p.inFlight) continue;
    if (sentBeforeRecovery(s, p.timeSent)) continue;
    s.inRecovery = false;
    if (s.applicationLimited) continue;
    if (s.congestionWindow < s.ssthresh) {
      s.congestionWindow += p.sentBytes;
    } else {
      // One datagram per window acknowledged. What is acknowledged beyond the window counts
      // towards the next increase.
      s.bytesAcked += p.sentBytes;
      if (s.bytesAcked >= s.congestionWindow) {
        s.bytesAcked -= s.congestionWindow;
        s.congestionWindow += s.maxDatagramSize;
      }
    }
  }
  updatePacing(s, rtt);
}

void NewRenoCongestionController::enterRecovery(CCState& s, Instant now) {
  s.recoveryStartTime = now;
  s.inRecovery = true;
  const auto reduced = static_cast<std::int64_t>(static_cast<double>(s.congestionWindow) *
                                                 LossDetectionConstants::lossReductionFactor);
  const std::int64_t window = std::max(reduced, s.minimumWindow);
  s.congestionWindow = window;
  s.ssthresh = window;
  // Bytes acknowledged towards the next increase stay counted, up to the reduced window. Where
  // losses come every window or two (a lossy path), clearing them here would leave congestion
  // avoidance almost never growing.
  s.bytesAcked = std::min(s.bytesAcked, window);
}

void NewRenoCongestionController::onPacketsLost(const std::vector<SentPacket>& packets, Instant now,
                                                const RTTEstimator& rtt) {
  CCState& s = state_;
  // The event belongs to the latest lost packet that counted in flight.
  std::optional<Instant> latestSent;
  for (const SentPacket& p : packets) {
    if (p.inFlight && (!latestSent || *latestSent < p.timeSent)) latestSent = p.timeSent;
  }
  if (!latestSent || sentBeforeRecovery(s, *latestSent)) return;
  enterRecovery(s, now);
  updatePacing(s, rtt);
}

void NewRenoCongestionController::onECNCongestionEvent(Instant now) {
  if (state_.inRecovery) return;
  enterRecovery(state_, now);
}

void NewRenoCongestionController::onPersistentCongestion() {
  CCState& s = state_;
  s.congestionWindow = s.minimumWindow;
  s.ssthresh = kInfiniteThreshold;
  s.bytesAcked = 0;
  s.inRecovery = false;
  s.recoveryStartTime.reset();
  s.burstTokens = LossDetectionConstants::initialBurstTokens;
  s.pacingRate = 0;
}

void NewRenoCongestionController::setMaxDatagramSize(std::int64_t size) {
  if (size <= 0) return;
  CCState& s = state_;
  s.maxDatagramSize = size;
  s.minimumWindow = LossDetectionConstants::minimumWindow(size);
  // The window keeps what it earned; it never sits below two of the new datagrams.
  s.congestionWindow = std::max(s.congestionWindow, s.minimumWindow);
}

std::int64_t NewRenoCongestionController::ssthresh() const { return state_.ssthresh; }

double NewRenoCongestionController::pacingRate() const { return state_.pacingRate; }

std::string NewRenoCongestionController::description() const {
  const CongestionState st = stateOf(state_);
  const char* name = st.kind == CongestionState::Kind::recovery    ? "recovery"
                     : st.kind == CongestionState::Kind::slowStart ? "slow_start"
                                                                   : "congestion_avoidance";
  return "NewReno(cwnd=" + std::to_string(state_.congestionWindow) + ", ssthresh=" + std::to_string(state_.ssthresh) +
         ", state=" + name + ")";
}

std::unique_ptr<CongestionController> NewRenoFactory::makeCongestionController(std::int64_t maxDatagramSize) const {
  return std::make_unique<NewRenoCongestionController>(maxDatagramSize);
}

}  // namespace corvalis::quic
