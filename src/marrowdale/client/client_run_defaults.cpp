/*
 * Fills a fresh MinecraftClientDefaults from fixed pack names, the built-in settings, this
 * machine's physical memory and the caller's Java path; nothing is cached here, so each call
 * gathers the values again.
 */
#include "marrowdale/client/client_run_defaults.h"

#include "marrowdale/client/settings/built_in_settings.h"
#include "marrowdale/platform/host_info.h"

namespace marrowdale::client {

contracts::MinecraftClientDefaults standardClientDefaults(const std::optional<std::string>& javaExecutablePath) {
    contracts::MinecraftClientDefaults defaults;
    defaults.shaderPack = "BSL_v10.1.3.zip";
    defaults.resourcePacks = {"vanilla", "mod_resources", "file/ModernArch v2.8.2 [26.1] [128x].zip",
                              "file/ModernArch FA Extension v2.2.zip", "file/ModernArch Denser Grass Addon.zip"};
    defaults.javaArguments =
        contracts::MinecraftClientDefaults::recommendedJavaArguments(platform::physicalMemoryBytes());
    // An empty optional is passed on as it is, so a caller without a Java path still gets the
    // other settings.
    defaults.javaExecutablePath = javaExecutablePath;
    defaults.loaderVersion = builtInSettings().neoForgeLoaderVersion;
    defaults.serverName = "Marrowdale Server";
    defaults.serverAddress = builtInSettings().gameServerHost + ":25565";
    defaults.physicsMobType = 3;
    return defaults;
}

}  // namespace marrowdale::client
