/*
 * Turns hex text into bytes; other characters are skipped, so spaces can group fields.
 */
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace corvalis::quic::test {

inline std::vector<std::uint8_t> hex(std::string_view text) {
    std::vector<std::uint8_t> out;
    // -1 means no first digit is waiting; a digit left over at the end is dropped.
    int hi = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

}  // namespace corvalis::quic::test
