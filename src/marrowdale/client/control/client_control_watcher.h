#pragma once
// The control-event loop: fetches the server's control events and runs a sync for the
// events that ask for one.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "marrowdale/client/client_sync_configuration.h"

namespace marrowdale::client {

struct ClientControlWatcherResult {
    std::int64_t cycles = 0;
    std::int64_t eventsHandled = 0;
    std::int64_t syncsRun = 0;
    std::optional<std::string> lastEventID;
};

class ClientControlWatcher {
public:
    /// `waitSeconds` is clamped to 1..30.
    ClientControlWatcher(ClientSyncConfiguration syncConfiguration, std::int64_t waitSeconds,
                         std::uint64_t idleDelayNanoseconds, std::uint64_t errorDelayNanoseconds);

    /// Runs cycles until the limit (none: no limit). Without a client API token it fails
    /// at once with "client API token is required for the control channel". In this build
    /// the WebTransport requests are not available, so it then fails with
    /// "the control-event watcher is not available in this build".
    ClientControlWatcherResult run(std::optional<std::int64_t> maxCycles,
                                   const std::function<void(const std::string&)>& log);

    [[nodiscard]] const ClientSyncConfiguration& syncConfiguration() const { return syncConfiguration_; }
    [[nodiscard]] std::int64_t waitSeconds() const { return waitSeconds_; }

private:
    ClientSyncConfiguration syncConfiguration_;
    std::int64_t waitSeconds_;
    std::uint64_t idleDelayNanoseconds_;
    std::uint64_t errorDelayNanoseconds_;
};

}  // namespace marrowdale::client
