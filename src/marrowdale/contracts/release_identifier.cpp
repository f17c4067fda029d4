/*
 * Parses a release identifier from left to right, dropping each part from the view once it is
 * accepted, and throws ContractValidationError at the first mismatch. For example,
 * release_20240131_V12-rc1 gives date 20240131, version 12 and suffix -rc1.
 */
#include "marrowdale/contracts/release_identifier.h"

#include "marrowdale/contracts/contract_validation_error.h"

#include <limits>

namespace marrowdale::contracts {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isSuffixChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigit(c) || c == '_' || c == '.' ||
           c == '-';
}

}  // namespace

ReleaseIdentifier::ReleaseIdentifier(std::string_view raw) : rawValue_(raw) {
    const auto invalidFormat = [&] {
        return ContractValidationError("release_id has invalid format: " + rawValue_);
    };
    constexpr std::string_view prefix = "release_";
    std::string_view rest = raw;
    if (rest.substr(0, prefix.size()) != prefix) throw invalidFormat();
    rest.remove_prefix(prefix.size());
    if (rest.size() < 8) throw invalidFormat();
    for (std::size_t i = 0; i < 8; ++i) {
        if (!isDigit(rest[i])) throw invalidFormat();
    }
    date_ = std::string(rest.substr(0, 8));
    rest.remove_prefix(8);
    // Taking a substring at position 0 is valid even on an empty view, so input that ends here
    // fails the comparison.
    if (rest.substr(0, 2) != "_V") throw invalidFormat();
    rest.remove_prefix(2);
    std::size_t digits = 0;
    while (digits < rest.size() && isDigit(rest[digits])) ++digits;
    if (digits == 0) throw invalidFormat();
    const std::string_view suffix = rest.substr(digits);
    for (char c : suffix) {
        if (!isSuffixChar(c)) throw invalidFormat();
    }
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    std::int64_t value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        const int d = rest[i] - '0';
        // Tested before multiplying, as signed overflow is undefined. At 922337203685477580 a next
        // digit of 7 reaches the maximum exactly, while 8 lowers the bound to 922337203685477579
        // and throws.
        if (value > (max - d) / 10) {
            throw ContractValidationError("release_id version is invalid: " + rawValue_);
        }
        value = value * 10 + d;
    }
    version_ = value;
    if (!suffix.empty()) suffix_ = std::string(suffix);
}

}  // namespace marrowdale::contracts
