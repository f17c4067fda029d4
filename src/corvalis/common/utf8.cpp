/*
 * Checks and repairs UTF-8, and escapes text for one-line output. The decoder and the validator
 * both walk the bytes from lead byte to lead byte, narrowing the range of the second byte where
 * the lead demands it. The escaper copies printable ASCII in runs, asks the validator through
 * sequenceLength() about bytes from 0x80 up, and writes numeric escapes with appendHex(). Every
 * pass of these loops consumes at least one byte, so malformed input cannot stall them.
 */
#include "corvalis/common/utf8.h"

namespace corvalis {

std::string decodeUTF8Lossy(ByteSpan bytes) {
    static constexpr char replacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const std::uint8_t b = bytes[i];
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        std::size_t need = 0;
        // Only the second byte has a narrowed range: 0xE0 and 0xF0 raise lo to shut out overlong
        // forms, 0xED lowers hi to shut out surrogates, and 0xF4 lowers it to stop at U+10FFFF.
        std::uint8_t lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            out += replacement;
            ++i;
            continue;
        }
        std::size_t j = 1;
        for (; j <= need; ++j) {
            if (i + j >= n) break;
            const std::uint8_t c = bytes[i + j];
            const std::uint8_t l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
            if (c < l || c > h) break;
        }
        if (j == need + 1) {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), need + 1);
            i += need + 1;
        } else {
            out += replacement;  // the maximal subpart bytes[i, i + j)
            // j counts the lead and the bytes that fitted, so the byte that broke the sequence is
            // read afresh: E2 82 41 gives one U+FFFD for the first two bytes, then "A".
            i += j;
        }
    }
    return out;
}

bool isValidUTF8(ByteSpan b) noexcept {
    std::size_t i = 0;
    const std::size_t n = b.size();
    while (i < n) {
        const std::uint8_t c = b[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t extra = 0;
        std::uint8_t lo = 0x80;
        std::uint8_t hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
        } else if (c == 0xE0) {
            extra = 2;
            lo = 0xA0;
        } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
            extra = 2;
        } else if (c == 0xED) {
            extra = 2;
            hi = 0x9F;
        } else if (c == 0xF0) {
            extra = 3;
            lo = 0x90;
        } else if (c >= 0xF1 && c <= 0xF3) {
            extra = 3;
        } else if (c == 0xF4) {
            extra = 3;
            hi = 0x8F;
        } else {
            return false;
        }
        // i < n holds, so the subtraction cannot wrap; passing this test keeps the reads up to b[i
        // + extra] in bounds.
        if (n - i - 1 < extra) return false;
        if (b[i + 1] < lo || b[i + 1] > hi) return false;
        for (std::size_t k = 2; k <= extra; ++k) {
            if ((b[i + k] & 0xC0) != 0x80) return false;
        }
        i += extra + 1;
    }
    return true;
}

}  // namespace corvalis

namespace corvalis {

namespace {

/// The length of the well-formed UTF-8 sequence that starts at `i`, 0 when none does.
std::size_t sequenceLength(std::string_view text, std::size_t i) noexcept {
    const auto* start = reinterpret_cast<const std::uint8_t*>(text.data()) + i;
    const std::size_t left = text.size() - i;
    const std::uint8_t b = start[0];
    // A rough guess from the lead byte: 0x80 to 0xC1 and 0xF5 upwards also get a length, but
    // isValidUTF8() then rejects them.
    const std::size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (length > left) return 0;
    return isValidUTF8(ByteSpan(start, length)) ? length : 0;
}

void appendHex(std::string& out, std::string_view prefix, unsigned value, int digits) {
    static constexpr char hex[] = "0123456789abcdef";
    out += prefix;
    // Highest digit first, padded with zeros: 0x85 with 4 digits gives 0085.
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(hex[(value >> shift) & 0xF]);
}

}  // namespace

std::string escapeControlCharacters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    appendEscapingControlCharacters(out, text);
    return out;
}

void appendEscapingControlCharacters(std::string& out, std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        // A run of printable ASCII goes in one append.
        std::size_t run = i;
        while (run < text.size()) {
            const auto c = static_cast<std::uint8_t>(text[run]);
            if (c < 0x20 || c >= 0x7F) break;
            ++run;
        }
        if (run != i) {
            out.append(text.data() + i, run - i);
            i = run;
            // Without this, a text that ends in printable ASCII would be indexed at its end below.
            if (i == text.size()) break;
        }
        const auto b = static_cast<std::uint8_t>(text[i]);
        if (b == '\n' || b == '\r' || b == '\t') {
            out += b == '\n' ? "\\n" : b == '\r' ? "\\r" : "\\t";
            ++i;
            continue;
        }
        // Below 0x80 only control characters and DEL get here, as the run took the rest.
        const std::size_t length = b < 0x80 ? 0 : sequenceLength(text, i);
        if (length == 0) {  // a control character or a byte of no well-formed sequence
            appendHex(out, "\\x", b, 2);
            ++i;
            continue;
        }
        const auto second = static_cast<std::uint8_t>(text[i + 1]);
        unsigned codePoint = 0;
        if (length == 2) codePoint = ((b & 0x1Fu) << 6) | (second & 0x3Fu);
        if (length == 3)
            codePoint = ((b & 0x0Fu) << 12) | ((second & 0x3Fu) << 6) | (static_cast<std::uint8_t>(text[i + 2]) & 0x3Fu);
        if ((codePoint >= 0x80 && codePoint <= 0x9F) || codePoint == 0x2028 || codePoint == 0x2029) {
            appendHex(out, "\\u", codePoint, 4);
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
}

}  // namespace corvalis
