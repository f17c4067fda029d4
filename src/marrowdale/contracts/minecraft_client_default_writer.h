#pragma once
// Makes a game directory match a MinecraftClientDefaults value, changing only
// the keys it manages. Failures are the file system's own errors
// (std::filesystem::filesystem_error, std::system_error, PlatformError), passed
// through, and MinecraftClientDefaultWriterError for a settings file that cannot be
// read, is too large or is not a regular file (a FIFO, a device, a folder): it is left
// unchanged. A file is written only when its content changes; a symbolic link at a
// settings file stays, and the file it names gets the new content. The JSON files keep every value the
// writer does not set, numbers with their exact text; a file whose rewrite would
// drop a value (a key written twice) or that does not parse is backed up first.

#include "marrowdale/contracts/minecraft_client_defaults.h"
#include "marrowdale/platform/date_time.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace marrowdale::contracts {

// A settings file the writer must rewrite but cannot read (or that is not a regular
// file): it is left as it is.
class MinecraftClientDefaultWriterError : public std::exception {
public:
    enum class Case { unreadableFile };
    static MinecraftClientDefaultWriterError unreadableFile(const std::filesystem::path& file,
                                                            const std::string& reason);

    [[nodiscard]] Case kind() const { return kind_; }
    [[nodiscard]] const std::string& detail() const { return detail_; }
    [[nodiscard]] const char* what() const noexcept override { return text_.c_str(); }

private:
    MinecraftClientDefaultWriterError(Case kind, std::string detail, std::string text)
        : kind_(kind), detail_(std::move(detail)), text_(std::move(text)) {}
    Case kind_;
    std::string detail_;
    std::string text_;
};

} // namespace marrowdale::contracts

namespace marrowdale::contracts::MinecraftClientDefaultWriter {

// Writes every managed setting, in a fixed order; stops at the first failure.
void apply(const MinecraftClientDefaults& defaults, const std::filesystem::path& gameDirectory);

// Sets one "key<separator>value" line in a text file: the first line whose
// trimmed text begins with key+separator is replaced (keeping its
// indentation), later ones are removed, and the line is appended when none
// matched. The file is created when missing and replaced atomically.
void setLine(const std::filesystem::path& path, std::string_view key, std::string_view separator,
             std::string_view value);

// The options.txt list text: ["a","b"] with backslashes and quotes escaped.
std::string minecraftStringArray(const std::vector<std::string>& items);

// "Physics Type" inside "mobSettings" of the physics mod's JSON configuration.
void setPhysicsMobType(std::int64_t physicsMobType, const std::filesystem::path& minecraftDirectory,
                       platform::TimePoint now = std::chrono::system_clock::now());

// The "NeoForge" profile of launcher_profiles.json.
void setLauncherProfile(const MinecraftClientDefaults& defaults, const std::filesystem::path& minecraftDirectory,
                        platform::TimePoint now = std::chrono::system_clock::now());

// Makes sure servers.dat lists the game server; backs the file up before
// changing it.
void ensureServerEntry(const MinecraftClientDefaults& defaults, const std::filesystem::path& minecraftDirectory,
                       platform::TimePoint now = std::chrono::system_clock::now());

// The bytes of a new servers.dat holding one server.
std::vector<std::uint8_t> singleServerFile(std::string_view name, std::string_view address);

// The most read of a settings file: a few lines or a small JSON object, or, for the files
// that carry the player's server and profile icons (servers.dat, launcher_profiles.json),
// more. A larger file is not read and fails the step naming it.
inline constexpr std::size_t kSettingsReadLimit = std::size_t{1} << 20;
inline constexpr std::size_t kIconBearingSettingsReadLimit = std::size_t{16} << 20;
std::size_t settingsFileReadLimit(const std::filesystem::path& file);

// The backup name of `file` at `now`: "<name>.marrowdale-backup-" and the UTC
// time as yyyy-MM-ddTHHmmssZ.
std::filesystem::path backupPath(const std::filesystem::path& file, platform::TimePoint now);

} // namespace marrowdale::contracts::MinecraftClientDefaultWriter
