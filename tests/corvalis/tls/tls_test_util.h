#pragma once
// Helpers shared by the TLS message tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "corvalis/tls/tls_bytes.h"
#include "corvalis/tls/tls_decode_error.h"

namespace corvalis::tls::test {

inline Bytes fromHex(std::string_view hex) {
    Bytes out;
    int high = -1;
    for (const char c : hex) {
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        if (v < 0) continue;  // spaces and separators
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    return out;
}

inline std::string toHex(ByteSpan bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

inline Bytes concat(ByteSpan a, ByteSpan b) {
    Bytes out(a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

/// The result failed with exactly this error.
template <typename R>
::testing::AssertionResult failsWith(const R& result, const TLSDecodeError& expected) {
    if (result.ok()) return ::testing::AssertionFailure() << "decoded, expected: " << expected.what();
    if (!(result.error() == expected)) {
        return ::testing::AssertionFailure() << "failed with \"" << result.error().what() << "\", expected \""
                                             << expected.what() << "\"";
    }
    return ::testing::AssertionSuccess();
}

inline TLSDecodeError insufficient(std::size_t expected, std::size_t actual) {
    return TLSDecodeError::insufficientData(expected, actual);
}

inline TLSDecodeError invalid(std::string message) { return TLSDecodeError::invalidFormat(std::move(message)); }

}  // namespace corvalis::tls::test
