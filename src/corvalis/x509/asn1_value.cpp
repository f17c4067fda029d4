/*
 * Turns the content octets of one decoded DER value into C++ values such as byte strings,
 * booleans, text and times. Each conversion checks the tag before it touches the content, so
 * asking for the wrong type gives a typeMismatch error, while bad content found here gives
 * invalidFormat. The text decoders and time parsers signal failure with an empty optional, which
 * the accessors turn into an exception. Strings come out as UTF-8 whatever encoding they had in
 * the certificate. The navigation methods hand out references or pointers into the value's own
 * child list, so these last no longer than the value itself.
 */
#include "corvalis/x509/asn1_value.h"

#include "corvalis/x509/utf8_encoding.h"

namespace corvalis::x509 {

namespace {

// Reads exactly count decimal digits starting at pos, so "07" gives 7. On short text or a
// non-digit it returns false and leaves out untouched. Callers ask for at most 4 digits, which
// keeps value far from overflow.
bool digits(const std::string& text, std::size_t pos, std::size_t count, unsigned& out) {
    if (pos + count > text.size()) return false;
    unsigned value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    out = value;
    return true;
}

std::string asciiText(const Bytes& content, const char* what) {
    for (auto b : content) {
        // Runs before any parsing, so the time accessors can quote the text in their error
        // messages as plain ASCII.
        if (b >= 0x80) throw ASN1Error::invalidFormat(std::string("Invalid ASCII in ") + what);
    }
    return std::string(content.begin(), content.end());
}

// Accepts YYMMDDHHMMSSZ (13 characters) or, without seconds, YYMMDDHHMMZ (11), where s keeps its
// initial 0. Offsets such as +0100 give nullopt. Field ranges are not looked at here: a month of
// 13 goes on to makeTime.
std::optional<TimePoint> parseUTCTime(const std::string& text) {
    unsigned yy, mo, d, h, mi, s = 0;
    if (text.size() == 13 && text[12] == 'Z') {
        if (!digits(text, 0, 2, yy) || !digits(text, 2, 2, mo) || !digits(text, 4, 2, d) ||
            !digits(text, 6, 2, h) || !digits(text, 8, 2, mi) || !digits(text, 10, 2, s))
            return std::nullopt;
    } else if (text.size() == 11 && text[10] == 'Z') {
        if (!digits(text, 0, 2, yy) || !digits(text, 2, 2, mo) || !digits(text, 4, 2, d) ||
            !digits(text, 6, 2, h) || !digits(text, 8, 2, mi))
            return std::nullopt;
    } else {
        return std::nullopt;
    }
    // Two-digit years as RFC 5280 reads them: 50-99 are 19xx, 00-49 are 20xx.
    const int year = static_cast<int>(yy) + (yy >= 50 ? 1900 : 2000);
    return makeTime(year, mo, d, h, mi, s);
}

// Accepts 15 characters, or 19 with exactly three fraction digits: 20300102030405.678Z sets ms to
// 678. A fraction of another length gives nullopt.
std::optional<TimePoint> parseGeneralizedTime(const std::string& text) {
    unsigned y, mo, d, h, mi, s, ms = 0;
    if (text.size() == 19 && text[14] == '.' && text[18] == 'Z') {
        if (!digits(text, 15, 3, ms)) return std::nullopt;
    } else if (!(text.size() == 15 && text[14] == 'Z')) {
        return std::nullopt;
    }
    if (!digits(text, 0, 4, y) || !digits(text, 4, 2, mo) || !digits(text, 6, 2, d) || !digits(text, 8, 2, h) ||
        !digits(text, 10, 2, mi) || !digits(text, 12, 2, s))
        return std::nullopt;
    return makeTime(static_cast<int>(y), mo, d, h, mi, s, ms);
}

}  // namespace

// Validates rather than converts: the result is the input bytes unchanged. The code point is put
// together only so that its range can be checked.
std::optional<std::string> decodeUTF8(const Bytes& bytes) {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const std::uint8_t b = bytes[i];
        std::size_t len;
        std::uint32_t cp;
        if (b < 0x80) {
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            len = 2;
            cp = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3;
            cp = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            len = 4;
            cp = b & 0x07;
        } else {
            return std::nullopt;
        }
        // Has to come before the continuation bytes are read, or a sequence cut off at the end
        // would index past the buffer.
        if (i + len > n) return std::nullopt;
        for (std::size_t k = 1; k < len; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) return std::nullopt;
            // Each continuation byte adds six bits: C3 A9 starts as 0x03 and becomes (0x03 << 6) |
            // 0x29 = 0xE9.
            cp = (cp << 6) | (bytes[i + k] & 0x3F);
        }
        // Refuses encodings longer than needed, surrogates and values above U+10FFFF. C0 AF, for
        // example, yields 0x2F from two bytes, which is below 0x80.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return std::nullopt;
        i += len;
    }
    return std::string(bytes.begin(), bytes.end());
}

std::string decodeLatin1(const Bytes& bytes) {
    std::string out;
    // A Latin-1 byte equals its Unicode code point, so no table is needed and no input can fail:
    // E9 becomes C3 A9.
    for (auto b : bytes) appendUTF8(out, b);
    return out;
}

