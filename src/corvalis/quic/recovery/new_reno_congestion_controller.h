// NewReno congestion control (RFC 9002 section 7) with a simple pacer.
//
// One congestion event per recovery period: a loss or CE mark concerning a
// packet sent at or before the start of the current recovery period changes
// nothing, also after the period has ended. The pacer spreads 1.25 x the
// window over one smoothed RTT.
#pragma once

#include <string>

#include "corvalis/quic/recovery/congestion_controller.h"
#include "corvalis/quic/recovery/loss_detection_constants.h"

namespace corvalis::quic {

class NewRenoCongestionController final : public CongestionController {
 public:
  // `now` is the construction time: the pacer's first send time.
  explicit NewRenoCongestionController(std::int64_t maxDatagramSize = LossDetectionConstants::defaultMaxDatagramSize,
                                       Instant now = Instant{});

  std::int64_t congestionWindow() const override;
  CongestionState currentState() const override;
  std::int64_t availableWindow(std::int64_t bytesInFlight) const override;
  std::optional<Instant> nextSendTime() const override;
  void onPacketSent(std::int64_t bytes, Instant now) override;
  void onPacketsAcknowledged(const std::vector<SentPacket>& packets, Instant now, const RTTEstimator& rtt) override;
  void onPacketsLost(const std::vector<SentPacket>& packets, Instant now, const RTTEstimator& rtt) override;
  void onECNCongestionEvent(Instant now) override;
  void onPersistentCongestion() override;
  void setApplicationLimited(bool limited) override { state_.applicationLimited = limited; }
  void setMaxDatagramSize(std::int64_t size) override;
  bool isApplicationLimited() const { return state_.applicationLimited; }

  std::int64_t ssthresh() const;
  double pacingRate() const;  // bytes per nanosecond; 0 means no pacing
  std::string description() const;

 private:
  struct CCState {
    std::int64_t congestionWindow = 0;
    std::int64_t ssthresh = 0;
    std::optional<Instant> recoveryStartTime;  // start of the last recovery period
    bool inRecovery = false;                   // no packet sent after that start acknowledged yet
    bool applicationLimited = false;
    std::int64_t bytesAcked = 0;
    Instant nextSendTime{};
    double pacingRate = 0;
    std::int64_t burstTokens = 0;
    std::int64_t maxDatagramSize = 0;
    std::int64_t minimumWindow = 0;
  };

  static CongestionState stateOf(const CCState& s);
  static void enterRecovery(CCState& s, Instant now);
  static bool sentBeforeRecovery(const CCState& s, Instant sent) {
    return s.recoveryStartTime && sent <= *s.recoveryStartTime;
  }
  static void updatePacing(CCState& s, const RTTEstimator& rtt);

  CCState state_;
};

class NewRenoFactory final : public CongestionControllerFactory {
 public:
  NewRenoFactory() = default;
  std::unique_ptr<CongestionController> makeCongestionController(std::int64_t maxDatagramSize) const override;
};

}  // namespace corvalis::quic
