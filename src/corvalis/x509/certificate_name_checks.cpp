// Name checks of the chain validator: host names (RFC 6125), the syntax of a
// leaf's subject alternative names, and the CAs' DNS name constraints.

#include <locale.h>
#include <wctype.h>

#include <string>
#include <vector>

#include "corvalis/x509/utf8_encoding.h"
#include "corvalis/x509/x509_validator.h"

namespace corvalis::x509 {

namespace {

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
        std::size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
        char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        bool ok = len != 0 && i + len <= text.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (c & 0x3F);
        }
        if (!ok) {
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
        if (cp >= 0xDC80 && cp <= 0xDCFF) {
            out += static_cast<char>(cp - 0xDC00);
        } else {
            appendUTF8(out, cp);
        }
    }
    return out;
}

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

bool isLetterOrDigit(char32_t cp) {
    if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
    if (cp >= 0xDC80 && cp <= 0xDCFF) return false;
    const locale_t locale = utf8Locale();
    return locale != static_cast<locale_t>(nullptr) && iswalnum_l(static_cast<wint_t>(cp), locale) != 0;
}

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
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool matchesConstraint(const std::string& name, const std::string& constraint) {
    const std::string n = lowercase(name);
    const std::string k = lowercase(constraint);
    if (n == k) return true;
    if (!k.empty() && k.front() == '.') return endsWith(n, k) || n == k.substr(1);
    return endsWith(n, "." + k);
}

}  // namespace

std::vector<std::string> presentedDNSIdentifiers(const X509Certificate& certificate) {
    if (const auto san = certificate.subjectAlternativeNames()) {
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

void X509Validator::verifyHostname(const X509Certificate& leaf, const std::string& hostname) const {
    const auto presented = presentedDNSIdentifiers(leaf);
    for (const auto& identifier : presented) {
        if (matchHostname(identifier, hostname)) return;
    }
    throw X509Error::hostnameMismatch(hostname, presented);
}

bool X509Validator::isValidDNSName(const std::string& name) {
    const std::u32string cps = codePoints(name);
    if (cps.empty() || cps.size() > 253) return false;
    const auto labels = split(name, '.', true);
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const std::u32string label = codePoints(labels[i]);
        if (label.empty() || label.size() > 63) return false;
        if (label == U"*") {
            if (i != 0) return false;
            if (labels.size() == 1) return true;
            continue;
        }
        if (!isLetterOrDigit(label.front()) || !isLetterOrDigit(label.back())) return false;
        for (char32_t cp : label) {
            if (!isLetterOrDigit(cp) && cp != U'-') return false;
        }
    }
    return true;
}

void X509Validator::validateSANFormatOf(const X509Certificate& leaf) const {
    const auto san = leaf.subjectAlternativeNames();
    if (!san) return;
    for (const auto& name : san->dnsNames()) {
        if (!isValidDNSName(name)) throw X509Error::malformedSAN("dNSName", name);
    }
    for (const auto& uri : san->uris()) {
        if (!isURIWithScheme(uri)) throw X509Error::malformedSAN("uniformResourceIdentifier", uri);
    }
}

void X509Validator::verifyNameAgainstConstraints(const X509Certificate& certificate,
                                                 const NameConstraints& constraints) const {
    std::vector<std::string> permitted;
    std::vector<std::string> excluded;
    for (const auto& n : constraints.permittedSubtrees) {
        if (n.kind == GeneralName::Kind::dNSName) permitted.push_back(n.text);
    }
    for (const auto& n : constraints.excludedSubtrees) {
        if (n.kind == GeneralName::Kind::dNSName) excluded.push_back(n.text);
    }
    for (const auto& name : presentedDNSIdentifiers(certificate)) {
        if (!permitted.empty()) {
            bool inside = false;
            for (const auto& k : permitted) inside = inside || matchesConstraint(name, k);
            if (!inside) throw X509Error::nameConstraintsViolation("DNS:" + name, "not within permitted Name Constraints");
        }
        for (const auto& k : excluded) {
            if (matchesConstraint(name, k)) {
                throw X509Error::nameConstraintsViolation("DNS:" + name, "excluded by Name Constraints");
            }
        }
    }
}

void X509Validator::verifyNameConstraints(const std::vector<X509Certificate>& chain) const {
    if (chain.size() < 2) return;
    for (std::size_t ca = 1; ca < chain.size(); ++ca) {
        const auto constraints = chain[ca].nameConstraints();
        if (!constraints || constraints->isEmpty()) continue;
        for (std::size_t below = 0; below < ca; ++below) verifyNameAgainstConstraints(chain[below], *constraints);
    }
}

}  // namespace corvalis::x509
