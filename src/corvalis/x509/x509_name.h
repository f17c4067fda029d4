#pragma once
// Distinguished names as certificates carry them.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "corvalis/x509/asn1_value.h"
#include "corvalis/x509/oid.h"

namespace corvalis::x509 {

/// One AttributeTypeAndValue: the type and the value exactly as encoded.
struct NameAttribute {
    OID type;
    ASN1Tag valueTag;
    Bytes value;          // content octets of the value (empty for a constructed value)
    Bytes valueEncoding;  // the value's complete encoding
    Bytes encoding;       // the whole AttributeTypeAndValue

    /// The value as text, escaped as in the RFC 4514 string form; values that
    /// are not directory strings appear as "#" and the hex of their encoding.
    [[nodiscard]] std::string valueText() const;

    friend bool operator==(const NameAttribute& a, const NameAttribute& b) {
        return a.type == b.type && a.valueEncoding == b.valueEncoding;
    }
};

/// One RDN; its attributes sorted by their encodings (DER SET order).
using RelativeDistinguishedName = std::vector<NameAttribute>;

/// A decoded Name (RDNSequence) together with its DER encoding.
struct DistinguishedName {
    std::vector<RelativeDistinguishedName> rdns;
    Bytes der;

    /// Reads a Name; throws ASN1Error when it is not an RDNSequence.
    static DistinguishedName decode(const ASN1Value& value);

    friend bool operator==(const DistinguishedName& a, const DistinguishedName& b) { return a.rdns == b.rdns; }
};

class X509Name {
public:
    X509Name() = default;
    explicit X509Name(DistinguishedName name) : name_(std::move(name)) {}

    [[nodiscard]] const DistinguishedName& distinguishedName() const { return name_; }
    [[nodiscard]] const std::vector<RelativeDistinguishedName>& rdnSequence() const { return name_.rdns; }
    /// The DER encoding of the Name as the certificate carries it.
    [[nodiscard]] const Bytes& derEncoded() const { return name_.der; }

    [[nodiscard]] std::optional<std::string> commonName() const;
    [[nodiscard]] std::optional<std::string> organization() const;
    [[nodiscard]] std::optional<std::string> organizationalUnit() const;
    [[nodiscard]] std::optional<std::string> country() const;
    [[nodiscard]] std::optional<std::string> stateOrProvince() const;
    [[nodiscard]] std::optional<std::string> locality() const;

    /// RFC 4514 string form: RDNs last to first joined by ",", "+" inside an RDN.
    [[nodiscard]] std::string string() const;

    friend bool operator==(const X509Name& a, const X509Name& b) { return a.name_ == b.name_; }
    [[nodiscard]] std::size_t hash() const;

private:
    [[nodiscard]] std::optional<std::string> findAttribute(std::string_view dottedType) const;
    DistinguishedName name_;
};

}  // namespace corvalis::x509

template <>
struct std::hash<corvalis::x509::X509Name> {
    std::size_t operator()(const corvalis::x509::X509Name& name) const noexcept { return name.hash(); }
};
