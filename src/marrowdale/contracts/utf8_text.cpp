#include "marrowdale/contracts/utf8_text.h"

namespace marrowdale::contracts {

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
            low = 0xA0;
        } else if (lead >= 0xE1 && lead <= 0xEC) {
            length = 3;
        } else if (lead == 0xED) {
            length = 3;
            high = 0x9F;
        } else if (lead >= 0xEE && lead <= 0xEF) {
            length = 3;
        } else if (lead == 0xF0) {
            length = 4;
            low = 0x90;
        } else if (lead >= 0xF1 && lead <= 0xF3) {
            length = 4;
        } else if (lead == 0xF4) {
            length = 4;
            high = 0x8F;
        } else {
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
        i += taken;
    }
    return out;
}

} // namespace marrowdale::contracts
