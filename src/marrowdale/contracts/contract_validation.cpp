#include "marrowdale/contracts/contract_validation.h"

#include "marrowdale/contracts/contract_validation_error.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace marrowdale::contracts {

namespace {

bool isLowerHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool isClientIDChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == ':' || c == '@' || c == '-';
}

bool isWhitespaceOrNewline(char32_t cp) {
    // Tab, line feed, vertical tab, form feed, carriage return, next line, and the
    // Unicode space separators, line separator and paragraph separator.
    if (cp >= 0x09 && cp <= 0x0d) return true;
    switch (cp) {
        case 0x20: case 0x85: case 0xa0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202f: case 0x205f: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200a;
    }
}

// Length of the well-formed UTF-8 sequence at the front of s and its code point, or 0.
std::size_t decodeFront(std::string_view s, char32_t& cp) {
    if (s.empty()) return 0;
    const auto b0 = static_cast<std::uint8_t>(s[0]);
    std::size_t len = 0;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    if ((b0 & 0xe0) == 0xc0) { len = 2; cp = b0 & 0x1f; }
    else if ((b0 & 0xf0) == 0xe0) { len = 3; cp = b0 & 0x0f; }
    else if ((b0 & 0xf8) == 0xf0) { len = 4; cp = b0 & 0x07; }
    else return 0;
    if (s.size() < len) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<std::uint8_t>(s[i]);
        if ((b & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3f);
    }
    return len;
}

// Length of the UTF-8 sequence that ends s and its code point, or 0.
std::size_t decodeBack(std::string_view s, char32_t& cp) {
    for (std::size_t len = 1; len <= 4 && len <= s.size(); ++len) {
        const auto b = static_cast<std::uint8_t>(s[s.size() - len]);
        if ((b & 0xc0) == 0x80) continue;
        return decodeFront(s.substr(s.size() - len), cp) == len ? len : 0;
    }
    return 0;
}

}  // namespace

void ContractValidation::require(bool condition, std::string_view message) {
    if (!condition) throw ContractValidationError(std::string(message));
}

bool ContractValidation::isSHA256Hex(std::string_view value) noexcept {
    if (value.size() != 64) return false;
    for (char c : value) {
        if (!isLowerHexDigit(c)) return false;
    }
    return true;
}

bool ContractValidation::isClientID(std::string_view value) noexcept {
    if (value.size() < 8 || value.size() > 128) return false;
    for (char c : value) {
        if (!isClientIDChar(c)) return false;
    }
    return true;
}

std::string_view ContractValidation::trimWhitespaceAndNewlines(std::string_view value) noexcept {
    char32_t cp = 0;
    while (true) {
        const std::size_t n = decodeFront(value, cp);
        if (n == 0 || !isWhitespaceOrNewline(cp)) break;
        value.remove_prefix(n);
    }
    while (true) {
        const std::size_t n = decodeBack(value, cp);
        if (n == 0 || !isWhitespaceOrNewline(cp)) break;
        value.remove_suffix(n);
    }
    return value;
}

void ContractValidation::requireSHA256(std::string_view value, std::string_view field) {
    if (!isSHA256Hex(value)) {
        throw ContractValidationError(std::string(field) + " must be lowercase 64-character SHA256 hex");
    }
}

void ContractValidation::requireClientID(std::string_view value, std::string_view field) {
    if (!isClientID(trimWhitespaceAndNewlines(value))) {
        throw ContractValidationError(
            std::string(field) +
            " must be 8-128 characters and contain only letters, numbers, dot, underscore, colon, at, or dash");
    }
}

}  // namespace marrowdale::contracts
