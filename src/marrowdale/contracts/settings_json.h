#pragma once
// Reading and writing the game's JSON settings files (launcher_profiles.json, the
// physics mod's configuration) so that a rewrite changes only what the client sets:
// every number keeps the exact text it was written with, nesting is bounded, and a
// document that a rewrite could not keep whole (a key written twice) is reported so
// the caller can back the file up first.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace marrowdale::contracts {

/// Deeper documents do not parse: no settings file of the game nests this far.
inline constexpr std::size_t kSettingsJSONMaxDepth = 256;

class SettingsJSON {
public:
    /// The document, or none when it is not JSON (or invalid UTF-8, or nested deeper than
    /// kSettingsJSONMaxDepth). With `keepNumberTexts`, a number that is not an integer
    /// stands in the tree as a placeholder string that write() turns back into its exact
    /// text; without, it is a double (for reading values only).
    static std::optional<SettingsJSON> parse(std::string_view text, bool keepNumberTexts = true);

    nlohmann::json root;
    /// True when some object held a key twice: only the last value survives a rewrite.
    bool hadDuplicateKeys = false;

    /// Pretty-printed with sorted keys, every "/" written as "\/", numbers as they were read.
    [[nodiscard]] std::string write() const;
    /// The same for a tree that was not read from a file.
    [[nodiscard]] static std::string write(const nlohmann::json& root);

private:
    std::map<std::string, std::string> numberTexts_;  // placeholder -> the number's text
};

}  // namespace marrowdale::contracts
