/*
 * Turns a parsed ASN.1 Name into lists of attributes and renders those as text. Decoding keeps the
 * original bytes beside the split-up attributes, and sorts each RDN so that equality and hash do
 * not depend on the order an encoder chose. Text is produced on demand: the attribute's tag picks
 * a character decoder, the result is escaped, and anything that cannot be decoded falls back to
 * hex. The single-attribute getters and the full string form share that path, so both return
 * escaped text.
 */
#include "corvalis/x509/x509_name.h"

#include <algorithm>
#include <cstdio>

#include "corvalis/x509/utf8_encoding.h"

namespace corvalis::x509 {

namespace {

// Reads four octets per character, high octet first: 00 01 F6 00 becomes U+1F600. Empty input
// gives an empty string, not a failure.
std::optional<std::string> decodeUTF32BE(const Bytes& bytes) {
    if (bytes.size() % 4 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        // The casts come before the shifts because an octet would otherwise promote to int, and
        // 0x80 or more shifted by 24 does not fit a signed int.
        const std::uint32_t cp = (static_cast<std::uint32_t>(bytes[i]) << 24) | (static_cast<std::uint32_t>(bytes[i + 1]) << 16) |
                                 (static_cast<std::uint32_t>(bytes[i + 2]) << 8) | bytes[i + 3];
        // Surrogates and values above U+10FFFF are not characters and have no valid UTF-8 form, so
        // one of them fails the whole value.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        appendUTF8(out, cp);
    }
    return out;
}

std::optional<std::string> directoryString(const NameAttribute& a) {
    if (a.valueTag.tagClass != ASN1TagClass::universal || a.valueTag.isConstructed) return std::nullopt;
    // Universal tag numbers: 12 UTF8String, 19 PrintableString, 22 IA5String, 26 VisibleString, 18
    // NumericString, 20 TeletexString (read as Latin-1), 30 BMPString, 28 UniversalString.
    switch (a.valueTag.tagNumber) {
        case 12:
        case 19:
        case 22:
        case 26:
        case 18: return decodeUTF8(a.value);
        case 20: return decodeLatin1(a.value);
        case 30: return decodeUTF16BE(a.value);
        case 28: return decodeUTF32BE(a.value);
        default: return std::nullopt;
    }
}

std::string escapeRFC4514(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool special = c == '"' || c == '+' || c == ',' || c == ';' || c == '<' || c == '>' || c == '\\';
        const bool leading = i == 0 && (c == ' ' || c == '#');
        const bool trailing = i + 1 == text.size() && c == ' ';
        if (c == '\0') {
            out += "\\00";
        } else if (special || leading || trailing) {
            out += '\\';
            out += c;
        } else {
            out += c;
        }
    }
    return out;
}

std::string typeName(const OID& type) {
    const std::string dotted = type.dotNotation();
    if (dotted == "2.5.4.3") return "CN";
    if (dotted == "2.5.4.6") return "C";
    if (dotted == "2.5.4.7") return "L";
    if (dotted == "2.5.4.8") return "ST";
    if (dotted == "2.5.4.10") return "O";
    if (dotted == "2.5.4.11") return "OU";
    if (dotted == "2.5.4.9") return "STREET";
    if (dotted == "0.9.2342.19200300.100.1.25") return "DC";
    if (dotted == "1.2.840.113549.1.9.1") return "E";
    return dotted;
}

}  // namespace

std::string NameAttribute::valueText() const {
    if (auto text = directoryString(*this)) return escapeRFC4514(*text);
    std::string hex = "#";
    // Room for two hex digits and the terminating NUL.
    char buf[4];
    for (auto b : valueEncoding) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        hex += buf;
    }
    return hex;
}

