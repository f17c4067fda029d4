/*
 * Decodes, checks, encodes and trims UTF-8, and classifies code points by fixed ranges or by
 * binary search in the Unicode tables. Validation and trimming rest on one strict decoder that
 * reads a sequence at the front of a view; reading from the back finds a likely start and hands
 * over to that decoder. Lossy decoding walks the bytes with the same range rules but puts U+FFFD
 * where a sequence breaks. Code point decoding runs on that repaired text, so it can skip the
 * checks.
 */
#include "marrowdale/contracts/utf8_text.h"

#include <algorithm>
#include <cstdint>

#include "marrowdale/contracts/unicode_tables.h"

namespace marrowdale::contracts {

// Each pass consumes at least one byte, so the loop ends on any input. For example E2 82 41 yields
// one U+FFFD for the broken E2 82, then "A".
std::string decodeUTF8Lossy(std::string_view bytes) {
    static const std::string replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    auto byteAt = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    while (i < n) {
        const unsigned char lead = byteAt(i);
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF; // allowed range of the second byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead == 0xE0) {
            length = 3;
            // E0 followed by 80 to 9F would be an overlong form of a code point below U+0800.
            low = 0xA0;
        } else if (lead >= 0xE1 && lead <= 0xEC) {
            length = 3;
        } else if (lead == 0xED) {
            length = 3;
            // ED followed by A0 to BF would encode the surrogates U+D800 to U+DFFF, which UTF-8
            // excludes.
            high = 0x9F;
        } else if (lead >= 0xEE && lead <= 0xEF) {
            length = 3;
        } else if (lead == 0xF0) {
            length = 4;
            // F0 followed by 80 to 8F would be an overlong form of a code point below U+10000.
            low = 0x90;
        } else if (lead >= 0xF1 && lead <= 0xF3) {
            length = 4;
        } else if (lead == 0xF4) {
            length = 4;
            // F4 followed by 90 or more would go past U+10FFFF, the last code point.
            high = 0x8F;
        } else {
            // A stray continuation byte, C0, C1 and F5 to FF can't begin a sequence, so each
            // becomes its own U+FFFD.
            out += replacement;
            ++i;
            continue;
        }
        // Replace the maximal valid prefix of an incomplete sequence by one U+FFFD.
        std::size_t taken = 1;
        bool valid = true;
        for (; taken < length; ++taken) {
            if (i + taken >= n) {
                valid = false;
                break;
            }
            const unsigned char c = byteAt(i + taken);
            // Only the second byte has a range narrowed by the lead; later ones take the full 80
            // to BF.
            const unsigned char lo = taken == 1 ? low : 0x80;
            const unsigned char hi = taken == 1 ? high : 0xBF;
            if (c < lo || c > hi) {
                valid = false;
                break;
            }
        }
        if (valid) {
            out.append(bytes.substr(i, length));
        } else {
            out += replacement;
        }
        // Advances by the bytes accepted, not by the expected length: the byte that broke the
        // sequence is looked at again as a possible lead.
        i += taken;
    }
    return out;
}

namespace {

// The valid sequence at the front of `s`: its length and code point, or 0.
std::size_t decodeFront(std::string_view s, char32_t& cp) {
    // Zero on empty input is what ends the trimming loops once the whole text is consumed.
    if (s.empty()) {
        return 0;
    }
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = b(0);
    if (lead < 0x80) {
        cp = lead;
        return 1;
    }
    std::size_t n = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // The size test has to come first, since it keeps b(1) and the loop below inside the view.
    if (s.size() < n || b(1) < low || b(1) > high) {
        return 0;
    }
    for (std::size_t k = 2; k < n; ++k) {
        if (b(k) < 0x80 || b(k) > 0xBF) {
            return 0;
        }
    }
    // The lead carries 5, 4 or 3 payload bits for lengths 2, 3 and 4. Each continuation byte then
    // adds six: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = n == 2 ? (lead & 0x1F) : n == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
        cp = (cp << 6) | (b(k) & 0x3F);
    }
    return n;
}

