#pragma once
// Path validation (RFC 9000 section 8.2): PATH_CHALLENGE data for a path,
// answers to the peer's challenges and recognition of the peer's responses.
// It sends nothing and owns no timer; callers queue the frames it returns
// and poll it for time-outs with the current instant.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corvalis/common/bytes.h"
#include "corvalis/quic/core/frame.h"
#include "corvalis/quic/recovery/instant.h"

namespace corvalis::quic {

/// A network path as two texts, each host and port joined by a colon.
struct NetworkPath {
    std::string localAddress;
    std::string remoteAddress;
    friend bool operator==(const NetworkPath&, const NetworkPath&) = default;
    friend auto operator<=>(const NetworkPath&, const NetworkPath&) = default;
};

using PathChallengeData = std::array<std::uint8_t, 8>;

struct PathValidationState {
    enum class Kind : std::uint8_t { pending, validated, failed, initial };
    Kind kind = Kind::initial;
    PathChallengeData challengeData{};  // pending
    Instant at{};                       // pending: sent at; validated: validated at
    std::string reason;                 // failed
};

class PathValidationManager {
public:
    /// The most challenges from the peer kept unanswered; older ones are dropped.
    static constexpr std::size_t maxPendingResponses = 1;

    explicit PathValidationManager(Duration validationTimeout = std::chrono::seconds(3))
        : validationTimeout_(validationTimeout) {}

    [[nodiscard]] Duration validationTimeout() const noexcept { return validationTimeout_; }

    PathChallengeData startValidation(const NetworkPath& path, Instant now);
    Frame createChallengeFrame(const NetworkPath& path, Instant now);
    /// Records the peer's challenge (only the latest one is kept) and returns the PATH_RESPONSE.
    Frame handleChallenge(const PathChallengeData& data);
    std::optional<NetworkPath> handleResponse(const PathChallengeData& data, Instant now);
    [[nodiscard]] bool isValidated(const NetworkPath& path) const { return validatedPaths_.count(path) != 0; }
    [[nodiscard]] std::optional<PathValidationState> validationState(const NetworkPath& path) const;
    [[nodiscard]] const std::set<NetworkPath>& validatedPaths() const noexcept { return validatedPaths_; }
    std::vector<PathChallengeData> getPendingResponses();
    std::vector<NetworkPath> checkTimeouts(Instant now);
    /// Gives up the validation of a path: it is recorded `failed` with the reason, and every
    /// challenge made for it is forgotten, so a late response validates nothing.
    void abandonValidation(const NetworkPath& path, const std::string& reason);
    std::optional<PathChallengeData> retryValidation(const NetworkPath& path, Instant now);

private:
    Duration validationTimeout_;
    std::map<NetworkPath, PathValidationState> pendingValidations_;
    std::map<PathChallengeData, NetworkPath> pendingChallenges_;
    std::set<NetworkPath> validatedPaths_;
    std::vector<PathChallengeData> pendingResponses_;
};

}  // namespace corvalis::quic
