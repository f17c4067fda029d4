/*
 * Matches PATH_CHALLENGE data to network paths and keeps the outcome for each path. One map goes
 * from path to state and a second from challenge data to path; starting, answering, timing out and
 * abandoning a validation must update both. A failed path can be tried again through
 * retryValidation with new data.
 */
#include "corvalis/quic/connection/path_validation_manager.h"

#include "corvalis/common/crypto/random.h"

namespace corvalis::quic {

namespace {
// Fresh random data for each attempt means that a response proves the peer received that
// particular challenge.
PathChallengeData randomChallenge() {
    PathChallengeData data{};
    crypto::fillRandom(data);
    return data;
}
}  // namespace

PathChallengeData PathValidationManager::startValidation(const NetworkPath& path, Instant now) {
    const PathChallengeData data = randomChallenge();
    PathValidationState state;
    state.kind = PathValidationState::Kind::pending;
    state.challengeData = data;
    state.at = now;
    // Replaces any earlier state of the path, so a path that was failed or validated shows as
    // pending again.
    pendingValidations_[path] = state;
    // Allows handleResponse to find the path from the echoed bytes alone.
    pendingChallenges_[data] = path;
    return data;
}

Frame PathValidationManager::createChallengeFrame(const NetworkPath& path, Instant now) {
    return PathChallengeFrame{startValidation(path, now)};
}

Frame PathValidationManager::handleChallenge(const PathChallengeData& data) {
    // Only the newest challenge needs an answer (RFC 9000 section 8.2.2); a
    // peer that floods challenges cannot make this list grow.
    if (pendingResponses_.size() >= maxPendingResponses) pendingResponses_.erase(pendingResponses_.begin());
    pendingResponses_.push_back(data);
    return PathResponseFrame{data};
}

std::optional<NetworkPath> PathValidationManager::handleResponse(const PathChallengeData& data, Instant now) {
    const auto it = pendingChallenges_.find(data);
    if (it == pendingChallenges_.end()) return std::nullopt;
    // Copied before the erase, which destroys the map entry that `it` refers to.
    NetworkPath path = it->second;
    // Each challenge counts once: a duplicate response finds no entry and returns nothing.
    pendingChallenges_.erase(it);
    PathValidationState state;
    state.kind = PathValidationState::Kind::validated;
    state.at = now;
    // The new state carries the validation time and no challenge data, and checkTimeouts skips it
    // because it is no longer pending.
    pendingValidations_[path] = state;
    validatedPaths_.insert(path);
    return path;
}

std::optional<PathValidationState> PathValidationManager::validationState(const NetworkPath& path) const {
    const auto it = pendingValidations_.find(path);
    if (it == pendingValidations_.end()) return std::nullopt;
    return it->second;
}

// Hands over the waiting challenge data and leaves the list empty, so a second call returns
// nothing until another challenge arrives.
std::vector<PathChallengeData> PathValidationManager::getPendingResponses() {
    std::vector<PathChallengeData> out;
    out.swap(pendingResponses_);
    return out;
}

// Marks overdue validations as failed and returns their paths. Each is reported once per attempt,
// because a failed state is skipped by later calls.
std::vector<NetworkPath> PathValidationManager::checkTimeouts(Instant now) {
    std::vector<NetworkPath> failed;
    for (auto& [path, state] : pendingValidations_) {
        if (state.kind != PathValidationState::Kind::pending) continue;
        // The limit itself still counts as in time: with the default 3 s, a challenge sent at 10 s
        // fails only after 13 s.
        if (now - state.at > validationTimeout_) {
            // Must precede the reset below, which wipes the challenge data used as the key here.
            // Once it is erased, a late response to this challenge is not recognised.
            pendingChallenges_.erase(state.challengeData);
            state = PathValidationState{};
            state.kind = PathValidationState::Kind::failed;
            state.reason = "timeout";
            failed.push_back(path);
        }
    }
    return failed;
}

void PathValidationManager::abandonValidation(const NetworkPath& path, const std::string& reason) {
    // The map is keyed by challenge data, so finding a path needs a full scan. It does not stop at
    // the first match, since repeated calls of startValidation can leave several challenges for
    // one path.
    for (auto it = pendingChallenges_.begin(); it != pendingChallenges_.end();) {
        if (it->second == path) {
            it = pendingChallenges_.erase(it);
        } else {
            ++it;
        }
    }
    PathValidationState state;
    state.kind = PathValidationState::Kind::failed;
    state.reason = reason;
    pendingValidations_[path] = std::move(state);
}

std::optional<PathChallengeData> PathValidationManager::retryValidation(const NetworkPath& path, Instant now) {
    const auto it = pendingValidations_.find(path);
    // Only a failed path can be retried; an unknown, pending or validated one returns nothing and
    // stays unchanged.
    if (it == pendingValidations_.end() || it->second.kind != PathValidationState::Kind::failed) return std::nullopt;
    const PathChallengeData data = randomChallenge();
    // Clears the old failure reason before the state becomes pending again.
    it->second = PathValidationState{};
    it->second.kind = PathValidationState::Kind::pending;
    it->second.challengeData = data;
    it->second.at = now;
    pendingChallenges_[data] = path;
    return data;
}

}  // namespace corvalis::quic
