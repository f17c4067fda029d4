#include "marrowdale/client/client_text.h"

#include <array>

namespace marrowdale::client {

namespace {

/// Length of the valid UTF-8 sequence at `i`, or 0 when it is invalid.
size_t sequenceLength(std::string_view s, size_t i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) {
        return 1;
    }
    size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (i + n > s.size()) {
        return 0;
    }
    if (b(i + 1) < lo || b(i + 1) > hi) {
        return 0;
    }
    for (size_t k = 2; k < n; ++k) {
        if (b(i + k) < 0x80 || b(i + k) > 0xBF) {
            return 0;
        }
    }
    return n;
}

// White space and line breaks as Unicode names them (the common members).
constexpr std::array<std::string_view, 9> kUnicodeSpaces = {
    "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9",
    "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80", "\xEF\xBB\xBF"};

size_t spaceAtStart(std::string_view s) {
    if (s.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(s[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (s.size() >= 3 && s.substr(0, 2) == "\xE2\x80" && static_cast<unsigned char>(s[2]) <= 0x8A) return 3;
    for (auto sp : kUnicodeSpaces) {
        if (s.substr(0, sp.size()) == sp) return sp.size();
    }
    return 0;
}

size_t spaceAtEnd(std::string_view s) {
    if (s.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(s.back());
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (s.size() >= 3) {
        auto tail = s.substr(s.size() - 3);
        if (tail.substr(0, 2) == "\xE2\x80" && static_cast<unsigned char>(tail[2]) <= 0x8A) return 3;
    }
    for (auto sp : kUnicodeSpaces) {
        if (s.size() >= sp.size() && s.substr(s.size() - sp.size()) == sp) return sp.size();
    }
    return 0;
}

}  // namespace

std::string decodeUTF8Lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        size_t n = sequenceLength(bytes, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

bool isValidUTF8(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
        size_t n = sequenceLength(bytes, i);
        if (n == 0) {
            return false;
        }
        i += n;
    }
    return true;
}

std::string trimWhitespaceAndNewlines(std::string_view text) {
    while (size_t n = spaceAtStart(text)) {
        text.remove_prefix(n);
    }
    while (size_t n = spaceAtEnd(text)) {
        text.remove_suffix(n);
    }
    return std::string(text);
}

}  // namespace marrowdale::client
