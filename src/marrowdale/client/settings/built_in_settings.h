#pragma once
// Built-in settings of the client programs: the server, the game server and the two
// outside artefacts (Java runtime archive, NeoForge installer) with their size cap. The values come from
// the build (CMake cache variables, see cmake/MarrowdaleSettings.cmake).

#include <cstdint>
#include <string>

namespace marrowdale::client {

struct BuiltInSettings {
    std::string serverBaseURL;       // https URL of the server's web front
    std::string gameServerHost;      // host of the game server (port 25565)
    std::string javaVersion;         // 25.0.3
    std::string javaBuild;           // 9
    std::string javaVendor;          // Eclipse Temurin
    std::string javaArchiveName;     // the platform's Temurin archive
    std::string javaArchiveSHA256;
    std::string javaDownloadURL;
    std::string neoForgeMinecraftVersion;
    std::string neoForgeLoaderVersion;
    std::string neoForgeInstallerName;
    std::string neoForgeInstallerSHA256;
    std::string neoForgeDownloadURL;
    std::int64_t outsideArtifactMaximumBytes;  // largest runtime archive or installer download
};

/// The settings this program was built with.
const BuiltInSettings& builtInSettings();

}  // namespace marrowdale::client
