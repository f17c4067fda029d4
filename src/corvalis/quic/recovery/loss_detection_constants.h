// The constants of loss detection and congestion control (RFC 9002).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "corvalis/quic/recovery/instant.h"

namespace corvalis::quic {

struct LossDetectionConstants {
  LossDetectionConstants() = delete;

  static constexpr std::uint64_t packetThreshold = 3;
  static constexpr std::int64_t timeThresholdNumerator = 9;
  static constexpr std::int64_t timeThresholdDenominator = 8;
  static constexpr Duration granularity = std::chrono::milliseconds(1);
  static constexpr Duration initialRTT = std::chrono::milliseconds(333);
  static constexpr std::uint64_t maxReorderingWindow = 128;
  static constexpr Duration defaultMaxAckDelay = std::chrono::milliseconds(25);
  static constexpr std::uint64_t defaultAckDelayExponent = 3;
  static constexpr std::int64_t maxAckRanges = 256;
  static constexpr std::int64_t persistentCongestionThreshold = 3;
  static constexpr std::int64_t defaultMaxDatagramSize = 1200;
  static constexpr double lossReductionFactor = 0.5;
  static constexpr std::int64_t initialBurstTokens = 10;

  // Initial congestion window: min(10 x size, max(2 x size, 14720)); 12000
  // for the default 1200-byte datagram.
  static constexpr std::int64_t initialWindow(std::int64_t maxDatagramSize = defaultMaxDatagramSize) noexcept {
    return std::min(10 * maxDatagramSize, std::max(2 * maxDatagramSize, std::int64_t{14720}));
  }
  // Least congestion window: 2 x size; 2400 for 1200-byte datagrams.
  static constexpr std::int64_t minimumWindow(std::int64_t maxDatagramSize = defaultMaxDatagramSize) noexcept {
    return 2 * maxDatagramSize;
  }
};

}  // namespace corvalis::quic
