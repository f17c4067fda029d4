/*
 * Builds the JSON tree from parser events, which show repeated keys, nesting and the source text
 * of numbers that a finished tree would have lost. A non-integer number is replaced by a unique
 * placeholder string, and its text is kept in a map that moves into the document. The member
 * write() dumps the tree and swaps the placeholders back. The tree and its map belong together:
 * giving such a root to the static write leaves the placeholders in the output.
 */
#include "marrowdale/contracts/settings_json.h"

#include <set>
#include <utility>
#include <vector>

#include "marrowdale/platform/uuid.h"

namespace marrowdale::contracts {

namespace {

using json = nlohmann::json;

/// Builds the tree on its own stack (no recursion), refusing documents nested too deep,
/// noting repeated keys and keeping the text of every number that is not an integer.
class KeepingReader {
public:
    KeepingReader(std::string nonce, bool keepNumberTexts)
        : nonce_(std::move(nonce)), keepNumberTexts_(keepNumberTexts) {}

    bool null() { return add(nullptr); }
    bool boolean(bool value) { return add(value); }
    bool number_integer(json::number_integer_t value) { return add(value); }
    bool number_unsigned(json::number_unsigned_t value) { return add(value); }
    // Keeping the text preserves "1.10", which would come back from a double as 1.1. Integers too
    // large for 64 bits also arrive here.
    bool number_float(json::number_float_t value, const json::string_t& text) {
        if (!keepNumberTexts_) {
            return add(value);
        }
        // The map's size serves as a running index, so the placeholders of one document end in
        // ":0", ":1" and so on and never collide.
        std::string placeholder = "marrowdale-number:" + nonce_ + ":" + std::to_string(numbers.size());
        numbers.emplace(placeholder, text);
        return add(std::move(placeholder));
    }
    bool string(json::string_t& value) { return add(value); }
    bool binary(json::binary_t&) { return false; }
    bool start_object(std::size_t) { return open(json::object()); }
    bool key(json::string_t& name) {
        // Only the innermost open object's names are compared, so the same key in two different
        // objects is no duplicate.
        if (!keys_.back().insert(name).second) {
            duplicateKeys = true;
        }
        pendingKey_ = name;
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    json root;
    bool duplicateKeys = false;
    std::map<std::string, std::string> numbers;

private:
    // Puts a value where the parser stands: as the root, at the end of the open array, or under
    // pendingKey_ in the open object. Assigning to the slot lets a repeated key's last value win.
    template <typename Value>
    json* place(Value&& value) {
        if (stack_.empty()) {
            root = json(std::forward<Value>(value));
            return &root;
        }
        json& top = *stack_.back();
        if (top.is_array()) {
            top.push_back(json(std::forward<Value>(value)));
            return &top.back();
        }
        json& slot = top[pendingKey_];
        slot = json(std::forward<Value>(value));
        return &slot;
    }
    template <typename Value>
    bool add(Value&& value) {
        place(std::forward<Value>(value));
        return true;
    }
    bool open(json container) {
        // Returning false stops the parse. With 256 containers open, the next one is refused,
        // while plain values still fit.
        if (stack_.size() >= kSettingsJSONMaxDepth) {
            return false;
        }
        // The pointer stays valid because the parent receives no further value until this
        // container is closed.
        stack_.push_back(place(std::move(container)));
        keys_.emplace_back();
        return true;
    }
    bool close() {
        stack_.pop_back();
        keys_.pop_back();
        return true;
    }

    std::string nonce_;
    bool keepNumberTexts_;
    std::vector<json*> stack_;  // open containers; an open one never moves
    std::vector<std::set<std::string>> keys_;
    std::string pendingKey_;
};

}  // namespace

std::optional<SettingsJSON> SettingsJSON::parse(std::string_view text, bool keepNumberTexts) {
    // The fresh UUID keeps strings already in the file from being taken for placeholders.
    KeepingReader reader(keepNumberTexts ? platform::makeUUIDv4() : std::string(), keepNumberTexts);
    bool ok = false;
    try {
        // The final argument makes parsing strict: anything but whitespace after the document is
        // an error.
        ok = json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json, true);
    } catch (const std::exception&) {
        ok = false;
    }
    if (!ok) {
        return std::nullopt;
    }
    SettingsJSON document;
    document.root = std::move(reader.root);
    document.hadDuplicateKeys = reader.duplicateKeys;
    document.numberTexts_ = std::move(reader.numbers);
    return document;
}

std::string SettingsJSON::write(const json& root) {
    const std::string text = root.dump(2);
    std::string out;
    out.reserve(text.size() + 16);
    for (char c : text) {
        // In JSON output a slash can occur only inside a string, so escaping each one keeps the
        // text valid.
        if (c == '/') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

std::string SettingsJSON::write() const {
    std::string out = write(root);
    if (numberTexts_.empty()) {
        return out;
    }
    // Placeholders hold no character that the writer escapes, so each stands in the text
    // as itself between quotes.
    std::string restored;
    restored.reserve(out.size());
    std::size_t from = 0;
    constexpr std::string_view marker = "\"marrowdale-number:";
    for (;;) {
        const std::size_t at = out.find(marker, from);
        if (at == std::string::npos) {
            restored.append(out, from, std::string::npos);
            break;
        }
        const std::size_t end = out.find('"', at + 1);
        const std::string placeholder = out.substr(at + 1, end - at - 1);
        restored.append(out, from, at - from);
        // Both quotes are dropped with the placeholder, so "marrowdale-number:n:0" becomes a bare
        // 1.10. A string that only looks like a placeholder is copied with its quotes.
        if (auto it = numberTexts_.find(placeholder); end != std::string::npos && it != numberTexts_.end()) {
            restored += it->second;
        } else {
            restored.append(out, at, end == std::string::npos ? std::string::npos : end + 1 - at);
        }
        if (end == std::string::npos) {
            break;
        }
        from = end + 1;
    }
    return restored;
}

}  // namespace marrowdale::contracts
