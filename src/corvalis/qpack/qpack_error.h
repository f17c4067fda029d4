/*
 * Defines one exception class per decoding layer and a variant-based class that can hold any of
 * them. Errors travel as return values: a helper returns its own error type, and the conversion
 * into the combined class happens when a caller passes it on. All classes derive from
 * std::exception and compare by content, so they can be thrown as well as checked for an expected
 * value.
 */
#pragma once
// The errors of the QPACK primitives and of the field-section decoder, and
// QPACKDecodingError, which carries any of them unchanged.

#include <cstdint>
#include <exception>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace corvalis::qpack {

/// A prefixed integer (RFC 7541 section 5.1) that cannot be read.
class QPACKIntegerError : public std::exception {
  public:
    enum class Kind : std::uint8_t { insufficientData, integerOverflow, invalidEncoding };

    // Public, unlike in the other error classes, because the kind is the only state and no message
    // has to be kept in step with it.
    explicit QPACKIntegerError(Kind kind) noexcept : kind_(kind) {}
    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    // Chosen from the kind on each call, so the object stores no text.
    [[nodiscard]] const char* what() const noexcept override;

    friend bool operator==(const QPACKIntegerError& a, const QPACKIntegerError& b) noexcept {
        return a.kind_ == b.kind_;
    }

  private:
    Kind kind_;
};

/// A string literal that cannot be read.
class QPACKStringError : public std::exception {
  public:
    enum class Kind : std::uint8_t {
        stringTooLong,
        huffmanDecodingFailed,
        insufficientData,
        invalidUTF8
    };

    // The factories are the way to create this error. They leave the length at 0 and the detail
    // empty where the kind has no use for them.
    static QPACKStringError stringTooLong(std::uint64_t length);
    static QPACKStringError huffmanDecodingFailed(std::string detail);
    static QPACKStringError insufficientData();
    static QPACKStringError invalidUTF8();

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    /// stringTooLong: the announced length.
    [[nodiscard]] std::uint64_t length() const noexcept { return length_; }
    /// huffmanDecodingFailed: the detail.
    [[nodiscard]] const std::string& detail() const noexcept { return detail_; }
    // Points into this object, so the pointer must not outlive it.
    [[nodiscard]] const char* what() const noexcept override { return text_.c_str(); }

    // The text is left out because it follows from the three members compared.
    friend bool operator==(const QPACKStringError& a, const QPACKStringError& b) noexcept {
        return a.kind_ == b.kind_ && a.length_ == b.length_ && a.detail_ == b.detail_;
    }

  private:
    // Private, so that the kind, its data and the message cannot be combined inconsistently from
    // outside. Strings are taken by value and moved in.
    QPACKStringError(Kind kind, std::uint64_t length, std::string detail, std::string text)
        : kind_(kind), length_(length), detail_(std::move(detail)), text_(std::move(text)) {}

    Kind kind_;
    std::uint64_t length_;
    std::string detail_;
    std::string text_;
};

/// Huffman-coded bytes (RFC 7541 section 5.2, Appendix B) that do not decode.
class HuffmanError : public std::exception {
  public:
    // Only invalidEncoding carries a detail; the other two have a fixed message.
    enum class Kind : std::uint8_t { invalidEncoding, invalidPadding, eosInMiddleOfString };

    static HuffmanError invalidEncoding(std::string detail);
    static HuffmanError invalidPadding();
    static HuffmanError eosInMiddleOfString();

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] const std::string& detail() const noexcept { return detail_; }
    [[nodiscard]] const char* what() const noexcept override { return text_.c_str(); }

    // As with string errors, equal kind and detail imply an equal text.
    friend bool operator==(const HuffmanError& a, const HuffmanError& b) noexcept {
        return a.kind_ == b.kind_ && a.detail_ == b.detail_;
    }

  private:
    HuffmanError(Kind kind, std::string detail, std::string text)
        : kind_(kind), detail_(std::move(detail)), text_(std::move(text)) {}

    Kind kind_;
    std::string detail_;
    std::string text_;
};

