// Certificate parsing and every accessor, the name checks and a self-anchored validation.

#include <cstddef>
#include <cstdint>

#include "corvalis/x509/signing_key.h"
#include "corvalis/x509/x509_validator.h"

using namespace corvalis::x509;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::optional<X509Certificate> parsed;
    try {
        parsed = X509Certificate::parse({data, size});
    } catch (const X509Error&) {
        return 0;
    }
    const X509Certificate& c = *parsed;
    (void)c.subject().string();
    (void)c.issuer().string();
    (void)c.subject().commonName();
    (void)c.subject().organization();
    (void)c.subject().organizationalUnit();
    (void)c.subject().country();
    (void)c.subject().stateOrProvince();
    (void)c.subject().locality();
    (void)c.subject().hash();
    (void)c.version();
    (void)c.serialNumber();
    (void)c.signatureAlgorithm().knownAlgorithm();
    (void)c.signatureAlgorithm().signatureScheme();
    (void)c.validity().isValid(currentTime());
    (void)c.subjectPublicKeyInfoDER();
    (void)c.tbsCertificateBytes();
    (void)c.signatureValue();
    (void)c.isSelfSigned();
    (void)c.isCA();
    (void)c.pathLengthConstraint();
    (void)c.keyUsage();
    (void)c.extendedKeyUsage();
    (void)c.subjectAlternativeNames();
    (void)c.authorityKeyIdentifier();
    (void)c.subjectKeyIdentifier();
    (void)c.nameConstraints();
    (void)c.getOCSPResponderURL();
    (void)c.extensionValue("2.5.29.17");
    (void)c.rawExtension("2.5.29.19");
    (void)c.description();
    (void)presentedDNSIdentifiers(c);
    try {
        (void)c.extractPublicKey();
    } catch (const X509Error&) {
    }
    X509ValidationOptions options;
    options.requiredEKU = RequiredEKU::serverAuth;
    options.hostname = "api.zone.example";
    options.allowSelfSigned = true;
    try {
        X509Validator({}, options).validateSingle(c);
    } catch (const X509Error&) {
    }
    try {
        (void)X509Validator({c}, options).buildValidatedChain(c, {c});
    } catch (const X509Error&) {
    }
    return 0;
}
