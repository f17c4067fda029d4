/*
 * Defines the named tag constants and turns raw numbers and tags into enumerators and text. The
 * conversions return nothing for a value without an enumerator, and ASN1Tag::description relies on
 * that: it asks universalTag for a name and, failing that, writes class and number in brackets.
 * The name table is indexed by the enumerator's value, so its order and that of ASN1UniversalTag
 * have to change together.
 */
#include "corvalis/x509/asn1_tag.h"

#include <array>

namespace corvalis::x509 {

// Matches the two class bits in place, so the caller has to mask an identifier octet with
// kASN1TagClassMask first: 0xA0 gives nothing, but masked to 0x80 it is contextSpecific.
std::optional<ASN1TagClass> asn1TagClassFromRaw(std::uint8_t raw) {
    switch (raw) {
        case 0x00: return ASN1TagClass::universal;
        case 0x40: return ASN1TagClass::application;
        case 0x80: return ASN1TagClass::contextSpecific;
        case 0xC0: return ASN1TagClass::private_;
        default: return std::nullopt;
    }
}

std::optional<ASN1UniversalTag> asn1UniversalTagFromRaw(std::uint8_t raw) {
    // The enumerators cover 0 to 30 without a gap, so this one test makes the cast valid.
    if (raw > 30) return std::nullopt;
    return static_cast<ASN1UniversalTag>(raw);
}

std::string description(ASN1UniversalTag tag) {
    // One entry for each number from 0 to 30, in order. The index below is not checked, so an
    // enumerator added without its name here would read past the end.
    static const std::array<const char*, 31> names = {
        "END-OF-CONTENT", "BOOLEAN", "INTEGER", "BIT STRING", "OCTET STRING", "NULL", "OBJECT IDENTIFIER",
        "ObjectDescriptor", "EXTERNAL", "REAL", "ENUMERATED", "EMBEDDED PDV", "UTF8String", "RELATIVE-OID",
        "TIME", "RESERVED", "SEQUENCE", "SET", "NumericString", "PrintableString", "T61String",
        "VideotexString", "IA5String", "UTCTime", "GeneralizedTime", "GraphicString", "VisibleString",
        "GeneralString", "UniversalString", "CHARACTER STRING", "BMPString"};
    return names[static_cast<std::size_t>(tag)];
}

// Defined outside the class because ASN1Tag is still incomplete inside its own body. The constexpr
// constructor lets them be initialized at compile time, so static initializers elsewhere can use
// them. SEQUENCE and SET are constructed; DER writes the other types below as primitive.
const ASN1Tag ASN1Tag::sequence{ASN1UniversalTag::sequence, true};
const ASN1Tag ASN1Tag::set{ASN1UniversalTag::set, true};
const ASN1Tag ASN1Tag::integer{ASN1UniversalTag::integer, false};
const ASN1Tag ASN1Tag::objectIdentifier{ASN1UniversalTag::objectIdentifier, false};
const ASN1Tag ASN1Tag::bitString{ASN1UniversalTag::bitString, false};
const ASN1Tag ASN1Tag::octetString{ASN1UniversalTag::octetString, false};
const ASN1Tag ASN1Tag::null{ASN1UniversalTag::null, false};
const ASN1Tag ASN1Tag::boolean{ASN1UniversalTag::boolean, false};
const ASN1Tag ASN1Tag::utcTime{ASN1UniversalTag::utcTime, false};
const ASN1Tag ASN1Tag::generalizedTime{ASN1UniversalTag::generalizedTime, false};
const ASN1Tag ASN1Tag::utf8String{ASN1UniversalTag::utf8String, false};
const ASN1Tag ASN1Tag::printableString{ASN1UniversalTag::printableString, false};
const ASN1Tag ASN1Tag::ia5String{ASN1UniversalTag::ia5String, false};

std::optional<ASN1UniversalTag> ASN1Tag::universalTag() const {
    // The number is tested at its full 64 bits before the cast to an 8-bit enumerator; otherwise
    // 258 would be cut down to 2 and pass for INTEGER.
    if (tagClass != ASN1TagClass::universal || tagNumber > 30) return std::nullopt;
    return static_cast<ASN1UniversalTag>(tagNumber);
}

std::string ASN1Tag::description() const {
    std::string text;
    if (auto u = universalTag()) {
        // The qualification is needed because the member function of the same name hides the free
        // one.
        text = x509::description(*u);
    } else {
        const char* word = "UNIVERSAL";
        switch (tagClass) {
            // Reached only for universal numbers above 30, as the smaller ones were named above.
            case ASN1TagClass::universal: word = "UNIVERSAL"; break;
            case ASN1TagClass::application: word = "APPLICATION"; break;
            case ASN1TagClass::contextSpecific: word = "CONTEXT"; break;
            case ASN1TagClass::private_: word = "PRIVATE"; break;
        }
        text = std::string("[") + word + " " + std::to_string(tagNumber) + "]";
    }
    // Added to named and bracketed tags alike, so tags that differ only in this bit have different
    // texts.
    if (isConstructed) text += " (constructed)";
    return text;
}

}  // namespace corvalis::x509
