/*
 * Reads DER by recursive descent over the parser's own copy of the input. parse enters parseValue
 * at depth 1, which reads tag and length, then either copies the content or calls itself for the
 * children until the content is used up. The read functions share position_ and move it forward
 * only; a throw leaves it where reading stopped, so a parser that has failed is not back at the
 * start of a value.
 */
#include "corvalis/x509/asn1_parser.h"

namespace corvalis::x509 {

ASN1Value ASN1Parser::parse() { return parseValue(1); }

// Ends because a successful parse consumes at least a tag and a length octet. Empty data gives an
// empty vector.
std::vector<ASN1Value> ASN1Parser::parseAll() {
    std::vector<ASN1Value> values;
    while (hasMore()) values.push_back(parse());
    return values;
}

ASN1Value ASN1Parser::parseOne(std::span<const std::uint8_t> data) { return ASN1Parser(data).parse(); }

std::vector<ASN1Value> ASN1Parser::parseAll(std::span<const std::uint8_t> data) { return ASN1Parser(data).parseAll(); }

// Splits the first octet into class, constructed bit and number: 0x30 is universal, constructed,
// 16. Low bits of 31 mean that the number follows in further octets.
ASN1Tag ASN1Parser::readTag() {
    if (position_ >= data_.size()) throw ASN1Error::unexpectedEndOfData();
    const std::uint8_t b = data_[position_++];
    const auto cls = static_cast<ASN1TagClass>(b & kASN1TagClassMask);
    const bool constructed = (b & ASN1Tag::constructedMask) != 0;
    std::uint64_t number = b & ASN1Tag::tagNumberMask;
    if (number == ASN1Tag::longFormIndicator) number = readLongFormTagNumber();
    return {cls, constructed, number};
}

std::uint64_t ASN1Parser::readLongFormTagNumber() {
    std::uint64_t number = 0;
    while (true) {
        if (position_ >= data_.size()) throw ASN1Error::unexpectedEndOfData();
        const std::uint8_t octet = data_[position_++];
        // Checked before the multiplication: a number below 2^50 stays below 2^57 after it, so the
        // 64-bit value cannot wrap. The octets 81 49 give 1 * 128 + 73 = 201.
        if (number >= (std::uint64_t{1} << 50)) throw ASN1Error::invalidTag("Tag number too large");
        number = number * 128 + (octet & 0x7F);
        if ((octet & 0x80) == 0) return number;
    }
}

std::uint64_t ASN1Parser::readLength() {
    if (position_ >= data_.size()) throw ASN1Error::unexpectedEndOfData();
    const std::uint8_t first = data_[position_++];
    if (first < 0x80) return first;
    if (first == 0x80) throw ASN1Error::invalidLength("Indefinite length not allowed in DER");
    // The low seven bits count the length octets that follow: 82 01 2C means two octets and a
    // length of 300.
    const std::size_t n = first & 0x7F;
    // Checking all n octets at once lets the loop below index data_ without a test of its own.
    if (remaining() < n) throw ASN1Error::unexpectedEndOfData();
    std::uint64_t length = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // A length below 2^55 stays below 2^63 after another octet, so it cannot wrap.
        if (length >= (std::uint64_t{1} << 55)) throw ASN1Error::invalidLength("Length too large");
        length = length * 256 + data_[position_++];
    }
    return length;
}

ASN1Value ASN1Parser::parseValue(int depth) {
    const std::size_t start = position_;
    const ASN1Tag tag = readTag();
    const std::uint64_t length = readLength();
    // Must come before the cast and the sum below: once length is known to fit the remaining
    // octets, neither can lose bits or overflow, and end lies within the data.
    if (length > remaining()) throw ASN1Error::unexpectedEndOfData();
    const std::size_t end = position_ + static_cast<std::size_t>(length);
    // Covers the whole encoding, header included, which is why start was taken before the tag was
    // read.
    Bytes raw(data_.begin() + static_cast<std::ptrdiff_t>(start), data_.begin() + static_cast<std::ptrdiff_t>(end));
    if (tag.isConstructed) {
        std::vector<ASN1Value> children;
        while (position_ < end) {
            // Tested before descending, so that nested input cannot drive the recursion past
            // maxDepth. An empty constructed value at the deepest level still passes, as the loop
            // does not run for it.
            if (depth + 1 > maxDepth) {
                throw ASN1Error::invalidFormat("Nesting deeper than " + std::to_string(maxDepth) + " levels");
            }
            children.push_back(parseValue(depth + 1));
        }
        // A child's length is checked against the whole data, not against its parent's end, so a
        // child can run past it. In 30 03 04 02 AA BB the parent ends at 5 but its child at 6,
        // which is caught here.
        if (position_ != end) throw ASN1Error::invalidFormat("Constructed value length mismatch");
        return ASN1Value(tag, std::move(children), std::move(raw));
    }
    Bytes content(data_.begin() + static_cast<std::ptrdiff_t>(position_),
                  data_.begin() + static_cast<std::ptrdiff_t>(end));
    position_ = end;
    return ASN1Value(tag, std::move(content), std::move(raw));
}

}  // namespace corvalis::x509
