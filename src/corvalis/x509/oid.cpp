/*
 * Converts object identifiers between dotted text, DER content octets and the list of 64-bit arcs
 * that an OID holds, and looks up the ones known by name. Both readers end in the same arc list,
 * so equality and the writers don't depend on the form the input had. Lookups go through the
 * dotted text, which is compared with the rows of one constant table; the same table is indexed
 * directly by enumerator for the opposite direction. Malformed text or octets raise ASN1Error,
 * while an unknown identifier is just an empty optional.
 */
#include "corvalis/x509/oid.h"

#include <array>
#include <utility>

#include "corvalis/x509/asn1_error.h"

namespace corvalis::x509 {

namespace {

struct KnownEntry {
    KnownOID oid;
    std::string_view dotted;
    std::string_view name;
};

// Row order must match the enumerator order of KnownOID, because rawValue and name index this
// array by enumerator value. knownOIDFromRawValue returns the oid field instead, so a misplaced
// row would make the two directions disagree.
constexpr std::array<KnownEntry, 33> kKnown = {{
    {KnownOID::sha256WithRSAEncryption, "1.2.840.113549.1.1.11", "sha256WithRSAEncryption"},
    {KnownOID::sha384WithRSAEncryption, "1.2.840.113549.1.1.12", "sha384WithRSAEncryption"},
    {KnownOID::sha512WithRSAEncryption, "1.2.840.113549.1.1.13", "sha512WithRSAEncryption"},
    {KnownOID::ecdsaWithSHA256, "1.2.840.10045.4.3.2", "ecdsa-with-SHA256"},
    {KnownOID::ecdsaWithSHA384, "1.2.840.10045.4.3.3", "ecdsa-with-SHA384"},
    {KnownOID::ecdsaWithSHA512, "1.2.840.10045.4.3.4", "ecdsa-with-SHA512"},
    {KnownOID::ed25519, "1.3.101.112", "Ed25519"},
    {KnownOID::rsaEncryption, "1.2.840.113549.1.1.1", "rsaEncryption"},
    {KnownOID::ecPublicKey, "1.2.840.10045.2.1", "ecPublicKey"},
    {KnownOID::x25519, "1.3.101.110", "X25519"},
    {KnownOID::secp256r1, "1.2.840.10045.3.1.7", "secp256r1 (P-256)"},
    {KnownOID::secp384r1, "1.3.132.0.34", "secp384r1 (P-384)"},
    {KnownOID::secp521r1, "1.3.132.0.35", "secp521r1 (P-521)"},
    {KnownOID::basicConstraints, "2.5.29.19", "basicConstraints"},
    {KnownOID::keyUsage, "2.5.29.15", "keyUsage"},
    {KnownOID::extKeyUsage, "2.5.29.37", "extKeyUsage"},
    {KnownOID::subjectAltName, "2.5.29.17", "subjectAltName"},
    {KnownOID::issuerAltName, "2.5.29.18", "issuerAltName"},
    {KnownOID::authorityKeyIdentifier, "2.5.29.35", "authorityKeyIdentifier"},
    {KnownOID::subjectKeyIdentifier, "2.5.29.14", "subjectKeyIdentifier"},
    {KnownOID::nameConstraints, "2.5.29.30", "nameConstraints"},
    {KnownOID::certificatePolicies, "2.5.29.32", "certificatePolicies"},
    {KnownOID::crlDistributionPoints, "2.5.29.31", "crlDistributionPoints"},
    {KnownOID::authorityInfoAccess, "1.3.6.1.5.5.7.1.1", "authorityInfoAccess"},
    {KnownOID::commonName, "2.5.4.3", "commonName"},
    {KnownOID::surname, "2.5.4.4", "surname"},
    {KnownOID::serialNumber, "2.5.4.5", "serialNumber"},
    {KnownOID::countryName, "2.5.4.6", "countryName"},
    {KnownOID::localityName, "2.5.4.7", "localityName"},
    {KnownOID::stateOrProvinceName, "2.5.4.8", "stateOrProvinceName"},
    {KnownOID::organizationName, "2.5.4.10", "organizationName"},
    {KnownOID::organizationalUnitName, "2.5.4.11", "organizationalUnitName"},
    {KnownOID::emailAddress, "1.2.840.113549.1.9.1", "emailAddress"},
}};

// Reads one decimal arc and writes to out only on success. One leading '+' is dropped; a bare "+"
// leaves nothing to read and fails.
bool parseArc(std::string_view piece, std::uint64_t& out) {
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty()) return false;
    std::uint64_t value = 0;
    for (char c : piece) {
        if (c < '0' || c > '9') return false;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tested before the multiplication so that value * 10 + digit can't wrap. For digit 5 the
        // largest value let through is 1844674407370955161, which lands exactly on UINT64_MAX.
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    out = value;
    return true;
}

// Writes value in base 128, most significant group first, with the top bit set on every octet but
// the last. 840 splits into the groups 0x48 and 6, and goes out as 0x86 0x48.
void appendBase128(std::vector<std::uint8_t>& out, std::uint64_t value) {
    // Ten groups of seven bits are enough for any 64-bit value.
    std::uint8_t groups[10];
    int n = 0;
    // The body runs at least once, so zero still produces one octet.
    do {
        groups[n++] = static_cast<std::uint8_t>(value & 0x7F);
        value >>= 7;
    } while (value != 0);
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(groups[i] | (i > 0 ? 0x80 : 0)));
}

}  // namespace

