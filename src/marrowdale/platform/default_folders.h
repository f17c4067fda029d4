#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace marrowdale::platform {

enum class HostPlatform { macOS, linuxOS };

// The platform this program was built for.
HostPlatform currentHostPlatform();

struct DefaultFolders {
    std::filesystem::path gameDirectory; // the Minecraft game directory
    std::filesystem::path dataHome;      // this system's own data home
};

// macOS: ~/Library/Application Support/minecraft and .../Marrowdale.
// Linux: ~/.minecraft and ${XDG_DATA_HOME:-~/.local/share}/Marrowdale; an
// empty or relative XDG_DATA_HOME is ignored, as the XDG rules ask.
DefaultFolders defaultFolders(HostPlatform platform, const std::filesystem::path& home,
                              const std::optional<std::string>& xdgDataHome);

// The same for this host: home from HOME (or the password database), and
// XDG_DATA_HOME from the environment. Throws PlatformError(homeUnknown).
DefaultFolders defaultFolders();

// HOME when set and not empty, else the user's entry in the password
// database. Throws PlatformError(homeUnknown) when neither is known.
std::filesystem::path homeDirectory();

} // namespace marrowdale::platform
