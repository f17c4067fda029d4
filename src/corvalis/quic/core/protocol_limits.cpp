/*
 * Does checked 64-bit integer conversion and arithmetic for the QUIC codecs and words the
 * failures. A refused conversion, addition or subtraction returns a ConversionError that holds the
 * operands, and the message text is built later, when description() is called.
 * saturatingSubtract() has no error path and clamps its result instead.
 */
#include "corvalis/quic/core/protocol_limits.h"

#include <limits>

namespace corvalis::quic {

std::string ConversionError::description() const {
    switch (kind) {
        case Kind::overflow:
            return "Integer overflow: " + std::to_string(value) + " exceeds " + std::string(context) + ".max";
        case Kind::exceedsLimit:
            return std::string(context) + ": " + std::to_string(value) + " exceeds maximum allowed value " +
                   std::to_string(limit);
        case Kind::underflow:
            return "Integer underflow: " + std::to_string(a) + " - " + std::to_string(b) + " would be negative";
        case Kind::additionOverflow:
            return "Integer overflow: " + std::to_string(a) + " + " + std::to_string(b) + " exceeds Int.max";
    }
    return {};
}

namespace SafeConversions {

Result<std::int64_t, ConversionError> toInt(std::uint64_t value) noexcept {
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return fail(ConversionError::overflow(value, "Int"));
    return static_cast<std::int64_t>(value);
}

Result<std::int64_t, ConversionError> toInt(std::uint64_t value, std::int64_t maxAllowed,
                                            std::string_view context) noexcept {
    // A negative maxAllowed is refused first, because cast to unsigned it would become a huge
    // limit: -1 would let every value through.
    if (maxAllowed < 0 || value > static_cast<std::uint64_t>(maxAllowed))
        return fail(ConversionError::exceedsLimit(value, maxAllowed, context));
    return static_cast<std::int64_t>(value);
}

Result<std::int64_t, ConversionError> add(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return fail(ConversionError::additionOverflow(a, b));
    return sum;
}

Result<std::int64_t, ConversionError> subtract(std::int64_t a, std::int64_t b) noexcept {
    if (a < b) return fail(ConversionError::underflow(a, b));
    return a - b;
}

std::int64_t saturatingSubtract(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t diff = 0;
    // The 64-bit result wrapped, so the sign of b tells which way. With b positive the true
    // difference lies below zero and gives 0; with b negative it lies above the maximum, as in max
    // - (-1), and gives max.
    if (__builtin_sub_overflow(a, b, &diff)) return b > 0 ? 0 : std::numeric_limits<std::int64_t>::max();
    return diff < 0 ? 0 : diff;
}

}  // namespace SafeConversions
}  // namespace corvalis::quic
