// Name checks of the chain validator: host names (RFC 6125), the syntax of a
// leaf's subject alternative names, and the CAs' DNS name constraints.

#include <arpa/inet.h>
#include <locale.h>
#include <netinet/in.h>
#include <wctype.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvalis/x509/asn1_parser.h"
#include "corvalis/x509/utf8_encoding.h"
#include "corvalis/x509/x509_validator.h"

namespace corvalis::x509 {

namespace {

// Created on the first call and kept for the life of the process; initialization of a
// function-local static is thread-safe in C++. newlocale returns null where the system has no
// C.UTF-8 locale, so callers must test the result. Using a separate locale object keeps the
// results independent of the process-wide setlocale setting.
locale_t utf8Locale() {
    static const locale_t locale = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        return l;
    }();
    return locale;
}

/// Code points of UTF-8 text; bytes that do not decode stand for themselves.
std::u32string codePoints(const std::string& text) {
    std::u32string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        // The lead byte decides the sequence length. 0 marks a byte that cannot start a sequence,
        // such as a stray continuation byte.
        std::size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
        char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        // The length test comes first, so the loop below cannot index past the end of a truncated
        // sequence.
        bool ok = len != 0 && i + len <= text.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (c & 0x3F);
        }
        if (!ok) {
            // ASCII always decodes, so b is at least 0x80 here and the stored value lies in 0xDC80
            // to 0xDCFF: byte FF becomes 0xDCFF. Only this one byte is consumed, and decoding
            // resumes at the next.
            out.push_back(0xDC00 + b);  // lone byte, kept distinct from every real character
            ++i;
            continue;
        }
        out.push_back(cp);
        i += len;
    }
    return out;
}

std::string toUTF8(const std::u32string& cps) {
    std::string out;
    for (char32_t cp : cps) {
        // Undoes the mapping codePoints uses for bytes it cannot decode, so 0xDCFF is written as
        // the single byte FF. The two ranges have to stay in step.
        if (cp >= 0xDC80 && cp <= 0xDCFF) {
            out += static_cast<char>(cp - 0xDC00);
        } else {
            appendUTF8(out, cp);
        }
    }
    return out;
}

// ASCII letters are folded by hand, so ordinary host names work even when the locale is missing;
// other characters then stay as they are. Code points standing for undecodable bytes are skipped,
// so that toUTF8 can restore those bytes.
std::string lowercase(const std::string& text) {
    std::u32string cps = codePoints(text);
    const locale_t locale = utf8Locale();
    for (auto& cp : cps) {
        if (cp < 0x80) {
            if (cp >= 'A' && cp <= 'Z') cp = cp - 'A' + 'a';
        } else if (locale != static_cast<locale_t>(nullptr) && !(cp >= 0xDC80 && cp <= 0xDCFF)) {
            cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), locale));
        }
    }
    return toUTF8(cps);
}

// Without the locale, characters outside ASCII count as neither letter nor digit, and
// isValidDNSName then refuses labels that contain them.
bool isLetterOrDigit(char32_t cp) {
    if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
    if (cp >= 0xDC80 && cp <= 0xDCFF) return false;
    const locale_t locale = utf8Locale();
    return locale != static_cast<locale_t>(nullptr) && iswalnum_l(static_cast<wint_t>(cp), locale) != 0;
}

// With keepEmpty, "a..b" gives "a", "" and "b"; without it, "a" and "b". Empty text gives one
// empty piece or none. isValidDNSName asks for the empty pieces so that it can refuse them.
std::vector<std::string> split(const std::string& text, char separator, bool keepEmpty) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = text.find(separator, start);
        const std::string piece = text.substr(start, at == std::string::npos ? std::string::npos : at - start);
        if (keepEmpty || !piece.empty()) pieces.push_back(piece);
        if (at == std::string::npos) break;
        start = at + 1;
    }
    return pieces;
}

