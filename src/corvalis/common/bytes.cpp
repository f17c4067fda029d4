#include "corvalis/common/bytes.h"

namespace corvalis {

namespace {
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
bool isSkippable(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
}  // namespace

std::string hexString(ByteSpan bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.resize(bytes.size() * 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    return out;
}

bool isHexString(std::string_view hex) {
    std::size_t digits = 0;
    for (char c : hex) {
        if (isSkippable(c)) continue;
        if (hexValue(c) < 0) return false;
        ++digits;
    }
    return digits % 2 == 0;
}

Bytes bytesFromHex(std::string_view hex) {
    if (!isHexString(hex)) return {};
    Bytes out;
    out.reserve(hex.size() / 2);
    int high = -1;
    for (char c : hex) {
        if (isSkippable(c)) continue;
        int v = hexValue(c);
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>((high << 4) | v));
            high = -1;
        }
    }
    return out;
}

}  // namespace corvalis