OID::OID(std::string_view dotted) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= dotted.size()) {
        const std::size_t dot = dotted.find('.', start);
        const std::size_t end = dot == std::string_view::npos ? dotted.size() : dot;
        // Empty pieces are dropped, so "1..2" gives the same arcs as "1.2".
        if (end > start) pieces.push_back(dotted.substr(start, end - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (pieces.size() < 2) throw ASN1Error::invalidFormat("OID must have at least 2 components");
    for (auto piece : pieces) {
        std::uint64_t arc = 0;
        if (!parseArc(piece, arc)) throw ASN1Error::invalidFormat("Invalid OID component: " + std::string(piece));
        components_.push_back(arc);
    }
}

OID OID::fromDER(std::span<const std::uint8_t> content) {
    if (content.empty()) throw ASN1Error::invalidFormat("OID must have at least 1 byte");
    std::vector<std::uint64_t> subs;
    std::uint64_t value = 0;
    for (std::uint8_t octet : content) {
        // Seven more bits fit only while the top seven bits of value are clear, so this has to
        // come before the shift.
        if (value > (UINT64_MAX >> 7)) throw ASN1Error::invalidFormat("OID component too large");
        value = (value << 7) | (octet & 0x7F);
        if ((octet & 0x80) == 0) {
            subs.push_back(value);
            value = 0;
        }
    }
    std::vector<std::uint64_t> arcs;
    if (!subs.empty()) {
        const std::uint64_t first = subs.front();
        // The first subidentifier packs two arcs as 40 * first + second: 42 unpacks to 1.2 and 85
        // to 2.5. Root 2 takes everything from 80 up, so its second arc may exceed 39.
        if (first < 40) {
            arcs = {0, first};
        } else if (first < 80) {
            arcs = {1, first - 40};
        } else {
            arcs = {2, first - 80};
        }
        arcs.insert(arcs.end(), subs.begin() + 1, subs.end());
    }
    return OID(std::move(arcs));
}

std::vector<std::uint8_t> encodeOIDContent(std::span<const std::uint64_t> arcs) {
    std::vector<std::uint8_t> out;
    if (arcs.size() < 2) return out;
    // Packs the first two arcs into one number, the reverse of the split in fromDER: 1.2 becomes
    // 42, the single octet 0x2A.
    appendBase128(out, arcs[0] * 40 + arcs[1]);
    for (std::size_t i = 2; i < arcs.size(); ++i) appendBase128(out, arcs[i]);
    return out;
}

std::vector<std::uint8_t> OID::derEncode() const { return encodeOIDContent(components_); }

std::string OID::dotNotation() const {
    std::string text;
    for (std::size_t i = 0; i < components_.size(); ++i) {
        if (i > 0) text += '.';
        text += std::to_string(components_[i]);
    }
    return text;
}

std::string OID::description() const {
    const std::string dotted = dotNotation();
    if (auto known = knownOIDFromRawValue(dotted)) return std::string(name(*known)) + " (" + dotted + ")";
    return dotted;
}

std::string_view rawValue(KnownOID oid) { return kKnown[static_cast<std::size_t>(oid)].dotted; }
std::string_view name(KnownOID oid) { return kKnown[static_cast<std::size_t>(oid)].name; }

// Compares the text exactly, so dotted has to be in the form dotNotation writes; a leading zero in
// an arc is enough to miss.
std::optional<KnownOID> knownOIDFromRawValue(std::string_view dotted) {
    for (const auto& entry : kKnown) {
        if (entry.dotted == dotted) return entry.oid;
    }
    return std::nullopt;
}

std::optional<KnownOID> knownOIDFromOID(const OID& oid) { return knownOIDFromRawValue(oid.dotNotation()); }

OID toOID(KnownOID oid) { return OID(rawValue(oid)); }

}  // namespace corvalis::x509