bool endsWith(const std::string& text, const std::string& suffix) {
    // The size test has to come first, because the subtraction would wrap around for a suffix
    // longer than the text.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

/// Name N within constraint K, both lowercased: K is empty; N equals K; or K
/// starts with "." and N ends with K or equals K without the dot; or N ends
/// with "." + K.
bool withinDNSConstraint(const std::string& n, const std::string& k) {
    // RFC 5280 section 4.2.1.10: every name adds labels to the left of an
    // empty constraint.
    if (k.empty() || n == k) return true;
    if (!k.empty() && k.front() == '.') {
        return endsWith(n, k) || (n.size() + 1 == k.size() && k.compare(1, std::string::npos, n) == 0);
    }
    return n.size() > k.size() && n[n.size() - k.size() - 1] == '.' && endsWith(n, k);
}

/// Whether some host name that the lowercased wildcard "*.S" can match falls
/// within the lowercased constraint K: either S itself lies within K (then
/// the literal test above already says so), or K is one label followed by S.
bool wildcardReachesDNSConstraint(const std::string& n, const std::string& k) {
    if (n.size() < 2 || n[0] != '*' || n[1] != '.') return false;
    const std::string_view suffix = std::string_view(n).substr(2);
    const std::string_view base = !k.empty() && k.front() == '.' ? std::string_view(k).substr(1) : std::string_view(k);
    // The 2 stands for a label of at least one character and its dot. The test also keeps the
    // subtraction below from wrapping around.
    if (base.size() < suffix.size() + 2 || base.substr(base.size() - suffix.size()) != suffix) return false;
    const std::size_t labelLength = base.size() - suffix.size() - 1;
    return base[labelLength] == '.' && base.find('.') == labelLength;
}

/// Address within address/mask constraint: same family and equal under the mask.
bool withinIPConstraint(const Bytes& address, const Bytes& constraint) {
    // The constraint holds the address followed by its mask, so a 4-byte address needs 8 bytes and
    // a 16-byte one needs 32. An IPv4 name therefore lies outside every IPv6 constraint, and the
    // reverse.
    if (constraint.size() != address.size() * 2) return false;
    for (std::size_t i = 0; i < address.size(); ++i) {
        const std::uint8_t mask = constraint[address.size() + i];
        if ((address[i] & mask) != (constraint[i] & mask)) return false;
    }
    return true;
}

/// One attribute value in comparable form: directory strings with ASCII case
/// folded and runs of spaces collapsed (RFC 5280 section 7.1), other values as encoded.
std::string canonicalValue(const NameAttribute& attribute) {
    const auto& tag = attribute.valueTag;
    const bool text = tag.tagClass == ASN1TagClass::universal &&
                      (tag.tagNumber == 12 || tag.tagNumber == 19 || tag.tagNumber == 22);
    // The "#" and quote prefixes keep an encoded value from ever equalling a text value. The three
    // text types share one prefix, so the same words as UTF8String and as PrintableString compare
    // equal.
    if (!text) return "#" + std::string(attribute.valueEncoding.begin(), attribute.valueEncoding.end());
    std::string out = "\"";
    bool space = false;
    for (auto b : attribute.value) {
        char c = static_cast<char>(b);
        if (c == ' ') {
            space = true;
            continue;
        }
        // A space is written only once another character follows it, which drops trailing spaces.
        // The size test drops leading ones, as out then holds just the quote. "  Example   CA "
        // becomes "example ca" after the quote.
        if (space && out.size() > 1) out += ' ';
        space = false;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        out += c;
    }
    return out;
}

/// A Name as lists of (type, canonical value) per RDN.
using CanonicalName = std::vector<std::vector<std::pair<std::string, std::string>>>;

CanonicalName canonicalName(const DistinguishedName& name) {
    CanonicalName out;
    for (const auto& rdn : name.rdns) {
        std::vector<std::pair<std::string, std::string>> attributes;
        for (const auto& a : rdn) attributes.emplace_back(a.type.dotNotation(), canonicalValue(a));
        // An RDN is a set, so the order of its attributes carries no meaning; sorting lets two
        // RDNs be compared position by position.
        std::sort(attributes.begin(), attributes.end());
        out.push_back(std::move(attributes));
    }
    return out;
}

/// The name starts with the constraint's RDNs (RFC 5280 section 4.2.1.10).
bool withinDirectoryConstraint(const CanonicalName& name, const CanonicalName& constraint) {
    // Guards std::equal, which reads as many elements from name as the constraint has. RDNs count
    // from the front: C=US, O=A covers C=US, O=A, CN=x but not C=US alone. An empty constraint
    // covers every name.
    if (constraint.size() > name.size()) return false;
    return std::equal(constraint.begin(), constraint.end(), name.begin());
}

std::optional<DistinguishedName> directoryNameOf(const GeneralName& name) {
    try {
        // For a directoryName, content is the full encoding with its context tag, so the Name is
        // the single child of the parsed value. ASN1Error is turned into nullopt.
        ASN1Parser parser(name.content);
        const ASN1Value value = parser.parse();
        if (value.children().size() != 1) return std::nullopt;
        return DistinguishedName::decode(value.children()[0]);
    } catch (const ASN1Error&) {
        return std::nullopt;
    }
}

// Names of these forms are not compared; they are refused whenever a constraint of the same form
// exists. Adding a check for another form means changing this function, namesOf,
// PreparedConstraints::prepare and the counting functions together.
bool isUncheckedForm(GeneralName::Kind kind) {
    return kind != GeneralName::Kind::dNSName && kind != GeneralName::Kind::iPAddress &&
           kind != GeneralName::Kind::directoryName;
}

std::string formText(const GeneralName& name) {
    switch (name.kind) {
        case GeneralName::Kind::rfc822Name: return "email:" + name.text;
        case GeneralName::Kind::uniformResourceIdentifier: return "URI:" + name.text;
        case GeneralName::Kind::otherName: return "othername:<unsupported>";
        case GeneralName::Kind::x400Address: return "X400Name:<unsupported>";
        case GeneralName::Kind::ediPartyName: return "EdiPartyName:<unsupported>";
        case GeneralName::Kind::registeredID:
            // This text goes into a violation message, so a decoding error must not escape and
            // replace the violation being reported.
            try {
                return "Registered ID:" + OID::fromDER(name.content).dotNotation();
            } catch (const ASN1Error&) {
                return "Registered ID:<unsupported>";
            }
        default: return "<unsupported>";
    }
}

/// The names of one certificate that name constraints apply to.
struct CertificateNames {
    // dns and dnsLower are parallel, as are directory and directoryCanonical: index i means the
    // same name in both. Comparisons use the folded form and error messages the original.
    std::vector<std::string> dns;       // presented DNS identifiers as written
    std::vector<std::string> dnsLower;  // the same, lowercased
    std::vector<Bytes> ip;
    std::vector<DistinguishedName> directory;
    std::vector<CanonicalName> directoryCanonical;
    std::vector<GeneralName> unchecked;  // names of the forms no check here evaluates
};

CertificateNames namesOf(const X509Certificate& certificate) {
    CertificateNames names;
    // This includes the commonName fallback, so a certificate without dNSName entries has its
    // commonName held to the DNS constraints.
    names.dns = presentedDNSIdentifiers(certificate);
    for (const auto& n : names.dns) names.dnsLower.push_back(lowercase(n));
    // An empty subject is left out; otherwise a permitted directoryName subtree with at least one
    // RDN would refuse it.
    if (!certificate.subject().rdnSequence().empty()) names.directory.push_back(certificate.subject().distinguishedName());
    // RFC 5280 section 4.2.1.10: an emailAddress in the subject is an rfc822Name too.
    const OID emailAddress{"1.2.840.113549.1.9.1"};
    for (const auto& rdn : certificate.subject().rdnSequence()) {
        for (const auto& a : rdn) {
            if (a.type == emailAddress) {
                GeneralName email;
                email.kind = GeneralName::Kind::rfc822Name;
                email.text = std::string(a.value.begin(), a.value.end());
                // Filed as unchecked, so an rfc822Name constraint in a CA above refuses this
                // certificate even if the address would fit.
                names.unchecked.push_back(std::move(email));
            }
        }
    }
    if (const auto san = certificate.sharedSubjectAlternativeNames()) {
        for (const auto& n : san->names) {
            if (n.kind == GeneralName::Kind::iPAddress) {
                names.ip.push_back(n.content);
            } else if (n.kind == GeneralName::Kind::directoryName) {
                if (auto dn = directoryNameOf(n)) names.directory.push_back(std::move(*dn));
            } else if (isUncheckedForm(n.kind)) {
                names.unchecked.push_back(n);
            }
        }
    }
    // Runs after both the subject and the alternative names have been added, which keeps the two
    // directory lists aligned.
    for (const auto& dn : names.directory) names.directoryCanonical.push_back(canonicalName(dn));
    return names;
}

/// One number for each name form that name constraints check.
template <typename T>
struct PerNameForm {
    T dns = 0;
    T ip = 0;
    T directory = 0;
};

/// How many names of each checked form a certificate presents: what namesOf gives, counted
/// without being built.
using NameCounts = PerNameForm<std::size_t>;

// Has to stay in step with namesOf: verifyNameConstraints sets its limit on work by these counts,
// and a form missed here would be compared without being charged.
NameCounts countNames(const X509Certificate& certificate) {
    NameCounts counts;
    const auto san = certificate.sharedSubjectAlternativeNames();
    if (san) {
        for (const auto& n : san->names) {
            if (n.kind == GeneralName::Kind::dNSName) ++counts.dns;
            if (n.kind == GeneralName::Kind::iPAddress) ++counts.ip;
            // The decoder has read the Name already, so namesOf keeps every one.
            if (n.kind == GeneralName::Kind::directoryName) ++counts.directory;
        }
    }
    // Mirrors presentedDNSIdentifiers, which falls back to a single commonName when there are no
    // dNSName entries.
    if (counts.dns == 0 && certificate.subject().commonName()) counts.dns = 1;
    if (!certificate.subject().rdnSequence().empty()) ++counts.directory;
    return counts;
}

/// What comparing one name of each form with every constraint of that form costs: a
/// constraint counts once per 256 bytes it holds (at least once).
using ConstraintWeights = PerNameForm<std::int64_t>;

ConstraintWeights weigh(const NameConstraints& constraints) {
    ConstraintWeights weights;
    for (const auto* subtrees : {&constraints.permittedSubtrees, &constraints.excludedSubtrees}) {
        for (const auto& n : *subtrees) {
            if (n.kind == GeneralName::Kind::dNSName) {
                // Long constraints cost more to compare: 600 bytes weigh 1 + 600 / 256 = 3.
                // Addresses are at most 32 bytes, so they weigh a flat 1.
                weights.dns += 1 + static_cast<std::int64_t>(n.text.size() / 256);
            } else if (n.kind == GeneralName::Kind::iPAddress) {
                weights.ip += 1;
            } else if (n.kind == GeneralName::Kind::directoryName) {
                weights.directory += 1 + static_cast<std::int64_t>(n.content.size() / 256);
            }
        }
    }
    return weights;
}

/// Comparisons the check of names counted so against constraints weighed so makes.
std::int64_t comparisons(const NameCounts& names, const ConstraintWeights& weights) {
    const auto count = [](std::size_t n, std::int64_t weight) {
        // Saturates instead of overflowing; anything this large is refused anyway.
        const auto c = static_cast<std::int64_t>(n);
        // Dividing instead of multiplying detects the overflow before it happens. The cap is a
        // quarter of the range so that the three terms summed below, plus the capped running total
        // in verifyNameConstraints, still fit in an int64. Three DNS names against a weight of 5
        // cost 15.
        if (weight != 0 && c > INT64_MAX / 4 / weight) return INT64_MAX / 4;
        return c * weight;
    };
    return count(names.dns, weights.dns) + count(names.ip, weights.ip) + count(names.directory, weights.directory);
}

}  // namespace

