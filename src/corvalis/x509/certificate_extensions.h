#pragma once
// Decoded values of the standard certificate extensions (RFC 5280 section 4.2).
// Each decoder takes the extnValue content and throws ASN1Error on malformed input.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvalis/x509/asn1_value.h"
#include "corvalis/x509/oid.h"
#include "corvalis/x509/x509_name.h"

namespace corvalis::x509 {

struct CertificateExtension {
    OID oid;
    bool critical = false;
    Bytes value;  // content of the extnValue OCTET STRING
};

struct GeneralName {
    enum class Kind {
        otherName = 0,
        rfc822Name = 1,
        dNSName = 2,
        x400Address = 3,
        directoryName = 4,
        ediPartyName = 5,
        uniformResourceIdentifier = 6,
        iPAddress = 7,
        registeredID = 8,
    };
    Kind kind = Kind::otherName;
    /// Text of rfc822Name, dNSName and uniformResourceIdentifier entries.
    std::string text;
    /// Content octets of the entry (iPAddress: the address bytes; constructed kinds: the encoding).
    Bytes content;

    static GeneralName decode(const ASN1Value& value);
};
std::vector<GeneralName> decodeGeneralNames(const ASN1Value& sequence);

struct BasicConstraints {
    bool isCA = false;
    /// Absent for a non-CA or when the extension sets none.
    std::optional<std::int64_t> pathLenConstraint;
    static BasicConstraints decode(const Bytes& extnValue);
};

struct KeyUsage {
    static constexpr std::uint16_t digitalSignatureBit = 1u << 0;
    static constexpr std::uint16_t nonRepudiationBit = 1u << 1;
    static constexpr std::uint16_t keyEnciphermentBit = 1u << 2;
    static constexpr std::uint16_t dataEnciphermentBit = 1u << 3;
    static constexpr std::uint16_t keyAgreementBit = 1u << 4;
    static constexpr std::uint16_t keyCertSignBit = 1u << 5;
    static constexpr std::uint16_t cRLSignBit = 1u << 6;
    static constexpr std::uint16_t encipherOnlyBit = 1u << 7;
    static constexpr std::uint16_t decipherOnlyBit = 1u << 8;
    /// Bit n of the named bits is (bits >> n) & 1.
    std::uint16_t bits = 0;
    [[nodiscard]] bool digitalSignature() const { return (bits & digitalSignatureBit) != 0; }
    [[nodiscard]] bool keyCertSign() const { return (bits & keyCertSignBit) != 0; }
    static KeyUsage decode(const Bytes& extnValue);
};

struct ExtendedKeyUsage {
    std::vector<OID> purposes;
    [[nodiscard]] bool contains(std::string_view dotted) const;
    [[nodiscard]] bool isServerAuth() const { return contains("1.3.6.1.5.5.7.3.1"); }
    [[nodiscard]] bool isClientAuth() const { return contains("1.3.6.1.5.5.7.3.2"); }
    [[nodiscard]] bool isCodeSigning() const { return contains("1.3.6.1.5.5.7.3.3"); }
    [[nodiscard]] bool isEmailProtection() const { return contains("1.3.6.1.5.5.7.3.4"); }
    [[nodiscard]] bool isTimeStamping() const { return contains("1.3.6.1.5.5.7.3.8"); }
    [[nodiscard]] bool isOCSPSigning() const { return contains("1.3.6.1.5.5.7.3.9"); }
    static ExtendedKeyUsage decode(const Bytes& extnValue);
};

struct SubjectAlternativeNames {
    std::vector<GeneralName> names;
    [[nodiscard]] std::vector<std::string> dnsNames() const;
    [[nodiscard]] std::vector<std::string> emailAddresses() const;
    [[nodiscard]] std::vector<std::string> uris() const;
    /// The iPAddress entries as bytes (4 or 16).
    [[nodiscard]] std::vector<Bytes> ipAddresses() const;
    static SubjectAlternativeNames decode(const Bytes& extnValue);
};

struct AuthorityKeyIdentifier {
    std::optional<Bytes> keyIdentifier;
    std::optional<std::vector<GeneralName>> authorityCertIssuer;
    std::optional<Bytes> authorityCertSerialNumber;
    static AuthorityKeyIdentifier decode(const Bytes& extnValue);
};

struct SubjectKeyIdentifier {
    Bytes keyIdentifier;
    static SubjectKeyIdentifier decode(const Bytes& extnValue);
};

struct NameConstraints {
    std::vector<GeneralName> permittedSubtrees;
    std::vector<GeneralName> excludedSubtrees;
    /// True when neither list holds a dNSName, rfc822Name, iPAddress or URI entry.
    [[nodiscard]] bool isEmpty() const;
    static NameConstraints decode(const Bytes& extnValue);
};

struct AccessDescription {
    OID accessMethod;
    GeneralName accessLocation;
};

struct AuthorityInformationAccess {
    std::vector<AccessDescription> descriptions;
    static AuthorityInformationAccess decode(const Bytes& extnValue);
};

}  // namespace corvalis::x509
