#include "marrowdale/contracts/minecraft_client_default_writer.h"

#include "marrowdale/contracts/regular_file.h"
#include "marrowdale/contracts/servers_dat.h"
#include "marrowdale/contracts/settings_json.h"
#include "marrowdale/contracts/utf8_text.h"
#include "marrowdale/platform/file_operations.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <system_error>

#include <sys/stat.h>

namespace marrowdale::contracts::MinecraftClientDefaultWriter {

namespace fs = std::filesystem;

namespace {

// A settings file as it was read: where its bytes live and what it held.
struct SettingsFile {
    fs::path path;                    // its name in the game directory
    fs::path contentPath;             // the path itself, or the file a link there names
    std::optional<std::string> text;  // none when nothing is there
    dev_t device = 0;                 // of the file read
    ino_t inode = 0;
    mode_t mode = 0;
};

// The settings file at `path`, or none when it does not exist. A symbolic link there (one
// options.txt shared by several game folders, say) is the player's: the file it names is
// read, as any reader of the settings follows it, and is the file later written, in its
// own folder, so the link stays. Only a regular file is read, and only up to its limit.
// A file that cannot be read, that is not a regular file (a FIFO, a device, a folder),
// that is too large, or a link that leads nowhere, fails the step naming it, and is left
// as it is.
SettingsFile readSettingsFile(const fs::path& path) {
    SettingsFile file{path, path, std::nullopt};
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        std::error_code ec;
        fs::path target = fs::canonical(path, ec);
        if (ec) {
            throw MinecraftClientDefaultWriterError::unreadableFile(
                path, "a symbolic link to " + fs::read_symlink(path, ec).string() + ", which cannot be resolved");
        }
        file.contentPath = std::move(target);
    }
    try {
        RegularFile opened = RegularFile::open(file.contentPath, LinkHandling::refuse);
        file.text = opened.readAll(settingsFileReadLimit(path));
        file.device = opened.status().st_dev;
        file.inode = opened.status().st_ino;
        file.mode = opened.status().st_mode & 07777;
    } catch (const RegularFileError& error) {
        if (error.kind() == RegularFileError::Case::missing && file.contentPath == path) {
            return file;
        }
        throw MinecraftClientDefaultWriterError::unreadableFile(path, error.reason());
    }
    return file;
}

// Writes `contents` over the settings file, atomically, in the folder of the file that
// holds its bytes; nothing is written when the content would not change. The file a link
// names must still be the one that was read.
void writeSettingsFile(const SettingsFile& file, std::string_view contents) {
    if (file.text && *file.text == contents) {
        return;
    }
    if (file.contentPath != file.path) {
        struct stat st {};
        if (::lstat(file.contentPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != file.device ||
            st.st_ino != file.inode) {
            throw MinecraftClientDefaultWriterError::unreadableFile(file.path,
                                                                    "the file it names changed while it was updated");
        }
    }
    platform::writeFileAtomically(file.contentPath, contents);
}

// A copy of what the settings file held, beside the file that holds its bytes, under its
// backup name, with its permission bits; an existing backup of that name makes the step
// fail. Written from the bytes that were read: the file is not opened again.
void backUp(const SettingsFile& file, platform::TimePoint now) {
    if (!file.text) {
        return;
    }
    platform::writeNewFileAtomically(backupPath(file.contentPath, now), *file.text, file.mode);
}

// The JSON object in the settings file, to be rewritten with the managed members set. A
// missing file gives an empty object. An existing file that does not hold a JSON object
// (or nests deeper than any settings file does) is backed up first, so nothing of it is
// lost, and an empty object is used; so is one whose rewrite would lose a value (a key
// written twice).
SettingsJSON readJSONObjectKeepingBackup(const SettingsFile& file, platform::TimePoint now) {
    const std::optional<std::string>& text = file.text;
    SettingsJSON empty;
    empty.root = nlohmann::json::object();
    if (!text) {
        return empty;
    }
    std::optional<SettingsJSON> document = SettingsJSON::parse(*text);
    if (!document || !document->root.is_object()) {
        if (text->find_first_not_of(" \t\r\n") != std::string::npos) {
            backUp(file, now); // an empty file holds nothing to keep
        }
        return empty;
    }
    if (document->hadDuplicateKeys) {
        backUp(file, now);
    }
    return std::move(*document);
}

std::vector<std::uint8_t> toBytes(const std::string& text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::string_view asText(const std::vector<std::uint8_t>& bytes) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

} // namespace

std::size_t settingsFileReadLimit(const fs::path& file) {
    const fs::path name = file.filename();
    return name == "launcher_profiles.json" || name == "servers.dat" ? kIconBearingSettingsReadLimit
                                                                       : kSettingsReadLimit;
}

fs::path backupPath(const fs::path& file, platform::TimePoint now) {
    std::string stamp = platform::formatInternetDateTime(now);
    std::erase(stamp, ':');
    return file.parent_path() / (file.filename().string() + ".marrowdale-backup-" + stamp);
}

void setLine(const fs::path& path, std::string_view key, std::string_view separator, std::string_view value) {
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path());
    }
    const SettingsFile file = readSettingsFile(path);
    const std::string text = file.text.value_or(std::string());
    const std::string prefix = std::string(key) + std::string(separator);

    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.emplace_back(std::string_view(text).substr(start));
            break;
        }
        lines.emplace_back(std::string_view(text).substr(start, end - start));
        start = end + 1;
    }

    std::string out;
    out.reserve(text.size() + prefix.size() + value.size() + 2);
    bool replaced = false;
    bool first = true;
    auto emit = [&](std::string_view line) {
        if (!first) {
            out += '\n';
        }
        first = false;
        out += line;
    };
    for (std::string_view line : lines) {
        // The same rule as the health checks': horizontal white space (tab and the
        // Unicode space separators), never a line break.
        const std::size_t indent = leadingHorizontalWhitespace(line);
        const bool matches = line.substr(indent).starts_with(prefix);
        if (!matches) {
            emit(line);
            continue;
        }
        if (replaced) {
            continue; // a later duplicate of the key
        }
        replaced = true;
        std::string newLine(line.substr(0, indent));
        newLine += prefix;
        newLine += value;
        if (line.ends_with('\r')) {
            newLine += '\r'; // keep the line ending of a CRLF file
        }
        emit(newLine);
    }
    if (!replaced) {
        emit(prefix + std::string(value));
    }
    writeSettingsFile(file, out);
}

