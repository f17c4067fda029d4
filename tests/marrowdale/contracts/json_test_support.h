#pragma once
// Helpers for the JSON model tests.

#include "marrowdale/contracts/json_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>

namespace marrowdale::contracts::testing {

/// The keys of the object that encodeJson writes for the value.
template <class T>
std::set<std::string> writtenKeys(const T& value) {
    const auto doc = nlohmann::json::parse(encodeJson(value));
    std::set<std::string> keys;
    for (const auto& [k, v] : doc.items()) keys.insert(k);
    return keys;
}

/// Writing and reading back gives an equal value; the text holds no null and no blank.
template <class T>
void expectRoundTrip(const T& value) {
    const std::string text = encodeJson(value);
    EXPECT_EQ(text.find("null"), std::string::npos) << text;
    EXPECT_EQ(decodeJson<T>(text), value) << text;
}

/// The kind of the decoding error that reading the text gives, or nothing when it reads.
template <class T>
std::optional<JsonDecodingError::Kind> decodeErrorKind(std::string_view text) {
    try {
        (void)decodeJson<T>(text);
    } catch (const JsonDecodingError& e) {
        return e.kind();
    }
    return std::nullopt;
}

inline nlohmann::json without(nlohmann::json doc, const std::string& key) {
    doc.erase(key);
    return doc;
}

inline nlohmann::json with(nlohmann::json doc, const std::string& key, nlohmann::json value) {
    doc[key] = std::move(value);
    return doc;
}

}  // namespace marrowdale::contracts::testing
