#pragma once
// Reusable checks shared by every contract. Each throws ContractValidationError.

#include <string_view>

namespace marrowdale::contracts {

class ContractValidation final {
public:
    ContractValidation() = delete;

    /// Throws ContractValidationError(message) when the condition is false.
    static void require(bool condition, std::string_view message);

    /// The value must be exactly 64 characters from 0-9 and a-f; nothing is trimmed.
    /// Fails with field + " must be lowercase 64-character SHA256 hex".
    static void requireSHA256(std::string_view value, std::string_view field);

    /// The value, trimmed of Unicode white space and line breaks at both ends, must be
    /// 8 to 128 characters of ASCII letters, digits and . _ : @ -.
    static void requireClientID(std::string_view value, std::string_view field);

    /// The pattern checks on their own, without throwing.
    [[nodiscard]] static bool isSHA256Hex(std::string_view value) noexcept;
    [[nodiscard]] static bool isClientID(std::string_view trimmedValue) noexcept;

    /// Removes Unicode white space and line breaks (UTF-8) from both ends.
    [[nodiscard]] static std::string_view trimWhitespaceAndNewlines(std::string_view value) noexcept;
};

}  // namespace marrowdale::contracts
