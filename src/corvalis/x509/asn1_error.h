#pragma once
// The error of the DER reader and of the typed ASN.1 accessors.

#include <cstdint>
#include <exception>
#include <string>

namespace corvalis::x509 {

class ASN1Error : public std::exception {
public:
    enum class Kind {
        invalidTag,
        invalidLength,
        invalidFormat,
        typeMismatch,
        indexOutOfBounds,
        unsupported,
        unexpectedEndOfData,
    };

    static ASN1Error invalidTag(std::string message) { return {Kind::invalidTag, std::move(message)}; }
    static ASN1Error invalidLength(std::string message) { return {Kind::invalidLength, std::move(message)}; }
    static ASN1Error invalidFormat(std::string message) { return {Kind::invalidFormat, std::move(message)}; }
    static ASN1Error unsupported(std::string message) { return {Kind::unsupported, std::move(message)}; }
    static ASN1Error typeMismatch(std::string expected, std::string actual);
    static ASN1Error indexOutOfBounds(std::int64_t index, std::int64_t count);
    static ASN1Error unexpectedEndOfData() { return {Kind::unexpectedEndOfData, {}}; }

    [[nodiscard]] Kind kind() const { return kind_; }
    /// The message of invalidTag, invalidLength, invalidFormat and unsupported.
    [[nodiscard]] const std::string& message() const { return message_; }
    [[nodiscard]] const std::string& expected() const { return message_; }
    [[nodiscard]] const std::string& actual() const { return actual_; }
    [[nodiscard]] std::int64_t index() const { return index_; }
    [[nodiscard]] std::int64_t count() const { return count_; }

    /// Case name with its payload, e.g. invalidFormat("bad tag") or
    /// indexOutOfBounds(index: 3, count: 2).
    [[nodiscard]] const std::string& description() const { return text_; }
    [[nodiscard]] const char* what() const noexcept override { return text_.c_str(); }

    friend bool operator==(const ASN1Error& a, const ASN1Error& b) {
        return a.kind_ == b.kind_ && a.message_ == b.message_ && a.actual_ == b.actual_ &&
               a.index_ == b.index_ && a.count_ == b.count_;
    }

private:
    ASN1Error(Kind kind, std::string message);
    void render();

    Kind kind_;
    std::string message_;
    std::string actual_;
    std::int64_t index_ = 0;
    std::int64_t count_ = 0;
    std::string text_;
};

/// A string in double quotes with backslash escapes, as error texts show payloads.
std::string quotedText(const std::string& text);

}  // namespace corvalis::x509
