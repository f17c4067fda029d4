#pragma once
// The client settings that the server expects in a player's game directory.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace marrowdale::contracts {

struct MinecraftClientDefaults {
    using PropertyMap = std::map<std::string, std::string>;

    std::string shaderPack;
    std::vector<std::string> resourcePacks; // in load order, as options.txt spells them
    std::string javaArguments;
    std::optional<std::string> javaExecutablePath;
    std::string loaderVersion; // the launcher's version id is "neoforge-" + this
    std::string serverName;
    std::string serverAddress;
    PropertyMap irisProperties = defaultIrisProperties();
    // Game-directory-relative path of a mod configuration file -> its keys.
    std::map<std::string, PropertyMap> configProperties = defaultConfigProperties();
    std::int64_t physicsMobType = 0;

    static PropertyMap defaultIrisProperties();
    static std::map<std::string, PropertyMap> defaultConfigProperties();

    // 6 up to and including 9 GiB of memory, 8 above.
    static int recommendedHeapGB(std::uint64_t physicalMemoryBytes);
    static std::string recommendedJavaArguments(std::uint64_t physicalMemoryBytes);

    friend bool operator==(const MinecraftClientDefaults&, const MinecraftClientDefaults&) = default;
};

} // namespace marrowdale::contracts
