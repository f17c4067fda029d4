/*
 * Models the identifier octets of a DER value, for reading and writing alike. An ASN1Tag holds
 * class, constructed bit and number as separate fields, while the enumerators and masks keep the
 * bit positions of the encoded octet, so code can convert between the two with plain AND and OR.
 * Tags are compared in two ways: equality looks at all three fields, the is... predicates only at
 * class and number.
 */
#pragma once
// The identifier of a DER value: class, constructed bit and tag number.

#include <cstdint>
#include <optional>
#include <string>

namespace corvalis::x509 {

// The values are the top two bits of the identifier octet, left in place: 0xA3 masked with
// kASN1TagClassMask is 0x80, contextSpecific. Renumbering them would break the direct casts
// between octet and enumerator.
enum class ASN1TagClass : std::uint8_t {
    universal = 0x00,
    application = 0x40,
    contextSpecific = 0x80,
    // The underscore is there because private is a keyword.
    private_ = 0xC0,
};

inline constexpr std::uint8_t kASN1TagClassMask = 0xC0;
std::optional<ASN1TagClass> asn1TagClassFromRaw(std::uint8_t raw);

// The values are the tag numbers as encoded and also index the table of names, so they must stay
// contiguous from 0 to 30.
enum class ASN1UniversalTag : std::uint8_t {
    endOfContent = 0,
    boolean = 1,
    integer = 2,
    bitString = 3,
    octetString = 4,
    null = 5,
    objectIdentifier = 6,
    objectDescriptor = 7,
    external = 8,
    real = 9,
    enumerated = 10,
    embeddedPDV = 11,
    utf8String = 12,
    relativeOID = 13,
    time = 14,
    reserved = 15,
    sequence = 16,
    set = 17,
    numericString = 18,
    printableString = 19,
    t61String = 20,
    videotexString = 21,
    ia5String = 22,
    utcTime = 23,
    generalizedTime = 24,
    graphicString = 25,
    visibleString = 26,
    generalString = 27,
    universalString = 28,
    characterString = 29,
    bmpString = 30,
};

// Takes the bare tag number, without class or constructed bits; a number above 30 gives nothing.
std::optional<ASN1UniversalTag> asn1UniversalTagFromRaw(std::uint8_t raw);
/// "SEQUENCE", "OCTET STRING", "UTF8String", ...
std::string description(ASN1UniversalTag tag);

struct ASN1Tag {
    ASN1TagClass tagClass = ASN1TagClass::universal;
    bool isConstructed = false;
    // Wider than the five bits of the first octet, since the long form can carry larger numbers.
    std::uint64_t tagNumber = 0;

    // Together with the class mask, these split the first octet: 0x30 is 0x20 for constructed plus
    // 16 for SEQUENCE.
    static constexpr std::uint8_t constructedMask = 0x20;
    static constexpr std::uint8_t tagNumberMask = 0x1F;
    // Equal to tagNumberMask because the mark is all five number bits set; hence 30 is the largest
    // number that fits in the first octet.
    static constexpr std::uint8_t longFormIndicator = 0x1F;

    // Gives universal, primitive, number 0, which is the endOfContent tag.
    constexpr ASN1Tag() = default;
    constexpr ASN1Tag(ASN1TagClass cls, bool constructed, std::uint64_t number)
        : tagClass(cls), isConstructed(constructed), tagNumber(number) {}
    constexpr ASN1Tag(ASN1UniversalTag universal, bool constructed)
        : tagClass(ASN1TagClass::universal), isConstructed(constructed), tagNumber(static_cast<std::uint64_t>(universal)) {}

    static constexpr ASN1Tag contextSpecific(std::uint64_t number, bool constructed) {
        return {ASN1TagClass::contextSpecific, constructed, number};
    }

    // These include the constructed bit, so comparing with ASN1Tag::sequence also demands a
    // constructed value.
    static const ASN1Tag sequence;
    static const ASN1Tag set;
    static const ASN1Tag integer;
    static const ASN1Tag objectIdentifier;
    static const ASN1Tag bitString;
    static const ASN1Tag octetString;
    static const ASN1Tag null;
    static const ASN1Tag boolean;
    static const ASN1Tag utcTime;
    static const ASN1Tag generalizedTime;
    static const ASN1Tag utf8String;
    static const ASN1Tag printableString;
    static const ASN1Tag ia5String;

    // Nothing for another class or a number above 30; the constructed bit plays no part.
    [[nodiscard]] std::optional<ASN1UniversalTag> universalTag() const;
    // Leaves out the constructed bit, so isSequence() also holds for a tag with isConstructed
    // false, which is not equal to ASN1Tag::sequence.
    [[nodiscard]] bool isUniversal(std::uint64_t number) const {
        return tagClass == ASN1TagClass::universal && tagNumber == number;
    }
    [[nodiscard]] bool isSequence() const { return isUniversal(16); }
    [[nodiscard]] bool isSet() const { return isUniversal(17); }
    [[nodiscard]] bool isInteger() const { return isUniversal(2); }
    [[nodiscard]] bool isObjectIdentifier() const { return isUniversal(6); }
    [[nodiscard]] bool isBitString() const { return isUniversal(3); }
    [[nodiscard]] bool isOctetString() const { return isUniversal(4); }
    // The number means something only within the enclosing structure, so the caller has to know
    // which field it expects. Primitive and constructed tags both match.
    [[nodiscard]] bool isContext(std::uint64_t number) const {
        return tagClass == ASN1TagClass::contextSpecific && tagNumber == number;
    }

    /// "SEQUENCE (constructed)", "[CONTEXT 0] (constructed)", "[UNIVERSAL 31]".
    [[nodiscard]] std::string description() const;

    // Compares class, constructed bit and number, so [CONTEXT 0] differs from [CONTEXT 0]
    // (constructed).
    friend constexpr bool operator==(const ASN1Tag&, const ASN1Tag&) = default;
};

}  // namespace corvalis::x509
