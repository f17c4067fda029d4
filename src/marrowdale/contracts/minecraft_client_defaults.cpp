/*
 * Supplies the built-in values for the client settings: two property tables that fill the struct's
 * members by default, and a Java argument line whose heap size depends on the machine's memory.
 */
#include "marrowdale/contracts/minecraft_client_defaults.h"

namespace marrowdale::contracts {

MinecraftClientDefaults::PropertyMap MinecraftClientDefaults::defaultIrisProperties() {
    return {
        {"shaderPack", "BSL_v10.1.3.zip"},
        {"enableShaders", "true"},
        {"allowUnknownShaders", "false"},
        {"colorSpace", "SRGB"},
        {"disableUpdateMessage", "false"},
        {"enableDebugOptions", "false"},
        {"maxShadowRenderDistance", "32"},
    };
}

// Each outer key is joined to the game directory by the writer, so it must stay relative: an
// absolute path would replace the directory in that join.
std::map<std::string, MinecraftClientDefaults::PropertyMap> MinecraftClientDefaults::defaultConfigProperties() {
    return {
        {"config/neoforge-client.toml", {{"showLoadWarnings", "false"}}},
        {"config/forge-client.toml", {{"showLoadWarnings", "false"}}},
        {"config/yuushya-client.toml", {{"showCheckScreen", "false"}}},
        {"config/untitledduckmod-server.toml", {{"duck_tamed_no_follow", "true"}, {"goose_tamed_no_follow", "true"}}},
    };
}

int MinecraftClientDefaults::recommendedHeapGB(std::uint64_t physicalMemoryBytes) {
    // The bound is 9 * 2^30 bytes, so 9663676416 still gives 6 and one byte more gives 8.
    return physicalMemoryBytes <= 0x240000000ULL ? 6 : 8;
}

std::string MinecraftClientDefaults::recommendedJavaArguments(std::uint64_t physicalMemoryBytes) {
    return "-Xmx" + std::to_string(recommendedHeapGB(physicalMemoryBytes)) +
           "G -XX:+UnlockExperimentalVMOptions -XX:+UseG1GC -XX:G1NewSizePercent=20 -XX:G1ReservePercent=20 "
           "-XX:MaxGCPauseMillis=50 -XX:G1HeapRegionSize=32M";
}

} // namespace marrowdale::contracts
