#include "marrowdale/client/control/client_control_watcher.h"

#include <algorithm>

#include "marrowdale/contracts/contract_validation_error.h"

namespace marrowdale::client {

ClientControlWatcher::ClientControlWatcher(ClientSyncConfiguration syncConfiguration, std::int64_t waitSeconds,
                                           std::uint64_t idleDelayNanoseconds, std::uint64_t errorDelayNanoseconds)
    : syncConfiguration_(std::move(syncConfiguration)),
      waitSeconds_(std::clamp<std::int64_t>(waitSeconds, 1, 30)),
      idleDelayNanoseconds_(idleDelayNanoseconds),
      errorDelayNanoseconds_(errorDelayNanoseconds) {}

ClientControlWatcherResult ClientControlWatcher::run(std::optional<std::int64_t> /*maxCycles*/,
                                                     const std::function<void(const std::string&)>& /*log*/) {
    if (!syncConfiguration_.hasToken()) {
        throw contracts::ContractValidationError("client API token is required for the control channel");
    }
    (void)idleDelayNanoseconds_;
    (void)errorDelayNanoseconds_;
    throw contracts::ContractValidationError("the control-event watcher is not available in this build");
}

}  // namespace marrowdale::client
