#pragma once
// The client settings that a sync run writes and the health check compares against.

#include <optional>
#include <string>

#include "marrowdale/contracts/minecraft_client_defaults.h"

namespace marrowdale::client {

/// The built-in defaults: BSL shaders, the ModernArch resource packs, Java arguments for
/// this machine's memory, NeoForge 26.1.2.76, the Marrowdale server entry, mob physics
/// type 3, and the given Java executable (none: the launcher keeps its own).
contracts::MinecraftClientDefaults standardClientDefaults(const std::optional<std::string>& javaExecutablePath);

}  // namespace marrowdale::client
