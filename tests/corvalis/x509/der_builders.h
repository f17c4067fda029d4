#pragma once
// Pieces of certificates written with our own DER writer, for inputs built in
// code: shapes openssl will not produce, fuzz chains and benchmark chains.

#include <string>
#include <vector>

#include "corvalis/x509/asn1_builder.h"
#include "corvalis/x509/signing_key.h"

namespace corvalis::x509::testing {

/// A Name of one RDN holding one commonName.
inline Bytes nameWithCN(const std::string& cn) {
    return ASN1Builder::sequence({ASN1Builder::set(
        {ASN1Builder::sequence({ASN1Builder::objectIdentifier(OID("2.5.4.3")), ASN1Builder::utf8String(cn)})})});
}

/// The SubjectPublicKeyInfo of a P-256 key (id-ecPublicKey, prime256v1).
inline Bytes p256SubjectPublicKeyInfo(const SigningKey& key) {
    return ASN1Builder::sequence({ASN1Builder::sequence({ASN1Builder::objectIdentifier(OID("1.2.840.10045.2.1")),
                                                         ASN1Builder::objectIdentifier(OID("1.2.840.10045.3.1.7"))}),
                                  ASN1Builder::bitString(key.publicKeyBytes())});
}

/// An Extension: its OID, the critical flag only when set, and the value
/// wrapped in an OCTET STRING.
inline Bytes extension(const std::string& dotted, bool critical, const Bytes& value) {
    std::vector<Bytes> parts{ASN1Builder::objectIdentifier(OID(dotted))};
    if (critical) parts.push_back(ASN1Builder::boolean(true));
    parts.push_back(ASN1Builder::octetString(value));
    return ASN1Builder::sequence(parts);
}

}  // namespace corvalis::x509::testing
