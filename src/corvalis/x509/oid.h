#pragma once
// Object identifiers and the table of the identifiers known by name.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvalis::x509 {

class OID {
public:
    OID() = default;
    explicit OID(std::vector<std::uint64_t> components) : components_(std::move(components)) {}
    /// From dotted text ("1.2.840.10045.4.3.2"); throws ASN1Error.
    explicit OID(std::string_view dotted);
    /// From DER content octets (without tag and length); throws ASN1Error.
    static OID fromDER(std::span<const std::uint8_t> content);

    [[nodiscard]] const std::vector<std::uint64_t>& components() const { return components_; }
    /// The DER content octets; empty for fewer than two arcs.
    [[nodiscard]] std::vector<std::uint8_t> derEncode() const;
    [[nodiscard]] std::string dotNotation() const;
    /// "ecdsa-with-SHA256 (1.2.840.10045.4.3.2)" for a known identifier, else the dotted text.
    [[nodiscard]] std::string description() const;

    friend bool operator==(const OID&, const OID&) = default;

private:
    std::vector<std::uint64_t> components_;
};

/// Object identifier content octets for a list of arcs (X.690 8.19).
std::vector<std::uint8_t> encodeOIDContent(std::span<const std::uint64_t> arcs);

enum class KnownOID {
    sha256WithRSAEncryption,
    sha384WithRSAEncryption,
    sha512WithRSAEncryption,
    ecdsaWithSHA256,
    ecdsaWithSHA384,
    ecdsaWithSHA512,
    ed25519,
    rsaEncryption,
    ecPublicKey,
    x25519,
    secp256r1,
    secp384r1,
    secp521r1,
    basicConstraints,
    keyUsage,
    extKeyUsage,
    subjectAltName,
    issuerAltName,
    authorityKeyIdentifier,
    subjectKeyIdentifier,
    nameConstraints,
    certificatePolicies,
    crlDistributionPoints,
    authorityInfoAccess,
    commonName,
    surname,
    serialNumber,
    countryName,
    localityName,
    stateOrProvinceName,
    organizationName,
    organizationalUnitName,
    emailAddress,
};

/// The dotted text of the identifier.
std::string_view rawValue(KnownOID oid);
/// The display name ("ecdsa-with-SHA256", "secp256r1 (P-256)", ...).
std::string_view name(KnownOID oid);
std::optional<KnownOID> knownOIDFromRawValue(std::string_view dotted);
std::optional<KnownOID> knownOIDFromOID(const OID& oid);
OID toOID(KnownOID oid);

}  // namespace corvalis::x509

template <>
struct std::hash<corvalis::x509::OID> {
    std::size_t operator()(const corvalis::x509::OID& oid) const noexcept {
        std::size_t h = 1469598103934665603ULL;
        for (auto c : oid.components()) h = (h ^ std::hash<std::uint64_t>{}(c)) * 1099511628211ULL;
        return h;
    }
};