// One CA's constraints in comparable form, prepared once and then applied to each certificate
// checked below that CA. The names pointer is not owned and must be set before
// verifyNameAgainstConstraints, which dereferences it without a test.
struct X509Validator::PreparedConstraints {
    struct Subtrees {
        std::vector<std::string> dns;  // lowercased
        std::vector<Bytes> ip;
        std::vector<CanonicalName> directory;
        std::uint32_t uncheckedForms = 0;  // bit n: a constraint of GeneralName kind n
    };
    Subtrees permitted;
    Subtrees excluded;
    const CertificateNames* names = nullptr;  // of the certificate being checked

    static Subtrees prepare(const std::vector<GeneralName>& subtrees) {
        Subtrees out;
        for (const auto& n : subtrees) {
            if (n.kind == GeneralName::Kind::dNSName) {
                out.dns.push_back(lowercase(n.text));
            } else if (n.kind == GeneralName::Kind::iPAddress) {
                out.ip.push_back(n.content);
            } else if (n.kind == GeneralName::Kind::directoryName) {
                // The decoder has read the Name already; a failure here cannot happen.
                if (auto dn = directoryNameOf(n)) out.directory.push_back(canonicalName(*dn));
            } else {
                // Only the presence of such a form is remembered, not its text: an rfc822Name
                // constraint (kind 1) sets 0x2 and a URI constraint (kind 6) sets 0x40.
                out.uncheckedForms |= 1u << static_cast<unsigned>(n.kind);
            }
        }
        return out;
    }
    [[nodiscard]] bool uncheckedForm(GeneralName::Kind kind) const {
        // Permitted and excluded are merged because a form that cannot be evaluated leads to
        // refusal from either list.
        return ((permitted.uncheckedForms | excluded.uncheckedForms) & (1u << static_cast<unsigned>(kind))) != 0;
    }
};

