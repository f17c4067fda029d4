// Round-trip-time estimate of a connection (RFC 9002 section 5).
#pragma once

#include "corvalis/quic/recovery/instant.h"
#include "corvalis/quic/recovery/loss_detection_constants.h"

namespace corvalis::quic {

// A plain value; its owner guards it.
class RTTEstimator {
 public:
  static constexpr Duration initialRTT = LossDetectionConstants::initialRTT;

  RTTEstimator() = default;

  // Folds one sample in. The ACK delay is subtracted only once the handshake
  // is confirmed, capped at `maxAckDelay`, and never below min_rtt.
  void updateRTT(Duration rttSample, Duration ackDelay, Duration maxAckDelay, bool handshakeConfirmed);

  // smoothed_rtt + max(4 x rttvar, granularity) + maxAckDelay, saturating.
  Duration probeTimeout(Duration maxAckDelay) const;

  Duration minRTT() const noexcept { return minRTT_; }
  Duration smoothedRTT() const noexcept { return smoothedRTT_; }
  Duration rttVariance() const noexcept { return rttVariance_; }
  Duration latestRTT() const noexcept { return latestRTT_; }
  bool hasEstimate() const noexcept { return hasEstimate_; }

 private:
  Duration minRTT_{0};
  Duration smoothedRTT_{initialRTT};
  Duration rttVariance_{initialRTT / 2};
  Duration latestRTT_{0};
  bool hasEstimate_ = false;
};

}  // namespace corvalis::quic
