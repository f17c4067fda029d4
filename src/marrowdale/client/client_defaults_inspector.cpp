/*
 * Compares a Minecraft game directory with a set of wanted defaults and turns each setting into a
 * row of desired value, observed value and status. inspect reads the shared files once into
 * optional texts, and each health function builds its row from them; the physics and configuration
 * checks read their own files. A file that can't be used travels on as an empty optional, so it
 * ends as a row with a status and not as an error. The text helpers at the end have no state, and
 * the heap ones work as a pair: maxHeapArgument cuts out an argument that heapGB then converts.
 */
#include "marrowdale/client/client_defaults_inspector.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "marrowdale/client/client_run_defaults.h"
#include "marrowdale/client/client_text.h"
#include "marrowdale/client/settings/built_in_settings.h"
#include "marrowdale/contracts/minecraft_client_default_writer.h"
#include "marrowdale/contracts/regular_file.h"
#include "marrowdale/contracts/settings_json.h"
#include "marrowdale/contracts/utf8_text.h"

namespace marrowdale::client::ClientDefaultsInspector {

namespace fs = std::filesystem;

namespace {

// A settings file that is missing, is not a regular file (a FIFO, a device, a folder), is
// larger than the writer reads or cannot be read gives none: its values count as missing.
std::optional<std::string> readBytes(const fs::path& path) {
    try {
        return contracts::readRegularFile(path, contracts::MinecraftClientDefaultWriter::settingsFileReadLimit(path));
    } catch (const contracts::RegularFileError&) {
        return std::nullopt;
    }
}

// One invalid UTF-8 sequence anywhere rejects the whole file, so every setting in it then counts
// as missing. The server list goes through readServerList instead, which tolerates such bytes.
std::optional<std::string> readText(const fs::path& path) {
    std::optional<std::string> bytes = readBytes(path);
    if (!bytes || !isValidUTF8(*bytes)) {
        return std::nullopt;
    }
    return bytes;
}

// The writer's own rule: horizontal white space (tab and the Unicode space separators).
std::string trimSpaces(const std::string& line) { return std::string(contracts::trimHorizontalWhitespace(line)); }

// Scans line by line and returns the first match, so a later duplicate of the key is ignored. The
// separator must follow the key directly: "key=1" matches, "key =1" does not. An empty value comes
// back as an empty string, which callers can tell from an absent key.
std::optional<std::string> firstValue(const std::string& key, const std::optional<std::string>& text, char separator) {
    if (!text) {
        return std::nullopt;
    }
    const std::string prefix = key + separator;
    size_t start = 0;
    // With no newline left, end becomes the text size and start moves one past it, which ends the
    // loop. The <= lets an empty text or a final empty line pass through once, harmlessly.
    while (start <= text->size()) {
        size_t end = text->find('\n', start);
        if (end == std::string::npos) {
            end = text->size();
        }
        const std::string line = trimSpaces(text->substr(start, end - start));
        if (line.rfind(prefix, 0) == 0) {
            // Only the first separator is cut off, so a value that itself contains the separator
            // stays whole.
            return trimSpaces(line.substr(prefix.size()));
        }
        start = end + 1;
    }
    return std::nullopt;
}

// Compares plain ASCII ranges, so unlike std::isdigit it accepts a negative char, which bytes
// above 127 can be.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string lower(const std::string& s) { return contracts::asciiLowercased(s); }

ClientDefaultHealthRow row(std::string id, std::string label, std::string desired, std::string observed,
                           ClientDefaultStatus status, std::string source) {
    return ClientDefaultHealthRow{std::move(id), std::move(label), std::move(desired), std::move(observed), status,
                                  std::move(source)};
}

ClientDefaultHealthRow shaderHealth(const contracts::MinecraftClientDefaults& defaults,
                                    const std::optional<std::string>& iris, const std::optional<std::string>& shaderOptions) {
    const std::string desired = defaults.shaderPack + " active";
    std::optional<std::string> pack = firstProperty("shaderPack", iris);
    // optionsshaders.txt is asked only when the Iris file has no shaderPack key at all. A key with
    // an empty value counts as found and stops the fallback.
    if (!pack) {
        pack = firstProperty("shaderPack", shaderOptions);
    }
    if (!pack) {
        return row("shader", "Shader", desired, "missing", ClientDefaultStatus::missing, "config/iris.properties");
    }
    ClientDefaultStatus status = ClientDefaultStatus::ok;
    if (*pack != defaults.shaderPack) {
        // The pack name alone is enough for ok when enableShaders is absent; only a value that is
        // present and differs from "true" makes the row a mismatch.
        status = ClientDefaultStatus::mismatch;
    } else if (auto enabled = firstProperty("enableShaders", iris); enabled && *enabled != "true") {
        status = ClientDefaultStatus::mismatch;
    }
    return row("shader", "Shader", desired, *pack, status, "config/iris.properties");
}

ClientDefaultHealthRow resourcePackHealth(const contracts::MinecraftClientDefaults& defaults,
                                          const std::optional<std::string>& options) {
    std::string desired;
    for (size_t i = 0; i < defaults.resourcePacks.size(); ++i) {
        desired += (i ? " > " : "") + defaults.resourcePacks[i];
    }
    if (!options) {
        return row("resource_packs", "Resource Packs", desired, "missing", ClientDefaultStatus::missing, "options.txt");
    }
    // A key that is absent from an existing options.txt is treated as an empty list, so it shows
    // "missing" as observed value while the status still comes from the comparison below.
    const std::string list = firstColonValue("resourcePacks", options).value_or("");
    const std::string incompatible = firstColonValue("incompatibleResourcePacks", options).value_or("");
    bool mismatch = false;
    size_t from = 0;
    // Looks for the packs as substrings in the wanted order, each search starting after the
    // previous hit. With A and B wanted, a list holding A then B passes; with B then A, A is found
    // last, nothing follows it and the row is a mismatch. Other packs in between do no harm.
    for (const std::string& pack : defaults.resourcePacks) {
        size_t at = list.find(pack, from);
        if (at == std::string::npos) {
            mismatch = true;
            break;
        }
        from = at + pack.size();
    }
    const std::string trimmedIncompatible = trimWhitespaceAndNewlines(incompatible);
    // Both an empty value and the empty list "[]" mean that no pack is marked incompatible; any
    // other content fails the row, whichever pack it names.
    if (!trimmedIncompatible.empty() && trimmedIncompatible != "[]") {
        mismatch = true;
    }
    return row("resource_packs", "Resource Packs", desired, list.empty() ? "missing" : list,
               mismatch ? ClientDefaultStatus::mismatch : ClientDefaultStatus::ok, "options.txt");
}

ClientDefaultHealthRow memoryHealth(const contracts::MinecraftClientDefaults& defaults,
                                    const std::optional<std::string>& launcherProfiles) {
    // Defaults without a usable heap argument fall back to 8 GB, both for the text shown and for
    // the number compared.
    const std::string desired = maxHeapArgument(defaults.javaArguments).value_or("-Xmx8G");
    const std::int64_t desiredGB = heapGB(desired).value_or(8);
    if (!launcherProfiles || launcherProfiles->empty()) {
        return row("memory", "Memory", desired, "launcher profile missing", ClientDefaultStatus::missing,
                   "launcher_profiles.json");
    }
    // Takes the first heap argument in the whole file as plain text, without parsing the JSON or
    // picking a profile. Sizes are compared in whole gigabytes, so -Xmx8192M satisfies a wanted
    // -Xmx8G.
    if (std::optional<std::string> found = maxHeapArgument(*launcherProfiles)) {
        // The argument already has digits and a known unit, so this is empty only when the number
        // overflows; the row then shows 0 GB and is a mismatch.
        std::optional<std::int64_t> gb = heapGB(*found);
        return row("memory", "Memory", desired, std::to_string(gb.value_or(0)) + " GB configured",
                   gb && *gb == desiredGB ? ClientDefaultStatus::ok : ClientDefaultStatus::mismatch,
                   "launcher_profiles.json");
    }
    // The profile file exists but sets no heap size, so this is a mismatch and not missing.
    return row("memory", "Memory", desired, std::to_string(desiredGB) + " GB not found", ClientDefaultStatus::mismatch,
               "launcher_profiles.json");
}

ClientDefaultHealthRow javaHealth(const contracts::MinecraftClientDefaults& defaults,
                                  const std::optional<std::string>& launcherProfiles) {
    const std::string managed = "Java " + builtInSettings().javaVersion + " managed by Marrowdale";
    // Without a wanted path there is nothing to compare, so the status is unknown even when the
    // launcher file is absent.
    if (!defaults.javaExecutablePath || defaults.javaExecutablePath->empty()) {
        return row("java_runtime", "Java Runtime", managed, "not managed in this check", ClientDefaultStatus::unknown,
                   "launcher_profiles.json");
    }
    const std::string& path = *defaults.javaExecutablePath;
    if (!launcherProfiles || launcherProfiles->empty()) {
        return row("java_runtime", "Java Runtime", path, "launcher profile missing", ClientDefaultStatus::missing,
                   "launcher_profiles.json");
    }
    // JSON may write a slash as "\/", and the file is searched as raw text, so both spellings are
    // tried: /opt/java is also looked for as \/opt\/java.
    std::string escaped;
    for (char c : path) {
        if (c == '/') escaped += "\\/";
        else escaped.push_back(c);
    }
    if (launcherProfiles->find(path) != std::string::npos || launcherProfiles->find(escaped) != std::string::npos) {
        return row("java_runtime", "Java Runtime", path, path, ClientDefaultStatus::ok, "launcher_profiles.json");
    }
    return row("java_runtime", "Java Runtime", path, "managed Java path not found", ClientDefaultStatus::mismatch,
               "launcher_profiles.json");
}

ClientDefaultHealthRow serverEntryHealth(const std::optional<std::string>& servers) {
    const std::string host = builtInSettings().gameServerHost;
    // The port is only for display; the search below uses the host alone.
    const std::string desired = host + ":25565";
    if (!servers) {
        return row("server_entry", "Server Entry", desired, "servers.dat missing", ClientDefaultStatus::missing,
                   "servers.dat");
    }
    // Either the exact host or the name in any ASCII letter case is enough, wherever it occurs in
    // the decoded bytes. The entries themselves are not parsed.
    if (servers->find(host) != std::string::npos || lower(*servers).find("marrowdale") != std::string::npos) {
        return row("server_entry", "Server Entry", desired, "Marrowdale server found", ClientDefaultStatus::ok,
                   "servers.dat");
    }
    return row("server_entry", "Server Entry", desired, "Marrowdale server not found", ClientDefaultStatus::mismatch,
               "servers.dat");
}

ClientDefaultHealthRow physicsMobFracturingHealth(const contracts::MinecraftClientDefaults& defaults,
                                                  const fs::path& minecraftDirectory) {
    const std::string desired = physicsMobTypeDescription(3);
    const std::string source = "config/physicsmod/physics_client_config.json";
    auto missing = [&] { return row("physics_mob_fracturing", "Physics Mob Fracturing", desired, "missing",
                                    ClientDefaultStatus::missing, source); };
    std::optional<std::string> text = readText(minecraftDirectory / source);
    if (!text) {
        return missing();
    }
    // Text that doesn't parse, a root that is not an object and an absent mobSettings object all
    // give the same missing row as an absent file.
    const std::optional<contracts::SettingsJSON> document = contracts::SettingsJSON::parse(*text, false);
    if (!document || !document->root.is_object()) {
        return missing();
    }
    const nlohmann::json& json = document->root;
    auto settings = json.find("mobSettings");
    if (settings == json.end() || !settings->is_object()) {
        return missing();
    }
    auto type = settings->find("Physics Type");
    // Here the settings object exists but holds no numeric type, so the observed text is "missing"
    // while the status is mismatch.
    if (type == settings->end() || !type->is_number()) {
        return row("physics_mob_fracturing", "Physics Mob Fracturing", desired, "missing",
                   ClientDefaultStatus::mismatch, source);
    }
    std::int64_t number = 0;
    if (type->is_number_integer()) {
        number = type->get<std::int64_t>();
    } else if (type->is_number_unsigned()) {
        number = static_cast<std::int64_t>(std::min<std::uint64_t>(type->get<std::uint64_t>(),
                                                                   std::numeric_limits<std::int64_t>::max()));
    } else {
        // Drops the fraction, so 3.0 and 3.7 both become 3. The bound lies just under the int64
        // maximum of about 9.22e18, because converting a double outside the range is undefined;
        // such values become 0.
        const double value = std::trunc(type->get<double>());
        number = std::isfinite(value) && std::fabs(value) < 9.2e18 ? static_cast<std::int64_t>(value) : 0;
    }
    return row("physics_mob_fracturing", "Physics Mob Fracturing", desired, physicsMobTypeDescription(number),
               number == defaults.physicsMobType ? ClientDefaultStatus::ok : ClientDefaultStatus::mismatch, source);
}

// Reads each file once for all its keys. When the file can't be read, text is empty and each of
// its keys still gets a row, marked missing.
std::vector<ClientDefaultHealthRow> configHealth(const contracts::MinecraftClientDefaults& defaults,
                                                 const fs::path& minecraftDirectory) {
    std::vector<ClientDefaultHealthRow> rows;
    for (const auto& [path, properties] : defaults.configProperties) {
        const std::optional<std::string> text = readText(minecraftDirectory / path);
        for (const auto& [key, value] : properties) {
            const std::optional<std::string> found = firstProperty(key, text);
            ClientDefaultStatus status = !found            ? ClientDefaultStatus::missing
                                         : *found == value ? ClientDefaultStatus::ok
                                                           : ClientDefaultStatus::mismatch;
            rows.push_back(row(path + ":" + key, key, value, found.value_or("missing"), status, path));
        }
    }
    // Sorts across all files by "path:key", so the row order does not depend on how the defaults
    // are stored.
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return rows;
}

}  // namespace

// Invalid bytes are replaced and not refused, since servers.dat is a binary file and only readable
// names are searched in it. An empty file counts as missing.
std::optional<std::string> readServerList(const fs::path& serversDat) {
    std::optional<std::string> bytes = readBytes(serversDat);
    if (!bytes || bytes->empty()) {
        return std::nullopt;
    }
    return decodeUTF8Lossy(*bytes);
}

std::optional<std::string> firstProperty(const std::string& key, const std::optional<std::string>& text) {
    return firstValue(key, text, '=');
}

std::optional<std::string> firstColonValue(const std::string& key, const std::optional<std::string>& text) {
    return firstValue(key, text, ':');
}

// Returns the first -Xmx that is followed by digits and a G or M unit in either case, cut right
// after the unit. Others are skipped: in "-Xmx512 -Xmx4G" the first has no unit, so the result is
// "-Xmx4G".
std::optional<std::string> maxHeapArgument(const std::string& text) {
    size_t at = 0;
    while ((at = text.find("-Xmx", at)) != std::string::npos) {
        size_t i = at + 4;
        size_t digits = i;
        while (digits < text.size() && isDigit(text[digits])) ++digits;
        if (digits > i && digits < text.size()) {
            const char unit = text[digits];
            if (unit == 'G' || unit == 'g' || unit == 'M' || unit == 'm') {
                return text.substr(at, digits + 1 - at);
            }
        }
        at += 4;
    }
    return std::nullopt;
}

// Removes the -Xmx marker, then reads the last character as the unit and the rest as the number.
// Megabytes are divided by 1024 and rounded down: "-Xmx8192M" gives 8, "-Xmx8191M" gives 7. No
// digits, another unit or an overflowing number gives nothing.
std::optional<std::int64_t> heapGB(const std::string& argument) {
    std::string rest;
    for (size_t i = 0; i < argument.size();) {
        if (argument.compare(i, 4, "-Xmx") == 0) {
            i += 4;
        } else {
            rest.push_back(argument[i++]);
        }
    }
    if (rest.empty()) {
        return std::nullopt;
    }
    const char unit = rest.back();
    const std::string number = rest.substr(0, rest.size() - 1);
    if (number.empty() || !std::all_of(number.begin(), number.end(), isDigit)) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    for (char c : number) {
        // Tests before multiplying, because signed overflow is undefined: value * 10 + digit fits
        // exactly when value is at most (max - digit) / 10.
        if (value > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    if (unit == 'G' || unit == 'g') {
        return value;
    }
    if (unit == 'M' || unit == 'm') {
        return value / 1024;
    }
    return std::nullopt;
}

// An unlisted number stays visible in the text, for example 9 gives "unknown (9)".
std::string physicsMobTypeDescription(std::int64_t type) {
    switch (type) {
    case 0: return "Ragdoll";
    case 1: return "Blocky";
    case 2: return "Mob Fracturing";
    case 3: return "Mob Fracturing (with blood)";
    case 4: return "Off";
    case 5: return "Main Rule";
    case 6: return "Ragdoll Breaking";
    case 7: return "Ragdoll Breaking (with blood)";
    default: return "unknown (" + std::to_string(type) + ")";
    }
}

std::vector<ClientDefaultHealthRow> inspect(const fs::path& minecraftDirectory,
                                            const contracts::MinecraftClientDefaults& defaults) {
    const auto options = readText(minecraftDirectory / "options.txt");
    const auto iris = readText(minecraftDirectory / "config/iris.properties");
    const auto shaderOptions = readText(minecraftDirectory / "optionsshaders.txt");
    const auto launcherProfiles = readText(minecraftDirectory / "launcher_profiles.json");
    const auto servers = readServerList(minecraftDirectory / "servers.dat");
    std::vector<ClientDefaultHealthRow> rows;
    rows.push_back(shaderHealth(defaults, iris, shaderOptions));
    rows.push_back(resourcePackHealth(defaults, options));
    rows.push_back(memoryHealth(defaults, launcherProfiles));
    rows.push_back(javaHealth(defaults, launcherProfiles));
    rows.push_back(serverEntryHealth(servers));
    rows.push_back(physicsMobFracturingHealth(defaults, minecraftDirectory));
    // These rows come after the fixed ones and keep the order configHealth sorted them into.
    for (auto& r : configHealth(defaults, minecraftDirectory)) {
        rows.push_back(std::move(r));
    }
    return rows;
}

std::vector<ClientDefaultHealthRow> inspect(const fs::path& minecraftDirectory) {
    // The empty argument leaves the defaults without a Java path, so javaHealth reports unknown
    // here.
    return inspect(minecraftDirectory, standardClientDefaults(std::nullopt));
}

}  // namespace marrowdale::client::ClientDefaultsInspector