std::string minecraftStringArray(const std::vector<std::string>& items) {
    std::string out = "[";
    bool first = true;
    for (const auto& item : items) {
        if (!first) {
            out += ',';
        }
        first = false;
        out += '"';
        for (char c : item) {
            if (c == '\\') {
                out += "\\\\";
            } else if (c == '"') {
                out += "\\\"";
            } else {
                out += c;
            }
        }
        out += '"';
    }
    out += ']';
    return out;
}

void setPhysicsMobType(std::int64_t physicsMobType, const fs::path& minecraftDirectory, platform::TimePoint now) {
    const fs::path folder = minecraftDirectory / "config" / "physicsmod";
    fs::create_directories(folder);
    const SettingsFile file = readSettingsFile(folder / "physics_client_config.json");
    SettingsJSON document = readJSONObjectKeepingBackup(file, now);
    nlohmann::json& root = document.root;
    nlohmann::json mobSettings = nlohmann::json::object();
    if (auto found = root.find("mobSettings"); found != root.end() && found->is_object()) {
        mobSettings = *found;
    } else if (found != root.end() && !document.hadDuplicateKeys) {
        backUp(file, now); // a value of the player's that the managed object replaces
    }
    mobSettings["Physics Type"] = physicsMobType;
    root["mobSettings"] = std::move(mobSettings);
    if (!root.contains("jointBlood")) {
        root["jointBlood"] = 1.0;
    }
    writeSettingsFile(file, document.write());
}

