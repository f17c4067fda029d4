#pragma once
// Datagram packetization-layer path MTU discovery (RFC 8899) for one
// connection: probes are PATH_CHALLENGE frames sent in packets padded to the
// probe size; a PATH_RESPONSE that echoes a probe's bytes confirms its size.
// A search first probes its largest size, which most paths carry, so one round
// trip reaches it; only when that size is lost every time does it halve the
// interval from the base upwards.
// It sends nothing and owns no timer; every operation takes the current instant.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvalis/quic/connection/path_validation_manager.h"
#include "corvalis/quic/core/frame.h"
#include "corvalis/quic/recovery/instant.h"

namespace corvalis::quic {

enum class PMTUState : std::uint8_t { disabled, base, searching, searchComplete, error };
const char* toString(PMTUState state) noexcept;

struct PMTUConfiguration {
    int basePLPMTU = 1200;
    int maxPLPMTU = 1452;
    int searchGranularity = 20;
    int maxProbes = 3;
    Duration probeTimeout = std::chrono::seconds(3);
    Duration raiseTimer = std::chrono::seconds(600);
    std::optional<Duration> reprobeInterval;

    /// Stops the process for a base below 1200, a maximum below the base, or a granularity or
    /// probe count below 1.
    PMTUConfiguration(int basePLPMTU = 1200, int maxPLPMTU = 1452, int searchGranularity = 20, int maxProbes = 3,
                      Duration probeTimeout = std::chrono::seconds(3), Duration raiseTimer = std::chrono::seconds(600),
                      std::optional<Duration> reprobeInterval = std::nullopt);
};

struct PMTUProbe {
    int size = 0;
    PathChallengeData challengeData{};
    Instant sentAt{};
    int attempt = 0;
};

struct PMTUTimerAction {
    enum class Kind : std::uint8_t { probeTimedOut, searchConverged, none, raiseTimerExpired };
    Kind kind = Kind::none;
    int size = 0;     // probeTimedOut: the probe size; searchConverged: the MTU
    int attempt = 0;  // probeTimedOut
    friend bool operator==(const PMTUTimerAction&, const PMTUTimerAction&) = default;
};

class PMTUDiscoveryManager {
public:
    struct ProbeRequest {
        Frame frame;
        int packetSize = 0;
        PathChallengeData challengeData{};
    };

    explicit PMTUDiscoveryManager(PMTUConfiguration configuration = PMTUConfiguration());

    [[nodiscard]] const PMTUConfiguration& configuration() const noexcept { return configuration_; }
    [[nodiscard]] PMTUState state() const noexcept { return phase_; }
    [[nodiscard]] int currentPLPMTU() const noexcept { return currentPLPMTU_; }
    [[nodiscard]] bool isProbing() const noexcept { return activeProbe_.has_value(); }
    [[nodiscard]] const std::optional<PMTUProbe>& activeProbe() const noexcept { return activeProbe_; }
    [[nodiscard]] const std::vector<std::pair<int, Instant>>& mtuHistory() const noexcept { return mtuHistory_; }
    [[nodiscard]] int searchLow() const noexcept { return searchLow_; }
    [[nodiscard]] int searchHigh() const noexcept { return searchHigh_; }
    /// The size of the search's next probe.
    [[nodiscard]] int nextProbeSize() const noexcept {
        return ceilingTried_ ? searchLow_ + (searchHigh_ - searchLow_ + 1) / 2 : searchHigh_;
    }
    /// Keeps the search at or below `size` (the largest datagram the peer accepts).
    void limitSearch(int size) noexcept;

    void enable();
    void disable();
    void resetForPathChange();
    std::optional<ProbeRequest> generateProbe(Instant now);
    std::optional<int> probeAcknowledged(const PathChallengeData& challengeData, Instant now);
    int probeTimedOut(Instant now);
    int blackHoleDetected(Instant now);
    PMTUTimerAction onTimerFired(Instant now);
    [[nodiscard]] std::optional<Instant> nextTimerDeadline() const;
    [[nodiscard]] bool isProbeResponse(const PathChallengeData& data) const;
    [[nodiscard]] int paddingNeeded(int currentPacketSize) const;
    [[nodiscard]] std::string diagnosticSummary() const;

private:
    ProbeRequest makeProbe(Instant now);
    void endSearch(Instant now, bool appendHistory);
    void restartSearch(int low) noexcept;
    void probeFailed(int size) noexcept;

    PMTUConfiguration configuration_;
    PMTUState phase_ = PMTUState::disabled;
    int currentPLPMTU_;
    int searchLow_;
    int searchHigh_;
    std::optional<PMTUProbe> activeProbe_;
    int probeAttempts_ = 0;
    bool ceilingTried_ = false;  // the search's largest size was lost every time
    std::optional<Instant> errorEnteredAt_;
    std::optional<Instant> searchCompletedAt_;
    std::vector<std::pair<int, Instant>> mtuHistory_;
};

}  // namespace corvalis::quic
