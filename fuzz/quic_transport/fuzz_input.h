/*
 * Turns a borrowed buffer into bytes, 64-bit integers and values weighted towards the extremes,
 * all drawn through byte(), which alone moves the position.
 */
#pragma once
// Reads fuzz bytes as little-endian integers; zeros once the input runs out.

#include <cstddef>
#include <cstdint>

namespace corvalis::quic::fuzzing {

struct FuzzInput {
    const std::uint8_t* p;
    std::size_t n;
    [[nodiscard]] bool empty() const { return n == 0; }
    std::uint8_t byte() {
        // Returning before the pointer moves keeps reads inside the buffer however many values a
        // caller asks for.
        if (n == 0) return 0;
        --n;
        return *p++;
    }
    std::uint64_t u64() {
        std::uint64_t v = 0;
        // Byte i lands at bit 8 * i, so an input of 01 02 reads as 0x0201.
        for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(byte()) << (8 * i);
        return v;
    }
    /// Often one of the extremes, otherwise any 64-bit value.
    std::int64_t extremeI64() {
        switch (byte() % 8) {
            case 0: return INT64_MAX;
            case 1: return INT64_MIN;
            case 2: return 0;
            // Small values around zero, from -128 to 127.
            case 3: return static_cast<std::int64_t>(byte()) - 128;
            case 4: return static_cast<std::int64_t>(u64() % 100'000'000'000ull);
            default: return static_cast<std::int64_t>(u64());
        }
    }
    std::uint64_t extremeU64() {
        switch (byte() % 6) {
            case 0: return UINT64_MAX;
            case 1: return 0;
            case 2: return byte();
            case 3: return u64() % 10'000'000;
            default: return u64();
        }
    }
};

}  // namespace corvalis::quic::fuzzing
