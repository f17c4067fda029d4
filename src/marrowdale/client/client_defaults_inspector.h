#pragma once
// Reads back the client settings that the game-directory writer manages and says, per
// setting, whether the game directory holds what the defaults ask for. Only reads.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "marrowdale/client/client_default_health.h"
#include "marrowdale/contracts/minecraft_client_defaults.h"

namespace marrowdale::client {

namespace ClientDefaultsInspector {

/// Rows in this order: shader, resource_packs, memory, java_runtime, server_entry,
/// physics_mob_fracturing, then one row per configuration key sorted by id. Never fails.
std::vector<ClientDefaultHealthRow> inspect(const std::filesystem::path& minecraftDirectory,
                                            const contracts::MinecraftClientDefaults& defaults);
/// The same against the run's standard defaults without a Java path.
std::vector<ClientDefaultHealthRow> inspect(const std::filesystem::path& minecraftDirectory);

std::optional<std::string> readServerList(const std::filesystem::path& serversDat);
std::optional<std::string> firstProperty(const std::string& key, const std::optional<std::string>& text);
std::optional<std::string> firstColonValue(const std::string& key, const std::optional<std::string>& text);
std::optional<std::string> maxHeapArgument(const std::string& text);
std::optional<std::int64_t> heapGB(const std::string& argument);
std::string physicsMobTypeDescription(std::int64_t type);

}  // namespace ClientDefaultsInspector

}  // namespace marrowdale::client
