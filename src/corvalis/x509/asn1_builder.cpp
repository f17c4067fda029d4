/*
 * Builds DER values from the inside out: a caller encodes the innermost values first and passes
 * the finished byte vectors to sequence, set or contextSpecific, which wrap them. Apart from null
 * and boolean, which write their fixed octets directly, the functions prepare content octets and
 * hand them to encode, which puts the identifier and length in front. The functions are static and
 * share no state, so no call depends on an earlier one, and the length is known before a header is
 * written because the content is already complete.
 */
#include "corvalis/x509/asn1_builder.h"

#include <cstdio>

namespace corvalis::x509 {

namespace {
// Joins the parts in the order given, with nothing between them. Each part must already be a
// complete encoding, since only its own header marks where it ends.
Bytes concat(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// A view of the caller's characters, not a copy, so the text must outlive the use of the span. No
// terminating null is included.
std::span<const std::uint8_t> textBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
}  // namespace

Bytes ASN1Builder::encode(const ASN1Tag& tag, std::span<const std::uint8_t> content) {
    Bytes out;
    // The class enumerators already hold their value in the top two bits of the octet, so the
    // constructed bit and the number can be ORed in without a shift.
    std::uint8_t first = static_cast<std::uint8_t>(tag.tagClass);
    if (tag.isConstructed) first |= ASN1Tag::constructedMask;
    // Numbers up to 30 fit in the low five bits; 31 is all five bits set and marks the long form,
    // so it cannot be written here itself.
    if (tag.tagNumber < 31) {
        out.push_back(static_cast<std::uint8_t>(first | tag.tagNumber));
    } else {
        out.push_back(first | ASN1Tag::longFormIndicator);
        // Ten groups of seven bits hold a full 64-bit number.
        std::uint8_t groups[10];
        int n = 0;
        std::uint64_t number = tag.tagNumber;
        do {
            groups[n++] = static_cast<std::uint8_t>(number & 0x7F);
            number >>= 7;
        } while (number != 0);
        // The groups were collected lowest first and are written highest first, with the top bit
        // set on all but the last. Number 201 gives groups 0x49 and 0x01 and is written 81 49.
        for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(groups[i] | (i > 0 ? 0x80 : 0)));
    }
    const std::uint64_t length = content.size();
    if (length < 128) {
        out.push_back(static_cast<std::uint8_t>(length));
    } else {
        std::uint8_t be[8];
        int n = 0;
        // A length of 128 or more runs this loop at least once, so n is never 0 and the octet
        // below cannot become 0x80, the mark of an indefinite length. A length of 300 gives 82 01
        // 2C.
        for (std::uint64_t l = length; l != 0; l >>= 8) be[n++] = static_cast<std::uint8_t>(l & 0xFF);
        out.push_back(static_cast<std::uint8_t>(0x80 | n));
        for (int i = n - 1; i >= 0; --i) out.push_back(be[i]);
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes ASN1Builder::sequence(const std::vector<Bytes>& elements) { return encode(ASN1Tag::sequence, concat(elements)); }

Bytes ASN1Builder::set(const std::vector<Bytes>& elements) { return encode(ASN1Tag::set, concat(elements)); }

Bytes ASN1Builder::integer(std::span<const std::uint8_t> magnitude) {
    Bytes content(magnitude.begin(), magnitude.end());
    // INTEGER content is two's complement, so a magnitude with its top bit set would read as
    // negative: 80 becomes 00 80. The trimming below keeps this zero because the octet after it
    // has the top bit set, while 00 00 05 shrinks to 05.
    if (!content.empty() && (content[0] & 0x80) != 0) content.insert(content.begin(), 0x00);
    std::size_t drop = 0;
    while (content.size() - drop >= 2 && content[drop] == 0x00 && (content[drop + 1] & 0x80) == 0) ++drop;
    content.erase(content.begin(), content.begin() + static_cast<std::ptrdiff_t>(drop));
    return encode(ASN1Tag::integer, content);
}

Bytes ASN1Builder::integer(std::int64_t value) {
    Bytes be(8);
    // Shifting the unsigned copy yields the two's complement octets of a negative value as well.
    const auto u = static_cast<std::uint64_t>(value);
    for (int i = 0; i < 8; ++i) be[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(u >> (56 - 8 * i));
    // Drop leading octets that only repeat the sign.
    std::size_t start = 0;
    // Stopping at 7 keeps the last octet, so 0 is written as the single octet 00. The sign test on
    // the following octet makes 128 come out as 00 80 but -128 as 80.
    while (start < 7) {
        const bool redundantZero = be[start] == 0x00 && (be[start + 1] & 0x80) == 0;
        const bool redundantOnes = be[start] == 0xFF && (be[start + 1] & 0x80) != 0;
        if (!redundantZero && !redundantOnes) break;
        ++start;
    }
    return encode(ASN1Tag::integer, std::span<const std::uint8_t>(be).subspan(start));
}

Bytes ASN1Builder::objectIdentifier(const OID& oid) { return encode(ASN1Tag::objectIdentifier, oid.derEncode()); }

Bytes ASN1Builder::oid(std::span<const std::uint64_t> arcs) {
    return encode(ASN1Tag::objectIdentifier, encodeOIDContent(arcs));
}

// The count of unused low bits in the last octet goes in front of the bits and is part of the
// length: the three bits 101, passed as A0 with unusedBits 5, give 03 02 05 A0.
Bytes ASN1Builder::bitString(std::span<const std::uint8_t> bytes, std::uint8_t unusedBits) {
    Bytes content{unusedBits};
    content.insert(content.end(), bytes.begin(), bytes.end());
    return encode(ASN1Tag::bitString, content);
}

Bytes ASN1Builder::octetString(std::span<const std::uint8_t> bytes) { return encode(ASN1Tag::octetString, bytes); }

Bytes ASN1Builder::null() { return {0x05, 0x00}; }

// DER allows only 0xFF as the content of a true value, though BER accepts any nonzero octet.
Bytes ASN1Builder::boolean(bool value) { return {0x01, 0x01, static_cast<std::uint8_t>(value ? 0xFF : 0x00)}; }

Bytes ASN1Builder::utf8String(std::string_view text) { return encode(ASN1Tag::utf8String, textBytes(text)); }

Bytes ASN1Builder::printableString(std::string_view text) { return encode(ASN1Tag::printableString, textBytes(text)); }

Bytes ASN1Builder::utcTime(TimePoint time) {
    using namespace std::chrono;
    // floor rounds towards the past, also before 1970, so the time left over within the day is
    // never negative.
    const auto day = floor<days>(time);
    const year_month_day ymd{day};
    const hh_mm_ss hms{floor<seconds>(time - day)};
    char buf[32];
    // Only two digits of the year are written, so the century is lost: 1950 and 2050 both give
    // "50". Adding 100 before the second remainder keeps the digits non-negative for a negative
    // year.
    std::snprintf(buf, sizeof buf, "%02d%02u%02u%02d%02d%02dZ", ((static_cast<int>(ymd.year()) % 100) + 100) % 100,
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    return encode(ASN1Tag::utcTime, textBytes(buf));
}

Bytes ASN1Builder::x509Extension(std::span<const std::uint64_t> oidArcs, bool critical,
                                 std::span<const std::uint8_t> value) {
    std::vector<Bytes> parts{oid(oidArcs)};
    // The flag defaults to false and DER leaves out a value equal to its default, so the BOOLEAN
    // appears only for a critical extension, between the identifier and the value.
    if (critical) parts.push_back(boolean(true));
    parts.push_back(octetString(value));
    return sequence(parts);
}

// The content goes in as it is. To tag a value explicitly, pass its complete encoding with
// isConstructed true, which for number 0 starts with A0; to replace a primitive value's own tag,
// pass only its content octets with false, which for number 2 starts with 82.
Bytes ASN1Builder::contextSpecific(std::uint64_t number, std::span<const std::uint8_t> content, bool isConstructed) {
    return encode(ASN1Tag::contextSpecific(number, isConstructed), content);
}

}  // namespace corvalis::x509
