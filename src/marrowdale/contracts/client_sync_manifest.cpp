/*
 * Parses the tab-separated release manifest into entries and rejects the whole text at the first
 * bad line. Text is split into lines, each line into five columns, and the columns are checked
 * from left to right before an entry is stored. Failures go out as ContractValidationError with a
 * line number counted from 1. The column checks build on each other: the name is validated before
 * it is used to check the download path.
 */
#include "marrowdale/contracts/client_sync_manifest.h"

#include "marrowdale/contracts/contract_validation.h"
#include "marrowdale/contracts/contract_validation_error.h"

#include <array>
#include <limits>
#include <optional>
#include <set>

namespace marrowdale::contracts {

namespace {

constexpr std::array<std::string_view, 4> allowedSections = {"mods", "resourcepacks", "shaderpacks", "tools"};

std::string linePrefix(std::size_t lineNumber) { return "line " + std::to_string(lineNumber); }

[[noreturn]] void fail(std::size_t lineNumber, std::string_view what) {
    throw ContractValidationError(linePrefix(lineNumber) + ": " + std::string(what));
}

// Splits at every line feed that is not the second half of a CR LF pair (such a pair is
// one text element), keeping empty pieces.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A line feed after a carriage return does not split. Two five-column lines joined by CR
        // LF therefore stay one piece with nine columns, which parse rejects.
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) {
            lines.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    // Adds the rest after the last split, even when empty. Empty text gives one empty piece, and
    // so does a final line feed; parse skips both.
    lines.push_back(text.substr(start));
    return lines;
}

std::vector<std::string_view> splitTabs(std::string_view line) {
    std::vector<std::string_view> columns;
    std::size_t start = 0;
    // Runs one step past the end so that the last column is closed by the same branch as the
    // others. Empty columns are kept, so "a\t\tb" gives three and the count in parse stays exact.
    for (std::size_t i = 0; i <= line.size(); ++i) {
        if (i == line.size() || line[i] == '\t') {
            columns.push_back(line.substr(start, i - start));
            start = i + 1;
        }
    }
    return columns;
}

// Optional sign, one or more ASCII digits, within the signed 64-bit range.
std::optional<std::int64_t> parseInt64(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    constexpr std::uint64_t limitPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // The negative range reaches one further than the positive one, so the magnitude
    // 9223372036854775808 is allowed only after a minus sign.
    const std::uint64_t limit = negative ? limitPositive + 1 : limitPositive;
    std::uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so the value never passes the limit. With 922337203685477580
        // read so far and a positive limit, a next digit 7 fits, while 8 lowers the bound to
        // 922337203685477579 and is refused.
        if (value > (limit - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    // Negates one less and then subtracts one, because the largest negative magnitude does not fit
    // in a positive int64. Zero is handled apart, since value - 1 would wrap around.
    if (negative) return value == 0 ? 0 : -static_cast<std::int64_t>(value - 1) - 1;
    return static_cast<std::int64_t>(value);
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

void ClientSyncManifestParser::validateManifestFileName(std::string_view name, std::size_t lineNumber) {
    if (contains(name, "/") || contains(name, "\\")) fail(lineNumber, "name must be a plain file name");
    // Calling front() needs a non-empty name; parse rejects empty names before it calls this.
    if (name == "." || name == ".." || name.front() == '.') {
        fail(lineNumber, "hidden or relative file names are not allowed");
    }
    // The explicit length of 1 is needed: built from the literal alone, the view would end at the
    // NUL and be empty, and an empty part is found in any name.
    if (contains(name, std::string_view("\0", 1))) fail(lineNumber, "name contains a NUL byte");
}

void ClientSyncManifestParser::validateManifestURLPath(std::string_view urlPath, std::string_view section,
                                                       std::string_view name, std::size_t lineNumber) {
    // Refuses two dots in a row anywhere in the path, not only as a whole segment. A name such as
    // "a..jar" passes the name check but fails here, as the path must end with it.
    if (contains(urlPath, "..")) fail(lineNumber, "url_path must not contain parent traversal");
    if (contains(urlPath, "\\")) fail(lineNumber, "url_path must use forward slashes");
    // For section "mods" and name "a.jar" the path must end with "/client-files/mods/a.jar", which
    // ties the download to the folder and name it is installed under.
    const std::string suffix = "/client-files/" + std::string(section) + "/" + std::string(name);
    if (!urlPath.ends_with(suffix)) fail(lineNumber, "url_path must match the manifest section and file name");
}

ClientSyncManifest ClientSyncManifestParser::parse(std::string_view text) {
    ClientSyncManifest manifest;
    std::set<std::string, std::less<>> seen;
    std::size_t lineNumber = 0;
    for (const std::string_view line : splitLines(text)) {
        // Counted before the skip below, so blank and comment lines count too and errors match the
        // position in the text.
        ++lineNumber;
        // Only a "#" in the first position makes a comment. A line holding just a space is not
        // blank and fails the column count.
        if (line.empty() || line.front() == '#') continue;
        const auto columns = splitTabs(line);
        if (columns.size() != 5) fail(lineNumber, "expected 5 tab-separated columns");
        const std::string_view section = columns[0];
        const std::string_view name = columns[1];
        const std::string_view size = columns[2];
        const std::string_view digest = columns[3];
        const std::string_view urlPath = columns[4];

        bool known = false;
        for (auto allowed : allowedSections) known = known || section == allowed;
        if (!known) fail(lineNumber, "unknown section " + std::string(section));
        if (name.empty()) fail(lineNumber, "name is required");
        validateManifestFileName(name, lineNumber);
        const auto sizeBytes = parseInt64(size);
        // The parser accepts a sign, so "+5" is read as 5 and "-0" as 0; values below zero are
        // refused here.
        if (!sizeBytes || *sizeBytes < 0) fail(lineNumber, "size must be a non-negative integer");
        constexpr std::string_view digestPrefix = "sha256:";
        if (!digest.starts_with(digestPrefix)) fail(lineNumber, "sha256 must use sha256:<hex> format");
        const std::string_view hex = digest.substr(digestPrefix.size());
        ContractValidation::requireSHA256(hex, linePrefix(lineNumber) + " sha256");
        if (!urlPath.starts_with("downloads/releases/")) fail(lineNumber, "url_path must be release-scoped");
        validateManifestURLPath(urlPath, section, name, lineNumber);
        // A tab cannot occur in either part after splitting, so the joined key is unambiguous. The
        // same name may appear in two sections, but not twice in one.
        std::string key = std::string(section) + '\t' + std::string(name);
        if (!seen.insert(std::move(key)).second) {
            fail(lineNumber, "duplicate manifest entry " + std::string(section) + "/" + std::string(name));
        }
        // The columns are views into the caller's text; copying them into strings lets the
        // manifest outlive it.
        manifest.entries.push_back(ClientSyncManifestEntry{std::string(section), std::string(name), *sizeBytes,
                                                           std::string(hex), std::string(urlPath)});
    }
    return manifest;
}

}  // namespace marrowdale::contracts