// The valid sequence at the end of `s`: its length and code point, or 0.
std::size_t decodeBack(std::string_view s, char32_t& cp) {
    // Steps back over continuation bytes to the nearest lead, at most four bytes since no sequence
    // is longer.
    for (std::size_t len = 1; len <= 4 && len <= s.size(); ++len) {
        const auto b = static_cast<unsigned char>(s[s.size() - len]);
        if ((b & 0xC0) == 0x80) {
            continue;
        }
        // The sequence must reach exactly to the end. For 41 80 the front decoder returns 1 for
        // "A" while len is 2, so the stray 80 gives 0.
        return decodeFront(s.substr(s.size() - len), cp) == len ? len : 0;
    }
    return 0;
}

bool inTable(std::span<const unicode_tables::CodePointRange> table, char32_t cp) {
    // Finds the first range that starts after cp; the one before it is the only range that can
    // hold cp. This needs the table sorted and disjoint, and last counts as inside the range.
    auto it = std::upper_bound(table.begin(), table.end(), cp,
                               [](char32_t value, const unicode_tables::CodePointRange& r) { return value < r.first; });
    return it != table.begin() && cp <= std::prev(it)->last;
}

} // namespace

// Empty input is valid; the first malformed or cut-off sequence ends the check.
bool isValidUTF8(std::string_view bytes) {
    char32_t cp = 0;
    while (!bytes.empty()) {
        const std::size_t n = decodeFront(bytes, cp);
        if (n == 0) {
            return false;
        }
        bytes.remove_prefix(n);
    }
    return true;
}

std::u32string decodeCodePoints(std::string_view bytes) {
    std::u32string out;
    // After this step the text is well formed, which is why the lead byte alone can give the
    // length below.
    const std::string text = decodeUTF8Lossy(bytes);
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; k < n && i + k < text.size(); ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        out.push_back(cp);
        i += n;
    }
    return out;
}

// The value alone picks one to four bytes, so cp is expected to be a Unicode scalar value. U+00E9,
// for example, becomes C3 A9.
void appendUTF8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool isHorizontalWhitespace(char32_t cp) {
    switch (cp) {
        case 0x09: case 0x20: case 0xA0: case 0x1680: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            // U+2000 to U+200A are the fixed-width spaces; the zero width space U+200B lies just
            // outside and isn't white space here.
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

bool isWhitespaceOrNewline(char32_t cp) {
    return isHorizontalWhitespace(cp) || (cp >= 0x0A && cp <= 0x0D) || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}

// The result is a view into the caller's bytes, which must outlive it. Malformed bytes decode as
// length 0, so trimming stops at them and leaves them in place.
std::string_view trimWhitespaceAndNewlines(std::string_view text) {
    char32_t cp = 0;
    while (const std::size_t n = decodeFront(text, cp)) {
        if (!isWhitespaceOrNewline(cp)) {
            break;
        }
        text.remove_prefix(n);
    }
    while (const std::size_t n = decodeBack(text, cp)) {
        if (!isWhitespaceOrNewline(cp)) {
            break;
        }
        text.remove_suffix(n);
    }
    return text;
}

std::size_t leadingHorizontalWhitespace(std::string_view text) {
    std::size_t length = 0;
    char32_t cp = 0;
    // Whole sequences are added, so the returned length falls on a character boundary and can be
    // cut off directly.
    while (const std::size_t n = decodeFront(text.substr(length), cp)) {
        if (!isHorizontalWhitespace(cp)) {
            break;
        }
        length += n;
    }
    return length;
}

// A line break ends the trimming on either side, so spaces beyond it stay: "\n a " becomes "\n a".
std::string_view trimHorizontalWhitespace(std::string_view text) {
    text.remove_prefix(leadingHorizontalWhitespace(text));
    char32_t cp = 0;
    while (const std::size_t n = decodeBack(text, cp)) {
        if (!isHorizontalWhitespace(cp)) {
            break;
        }
        text.remove_suffix(n);
    }
    return text;
}

std::string asciiLowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // The bytes of multi-byte UTF-8 sequences lie outside A to Z, so they pass through
        // unchanged.
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

bool isLetterOrNumber(char32_t cp) { return inTable(unicode_tables::lettersAndNumbers, cp); }

bool isMark(char32_t cp) { return inTable(unicode_tables::marks, cp); }

} // namespace marrowdale::contracts