std::optional<std::string> decodeUTF16BE(const Bytes& bytes) {
    if (bytes.size() % 2 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        std::uint32_t unit = (static_cast<std::uint32_t>(bytes[i]) << 8) | bytes[i + 1];
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 3 >= bytes.size()) return std::nullopt;
            const std::uint32_t low = (static_cast<std::uint32_t>(bytes[i + 2]) << 8) | bytes[i + 3];
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            // The extra step of 2 below, added to the loop's own, moves past all four bytes.
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return std::nullopt;
        }
        appendUTF8(out, unit);
    }
    return out;
}

void ASN1Value::requireUniversal(std::uint64_t number, const char* expected) const {
    if (!tag_.isUniversal(number)) throw ASN1Error::typeMismatch(expected, tag_.description());
}

Bytes ASN1Value::asInteger() const {
    requireUniversal(2, "INTEGER");
    return content_;
}

Bytes ASN1Value::asPositiveInteger() const {
    requireUniversal(2, "INTEGER");
    // Drops the leading sign octet, so 00 FF becomes FF. A lone 00 is kept, which leaves zero as
    // one byte instead of none.
    if (content_.size() >= 2 && content_[0] == 0x00) return Bytes(content_.begin() + 1, content_.end());
    return content_;
}

bool ASN1Value::asBoolean() const {
    requireUniversal(1, "BOOLEAN");
    if (content_.size() != 1) throw ASN1Error::invalidFormat("BOOLEAN must be 1 byte");
    return content_[0] != 0;
}

std::uint8_t ASN1Value::asEnumerated() const {
    requireUniversal(10, "ENUMERATED");
    if (content_.size() != 1) throw ASN1Error::invalidFormat("ENUMERATED must be single byte");
    return content_[0];
}

OID ASN1Value::asObjectIdentifier() const {
    requireUniversal(6, "OBJECT IDENTIFIER");
    return OID::fromDER(content_);
}

ASN1BitString ASN1Value::asBitString() const {
    requireUniversal(3, "BIT STRING");
    if (content_.empty()) throw ASN1Error::invalidFormat("BIT STRING must have at least 1 byte");
    // The first octet counts the unused low bits of the last data byte, so it ranges from 0 to 7.
    // Content 06 40 gives unusedBits 6 and data 40.
    if (content_[0] >= 8) {
        throw ASN1Error::invalidFormat("Invalid unused bits in BIT STRING: " + std::to_string(content_[0]));
    }
    return {content_[0], Bytes(content_.begin() + 1, content_.end())};
}

Bytes ASN1Value::asOctetString() const {
    requireUniversal(4, "OCTET STRING");
    return content_;
}

std::string ASN1Value::asString() const {
    if (tag_.tagClass == ASN1TagClass::universal) {
        switch (tag_.tagNumber) {
            // UTF8String, PrintableString, IA5String and VisibleString share one decoder because
            // ASCII is a subset of UTF-8.
            case 12:
            case 19:
            case 22:
            case 26: {
                auto text = decodeUTF8(content_);
                if (!text) throw ASN1Error::invalidFormat("Invalid UTF-8 encoding");
                return *text;
            }
            case 20: return decodeLatin1(content_);
            case 30: {
                auto text = decodeUTF16BE(content_);
                if (!text) throw ASN1Error::invalidFormat("Invalid UTF-16BE encoding");
                return *text;
            }
            default: break;
        }
    }
    throw ASN1Error::typeMismatch("STRING", tag_.description());
}

TimePoint ASN1Value::asUTCTime() const {
    requireUniversal(23, "UTCTime");
    const std::string text = asciiText(content_, "UTCTime");
    auto time = parseUTCTime(text);
    if (!time) throw ASN1Error::invalidFormat("Invalid UTCTime format: " + text);
    return *time;
}

TimePoint ASN1Value::asGeneralizedTime() const {
    requireUniversal(24, "GeneralizedTime");
    const std::string text = asciiText(content_, "GeneralizedTime");
    auto time = parseGeneralizedTime(text);
    if (!time) throw ASN1Error::invalidFormat("Invalid GeneralizedTime format: " + text);
    return *time;
}

TimePoint ASN1Value::asTime() const {
    if (tag_.isUniversal(24)) return asGeneralizedTime();
    if (tag_.isUniversal(23)) return asUTCTime();
    throw ASN1Error::typeMismatch("TIME", tag_.description());
}

// The index is signed so that a negative one is caught here instead of wrapping to a huge unsigned
// value. Use optionalChild when a missing element is acceptable.
const ASN1Value& ASN1Value::child(std::int64_t index) const {
    const auto count = static_cast<std::int64_t>(children_.size());
    if (index < 0 || index >= count) throw ASN1Error::indexOutOfBounds(index, count);
    return children_[static_cast<std::size_t>(index)];
}

const ASN1Value* ASN1Value::optionalChild(std::int64_t index) const {
    if (index < 0 || index >= static_cast<std::int64_t>(children_.size())) return nullptr;
    return &children_[static_cast<std::size_t>(index)];
}

// Returns the first match in encoded order; later children with the same tag are not reported.
const ASN1Value* ASN1Value::firstChild(const ASN1Tag& tag) const {
    for (const auto& c : children_) {
        if (c.tag_ == tag) return &c;
    }
    return nullptr;
}

const ASN1Value* ASN1Value::firstChildWithContextTag(std::uint64_t number) const {
    for (const auto& c : children_) {
        if (c.tag_.isContext(number)) return &c;
    }
    return nullptr;
}

}  // namespace corvalis::x509
