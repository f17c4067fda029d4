/*
 * Searches for the largest packet size a path carries by sending padded PATH_CHALLENGE probes and
 * narrowing a range between searchLow_ and searchHigh_. generateProbe issues at most one
 * outstanding probe; an acknowledgement raises the low end, and enough time-outs reduce the high
 * end. The search ends once the range is no wider than the granularity. A black hole drops the
 * size to the base and pauses probing until the raise timer expires. Time comes from the caller,
 * who is to use nextTimerDeadline and onTimerFired.
 */
#include "corvalis/quic/connection/pmtu_discovery_manager.h"

#include <cstdlib>

#include "corvalis/common/crypto/random.h"

namespace corvalis::quic {

const char* toString(PMTUState state) noexcept {
    switch (state) {
        case PMTUState::disabled: return "disabled";
        case PMTUState::base: return "base";
        case PMTUState::searching: return "searching";
        case PMTUState::searchComplete: return "searchComplete";
        case PMTUState::error: return "error";
    }
    return "disabled";
}

PMTUConfiguration::PMTUConfiguration(int basePLPMTU, int maxPLPMTU, int searchGranularity, int maxProbes,
                                     Duration probeTimeout, Duration raiseTimer, std::optional<Duration> reprobeInterval)
    : basePLPMTU(basePLPMTU),
      maxPLPMTU(maxPLPMTU),
      searchGranularity(searchGranularity),
      maxProbes(maxProbes),
      probeTimeout(probeTimeout),
      raiseTimer(raiseTimer),
      reprobeInterval(reprobeInterval) {
    // The search relies on these bounds: an ordered range, a step of at least 1 and at least one
    // attempt per size. A configuration that breaks them ends the process.
    if (basePLPMTU < 1200 || maxPLPMTU < basePLPMTU || searchGranularity < 1 || maxProbes < 1) std::abort();
}

PMTUDiscoveryManager::PMTUDiscoveryManager(PMTUConfiguration configuration)
    : configuration_(configuration),
      currentPLPMTU_(configuration.basePLPMTU),
      searchLow_(configuration.basePLPMTU),
      searchHigh_(configuration.maxPLPMTU) {}

// Reopens the range from `low` up to the configured maximum, which also lifts any cap that
// limitSearch or failed probes had set.
void PMTUDiscoveryManager::restartSearch(int low) noexcept {
    searchLow_ = low;
    searchHigh_ = configuration_.maxPLPMTU;
    ceilingTried_ = false;
}

// Treats `size` as too large for the path and excludes it: a failed 1350 leaves 1349 as the high
// end. The attempt count starts over for the next size.
void PMTUDiscoveryManager::probeFailed(int size) noexcept {
    searchHigh_ = size - 1;
    probeAttempts_ = 0;
    ceilingTried_ = true;
}

void PMTUDiscoveryManager::limitSearch(int size) noexcept {
    // A limit can only lower the high end, never below the low end. With a range of 1200 to 1452,
    // a limit of 1400 gives 1400, 1100 gives 1200, and 1500 changes nothing.
    if (size < searchHigh_) searchHigh_ = size < searchLow_ ? searchLow_ : size;
}

void PMTUDiscoveryManager::enable() {
    // Calling it again while discovery is running keeps the progress made.
    if (phase_ != PMTUState::disabled) return;
    phase_ = PMTUState::base;
    currentPLPMTU_ = configuration_.basePLPMTU;
    restartSearch(configuration_.basePLPMTU);
    activeProbe_.reset();
    probeAttempts_ = 0;
}

// Falls back to the base size and forgets the outstanding probe, so a late response to it matches
// nothing. The range is left alone because enable resets it.
void PMTUDiscoveryManager::disable() {
    phase_ = PMTUState::disabled;
    currentPLPMTU_ = configuration_.basePLPMTU;
    activeProbe_.reset();
    probeAttempts_ = 0;
}

// What was learned on the old path says nothing about the new one, so size, range and probe all
// start over. Disabled discovery stays disabled.
void PMTUDiscoveryManager::resetForPathChange() {
    if (phase_ == PMTUState::disabled) return;
    phase_ = PMTUState::base;
    currentPLPMTU_ = configuration_.basePLPMTU;
    restartSearch(configuration_.basePLPMTU);
    activeProbe_.reset();
    probeAttempts_ = 0;
}

PMTUDiscoveryManager::ProbeRequest PMTUDiscoveryManager::makeProbe(Instant now) {
    PMTUProbe probe;
    crypto::fillRandom(probe.challengeData);
    // Counted before it is copied into the probe, so the first try is attempt 1. The count
    // continues across time-outs until a probe is acknowledged or its size is given up.
    ++probeAttempts_;
    probe.size = nextProbeSize();
    probe.sentAt = now;
    probe.attempt = probeAttempts_;
    activeProbe_ = probe;
    return ProbeRequest{PathChallengeFrame{probe.challengeData}, probe.size, probe.challengeData};
}

void PMTUDiscoveryManager::endSearch(Instant now, bool appendHistory) {
    phase_ = PMTUState::searchComplete;
    // Start of the wait for the next re-probe, if an interval is configured.
    searchCompletedAt_ = now;
    if (appendHistory) mtuHistory_.emplace_back(currentPLPMTU_, now);
}

std::optional<PMTUDiscoveryManager::ProbeRequest> PMTUDiscoveryManager::generateProbe(Instant now) {
    // One probe at a time: the range and the attempt count describe a single outstanding size.
    if (activeProbe_) return std::nullopt;
    switch (phase_) {
        case PMTUState::disabled:
        case PMTUState::error: return std::nullopt;
        case PMTUState::base:
        case PMTUState::searching:
            // With a granularity of 20, a range of 1200 to 1452 is probed, while 1440 to 1452 is
            // close enough to stop.
            if (searchHigh_ - searchLow_ > configuration_.searchGranularity) {
                phase_ = PMTUState::searching;
                return makeProbe(now);
            }
            // The phase is read before endSearch changes it. A search that never left base,
            // because its range was too narrow from the start, adds no history entry.
            endSearch(now, phase_ == PMTUState::searching);
            return std::nullopt;
        case PMTUState::searchComplete:
            if (configuration_.reprobeInterval && searchCompletedAt_ &&
                now - *searchCompletedAt_ >= *configuration_.reprobeInterval) {
                // The confirmed size stays as the low end, so re-probing only looks for something
                // larger.
                restartSearch(currentPLPMTU_);
                // Too little room is left below the maximum, for example at 1440 with a
                // granularity of 20 and a maximum of 1452. Restarting the clock puts the next
                // check a full interval away.
                if (currentPLPMTU_ + configuration_.searchGranularity >= configuration_.maxPLPMTU) {
                    searchCompletedAt_ = now;
                    return std::nullopt;
                }
                phase_ = PMTUState::searching;
                return makeProbe(now);
            }
            return std::nullopt;
    }
    return std::nullopt;
}

// Only the outstanding probe's data counts; a response to an earlier, replaced probe returns
// nothing and changes no state.
std::optional<int> PMTUDiscoveryManager::probeAcknowledged(const PathChallengeData& challengeData, Instant now) {
    if (!activeProbe_ || activeProbe_->challengeData != challengeData) return std::nullopt;
    const int size = activeProbe_->size;
    // A delivered probe proves its size, so it becomes usable at once and the search goes on above
    // it.
    currentPLPMTU_ = searchLow_ = size;
    activeProbe_.reset();
    probeAttempts_ = 0;
    if (searchHigh_ - size <= configuration_.searchGranularity) endSearch(now, true);
    return size;
}

// Gives up the outstanding probe without checking its age, leaving that decision to the caller.
// Returns the size still in use, which a lost probe does not reduce.
int PMTUDiscoveryManager::probeTimedOut(Instant now) {
    if (!activeProbe_) return currentPLPMTU_;
    const int size = activeProbe_->size;
    activeProbe_.reset();
    // One loss may be ordinary packet loss, so the range shrinks only after maxProbes attempts.
    // With 3, the first two time-outs leave it unchanged and the third lowers the high end.
    if (probeAttempts_ >= configuration_.maxProbes) {
        probeFailed(size);
        if (searchHigh_ - searchLow_ <= configuration_.searchGranularity) endSearch(now, true);
    }
    return currentPLPMTU_;
}

// Returns to the base size when packets of the current size no longer get through. In the error
// phase generateProbe yields nothing; onTimerFired leaves it once raiseTimer has passed since
// `now`.
int PMTUDiscoveryManager::blackHoleDetected(Instant now) {
    if (phase_ == PMTUState::disabled) return currentPLPMTU_;
    phase_ = PMTUState::error;
    currentPLPMTU_ = configuration_.basePLPMTU;
    activeProbe_.reset();
    probeAttempts_ = 0;
    errorEnteredAt_ = now;
    restartSearch(configuration_.basePLPMTU);
    return configuration_.basePLPMTU;
}

PMTUTimerAction PMTUDiscoveryManager::onTimerFired(Instant now) {
    if (activeProbe_ && now - activeProbe_->sentAt >= configuration_.probeTimeout) {
        // Copied because the reset below destroys the probe, whose size and attempt are still
        // needed for the result.
        const PMTUProbe probe = *activeProbe_;
        activeProbe_.reset();
        if (probeAttempts_ >= configuration_.maxProbes) {
            probeFailed(probe.size);
            if (searchHigh_ - searchLow_ <= configuration_.searchGranularity) {
                endSearch(now, true);
                return {PMTUTimerAction::Kind::searchConverged, currentPLPMTU_, 0};
            }
        }
        // Also returned when the last attempt has just lowered the high end but the range is still
        // wide enough to go on.
        return {PMTUTimerAction::Kind::probeTimedOut, probe.size, probe.attempt};
    }
    // Moves back to base without sending anything; the next generateProbe call starts the new
    // search.
    if (phase_ == PMTUState::error && errorEnteredAt_ && now - *errorEnteredAt_ >= configuration_.raiseTimer) {
        phase_ = PMTUState::base;
        errorEnteredAt_.reset();
        restartSearch(configuration_.basePLPMTU);
        return {PMTUTimerAction::Kind::raiseTimerExpired, 0, 0};
    }
    return {};
}

std::optional<Instant> PMTUDiscoveryManager::nextTimerDeadline() const {
    std::optional<Instant> best;
    const auto consider = [&](Instant t) {
        if (!best || t < *best) best = t;
    };
    if (activeProbe_) consider(activeProbe_->sentAt + configuration_.probeTimeout);
    // This deadline is served by generateProbe, not by onTimerFired, which returns its default
    // action for it. A caller therefore has to ask for a probe after the timer as well.
    if (phase_ == PMTUState::searchComplete && configuration_.reprobeInterval && searchCompletedAt_)
        consider(*searchCompletedAt_ + *configuration_.reprobeInterval);
    if (phase_ == PMTUState::error && errorEnteredAt_) consider(*errorEnteredAt_ + configuration_.raiseTimer);
    return best;
}

bool PMTUDiscoveryManager::isProbeResponse(const PathChallengeData& data) const {
    return activeProbe_ && activeProbe_->challengeData == data;
}

// Bytes to add so that the packet reaches the probe's size: a 1400 probe in a 1250-byte packet
// needs 150. A packet already that large, or no outstanding probe, gives 0.
int PMTUDiscoveryManager::paddingNeeded(int currentPacketSize) const {
    if (!activeProbe_) return 0;
    const int missing = activeProbe_->size - currentPacketSize;
    return missing > 0 ? missing : 0;
}

std::string PMTUDiscoveryManager::diagnosticSummary() const {
    std::string text = std::string("phase=") + toString(phase_) + " plpmtu=" + std::to_string(currentPLPMTU_) +
                       " range=[" + std::to_string(searchLow_) + "," + std::to_string(searchHigh_) + "]";
    // The probe part appears only while one is outstanding, so the text does not have a fixed
    // number of fields.
    if (activeProbe_)
        text += " probe=" + std::to_string(activeProbe_->size) + "@attempt" + std::to_string(activeProbe_->attempt);
    text += " history=" + std::to_string(mtuHistory_.size()) + "entries";
    return text;
}

}  // namespace corvalis::quic
