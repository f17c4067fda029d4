/*
 * Blends round-trip samples into a running estimate: the first sample replaces the initial values
 * outright, later ones are mixed in with integer weights, and the probe timeout is derived from
 * the result without changing it.
 */
#include "corvalis/quic/recovery/rtt_estimator.h"

#include <algorithm>
#include <limits>

namespace corvalis::quic {

namespace {
// Overflow needs two operands of the same sign, so the sign of b alone tells which limit to clamp
// to.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return r;
}
}  // namespace

void RTTEstimator::updateRTT(Duration rttSample, Duration ackDelay, Duration maxAckDelay, bool handshakeConfirmed) {
  latestRTT_ = rttSample;
  if (!hasEstimate_) {
    hasEstimate_ = true;
    minRTT_ = rttSample;
    smoothedRTT_ = rttSample;
    rttVariance_ = Duration(rttSample.count() / 2);
    return;
  }
  if (rttSample < minRTT_) minRTT_ = rttSample;

  Duration adjusted = rttSample;
  if (handshakeConfirmed) {
    const Duration delay = std::max(Duration(0), std::min(ackDelay, maxAckDelay));
    // min_rtt + delay < sample, written so that nothing overflows.
    if (delay < rttSample - minRTT_) adjusted = rttSample - delay;
  }
  const std::int64_t srtt = smoothedRTT_.count();
  const std::int64_t adj = adjusted.count();
  const std::int64_t diff = srtt > adj ? srtt - adj : adj - srtt;
  // Both updates use the smoothed value saved above. With smoothed 100, variance 50 and adjusted
  // 120, variance becomes (150 + 20) / 4 = 42 and smoothed (700 + 120) / 8 = 102.
  rttVariance_ = Duration((3 * rttVariance_.count() + diff) / 4);
  smoothedRTT_ = Duration((7 * srtt + adj) / 8);
}

Duration RTTEstimator::probeTimeout(Duration maxAckDelay) const {
  const std::int64_t var = std::max<std::int64_t>(4 * rttVariance_.count(), LossDetectionConstants::granularity.count());
  return Duration(saturatingAdd(saturatingAdd(smoothedRTT_.count(), var), maxAckDelay.count()));
}

}  // namespace corvalis::quic
