/*
 * Reads JSON strictly into typed values and writes records back as compact text. A keyed read
 * first finds the value through required or optional, then hands it with its extended path to a
 * single-value reader that checks its kind. Problems found in the document leave as
 * JsonDecodingError with the path of the bad value, so a path must be passed down through each
 * nested read. Writing gathers fields in one object, which take moves out at the end.
 */
#include "marrowdale/contracts/json_codec.h"

#include <limits>

namespace marrowdale::contracts {

namespace {

std::string kindText(JsonDecodingError::Kind kind) {
    switch (kind) {
        case JsonDecodingError::Kind::dataCorrupted: return "JSON data corrupted";
        case JsonDecodingError::Kind::typeMismatch: return "JSON type mismatch";
        case JsonDecodingError::Kind::keyNotFound: return "JSON key not found";
        case JsonDecodingError::Kind::valueNotFound: return "JSON value not found";
    }
    // Reached only by a value outside the enumeration; leaving out a default case lets compilers
    // warn when a new kind has no text.
    return "JSON decoding error";
}

std::string whereText(const std::string& path) { return path.empty() ? "the document" : path; }

std::string typeName(const nlohmann::json& value) {
    if (value.is_number_integer() || value.is_number_float()) return "number";
    return value.type_name();
}

// Never returns, so the readers can use the value as the checked kind right after the call.
[[noreturn]] void mismatch(const nlohmann::json& value, const std::string& path, const char* expected) {
    throw JsonDecodingError(JsonDecodingError::Kind::typeMismatch, path,
                            std::string("expected ") + expected + ", found " + typeName(value));
}

}  // namespace

// The base class is initialised first, so the message is built from path and detail before the
// members below move them away.
JsonDecodingError::JsonDecodingError(Kind kind, std::string path, std::string detail)
    : std::runtime_error(kindText(kind) + " at " + whereText(path) + ": " + detail),
      kind_(kind),
      path_(std::move(path)),
      detail_(std::move(detail)) {}

namespace json_codec {

nlohmann::json parseDocument(std::string_view bytes) {
    try {
        return nlohmann::json::parse(bytes.begin(), bytes.end());
    } catch (const nlohmann::json::exception& e) {  // syntax errors, and numbers beyond a double (1e999)
        // The path is empty because a syntax error belongs to the document as a whole.
        throw JsonDecodingError(JsonDecodingError::Kind::dataCorrupted, std::string(), e.what());
    }
}

std::string writeDocument(const nlohmann::json& value) {
    // -1 means no line breaks or indentation, which leaves the ' ' without effect; false keeps
    // non-ASCII characters as UTF-8 instead of escaping them.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// At the top the key stands alone, with no leading dot: "" and "batch" give "batch", then "events"
// gives "batch.events". Dots inside a key are not escaped.
std::string childPath(const std::string& path, std::string_view key) {
    return path.empty() ? std::string(key) : path + "." + std::string(key);
}

std::string indexPath(const std::string& path, std::size_t index) {
    return path + "[" + std::to_string(index) + "]";
}

std::string readString(const nlohmann::json& value, const std::string& path) {
    if (!value.is_string()) mismatch(value, path, "string");
    return value.get_ref<const std::string&>();
}

bool readBool(const nlohmann::json& value, const std::string& path) {
    if (!value.is_boolean()) mismatch(value, path, "boolean");
    return value.get<bool>();
}

std::int64_t readInt64(const nlohmann::json& value, const std::string& path) {
    // The library also counts unsigned numbers as integers, so this test must come first. Parsed
    // text gives unsigned for 5, signed for -5 and floating point for 1.0 or 1e3.
    // 9223372036854775808 is unsigned but one above the signed maximum, so it falls through to the
    // throw at the end.
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(u);
        }
    } else if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    } else if (!value.is_number_float()) {
        mismatch(value, path, "integer");
    }
    throw JsonDecodingError(JsonDecodingError::Kind::dataCorrupted, path,
                            "number " + value.dump() + " is not an integer within the signed 64-bit range");
}

std::uint64_t readUInt64(const nlohmann::json& value, const std::string& path) {
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>();
    } else if (value.is_number_integer()) {
        const auto i = value.get<std::int64_t>();
        // Parsed text yields signed values only for negative numbers, but JSON built in code can
        // hold a signed 5, which is accepted here. A value of -1 falls through to the throw.
        if (i >= 0) return static_cast<std::uint64_t>(i);
    } else if (!value.is_number_float()) {
        mismatch(value, path, "integer");
    }
    throw JsonDecodingError(JsonDecodingError::Kind::dataCorrupted, path,
                            "number " + value.dump() + " is not an integer within the unsigned 64-bit range");
}

// The reader keeps a reference to the value, which must outlive it. The check names path_ because
// the parameter has already been moved from.
ObjectReader::ObjectReader(const nlohmann::json& value, std::string path) : object_(value), path_(std::move(path)) {
    if (!value.is_object()) mismatch(value, path_, "object");
}