/// A field section that the static-table decoder refuses.
class QPACKDecoderError : public std::exception {
  public:
    enum class Kind : std::uint8_t {
        dynamicTableNotSupported,
        invalidStaticTableIndex,
        invalidFieldLineType,
        tooManyHeaders,
        headerListTooLarge,
        headerNameTooLong,
        // This kind and the next reduce an inner error to its message; value and limit are then 0.
        integerDecodingFailed,
        stringDecodingFailed,
        insufficientData,
        invalidUTF8InHeaderName,
        invalidUTF8InHeaderValue,
    };

    static QPACKDecoderError dynamicTableNotSupported(std::uint64_t requiredInsertCount);
    static QPACKDecoderError invalidStaticTableIndex(std::uint64_t index);
    static QPACKDecoderError invalidFieldLineType(std::uint8_t firstByte);
    static QPACKDecoderError tooManyHeaders(std::uint64_t count, std::uint64_t limit);
    static QPACKDecoderError headerListTooLarge(std::uint64_t size, std::uint64_t limit);
    static QPACKDecoderError headerNameTooLong(std::uint64_t length);
    static QPACKDecoderError integerDecodingFailed(const QPACKIntegerError& error);
    static QPACKDecoderError stringDecodingFailed(const QPACKStringError& error);
    static QPACKDecoderError insufficientData();
    static QPACKDecoderError invalidUTF8InHeaderName();
    static QPACKDecoderError invalidUTF8InHeaderValue();

    // Check this before using value() or limit(): both are 0 for kinds that do not set them, and 0
    // can also be a genuine value.
    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    /// requiredInsertCount, the index, the first byte, the count, the size or
    /// the announced length, by case.
    [[nodiscard]] std::uint64_t value() const noexcept { return value_; }
    /// tooManyHeaders and headerListTooLarge: the limit.
    [[nodiscard]] std::uint64_t limit() const noexcept { return limit_; }
    [[nodiscard]] const char* what() const noexcept override { return text_.c_str(); }

    // The text is compared here as well, since for integerDecodingFailed and stringDecodingFailed
    // it is the only place where the inner errors differ.
    friend bool operator==(const QPACKDecoderError& a, const QPACKDecoderError& b) noexcept {
        return a.kind_ == b.kind_ && a.value_ == b.value_ && a.limit_ == b.limit_ &&
               a.text_ == b.text_;
    }

  private:
    // Takes value and limit as neighbouring 64-bit integers, so swapping them would compile; the
    // factories fix the order.
    QPACKDecoderError(Kind kind, std::uint64_t value, std::uint64_t limit, std::string text)
        : kind_(kind), value_(value), limit_(limit), text_(std::move(text)) {}

    Kind kind_;
    std::uint64_t value_;
    std::uint64_t limit_;
    std::string text_;
};

/// Any failure of decoding QPACK input, kept as the error that occurred.
/// Decoders return it instead of throwing; raise() throws the inner error
/// for callers that work with exceptions.
class QPACKDecodingError : public std::exception {
  public:
    using Value =
        std::variant<QPACKDecoderError, QPACKIntegerError, QPACKStringError, HuffmanError>;

    // Deliberately not explicit: a function returning this type can pass on any of the four errors
    // directly. QPACKDecodingError itself is excluded, as this template would otherwise be a
    // better match than the copy constructor for a non-const object.
    template <class T>
    requires std::is_constructible_v<Value, T&&> &&
        (!std::is_same_v<std::decay_t<T>, QPACKDecodingError>)QPACKDecodingError(T&& error)
        : value(std::forward<T>(error)) {}  // NOLINT(google-explicit-constructor)

    // The alternative held tells which layer failed: the field section, an integer, a string or
    // the Huffman code.
    Value value;

    template <class T>
    [[nodiscard]] bool is() const noexcept {
        // T must be exactly one of the four alternatives; another type does not compile.
        return std::holds_alternative<T>(value);
    }
    template <class T>
    [[nodiscard]] const T* getIf() const noexcept {
        // Null when a different error is held. Otherwise it points into `value` and becomes
        // invalid once that is reassigned or destroyed.
        return std::get_if<T>(&value);
    }

    [[nodiscard]] const char* what() const noexcept override;
    [[noreturn]] void raise() const;

    friend bool operator==(const QPACKDecodingError& a, const QPACKDecodingError& b) noexcept {
        // Errors of different types are never equal, even if their messages match; errors of the
        // same type use their own comparison.
        return a.value == b.value;
    }
};

}  // namespace corvalis::qpack
