// OCSP response reading and the acceptance checks against a fixed certificate pair.

#include <cstddef>
#include <cstdint>

#include "corvalis/x509/asn1_builder.h"
#include "corvalis/x509/revocation_checker.h"
#include "corvalis/x509/signing_key.h"
#include "../../tests/corvalis/x509/der_builders.h"

using namespace corvalis::x509;

namespace {

using corvalis::x509::testing::nameWithCN;

/// A self-signed certificate made once, to check responses against.
const X509Certificate& issuer() {
    // Built on the first call and reused for later inputs, which saves a key generation and a
    // signature each time. The private key lives only inside the lambda.
    static const X509Certificate certificate = [] {
        const SigningKey key = SigningKey::generateP256();
        const Bytes algorithm = ASN1Builder::sequence({ASN1Builder::objectIdentifier(OID("1.2.840.10045.4.3.2"))});
        const auto now = currentTime();
        // Issuer and subject are the same name and the embedded key is the one that signs, which
        // makes the certificate self-signed.
        const Bytes tbs = ASN1Builder::sequence({
            ASN1Builder::contextSpecific(0, ASN1Builder::integer(std::int64_t{2}), true),
            ASN1Builder::integer(std::int64_t{0x1001}),
            algorithm,
            nameWithCN("OCSP Test CA"),
            ASN1Builder::sequence({ASN1Builder::utcTime(now - std::chrono::hours(1)),
                                   ASN1Builder::utcTime(now + std::chrono::hours(24 * 365))}),
            nameWithCN("OCSP Test CA"),
            key.verificationKey().key().subjectPublicKeyInfo(),
        });
        return X509Certificate::parse(ASN1Builder::sequence({tbs, algorithm, ASN1Builder::bitString(key.sign(tbs))}));
    }();
    return certificate;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const OCSPResponse response = OCSPResponse::parse({data, size});
        // The inner response is optional in the outer structure, so it is parsed only when
        // present.
        if (response.responseBytes) (void)BasicOCSPResponse::parse(response.responseBytes->response);
    } catch (const std::exception&) {
    }
    // The raw input is also tried as the inner response, so that parser is reached without a
    // well-formed outer wrapper.
    try {
        (void)BasicOCSPResponse::parse({data, size});
    } catch (const std::exception&) {
    }
    // One certificate fills both certificate arguments. Only RevocationError is caught here,
    // unlike the std::exception above, so any other exception type ends the run.
    try {
        (void)RevocationChecker::verifyOCSPResponse({data, size}, issuer(), issuer());
    } catch (const RevocationError&) {
    }
    return 0;
}