DistinguishedName DistinguishedName::decode(const ASN1Value& value) {
    if (!value.tag().isSequence() || !value.tag().isConstructed) {
        throw ASN1Error::typeMismatch("SEQUENCE", value.tag().description());
    }
    DistinguishedName name;
    // The bytes are kept as received; the sorting below reorders only the decoded attributes.
    name.der = value.rawBytes();
    for (const auto& rdnValue : value.children()) {
        if (!rdnValue.tag().isSet() || !rdnValue.tag().isConstructed) {
            throw ASN1Error::typeMismatch("SET", rdnValue.tag().description());
        }
        // An RDN without attributes is rejected, while an outer SEQUENCE without RDNs is accepted
        // and gives an empty name.
        if (rdnValue.children().empty()) throw ASN1Error::invalidFormat("Empty RelativeDistinguishedName");
        RelativeDistinguishedName rdn;
        for (const auto& atv : rdnValue.children()) {
            // The count is checked before children()[0] and children()[1] are read.
            if (!atv.tag().isSequence() || atv.children().size() != 2) {
                throw ASN1Error::invalidFormat("Invalid AttributeTypeAndValue");
            }
            NameAttribute attribute;
            attribute.type = atv.children()[0].asObjectIdentifier();
            const ASN1Value& v = atv.children()[1];
            attribute.valueTag = v.tag();
            attribute.value = v.content();
            attribute.valueEncoding = v.rawBytes();
            attribute.encoding = atv.rawBytes();
            rdn.push_back(std::move(attribute));
        }
        // Equality compares attributes position by position, so two encodings of the same set must
        // end up in one order.
        std::sort(rdn.begin(), rdn.end(),
                  [](const NameAttribute& a, const NameAttribute& b) { return a.encoding < b.encoding; });
        name.rdns.push_back(std::move(rdn));
    }
    return name;
}

// Returns the first match from the first RDN onwards, in escaped form: an organization "Acme,
// Inc." comes back as "Acme\, Inc.".
std::optional<std::string> X509Name::findAttribute(std::string_view dottedType) const {
    const OID type{dottedType};
    for (const auto& rdn : name_.rdns) {
        for (const auto& attribute : rdn) {
            if (attribute.type == type) return attribute.valueText();
        }
    }
    return std::nullopt;
}

std::optional<std::string> X509Name::commonName() const { return findAttribute("2.5.4.3"); }
std::optional<std::string> X509Name::organization() const { return findAttribute("2.5.4.10"); }
std::optional<std::string> X509Name::organizationalUnit() const { return findAttribute("2.5.4.11"); }
std::optional<std::string> X509Name::country() const { return findAttribute("2.5.4.6"); }
std::optional<std::string> X509Name::stateOrProvince() const { return findAttribute("2.5.4.8"); }
std::optional<std::string> X509Name::locality() const { return findAttribute("2.5.4.7"); }

std::string X509Name::string() const {
    std::string out;
    // Walks backwards, so C=US, O=Acme, CN=a in the certificate prints as "CN=a,O=Acme,C=US".
    for (auto it = name_.rdns.rbegin(); it != name_.rdns.rend(); ++it) {
        if (!out.empty()) out += ',';
        bool first = true;
        for (const auto& attribute : *it) {
            if (!first) out += '+';
            first = false;
            out += typeName(attribute.type) + "=" + attribute.valueText();
        }
    }
    return out;
}

// Mixes in just the type and value encoding, the fields equality compares, so equal names hash
// alike. Adding another field here, such as der, could break that.
std::size_t X509Name::hash() const {
    std::size_t h = 1469598103934665603ULL;
    for (const auto& rdn : name_.rdns) {
        for (const auto& attribute : rdn) {
            h = (h ^ std::hash<OID>{}(attribute.type)) * 1099511628211ULL;
            for (auto b : attribute.valueEncoding) h = (h ^ b) * 1099511628211ULL;
        }
        // Marks the end of an RDN, so two attributes in one RDN and the same two in separate RDNs
        // feed different input to the hash.
        h = (h ^ 0x2B) * 1099511628211ULL;
    }
    return h;
}

}  // namespace corvalis::x509