// The commonName is used only when the alternative names hold no dNSName; once one is present, the
// commonName is ignored. Host name matching and DNS constraints both rely on this list, so a
// change affects both.
std::vector<std::string> presentedDNSIdentifiers(const X509Certificate& certificate) {
    if (const auto san = certificate.sharedSubjectAlternativeNames()) {
        auto names = san->dnsNames();
        if (!names.empty()) return names;
    }
    if (auto cn = certificate.subject().commonName()) return {*cn};
    return {};
}

bool X509Validator::matchHostname(const std::string& pattern, const std::string& hostname) {
    const std::string p = lowercase(pattern);
    const std::string h = lowercase(hostname);
    if (p == h) return true;
    if (p.size() >= 2 && p[0] == '*' && p[1] == '.') {
        const std::string suffix = p.substr(2);
        const auto pieces = split(h, '.', false);
        if (pieces.size() >= 2) {
            std::string rest;
            for (std::size_t i = 1; i < pieces.size(); ++i) {
                if (i > 1) rest += '.';
                rest += pieces[i];
            }
            return rest == suffix;
        }
    }
    return false;
}

std::optional<Bytes> parseIPAddressLiteral(const std::string& text) {
    // c_str() ends at the first NUL for inet_pton, so without this test an address followed by a
    // NUL and more text would be taken for the address alone.
    if (text.find('\0') != std::string::npos) return std::nullopt;
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        // inet_pton writes network byte order, the order iPAddress entries use, so the bytes can
        // be compared directly with a certificate's entry.
        const auto* p = reinterpret_cast<const std::uint8_t*>(&v4);
        return Bytes(p, p + 4);
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(&v6);
        return Bytes(p, p + 16);
    }
    return std::nullopt;
}