void setLauncherProfile(const MinecraftClientDefaults& defaults, const fs::path& minecraftDirectory,
                        platform::TimePoint now) {
    const fs::path path = minecraftDirectory / "launcher_profiles.json";
    const SettingsFile file = readSettingsFile(path);
    SettingsJSON document = readJSONObjectKeepingBackup(file, now);
    nlohmann::json& root = document.root;
    bool backedUp = document.hadDuplicateKeys;
    auto keepPlayersValue = [&] { // a value of the player's that a managed object replaces
        if (!backedUp) {
            backUp(file, now);
            backedUp = true;
        }
    };
    nlohmann::json profiles = nlohmann::json::object();
    if (auto found = root.find("profiles"); found != root.end() && found->is_object()) {
        profiles = *found;
    } else if (found != root.end()) {
        keepPlayersValue();
    }
    nlohmann::json profile = nlohmann::json::object();
    if (auto found = profiles.find("NeoForge"); found != profiles.end() && found->is_object()) {
        profile = *found;
    } else if (found != profiles.end()) {
        keepPlayersValue();
    }
    profile["name"] = "NeoForge";
    profile["type"] = "custom";
    profile["lastVersionId"] = "neoforge-" + defaults.loaderVersion;
    profile["javaArgs"] = defaults.javaArguments;
    if (defaults.javaExecutablePath && !defaults.javaExecutablePath->empty()) {
        profile["javaDir"] = *defaults.javaExecutablePath;
    }
    profiles["NeoForge"] = std::move(profile);
    root["profiles"] = std::move(profiles);
    const std::string text = document.write();
    fs::create_directories(path.parent_path());
    writeSettingsFile(file, text);
}

std::vector<std::uint8_t> singleServerFile(std::string_view name, std::string_view address) {
    return ServersDat::singleServerFile(name, address);
}

void ensureServerEntry(const MinecraftClientDefaults& defaults, const fs::path& minecraftDirectory,
                       platform::TimePoint now) {
    // Something other than a file in its place (a FIFO, a device, a folder), or a file
    // that cannot be read, can be neither backed up nor read: it is left as it is and the
    // step fails, naming it.
    const SettingsFile file = readSettingsFile(minecraftDirectory / "servers.dat");
    try {
        if (file.text && ServersDat(toBytes(*file.text)).hasServerAddress(defaults.serverAddress)) {
            return;
        }
    } catch (const std::exception&) {
        // Not understood: the entry counts as missing.
    }
    backUp(file, now);
    std::vector<std::uint8_t> updated;
    try {
        if (file.text && !file.text->empty()) {
            updated = ServersDat(toBytes(*file.text)).appendingServerEntry(defaults.serverName, defaults.serverAddress);
        }
    } catch (const std::exception&) {
        updated.clear();
    }
    if (updated.empty()) {
        updated = singleServerFile(defaults.serverName, defaults.serverAddress);
    }
    writeSettingsFile(file, asText(updated));
}

void apply(const MinecraftClientDefaults& defaults, const fs::path& gameDirectory) {
    fs::create_directories(gameDirectory / "config");
    setLine(gameDirectory / "options.txt", "resourcePacks", ":", minecraftStringArray(defaults.resourcePacks));
    setLine(gameDirectory / "options.txt", "incompatibleResourcePacks", ":", "[]");
    setLine(gameDirectory / "optionsshaders.txt", "shaderPack", "=", defaults.shaderPack);
    for (const auto& [key, value] : defaults.irisProperties) {
        setLine(gameDirectory / "config" / "iris.properties", key, "=", value);
    }
    for (const auto& [file, properties] : defaults.configProperties) {
        for (const auto& [key, value] : properties) {
            setLine(gameDirectory / file, key, "=", value);
        }
    }
    setPhysicsMobType(defaults.physicsMobType, gameDirectory);
    setLauncherProfile(defaults, gameDirectory);
    ensureServerEntry(defaults, gameDirectory);
}

} // namespace marrowdale::contracts::MinecraftClientDefaultWriter

namespace marrowdale::contracts {

MinecraftClientDefaultWriterError MinecraftClientDefaultWriterError::unreadableFile(const std::filesystem::path& file,
                                                                                 const std::string& reason) {
    return MinecraftClientDefaultWriterError(Case::unreadableFile, file.string() + ": " + reason,
                                             "cannot read settings file " + file.string() + ": " + reason +
                                                 " (the file was left unchanged)");
}

} // namespace marrowdale::contracts
