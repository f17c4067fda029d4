#pragma once
// A value or an error, for decode paths that must not throw on bad input.

#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace corvalis {

/// Wraps an error so that it converts into any Result whose error type can
/// be built from it: `return fail(Varint::DecodeError::insufficientData);`.
template <class E>
struct Failure {
    E error;
};

template <class E>
Failure<std::decay_t<E>> fail(E&& error) {
    return Failure<std::decay_t<E>>{std::forward<E>(error)};
}

/// Thrown only by value() on a Result that holds an error: a caller bug.
class BadResultAccess : public std::logic_error {
public:
    BadResultAccess() : std::logic_error("Result holds an error, not a value") {}
};

template <class T, class E>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    template <class U = T>
        requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::decay_t<U>, Result>)
    Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}

    template <class F>
        requires std::is_constructible_v<E, F&&>
    Result(Failure<F> failure) : v_(std::in_place_index<1>, std::move(failure.error)) {}

    [[nodiscard]] bool hasValue() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return hasValue(); }

    T& value() & {
        if (!hasValue()) throw BadResultAccess();
        return std::get<0>(v_);
    }
    const T& value() const& {
        if (!hasValue()) throw BadResultAccess();
        return std::get<0>(v_);
    }
    T&& value() && {
        if (!hasValue()) throw BadResultAccess();
        return std::get<0>(std::move(v_));
    }
    T& operator*() & noexcept { return *std::get_if<0>(&v_); }
    const T& operator*() const& noexcept { return *std::get_if<0>(&v_); }
    T&& operator*() && noexcept { return std::move(*std::get_if<0>(&v_)); }
    T* operator->() noexcept { return std::get_if<0>(&v_); }
    const T* operator->() const noexcept { return std::get_if<0>(&v_); }

    const E& error() const& noexcept { return *std::get_if<1>(&v_); }
    E&& error() && noexcept { return std::move(*std::get_if<1>(&v_)); }

private:
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Result() = default;
    template <class F>
        requires std::is_constructible_v<E, F&&>
    Result(Failure<F> failure) : error_(std::in_place, std::move(failure.error)) {}

    [[nodiscard]] bool hasValue() const noexcept { return !error_.has_value(); }
    explicit operator bool() const noexcept { return hasValue(); }
    void value() const {
        if (!hasValue()) throw BadResultAccess();
    }
    const E& error() const& noexcept { return *error_; }
    E&& error() && noexcept { return std::move(*error_); }

private:
    std::optional<E> error_;
};

}  // namespace corvalis

#define CORVALIS_CONCAT_INNER(a, b) a##b
#define CORVALIS_CONCAT(a, b) CORVALIS_CONCAT_INNER(a, b)

/// `CORVALIS_TRY(auto x, expr);` declares x from the value of expr, or
/// returns expr's error from the enclosing function.
#define CORVALIS_TRY(decl, expr)                                              \
    auto CORVALIS_CONCAT(corvalisTry_, __LINE__) = (expr);                    \
    if (!CORVALIS_CONCAT(corvalisTry_, __LINE__))                             \
        return ::corvalis::fail(std::move(CORVALIS_CONCAT(corvalisTry_, __LINE__)).error()); \
    decl = std::move(*CORVALIS_CONCAT(corvalisTry_, __LINE__))

/// `CORVALIS_CHECK(expr);` returns expr's error from the enclosing function.
#define CORVALIS_CHECK(expr)                                                  \
    do {                                                                      \
        auto corvalisCheck_ = (expr);                                         \
        if (!corvalisCheck_) return ::corvalis::fail(std::move(corvalisCheck_).error()); \
    } while (false)
