#pragma once
// The one error of every TLS message and extension decoder, and the result
// type through which decoders return it without throwing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "corvalis/tls/tls_code_points.h"

namespace corvalis::tls {

/// A malformed TLS message or extension. It has no text of its own: what()
/// renders the case and its values (for invalidFormat, the rule's text).
class TLSDecodeError : public std::runtime_error {
public:
    enum class Kind {
        insufficientData,
        unknownHandshakeType,
        unknownExtensionType,
        invalidFormat,
        unsupportedVersion,
        unexpectedMessage,
    };

    static TLSDecodeError insufficientData(std::size_t expected, std::size_t actual);
    static TLSDecodeError unknownHandshakeType(std::uint8_t type);
    static TLSDecodeError unknownExtensionType(std::uint16_t type);
    static TLSDecodeError invalidFormat(std::string message);
    static TLSDecodeError unsupportedVersion(std::uint16_t version);
    static TLSDecodeError unexpectedMessage(HandshakeType expected, HandshakeType received);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    /// insufficientData: bytes needed and bytes left.
    [[nodiscard]] std::size_t expected() const noexcept { return expected_; }
    [[nodiscard]] std::size_t actual() const noexcept { return actual_; }
    /// unknownHandshakeType, unknownExtensionType, unsupportedVersion: the code.
    [[nodiscard]] std::uint16_t code() const noexcept { return code_; }
    /// invalidFormat: the text naming the broken rule.
    [[nodiscard]] const std::string& message() const noexcept { return message_; }
    /// unexpectedMessage: the types.
    [[nodiscard]] HandshakeType expectedType() const noexcept { return expectedType_; }
    [[nodiscard]] HandshakeType receivedType() const noexcept { return receivedType_; }

    friend bool operator==(const TLSDecodeError& a, const TLSDecodeError& b) noexcept {
        return a.kind_ == b.kind_ && a.expected_ == b.expected_ && a.actual_ == b.actual_ &&
               a.code_ == b.code_ && a.message_ == b.message_ && a.expectedType_ == b.expectedType_ &&
               a.receivedType_ == b.receivedType_;
    }

private:
    TLSDecodeError(Kind kind, const std::string& text);

    Kind kind_;
    std::size_t expected_ = 0;
    std::size_t actual_ = 0;
    std::uint16_t code_ = 0;
    std::string message_;
    HandshakeType expectedType_ = HandshakeType::clientHello;
    HandshakeType receivedType_ = HandshakeType::clientHello;
};

[[noreturn]] inline void throwDecodeError(const TLSDecodeError& error) { throw error; }

template <typename... Errors>
[[noreturn]] void throwDecodeError(const std::variant<Errors...>& error) {
    std::visit([](const auto& e) { throw e; }, error);
    std::abort();  // not reached: every alternative throws
}

/// Either a decoded value or the error that stopped the decode. Decoders of
/// peer input return this instead of throwing; value() throws the error for
/// callers that prefer exceptions.
template <typename T, typename E = TLSDecodeError>
class [[nodiscard]] DecodeResult {
public:
    using value_type = T;
    using error_type = E;

    DecodeResult(const T& value) : state_(std::in_place_index<0>, value) {}        // NOLINT
    DecodeResult(T&& value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
    template <typename F>
        requires(std::is_constructible_v<E, F &&> && !std::is_constructible_v<T, F &&>)
    DecodeResult(F&& error) : state_(std::in_place_index<1>, E(std::forward<F>(error))) {}  // NOLINT

    [[nodiscard]] bool ok() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    const T& operator*() const& { return std::get<0>(state_); }
    T& operator*() & { return std::get<0>(state_); }
    T&& operator*() && { return std::get<0>(std::move(state_)); }
    const T* operator->() const { return &std::get<0>(state_); }
    T* operator->() { return &std::get<0>(state_); }

    [[nodiscard]] const E& error() const& { return std::get<1>(state_); }
    [[nodiscard]] E&& error() && { return std::get<1>(std::move(state_)); }

    /// The value, or the error thrown.
    const T& value() const& {
        if (!ok()) throwDecodeError(error());
        return std::get<0>(state_);
    }
    T value() && {
        if (!ok()) throwDecodeError(error());
        return std::get<0>(std::move(state_));
    }

private:
    std::variant<T, E> state_;
};

}  // namespace corvalis::tls

// Inside a function returning a DecodeResult: evaluates expr (a DecodeResult),
// returns its error on failure, else assigns its value to lhs ("auto x", "x").
#define CORVALIS_TLS_CONCAT_INNER_(a, b) a##b
#define CORVALIS_TLS_CONCAT_(a, b) CORVALIS_TLS_CONCAT_INNER_(a, b)
#define CORVALIS_TLS_TRY_IMPL_(tmp, lhs, expr) \
    auto tmp = (expr);                          \
    if (!tmp.ok()) return std::move(tmp).error(); \
    lhs = *std::move(tmp)
#define CORVALIS_TLS_TRY(lhs, expr) CORVALIS_TLS_TRY_IMPL_(CORVALIS_TLS_CONCAT_(tlsTry_, __LINE__), lhs, expr)
// The same for a result whose value is not needed.
#define CORVALIS_TLS_CHECK_IMPL_(tmp, expr) \
    auto tmp = (expr);                       \
    if (!tmp.ok()) return std::move(tmp).error()
#define CORVALIS_TLS_CHECK(expr) CORVALIS_TLS_CHECK_IMPL_(CORVALIS_TLS_CONCAT_(tlsCheck_, __LINE__), expr)
