#pragma once
// Size limits that the QUIC codecs enforce, the error that reports a value
// above its limit, and integer conversions that fail instead of overflowing.

#include <cstdint>
#include <string>
#include <string_view>

#include "corvalis/common/result.h"

namespace corvalis::quic {

/// A value above its limit or an integer conversion that would overflow.
/// Contexts are fixed phrases naming the field ("CRYPTO frame data length")
/// and must outlive the error (string literals do).
struct ConversionError {
    enum class Kind : std::uint8_t { overflow, exceedsLimit, underflow, additionOverflow };
    Kind kind;
    std::uint64_t value = 0;         // overflow, exceedsLimit
    std::int64_t limit = 0;          // exceedsLimit
    std::string_view context;        // exceedsLimit: field name; overflow: target type name
    std::int64_t a = 0;              // underflow: minuend; additionOverflow: a
    std::int64_t b = 0;              // underflow: subtrahend; additionOverflow: b

    static ConversionError overflow(std::uint64_t value, std::string_view targetType) noexcept {
        return {Kind::overflow, value, 0, targetType, 0, 0};
    }
    static ConversionError exceedsLimit(std::uint64_t value, std::int64_t limit, std::string_view context) noexcept {
        return {Kind::exceedsLimit, value, limit, context, 0, 0};
    }
    static ConversionError underflow(std::int64_t minuend, std::int64_t subtrahend) noexcept {
        return {Kind::underflow, 0, 0, {}, minuend, subtrahend};
    }
    static ConversionError additionOverflow(std::int64_t a, std::int64_t b) noexcept {
        return {Kind::additionOverflow, 0, 0, {}, a, b};
    }

    /// "CRYPTO frame data length: 65536 exceeds maximum allowed value 65535", etc.
    [[nodiscard]] std::string description() const;

    friend bool operator==(const ConversionError&, const ConversionError&) = default;
};

struct ProtocolLimits {
    static constexpr int minimumMaximumDatagramSize = 1200;
    static constexpr int minimumInitialPacketSize = 1200;
    static constexpr int maxConnectionIDLength = 20;
    static constexpr int statelessResetTokenLength = 16;
    static constexpr int maxInitialTokenLength = 1200;
    static constexpr int maxPacketPayloadLength = 65507;
    static constexpr int maxLongHeaderLength = 65535;
    static constexpr int maxCryptoDataLength = 65535;
    static constexpr int maxStreamDataLength = 65535;
    static constexpr int maxNewTokenLength = 1200;
    static constexpr int maxReasonPhraseLength = 1024;
    static constexpr int maxDatagramLength = 65535;
    static constexpr std::uint64_t maxAckRanges = 256;
    static constexpr int maxTransportParameterLength = 65535;
    static constexpr int maxPreferredAddressLength = 128;
    static constexpr int retryIntegrityTagLength = 16;
    /// Largest stream count a MAX_STREAMS or STREAMS_BLOCKED frame may carry
    /// (RFC 9000 section 19.11).
    static constexpr std::uint64_t maxStreamCount = std::uint64_t{1} << 60;

    static Result<void, ConversionError> validateLength(std::uint64_t length, std::int64_t maxAllowed,
                                                               std::string_view context) noexcept;
};

inline Result<void, ConversionError> ProtocolLimits::validateLength(std::uint64_t length, std::int64_t maxAllowed,
                                                                    std::string_view context) noexcept {
    if (maxAllowed < 0 || length > static_cast<std::uint64_t>(maxAllowed))
        return fail(ConversionError::exceedsLimit(length, maxAllowed, context));
    return {};
}

namespace SafeConversions {
Result<std::int64_t, ConversionError> toInt(std::uint64_t value) noexcept;
Result<std::int64_t, ConversionError> toInt(std::uint64_t value, std::int64_t maxAllowed,
                                            std::string_view context) noexcept;
Result<std::int64_t, ConversionError> add(std::int64_t a, std::int64_t b) noexcept;
Result<std::int64_t, ConversionError> subtract(std::int64_t a, std::int64_t b) noexcept;
std::int64_t saturatingSubtract(std::int64_t a, std::int64_t b) noexcept;
}  // namespace SafeConversions

}  // namespace corvalis::quic
