#pragma once
// The strict JSON coding of every server API model, on nlohmann-json.
//
// Writing: a required field is always written; an absent optional field is left out
// (no null is ever written); output is compact UTF-8.
// Reading: the value must be an object; a required key must be present, not null and
// of the right kind; an optional key may be missing or null (both read as absent);
// integers must be written as integers (no fraction, no exponent: a double could round
// a long number silently) within the field's range; other keys are ignored.
// The first problem ends the read with a JsonDecodingError.
//
// A model T provides
//     nlohmann::json toJson() const;
//     static T fromJson(const nlohmann::json& value, const std::string& path);
// and is coded as a document with encodeJson(value) / decodeJson<T>(bytes).

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace marrowdale::contracts {

/// A JSON document that does not read as the expected record.
class JsonDecodingError : public std::runtime_error {
public:
    enum class Kind {
        dataCorrupted,   ///< not JSON, an integer out of range or not whole, an unknown enumeration text
        typeMismatch,    ///< a value of the wrong JSON kind
        keyNotFound,     ///< a required key is missing
        valueNotFound,   ///< a required key holds null
    };

    JsonDecodingError(Kind kind, std::string path, std::string detail);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    /// Where the problem is: "" for the document, else keys and indexes such as batch.events[0].
    [[nodiscard]] const std::string& path() const noexcept { return path_; }
    [[nodiscard]] const std::string& detail() const noexcept { return detail_; }

private:
    Kind kind_;
    std::string path_;
    std::string detail_;
};

namespace json_codec {

/// Parses a whole document; a syntax error (or invalid UTF-8) is dataCorrupted.
nlohmann::json parseDocument(std::string_view bytes);
/// Compact text; invalid UTF-8 inside strings is replaced by U+FFFD, so writing never fails.
std::string writeDocument(const nlohmann::json& value);

std::string childPath(const std::string& path, std::string_view key);
std::string indexPath(const std::string& path, std::size_t index);

// Single values (the path names the value in errors).
std::string readString(const nlohmann::json& value, const std::string& path);
bool readBool(const nlohmann::json& value, const std::string& path);
std::int64_t readInt64(const nlohmann::json& value, const std::string& path);
std::uint64_t readUInt64(const nlohmann::json& value, const std::string& path);

/// Reads the keys of one JSON object.
class ObjectReader {
public:
    /// Throws typeMismatch when the value is not an object.
    ObjectReader(const nlohmann::json& value, std::string path);

    [[nodiscard]] std::string requiredString(std::string_view key) const;
    [[nodiscard]] std::optional<std::string> optionalString(std::string_view key) const;
    [[nodiscard]] bool requiredBool(std::string_view key) const;
    [[nodiscard]] std::optional<bool> optionalBool(std::string_view key) const;
    [[nodiscard]] std::int64_t requiredInt64(std::string_view key) const;
    [[nodiscard]] std::optional<std::int64_t> optionalInt64(std::string_view key) const;
    [[nodiscard]] std::vector<std::string> requiredStringArray(std::string_view key) const;
    [[nodiscard]] std::map<std::string, std::string> requiredStringMap(std::string_view key) const;
    [[nodiscard]] std::map<std::string, std::uint64_t> requiredUInt64Map(std::string_view key) const;

    template <class T>
    [[nodiscard]] T requiredObject(std::string_view key) const {
        const auto& v = required(key);
        return T::fromJson(v, childPath(path_, key));
    }
    template <class T>
    [[nodiscard]] std::optional<T> optionalObject(std::string_view key) const {
        const auto* v = optional(key);
        if (v == nullptr) return std::nullopt;
        return T::fromJson(*v, childPath(path_, key));
    }
    template <class T>
    [[nodiscard]] std::vector<T> requiredArray(std::string_view key) const {
        const auto& v = requiredArrayValue(key);
        const std::string base = childPath(path_, key);
        std::vector<T> out;
        out.reserve(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) out.push_back(T::fromJson(v[i], indexPath(base, i)));
        return out;
    }

    /// The value under a required key: present and not null (else keyNotFound / valueNotFound).
    [[nodiscard]] const nlohmann::json& required(std::string_view key) const;
    /// The value under an optional key, or nullptr when the key is missing or null.
    [[nodiscard]] const nlohmann::json* optional(std::string_view key) const;
    [[nodiscard]] const std::string& path() const noexcept { return path_; }

private:
    const nlohmann::json& requiredArrayValue(std::string_view key) const;
    const nlohmann::json& requiredObjectValue(std::string_view key) const;

    const nlohmann::json& object_;
    std::string path_;
};

/// Builds one JSON object; optional values are written only when present.
class ObjectWriter {
public:
    ObjectWriter() : object_(nlohmann::json::object()) {}

    ObjectWriter& field(std::string_view key, const std::string& value);
    ObjectWriter& field(std::string_view key, const char* value) { return field(key, std::string(value)); }
    ObjectWriter& field(std::string_view key, bool value);
    ObjectWriter& field(std::string_view key, std::int64_t value);
    ObjectWriter& field(std::string_view key, const std::vector<std::string>& values);
    ObjectWriter& field(std::string_view key, const std::map<std::string, std::string>& values);
    ObjectWriter& field(std::string_view key, const std::map<std::string, std::uint64_t>& values);

    template <class T>
    ObjectWriter& field(std::string_view key, const std::optional<T>& value) {
        if (value) field(key, *value);
        return *this;
    }
    /// A nested record.
    template <class T>
    ObjectWriter& field(std::string_view key, const T& record) requires requires { record.toJson(); } {
        object_[std::string(key)] = record.toJson();
        return *this;
    }
    /// A list of records.
    template <class T>
    ObjectWriter& field(std::string_view key, const std::vector<T>& records) requires requires(const T& r) {
        r.toJson();
    } {
        auto array = nlohmann::json::array();
        for (const auto& r : records) array.push_back(r.toJson());
        object_[std::string(key)] = std::move(array);
        return *this;
    }

    [[nodiscard]] nlohmann::json take() { return std::move(object_); }

private:
    nlohmann::json object_;
};

}  // namespace json_codec

/// Writes a model as one compact JSON document.
template <class T>
std::string encodeJson(const T& value) {
    return json_codec::writeDocument(value.toJson());
}

/// Reads a model from one JSON document; throws JsonDecodingError.
template <class T>
T decodeJson(std::string_view bytes) {
    return T::fromJson(json_codec::parseDocument(bytes), std::string());
}

}  // namespace marrowdale::contracts
