// Feeds arbitrary bytes to the servers.dat reader and writer. Only the
// reader's own validation error may come out; an appended file must hold the
// new server and one more entry.
#include "marrowdale/contracts/contract_validation_error.h"
#include "marrowdale/contracts/servers_dat.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

using marrowdale::contracts::ContractValidationError;
using marrowdale::contracts::ServersDat;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ServersDat file(std::vector<std::uint8_t>(data, data + size));
    try {
        file.hasServerAddress("play.marrowdale.example");
    } catch (const ContractValidationError&) {
    }
    try {
        const auto before = file.serversListHeader();
        const auto appended = file.appendingServerEntry("Marrowdale", "play.marrowdale.example");
        const ServersDat after(appended);
        if (after.serversListHeader().serverCount != before.serverCount + 1 ||
            !after.hasServerAddress("PLAY.marrowdale.example:25565")) {
            std::abort();
        }
    } catch (const ContractValidationError&) {
    }
    return 0;
}
