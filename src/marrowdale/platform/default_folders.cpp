/*
 * Works out where the game directory and this system's data home lie. The overload without
 * parameters gathers the host's facts (platform, home, XDG_DATA_HOME) and hands them to the other,
 * which reads no environment, so either platform's layout can be computed on any host. The results
 * are only paths: no folder is created or checked here.
 */
#include "marrowdale/platform/default_folders.h"

#include "marrowdale/platform/platform_error.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace marrowdale::platform {

HostPlatform currentHostPlatform() {
#if defined(__APPLE__)
    return HostPlatform::macOS;
#else
    return HostPlatform::linuxOS;
#endif
}

DefaultFolders defaultFolders(HostPlatform platform, const std::filesystem::path& home,
                              const std::optional<std::string>& xdgDataHome) {
    DefaultFolders folders;
    if (platform == HostPlatform::macOS) {
        const auto support = home / "Library" / "Application Support";
        folders.gameDirectory = support / "minecraft";
        folders.dataHome = support / "Marrowdale";
        return folders;
    }
    folders.gameDirectory = home / ".minecraft";
    std::filesystem::path dataRoot = home / ".local" / "share";
    // A relative value would depend on the working directory: with home /home/a, "data" is passed
    // over and the result is /home/a/.local/share/Marrowdale.
    if (xdgDataHome && !xdgDataHome->empty() && std::filesystem::path(*xdgDataHome).is_absolute()) {
        dataRoot = *xdgDataHome;
    }
    folders.dataHome = dataRoot / "Marrowdale";
    return folders;
}

std::filesystem::path homeDirectory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return home;
    }
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf() gives -1 when it has no limit to report. The strings of `entry` lie in this
    // buffer, so it must live until pw_dir is copied.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && *found->pw_dir != '\0') {
        return found->pw_dir;
    }
    throw PlatformError(PlatformErrorCode::homeUnknown, "HOME is not set and the user has no password entry");
}

DefaultFolders defaultFolders() {
    std::optional<std::string> xdg;
    if (const char* value = std::getenv("XDG_DATA_HOME"); value != nullptr) {
        xdg = value;
    }
    return defaultFolders(currentHostPlatform(), homeDirectory(), xdg);
}

} // namespace marrowdale::platform