// Tells a missing key from a null one by the error kind. The reference returned points into the
// object being read.
const nlohmann::json& ObjectReader::required(std::string_view key) const {
    const auto it = object_.find(key);
    if (it == object_.end()) {
        throw JsonDecodingError(JsonDecodingError::Kind::keyNotFound, childPath(path_, key),
                                "missing key \"" + std::string(key) + "\"");
    }
    if (it->is_null()) {
        throw JsonDecodingError(JsonDecodingError::Kind::valueNotFound, childPath(path_, key),
                                "null for key \"" + std::string(key) + "\"");
    }
    return *it;
}

// Only absence is forgiven: a present value of the wrong kind still fails in the caller's reader.
const nlohmann::json* ObjectReader::optional(std::string_view key) const {
    const auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return nullptr;
    return &*it;
}

const nlohmann::json& ObjectReader::requiredArrayValue(std::string_view key) const {
    const auto& v = required(key);
    if (!v.is_array()) mismatch(v, childPath(path_, key), "array");
    return v;
}

const nlohmann::json& ObjectReader::requiredObjectValue(std::string_view key) const {
    const auto& v = required(key);
    if (!v.is_object()) mismatch(v, childPath(path_, key), "object");
    return v;
}

std::string ObjectReader::requiredString(std::string_view key) const {
    return readString(required(key), childPath(path_, key));
}

std::optional<std::string> ObjectReader::optionalString(std::string_view key) const {
    const auto* v = optional(key);
    if (v == nullptr) return std::nullopt;
    return readString(*v, childPath(path_, key));
}

bool ObjectReader::requiredBool(std::string_view key) const { return readBool(required(key), childPath(path_, key)); }

std::optional<bool> ObjectReader::optionalBool(std::string_view key) const {
    const auto* v = optional(key);
    if (v == nullptr) return std::nullopt;
    return readBool(*v, childPath(path_, key));
}

std::int64_t ObjectReader::requiredInt64(std::string_view key) const {
    return readInt64(required(key), childPath(path_, key));
}

std::optional<std::int64_t> ObjectReader::optionalInt64(std::string_view key) const {
    const auto* v = optional(key);
    if (v == nullptr) return std::nullopt;
    return readInt64(*v, childPath(path_, key));
}

std::vector<std::string> ObjectReader::requiredStringArray(std::string_view key) const {
    const auto& v = requiredArrayValue(key);
    const std::string base = childPath(path_, key);
    std::vector<std::string> out;
    out.reserve(v.size());
    // Elements can't be null: for "tags" holding ["a", null] the error is a type mismatch at
    // tags[1].
    for (std::size_t i = 0; i < v.size(); ++i) out.push_back(readString(v[i], indexPath(base, i)));
    return out;
}

std::map<std::string, std::string> ObjectReader::requiredStringMap(std::string_view key) const {
    const auto& v = requiredObjectValue(key);
    const std::string base = childPath(path_, key);
    std::map<std::string, std::string> out;
    // Keys within a parsed object are unique, so emplace drops no entry. A bad value under "a" in
    // "names" is reported at names.a.
    for (const auto& [k, item] : v.items()) out.emplace(k, readString(item, childPath(base, k)));
    return out;
}

std::map<std::string, std::uint64_t> ObjectReader::requiredUInt64Map(std::string_view key) const {
    const auto& v = requiredObjectValue(key);
    const std::string base = childPath(path_, key);
    std::map<std::string, std::uint64_t> out;
    for (const auto& [k, item] : v.items()) out.emplace(k, readUInt64(item, childPath(base, k)));
    return out;
}

// Writing a key again replaces its earlier value.
ObjectWriter& ObjectWriter::field(std::string_view key, const std::string& value) {
    object_[std::string(key)] = value;
    return *this;
}

// A string literal would convert to bool sooner than to std::string; the header's const char*
// overload keeps literals away from here.
ObjectWriter& ObjectWriter::field(std::string_view key, bool value) {
    object_[std::string(key)] = value;
    return *this;
}

// A plain int converts equally well to bool and to this type, which makes the call ambiguous, so
// callers must pass a std::int64_t.
ObjectWriter& ObjectWriter::field(std::string_view key, std::int64_t value) {
    object_[std::string(key)] = value;
    return *this;
}

ObjectWriter& ObjectWriter::field(std::string_view key, const std::vector<std::string>& values) {
    object_[std::string(key)] = values;
    return *this;
}

ObjectWriter& ObjectWriter::field(std::string_view key, const std::map<std::string, std::string>& values) {
    // Starting from an object makes an empty map come out as {}; a default JSON value would be
    // null, which requiredStringMap rejects.
    auto obj = nlohmann::json::object();
    for (const auto& [k, v] : values) obj[k] = v;
    object_[std::string(key)] = std::move(obj);
    return *this;
}

ObjectWriter& ObjectWriter::field(std::string_view key, const std::map<std::string, std::uint64_t>& values) {
    auto obj = nlohmann::json::object();
    // Values stay unsigned, so counts above the signed maximum survive and readUInt64 takes them
    // back.
    for (const auto& [k, v] : values) obj[k] = v;
    object_[std::string(key)] = std::move(obj);
    return *this;
}

}  // namespace json_codec
}  // namespace marrowdale::contracts