std::string ipAddressText(const Bytes& bytes) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (bytes.size() == 4) return inet_ntop(AF_INET, bytes.data(), buf, sizeof buf) ? buf : "";
    if (bytes.size() == 16) return inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf) ? buf : "";
    if (bytes.size() == 8 || bytes.size() == 32) {
        const std::size_t half = bytes.size() / 2;
        return ipAddressText(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(half))) + "/" +
               ipAddressText(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(half), bytes.end()));
    }
    return "<invalid>";
}

void X509Validator::verifyHostname(const X509Certificate& leaf, const std::string& hostname) const {
    // An IP literal is matched only against iPAddress entries, as bytes; never
    // against a dNSName or the commonName.
    if (const auto address = parseIPAddressLiteral(hostname)) {
        std::vector<std::string> presented;
        if (const auto san = leaf.sharedSubjectAlternativeNames()) {
            for (const auto& entry : san->ipAddresses()) {
                if (entry == *address) return;
                // Collected only for the mismatch error, which lists what the certificate offered.
                presented.push_back(ipAddressText(entry));
            }
        }
        throw X509Error::hostnameMismatch(hostname, presented);
    }
    const auto presented = presentedDNSIdentifiers(leaf);
    for (const auto& identifier : presented) {
        if (matchHostname(identifier, hostname)) return;
    }
    throw X509Error::hostnameMismatch(hostname, presented);
}

