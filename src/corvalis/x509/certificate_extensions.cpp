/*
 * Decodes the DER inside certificate extensions into plain structs and enforces structural rules
 * on the way. Each extension decoder parses the complete extnValue first, then checks the outer
 * type, then takes the contents in order; a violation ends in an ASN1Error, so no half-filled
 * struct is returned. GeneralName::decode is the shared core, used for alternative names,
 * authority key identifiers, name constraints and access descriptions. It accepts both plain
 * addresses and address-with-mask forms, because it does not know its context. The subtree decoder
 * then narrows the length to 8 or 32 bytes, and the alternative name decoder to 4 or 16.
 */
#include "corvalis/x509/certificate_extensions.h"

#include "corvalis/x509/asn1_parser.h"

namespace corvalis::x509 {

namespace {

/// Exactly one value filling the whole buffer.
ASN1Value readWhole(const Bytes& bytes) {
    ASN1Parser parser(bytes);
    ASN1Value value = parser.parse();
    // Without this test, bytes after the first value would be dropped silently and the extension
    // would be accepted in part.
    if (parser.hasMore()) throw ASN1Error::invalidFormat("Trailing data after extension value");
    return value;
}

const ASN1Value& requireSequence(const ASN1Value& value) {
    // The constructed flag matters as much as the tag: callers go on to read children(), which is
    // empty for a primitive value.
    if (!value.tag().isSequence() || !value.tag().isConstructed) {
        throw ASN1Error::typeMismatch("SEQUENCE", value.tag().description());
    }
    return value;
}

std::int64_t smallNonNegativeInteger(const ASN1Value& value) {
    const Bytes content = value.asInteger();
    // DER integers are two's complement, so a set high bit in the first octet means a negative
    // number.
    if (content.empty() || (content[0] & 0x80) != 0) throw ASN1Error::invalidFormat("INTEGER must be non-negative");
    // A leading 00 is allowed only where it keeps the next octet from looking negative: 00 80 is
    // 128, while 00 7F is refused because 7F alone says the same.
    if (content.size() > 1 && content[0] == 0x00 && (content[1] & 0x80) == 0) {
        throw ASN1Error::invalidFormat("INTEGER is not minimally encoded");
    }
    std::int64_t n = 0;
    for (auto b : content) {
        // Tested before the shift, since a larger n would overflow when moved up by 8 bits.
        // Content 01 00 passes and gives (1 << 8) | 0 = 256.
        if (n > (INT64_MAX >> 8)) throw ASN1Error::invalidFormat("INTEGER too large");
        n = (n << 8) | b;
    }
    return n;
}

std::string ia5Text(const ASN1Value& value) {
    for (auto b : value.content()) {
        // Only the bytes are checked, not an IA5String tag: GeneralName entries are implicitly
        // tagged, so the value carries a context tag instead.
        if (b >= 0x80) throw ASN1Error::invalidFormat("Invalid IA5String");
    }
    return std::string(value.content().begin(), value.content().end());
}

// Keeps the order of the entries and any duplicates.
std::vector<std::string> textsOf(const std::vector<GeneralName>& names, GeneralName::Kind kind) {
    std::vector<std::string> out;
    for (const auto& n : names) {
        if (n.kind == kind) out.push_back(n.text);
    }
    return out;
}

std::vector<GeneralName> decodeSubtrees(const ASN1Value& value) {
    // GeneralSubtrees ::= SEQUENCE SIZE (1..MAX) OF GeneralSubtree
    if (value.children().empty()) throw ASN1Error::invalidFormat("Empty GeneralSubtrees");
    std::vector<GeneralName> out;
    for (const auto& subtree : value.children()) {
        requireSequence(subtree);
        if (subtree.children().empty()) throw ASN1Error::invalidFormat("Empty GeneralSubtree");
        // The base is the first child, and the emptiness test above makes this index valid.
        GeneralName base = GeneralName::decode(subtree.children()[0]);
        // An iPAddress constraint is an address and a mask of the same length.
        if (base.kind == GeneralName::Kind::iPAddress && base.content.size() != 8 && base.content.size() != 32) {
            throw ASN1Error::invalidFormat("Invalid iPAddress constraint length");
        }
        out.push_back(std::move(base));
        // RFC 5280 section 4.2.1.10: minimum is zero (so, in DER, absent) and
        // maximum is absent; other bounds describe subtrees nobody can check.
        if (subtree.children().size() > 1) throw ASN1Error::invalidFormat("Unsupported GeneralSubtree bound");
    }
    return out;
}

}  // namespace

GeneralName GeneralName::decode(const ASN1Value& value) {
    // Kind values equal the context tag numbers 0 to 8, so this bound is what makes the cast below
    // yield a declared Kind.
    if (value.tag().tagClass != ASN1TagClass::contextSpecific || value.tag().tagNumber > 8) {
        throw ASN1Error::invalidFormat("Invalid GeneralName tag: " + value.tag().description());
    }
    GeneralName name;
    name.kind = static_cast<Kind>(value.tag().tagNumber);
    // These four forms wrap further DER and so must be constructed; the other five hold their
    // octets directly and must be primitive.
    const bool constructedKind = name.kind == Kind::otherName || name.kind == Kind::x400Address ||
                                 name.kind == Kind::directoryName || name.kind == Kind::ediPartyName;
    if (constructedKind != value.tag().isConstructed) throw ASN1Error::invalidFormat("Invalid GeneralName encoding");
    if (constructedKind) {
        // Keeps the complete encoding, including the outer context tag. Code that needs the Name
        // later has to parse these bytes again and take the single child.
        name.content = value.rawBytes();
        // The Name is decoded here only to reject a malformed one early; the result is thrown
        // away.
        if (name.kind == Kind::directoryName) {
            if (value.children().size() != 1) throw ASN1Error::invalidFormat("Invalid directoryName");
            (void)DistinguishedName::decode(value.children()[0]);
        }
        return name;
    }
    name.content = value.content();
    switch (name.kind) {
        case Kind::rfc822Name:
        case Kind::dNSName:
        case Kind::uniformResourceIdentifier: name.text = ia5Text(value); break;
        case Kind::iPAddress:
            if (value.content().size() != 4 && value.content().size() != 16 && value.content().size() != 8 &&
                value.content().size() != 32) {
                throw ASN1Error::invalidFormat("Invalid iPAddress length");
            }
            break;
        // Checked by decoding, but the raw octets stay in content, so a reader has to call
        // OID::fromDER again.
        case Kind::registeredID: (void)OID::fromDER(value.content()); break;
        default: break;
    }
    return name;
}

// Leaves the outer tag to the caller, since the list may sit under a SEQUENCE or, as in
// AuthorityKeyIdentifier, under a context tag. No children gives an empty list, not an error.
std::vector<GeneralName> decodeGeneralNames(const ASN1Value& sequence) {
    std::vector<GeneralName> out;
    for (const auto& child : sequence.children()) out.push_back(GeneralName::decode(child));
    return out;
}

BasicConstraints BasicConstraints::decode(const Bytes& extnValue) {
    const ASN1Value seq = readWhole(extnValue);
    requireSequence(seq);
    BasicConstraints bc;
    std::size_t i = 0;
    const auto& ch = seq.children();
    // Both fields are optional, and i moves only when one is consumed. An empty SEQUENCE therefore
    // decodes as a non-CA without a path length.
    if (i < ch.size() && ch[i].tag().isUniversal(1)) bc.isCA = ch[i++].asBoolean();
    // Whatever follows the optional BOOLEAN has to be an INTEGER; another type throws
    // typeMismatch, and a further element fails the count test below.
    if (i < ch.size()) bc.pathLenConstraint = smallNonNegativeInteger(ch[i++]);
    if (i != ch.size()) throw ASN1Error::invalidFormat("Invalid BasicConstraints");
    if (!bc.isCA) bc.pathLenConstraint.reset();
    return bc;
}

KeyUsage KeyUsage::decode(const Bytes& extnValue) {
    const ASN1Value value = readWhole(extnValue);
    const ASN1BitString bits = value.asBitString();
    // The nine named bits, 0 to 8, fit in two bytes.
    if (bits.data.size() > 2) throw ASN1Error::invalidFormat("Invalid KeyUsage length");
    KeyUsage usage;
    for (std::size_t byte = 0; byte < bits.data.size(); ++byte) {
        for (int bit = 0; bit < 8; ++bit) {
            // DER numbers named bits from the high end of the first byte, while usage.bits numbers
            // them from the low end. A data byte of 0x06 sets n = 5 and n = 6, so bits becomes
            // 0x60, which is keyCertSign plus cRLSign.
            if ((bits.data[byte] & (0x80 >> bit)) != 0) {
                const std::size_t n = byte * 8 + static_cast<std::size_t>(bit);
                if (n < 16) usage.bits = static_cast<std::uint16_t>(usage.bits | (1u << n));
            }
        }
    }
    // RFC 5280 section 4.2.1.3: at least one bit is set.
    if (usage.bits == 0) throw ASN1Error::invalidFormat("Empty KeyUsage");
    return usage;
}

bool ExtendedKeyUsage::contains(std::string_view dotted) const {
    // The text is parsed once and compared as an OID. Only an exact match counts, so no listed
    // purpose stands in for another.
    const OID wanted{dotted};
    for (const auto& p : purposes) {
        if (p == wanted) return true;
    }
    return false;
}

ExtendedKeyUsage ExtendedKeyUsage::decode(const Bytes& extnValue) {
    const ASN1Value seq = readWhole(extnValue);
    requireSequence(seq);
    if (seq.children().empty()) throw ASN1Error::invalidFormat("Empty ExtendedKeyUsage");
    ExtendedKeyUsage eku;
    for (const auto& child : seq.children()) eku.purposes.push_back(child.asObjectIdentifier());
    return eku;
}

std::vector<std::string> SubjectAlternativeNames::dnsNames() const { return textsOf(names, GeneralName::Kind::dNSName); }
std::vector<std::string> SubjectAlternativeNames::emailAddresses() const {
    return textsOf(names, GeneralName::Kind::rfc822Name);
}
std::vector<std::string> SubjectAlternativeNames::uris() const {
    return textsOf(names, GeneralName::Kind::uniformResourceIdentifier);
}
std::vector<Bytes> SubjectAlternativeNames::ipAddresses() const {
    std::vector<Bytes> out;
    for (const auto& n : names) {
        if (n.kind == GeneralName::Kind::iPAddress) out.push_back(n.content);
    }
    return out;
}

SubjectAlternativeNames SubjectAlternativeNames::decode(const Bytes& extnValue) {
    const ASN1Value seq = readWhole(extnValue);
    requireSequence(seq);
    if (seq.children().empty()) throw ASN1Error::invalidFormat("Empty SubjectAlternativeNames");
    SubjectAlternativeNames san{decodeGeneralNames(seq)};
    for (const auto& name : san.names) {
        // A name's address is 4 (IPv4) or 16 (IPv6) bytes; 8 and 32 are constraint forms.
        if (name.kind == GeneralName::Kind::iPAddress && name.content.size() != 4 && name.content.size() != 16) {
            throw ASN1Error::invalidFormat("Invalid iPAddress length");
        }
    }
    return san;
}

AuthorityKeyIdentifier AuthorityKeyIdentifier::decode(const Bytes& extnValue) {
    const ASN1Value seq = readWhole(extnValue);
    requireSequence(seq);
    AuthorityKeyIdentifier aki;
    std::uint64_t last = 0;
    bool any = false;
    for (const auto& child : seq.children()) {
        const auto& tag = child.tag();
        // Requires strictly ascending tags, which also rules out repeats: [0] then [2] passes,
        // while [2] then [1] or [0] twice fails. The any flag is needed because last starts at 0,
        // which would otherwise refuse a first tag of [0].
        if (tag.tagClass != ASN1TagClass::contextSpecific || tag.tagNumber > 2 || (any && tag.tagNumber <= last)) {
            throw ASN1Error::invalidFormat("Invalid AuthorityKeyIdentifier");
        }
        any = true;
        last = tag.tagNumber;
        // The key identifier and serial number are implicitly tagged primitives and the issuer is
        // a constructed list. A known tag in the wrong form drops through to the final else.
        if (tag.tagNumber == 0 && !tag.isConstructed) {
            aki.keyIdentifier = child.content();
        } else if (tag.tagNumber == 1 && tag.isConstructed) {
            aki.authorityCertIssuer = decodeGeneralNames(child);
        } else if (tag.tagNumber == 2 && !tag.isConstructed) {
            aki.authorityCertSerialNumber = child.content();
        } else {
            throw ASN1Error::invalidFormat("Invalid AuthorityKeyIdentifier");
        }
    }
    // RFC 5280 section 4.2.1.1: something to identify the key by; the issuer
    // name and serial number come together or not at all.
    if (!aki.keyIdentifier && !aki.authorityCertIssuer) throw ASN1Error::invalidFormat("Empty AuthorityKeyIdentifier");
    if (aki.keyIdentifier && aki.keyIdentifier->empty()) throw ASN1Error::invalidFormat("Empty keyIdentifier");
    if (aki.authorityCertIssuer.has_value() != aki.authorityCertSerialNumber.has_value()) {
        throw ASN1Error::invalidFormat("authorityCertIssuer and authorityCertSerialNumber must come together");
    }
    return aki;
}

SubjectKeyIdentifier SubjectKeyIdentifier::decode(const Bytes& extnValue) {
    const ASN1Value value = readWhole(extnValue);
    // The extnValue content is itself an encoded OCTET STRING, so one more layer comes off here:
    // 04 02 AB CD gives the identifier AB CD.
    SubjectKeyIdentifier ski{value.asOctetString()};
    if (ski.keyIdentifier.empty()) throw ASN1Error::invalidFormat("Empty SubjectKeyIdentifier");
    return ski;
}

bool NameConstraints::isEmpty() const {
    auto counts = [](const std::vector<GeneralName>& names) {
        for (const auto& n : names) {
            if (n.kind == GeneralName::Kind::dNSName || n.kind == GeneralName::Kind::rfc822Name ||
                n.kind == GeneralName::Kind::iPAddress || n.kind == GeneralName::Kind::uniformResourceIdentifier) {
                return true;
            }
        }
        return false;
    };
    return !counts(permittedSubtrees) && !counts(excludedSubtrees);
}

NameConstraints NameConstraints::decode(const Bytes& extnValue) {
    const ASN1Value seq = readWhole(extnValue);
    requireSequence(seq);
    NameConstraints nc;
    // [0] permittedSubtrees, then [1] excludedSubtrees, each at most once, at
    // least one of them (RFC 5280 section 4.2.1.10).
    std::size_t i = 0;
    const auto& ch = seq.children();
    // Each list is taken only at its expected position. If [1] comes before [0], the [0] is left
    // over, i stays below the child count, and the test below throws.
    if (i < ch.size() && ch[i].tag().isContext(0) && ch[i].tag().isConstructed) nc.permittedSubtrees = decodeSubtrees(ch[i++]);
    if (i < ch.size() && ch[i].tag().isContext(1) && ch[i].tag().isConstructed) nc.excludedSubtrees = decodeSubtrees(ch[i++]);
    if (i != ch.size()) throw ASN1Error::invalidFormat("Invalid NameConstraints");
    // An empty SEQUENCE passes the count test above with i equal to 0, so it needs a test of its
    // own.
    if (ch.empty()) throw ASN1Error::invalidFormat("Empty NameConstraints");
    return nc;
}

AuthorityInformationAccess AuthorityInformationAccess::decode(const Bytes& extnValue) {
    const ASN1Value seq = readWhole(extnValue);
    requireSequence(seq);
    AuthorityInformationAccess aia;
    for (const auto& child : seq.children()) {
        requireSequence(child);
        // An entry is a method OID followed by a location; checking for exactly two children first
        // makes both indexes below valid.
        if (child.children().size() != 2) throw ASN1Error::invalidFormat("Invalid AccessDescription");
        aia.descriptions.push_back({child.children()[0].asObjectIdentifier(), GeneralName::decode(child.children()[1])});
    }
    return aia;
}

}  // namespace corvalis::x509
