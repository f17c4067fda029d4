/*
 * Checks contract values against fixed character sets and lengths. The predicates scan the text
 * and report a bool, and the require functions turn a false result into a ContractValidationError
 * that names the field.
 */
#include "marrowdale/contracts/contract_validation.h"

#include "marrowdale/contracts/contract_validation_error.h"
#include "marrowdale/contracts/utf8_text.h"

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

}  // namespace

void ContractValidation::require(bool condition, std::string_view message) {
    if (!condition) throw ContractValidationError(std::string(message));
}

bool ContractValidation::isSHA256Hex(std::string_view value) noexcept {
    // With the length fixed first, an empty value is refused before the loop could accept it.
    if (value.size() != 64) return false;
    for (char c : value) {
        if (!isLowerHexDigit(c)) return false;
    }
    return true;
}

bool ContractValidation::isClientID(std::string_view value) noexcept {
    // The size is in bytes, which equals characters here because the loop accepts ASCII alone.
    if (value.size() < 8 || value.size() > 128) return false;
    for (char c : value) {
        if (!isClientIDChar(c)) return false;
    }
    return true;
}

std::string_view ContractValidation::trimWhitespaceAndNewlines(std::string_view value) noexcept {
    // Without the namespace qualifier the name would resolve to this member itself and recurse
    // without end.
    return contracts::trimWhitespaceAndNewlines(value);
}

void ContractValidation::requireSHA256(std::string_view value, std::string_view field) {
    if (!isSHA256Hex(value)) {
        throw ContractValidationError(std::string(field) + " must be lowercase 64-character SHA256 hex");
    }
}

void ContractValidation::requireClientID(std::string_view value, std::string_view field) {
    // Only the trimmed view is tested and the caller's text keeps its blanks: " client1 " fails,
    // since 7 characters remain of 9.
    if (!isClientID(trimWhitespaceAndNewlines(value))) {
        throw ContractValidationError(
            std::string(field) +
            " must be 8-128 characters and contain only letters, numbers, dot, underscore, colon, at, or dash");
    }
}

}  // namespace marrowdale::contracts