bool X509Validator::isValidDNSName(const std::string& name) {
    const std::u32string cps = codePoints(name);
    // Both limits, 253 here and 63 per label below, count code points, not bytes.
    if (cps.empty() || cps.size() > 253) return false;
    // Empty pieces are kept so that a leading, trailing or doubled dot shows up as an empty label
    // and fails. "example.com." is therefore refused.
    const auto labels = split(name, '.', true);
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const std::u32string label = codePoints(labels[i]);
        if (label.empty() || label.size() > 63) return false;
        // An asterisk is accepted only as the complete first label. In "w*.example.com" it fails
        // the character test below, being neither letter, digit nor hyphen.
        if (label == U"*") {
            if (i != 0) return false;
            if (labels.size() == 1) return true;
            continue;
        }
        // Testing both ends separately is what bars a hyphen at the start or end of a label, since
        // the loop below allows it anywhere.
        if (!isLetterOrDigit(label.front()) || !isLetterOrDigit(label.back())) return false;
        for (char32_t cp : label) {
            if (!isLetterOrDigit(cp) && cp != U'-') return false;
        }
    }
    return true;
}

void X509Validator::validateSANFormatOf(const X509Certificate& leaf) const {
    const auto san = leaf.sharedSubjectAlternativeNames();
    if (!san) return;
    for (const auto& name : san->dnsNames()) {
        if (!isValidDNSName(name)) throw X509Error::malformedSAN("dNSName", name);
    }
    for (const auto& uri : san->uris()) {
        if (!isURIWithScheme(uri)) throw X509Error::malformedSAN("uniformResourceIdentifier", uri);
    }
}

void X509Validator::verifyNameAgainstConstraints(const X509Certificate& certificate,
                                                 const PreparedConstraints& constraints) const {
    (void)certificate;
    // The names to check come from here, not from the certificate argument, so the caller must
    // have pointed this at the names of that same certificate.
    const CertificateNames& names = *constraints.names;
    const auto& permitted = constraints.permitted;
    const auto& excluded = constraints.excluded;
    static constexpr const char* notPermitted = "not within permitted Name Constraints";
    static constexpr const char* excludedText = "excluded by Name Constraints";

    // RFC 5280 section 4.2.1.10: a constraint of a form that cannot be
    // evaluated never passes a name of that form.
    for (const auto& name : names.unchecked) {
        if (constraints.uncheckedForm(name.kind)) {
            throw X509Error::nameConstraintsViolation(formText(name), "name constraints of this form cannot be checked");
        }
    }
    for (std::size_t i = 0; i < names.dns.size(); ++i) {
        const std::string& n = names.dnsLower[i];
        // An empty permitted list means the CA sets no such limit for this form. Once it has an
        // entry, each name of the form must lie within at least one.
        if (!permitted.dns.empty() &&
            std::none_of(permitted.dns.begin(), permitted.dns.end(),
                         [&](const std::string& k) { return withinDNSConstraint(n, k); })) {
            throw X509Error::nameConstraintsViolation("DNS:" + names.dns[i], notPermitted);
        }
        // Tested even for names that a permitted subtree covers, so an exclusion wins over a
        // permission.
        for (const auto& k : excluded.dns) {
            // A wildcard stands for every name it can match.
            if (withinDNSConstraint(n, k) || wildcardReachesDNSConstraint(n, k)) {
                throw X509Error::nameConstraintsViolation("DNS:" + names.dns[i], excludedText);
            }
        }
    }
    for (const auto& address : names.ip) {
        if (!permitted.ip.empty() && std::none_of(permitted.ip.begin(), permitted.ip.end(), [&](const Bytes& k) {
                return withinIPConstraint(address, k);
            })) {
            throw X509Error::nameConstraintsViolation("IP:" + ipAddressText(address), notPermitted);
        }
        for (const auto& k : excluded.ip) {
            if (withinIPConstraint(address, k)) {
                throw X509Error::nameConstraintsViolation("IP:" + ipAddressText(address), excludedText);
            }
        }
    }
    for (std::size_t i = 0; i < names.directory.size(); ++i) {
        const CanonicalName& n = names.directoryCanonical[i];
        // A lambda, so the readable form of the name is built only when a violation is about to be
        // thrown.
        const auto text = [&] { return "DirName:" + X509Name(names.directory[i]).string(); };
        if (!permitted.directory.empty() &&
            std::none_of(permitted.directory.begin(), permitted.directory.end(),
                         [&](const CanonicalName& k) { return withinDirectoryConstraint(n, k); })) {
            throw X509Error::nameConstraintsViolation(text(), notPermitted);
        }
        for (const auto& k : excluded.directory) {
            if (withinDirectoryConstraint(n, k)) throw X509Error::nameConstraintsViolation(text(), excludedText);
        }
    }
}

