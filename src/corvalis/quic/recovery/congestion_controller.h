// Congestion-controller interface and its factory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "corvalis/quic/recovery/instant.h"
#include "corvalis/quic/recovery/rtt_estimator.h"
#include "corvalis/quic/recovery/sent_packet.h"

namespace corvalis::quic {

// Recovery, slow start or congestion avoidance. Two recovery states compare
// equal whatever their start times.
struct CongestionState {
  enum class Kind : std::uint8_t { recovery, slowStart, congestionAvoidance };
  Kind kind = Kind::slowStart;
  Instant startTime{};  // meaningful for `recovery` only

  static CongestionState recovery(Instant start) { return {Kind::recovery, start}; }
  static CongestionState slowStart() { return {Kind::slowStart, {}}; }
  static CongestionState congestionAvoidance() { return {Kind::congestionAvoidance, {}}; }

  friend bool operator==(const CongestionState& a, const CongestionState& b) { return a.kind == b.kind; }
};

class CongestionController {
 public:
  virtual ~CongestionController() = default;

  virtual std::int64_t congestionWindow() const = 0;
  virtual CongestionState currentState() const = 0;
  virtual std::int64_t availableWindow(std::int64_t bytesInFlight) const {
    const std::int64_t w = congestionWindow() - bytesInFlight;
    return w > 0 ? w : 0;
  }
  virtual std::optional<Instant> nextSendTime() const = 0;
  virtual void onPacketSent(std::int64_t bytes, Instant now) = 0;
  virtual void onPacketsAcknowledged(const std::vector<SentPacket>& packets, Instant now, const RTTEstimator& rtt) = 0;
  virtual void onPacketsLost(const std::vector<SentPacket>& packets, Instant now, const RTTEstimator& rtt) = 0;
  virtual void onECNCongestionEvent(Instant now) = 0;
  virtual void onPersistentCongestion() = 0;
  // The sender stopped with nothing more it was allowed to send (no data, or
  // flow control) while the window had room: acknowledgements received while
  // this holds do not grow the window (RFC 9002 section 7.8). Set it after
  // every round of sending.
  virtual void setApplicationLimited(bool limited) { (void)limited; }
  // Path-MTU discovery changed the size of the datagrams the connection sends: window growth
  // and the least window count in datagrams of that size (RFC 9002 sections 7.2 and 7.3.3).
  virtual void setMaxDatagramSize(std::int64_t size) { (void)size; }
};

class CongestionControllerFactory {
 public:
  virtual ~CongestionControllerFactory() = default;
  virtual std::unique_ptr<CongestionController> makeCongestionController(std::int64_t maxDatagramSize) const = 0;
};

}  // namespace corvalis::quic