void X509Validator::verifyNameConstraints(const std::vector<X509Certificate>& chain,
                                          std::int64_t& comparisonsLeft) const {
    // chain[0] is the leaf and each higher index is treated as a CA above it, so a chain of one
    // has no constraints to apply.
    if (chain.size() < 2) return;
    // The work is bounded before any of it is done: counted from the decoded extensions,
    // before a single name is lowercased or compared.
    std::vector<std::optional<NameCounts>> counts(chain.size());
    std::vector<std::pair<std::size_t, std::shared_ptr<const NameConstraints>>> constrained;
    std::int64_t total = 0;
    for (std::size_t ca = 1; ca < chain.size(); ++ca) {
        auto constraints = chain[ca].sharedNameConstraints();
        if (!constraints) continue;
        const ConstraintWeights weights = weigh(*constraints);
        for (std::size_t below = 0; below < ca; ++below) {
            // RFC 5280 section 6.1.3 (b): self-issued CAs below are not checked.
            if (below > 0 && chain[below].isSelfSigned()) continue;
            // Cached by position, because a certificate can lie below several constraining CAs.
            if (!counts[below]) counts[below] = countNames(chain[below]);
            // Capping the running total at a quarter of the range leaves room for the next sum,
            // which can reach three quarters.
            total = std::min(total + comparisons(*counts[below], weights), INT64_MAX / 4);
        }
        // Holding the shared pointer keeps the decoded constraints alive for the second pass,
        // which then works on the same object that was weighed.
        constrained.emplace_back(ca, std::move(constraints));
    }
    // comparisonsLeft belongs to the caller and is lowered by each call that passes, so calls
    // given the same variable draw on one allowance. When this throws, it is left unchanged.
    if (total > comparisonsLeft) {
        throw X509Error::nameConstraintsViolation(std::to_string(total) + " name comparisons",
                                                  "more than the limit of " +
                                                      std::to_string(kMaxNameConstraintComparisons));
    }
    comparisonsLeft -= total;
    std::vector<std::optional<CertificateNames>> names(chain.size());
    for (const auto& [ca, constraints] : constrained) {
        PreparedConstraints p;
        p.permitted = PreparedConstraints::prepare(constraints->permittedSubtrees);
        p.excluded = PreparedConstraints::prepare(constraints->excludedSubtrees);
        for (std::size_t below = 0; below < ca; ++below) {
            // Must skip the same certificates as the counting loop above, or the work done would
            // differ from the work charged.
            if (below > 0 && chain[below].isSelfSigned()) continue;
            if (!names[below]) names[below] = namesOf(chain[below]);
            // The names vector is sized up front and not resized afterwards, so this pointer stays
            // valid while later entries are filled in.
            p.names = &*names[below];
            verifyNameAgainstConstraints(chain[below], p);
        }
    }
}

}  // namespace corvalis::x509
