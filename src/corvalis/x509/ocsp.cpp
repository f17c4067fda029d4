#include "corvalis/x509/ocsp.h"

#include "corvalis/common/crypto/digest.h"
#include "corvalis/common/crypto/legacy_digest.h"
#include "corvalis/x509/asn1_builder.h"
#include "corvalis/x509/asn1_parser.h"
#include "corvalis/x509/signing_key.h"
#include "corvalis/x509/x509_validator.h"

namespace corvalis::x509 {

namespace {

constexpr const char* kSHA256 = "2.16.840.1.101.3.4.2.1";

bool isUniversalSequence(const ASN1Value& v) { return v.tag().isSequence() && v.tag().isConstructed; }

RevocationError invalid(const char* message) { return RevocationError::invalidOCSPResponse(message); }

Bytes toBytes(const crypto::Sha256Digest& d) { return Bytes(d.begin(), d.end()); }

}  // namespace

OCSPResponse OCSPResponse::parse(std::span<const std::uint8_t> der) {
    const ASN1Value top = ASN1Parser::parseOne(der);
    if (!top.tag().isUniversal(16) || top.children().empty()) throw invalid("Invalid structure");
    OCSPResponse response;
    const std::uint8_t code = top.child(0).asEnumerated();
    if (code == 4 || code > 6) throw invalid("Unknown response status");
    response.status = static_cast<ResponseStatus>(code);
    const ASN1Value* wrapper = top.optionalChild(1);
    if (wrapper == nullptr || !wrapper->tag().isContext(0)) return response;
    const ASN1Value* bytes = wrapper->optionalChild(0);
    if (bytes == nullptr || !bytes->tag().isUniversal(16) || bytes->children().size() < 2) return response;
    ResponseBytes rb;
    rb.responseType = bytes->child(0).asObjectIdentifier();
    const ASN1Value& octets = bytes->child(1);
    if (!octets.tag().isUniversal(4)) throw ASN1Error::typeMismatch("OCTET STRING", octets.tag().description());
    rb.response = octets.content();
    response.responseBytes = std::move(rb);
    return response;
}

BasicOCSPResponse::SingleResponse BasicOCSPResponse::parseSingleResponse(const ASN1Value& value) {
    if (!value.tag().isUniversal(16) || value.children().size() < 2) throw invalid("Invalid SingleResponse");
    SingleResponse single;
    const ASN1Value& status = value.child(1);
    switch (status.tag().tagNumber) {
        case 0: single.certStatus = SingleResponse::CertStatusKind::good; break;
        case 1: {
            single.certStatus = SingleResponse::CertStatusKind::revoked;
            const ASN1Value* time = status.optionalChild(0);
            if (time == nullptr) throw invalid("Invalid SingleResponse");
            single.revokedInfo.revocationTime = time->asGeneralizedTime();
            const ASN1Value* reason = status.optionalChild(1);
            if (reason != nullptr && reason->tag().isContext(0)) {
                try {
                    single.revokedInfo.reason = reason->child(0).asEnumerated();
                } catch (const ASN1Error&) {
                    single.revokedInfo.reason.reset();
                }
            }
            break;
        }
        default: single.certStatus = SingleResponse::CertStatusKind::unknown; break;
    }
    const ASN1Value& certID = value.child(0);
    if (!isUniversalSequence(certID) || certID.children().size() != 4 || !isUniversalSequence(certID.child(0)) ||
        certID.child(0).children().empty()) {
        throw invalid("Invalid CertID");
    }
    single.certID.hashAlgorithm = certID.child(0).child(0).asObjectIdentifier();
    single.certID.issuerNameHash = certID.child(1).asOctetString();
    single.certID.issuerKeyHash = certID.child(2).asOctetString();
    single.certID.serialNumber = certID.child(3).asInteger();
    single.thisUpdate = value.child(2).asGeneralizedTime();
    for (std::size_t i = 3; i < value.children().size(); ++i) {
        const ASN1Value& extra = value.children()[i];
        if (extra.tag().isContext(0)) {
            single.nextUpdate = extra.child(0).asGeneralizedTime();
            break;
        }
    }
    return single;
}

BasicOCSPResponse BasicOCSPResponse::parse(std::span<const std::uint8_t> der) {
    const ASN1Value top = ASN1Parser::parseOne(der);
    if (!top.tag().isUniversal(16)) throw invalid("Invalid BasicOCSPResponse structure");
    if (top.children().empty()) throw invalid("Empty BasicOCSPResponse");
    const ASN1Value& data = top.child(0);
    if (!data.tag().isUniversal(16)) throw invalid("Invalid ResponseData");
    const std::size_t p = (!data.children().empty() && data.child(0).tag().isContext(0)) ? 2 : 1;
    const ASN1Value* produced = data.optionalChild(static_cast<std::int64_t>(p));
    if (produced == nullptr) throw invalid("Missing producedAt");
    BasicOCSPResponse response;
    response.producedAt = produced->asGeneralizedTime();
    const ASN1Value* responses = data.optionalChild(static_cast<std::int64_t>(p + 1));
    if (responses == nullptr || !responses->tag().isUniversal(16)) throw invalid("Missing responses");
    for (const auto& child : responses->children()) {
        try {
            response.responses.push_back(parseSingleResponse(child));
        } catch (const std::exception&) {
            // A SingleResponse that cannot be read is left out.
        }
    }
    response.tbsResponseDataBytes = data.rawBytes();
    response.responderID = data.child(static_cast<std::int64_t>(p - 1));
    try {
        const ASN1Value& algorithm = top.child(1);
        if (!isUniversalSequence(algorithm)) throw invalid("Invalid signature algorithm");
        response.signatureAlgorithm = algorithm.child(0).asObjectIdentifier();
        response.signature = top.child(2).asBitString().data;
    } catch (const ASN1Error&) {
        throw invalid("Missing or unreadable signature");
    }
    if (const ASN1Value* certs = top.optionalChild(3); certs != nullptr && certs->tag().isContext(0)) {
        const ASN1Value& list = certs->child(0);
        if (!isUniversalSequence(list)) throw invalid("Invalid certificate list");
        for (const auto& c : list.children()) response.certs.push_back(X509Certificate::parse(c.rawBytes()));
    }
    return response;
}

namespace OCSP {

CertID certID(const X509Certificate& certificate, const X509Certificate& issuer) {
    CertID id;
    id.hashAlgorithm = OID(kSHA256);
    id.issuerNameHash = toBytes(crypto::sha256(certificate.issuer().derEncoded()));
    const ASN1Value spki = ASN1Parser::parseOne(issuer.subjectPublicKeyInfoDER());
    id.issuerKeyHash = toBytes(crypto::sha256(spki.child(1).asBitString().data));
    const Bytes serial = ASN1Builder::integer(certificate.serialNumber());
    id.serialNumber = ASN1Parser::parseOne(serial).content();
    return id;
}

Bytes buildRequest(const X509Certificate& certificate, const X509Certificate& issuer) {
    const CertID id = certID(certificate, issuer);
    const Bytes algorithm = ASN1Builder::sequence(
        {ASN1Builder::encode(ASN1Tag::objectIdentifier, OID(kSHA256).derEncode()), ASN1Builder::null()});
    const Bytes certIDBytes = ASN1Builder::sequence({
        algorithm,
        ASN1Builder::encode(ASN1Tag::octetString, id.issuerNameHash),
        ASN1Builder::encode(ASN1Tag::octetString, id.issuerKeyHash),
        ASN1Builder::integer(certificate.serialNumber()),
    });
    const Bytes request = ASN1Builder::sequence({certIDBytes});
    const Bytes requestList = ASN1Builder::sequence({request});
    const Bytes tbsRequest = ASN1Builder::sequence({requestList});
    return ASN1Builder::sequence({tbsRequest});
}

namespace {

/// True when the responder id names this certificate (byName or byKey).
bool names(const ASN1Value& responderID, const X509Certificate& certificate) {
    const ASN1Value* inner = responderID.optionalChild(0);
    if (inner == nullptr) return false;
    if (responderID.tag().isContext(1)) return inner->rawBytes() == certificate.subject().derEncoded();
    if (responderID.tag().isContext(2)) {
        try {
            const Bytes hash = inner->asOctetString();
            const auto digest = crypto::sha1(certificate.publicKey().keyBits);
            return hash == Bytes(digest.begin(), digest.end());
        } catch (const ASN1Error&) {
            return false;
        }
    }
    return false;
}

bool isAuthorizedResponder(const X509Certificate& responder, const X509Certificate& issuer, TimePoint now) {
    if (!(responder.issuer() == issuer.subject())) return false;
    try {
        verifyCertificateSignature(responder, issuer);
    } catch (const X509Error&) {
        return false;
    }
    const auto eku = responder.extendedKeyUsage();
    if (!eku || !eku->contains(oid(RequiredEKU::ocspSigning))) return false;
    return responder.validity().isValid(now);
}

void verifySignature(const BasicOCSPResponse& basic, const X509Certificate& signer) {
    const auto known = knownOIDFromOID(basic.signatureAlgorithm);
    std::optional<VerificationKey::Kind> needed;
    if (known == KnownOID::ecdsaWithSHA256) needed = VerificationKey::Kind::p256;
    if (known == KnownOID::ecdsaWithSHA384) needed = VerificationKey::Kind::p384;
    if (known == KnownOID::ed25519) needed = VerificationKey::Kind::ed25519;
    if (!needed) {
        throw RevocationError::invalidOCSPResponse("Unsupported signature algorithm: " + basic.signatureAlgorithm.dotNotation());
    }
    std::optional<VerificationKey> key;
    try {
        key = signer.extractPublicKey();
    } catch (const X509Error& e) {
        throw RevocationError::invalidOCSPResponse(std::string("Unusable signer key: ") + e.what());
    }
    if (key->kind() != *needed) throw invalid("Signature algorithm does not match the signer's key");
    bool valid = false;
    try {
        valid = key->verify(basic.signature, basic.tbsResponseDataBytes);
    } catch (const std::exception&) {
        valid = false;
    }
    if (!valid) throw invalid("Signature is invalid");
}

}  // namespace

RevocationStatus verifyResponse(std::span<const std::uint8_t> der, const X509Certificate& certificate,
                                const X509Certificate& issuer, TimePoint now) {
    OCSPResponse response;
    try {
        response = OCSPResponse::parse(der);
    } catch (const std::exception&) {
        throw invalid("Failed to parse OCSP response");
    }
    switch (response.status) {
        case OCSPResponse::ResponseStatus::successful: break;
        case OCSPResponse::ResponseStatus::malformedRequest: throw invalid("Malformed request");
        case OCSPResponse::ResponseStatus::internalError: throw invalid("OCSP responder internal error");
        case OCSPResponse::ResponseStatus::tryLater: return RevocationStatus::undetermined("OCSP responder busy");
        case OCSPResponse::ResponseStatus::sigRequired: throw invalid("Signature required");
        case OCSPResponse::ResponseStatus::unauthorized: throw invalid("Unauthorized");
    }
    if (!response.responseBytes) return RevocationStatus::unknown();
    BasicOCSPResponse basic;
    try {
        basic = BasicOCSPResponse::parse(response.responseBytes->response);
    } catch (const std::exception&) {
        throw invalid("Failed to parse BasicOCSPResponse");
    }
    if (basic.producedAt > now) throw invalid("Response not yet valid");

    // The signer: the issuer itself, or a responder it authorized.
    const X509Certificate* signer = nullptr;
    if (names(*basic.responderID, issuer)) {
        signer = &issuer;
    } else {
        for (const auto& c : basic.certs) {
            if (names(*basic.responderID, c)) {
                signer = &c;
                break;
            }
        }
        if (signer == nullptr) throw invalid("No certificate for the responder");
        if (!isAuthorizedResponder(*signer, issuer, now)) throw invalid("Responder is not authorized by the issuer");
    }
    verifySignature(basic, *signer);

    CertID wanted;
    try {
        wanted = certID(certificate, issuer);
    } catch (const ASN1Error&) {
        throw invalid("Cannot identify the certificate");
    }
    const OID sha256(kSHA256);
    const BasicOCSPResponse::SingleResponse* match = nullptr;
    for (const auto& single : basic.responses) {
        if (single.certID.hashAlgorithm == sha256 && single.certID.issuerNameHash == wanted.issuerNameHash &&
            single.certID.issuerKeyHash == wanted.issuerKeyHash && single.certID.serialNumber == wanted.serialNumber) {
            match = &single;
            break;
        }
    }
    if (match == nullptr) return RevocationStatus::unknown();
    if (match->thisUpdate > now) throw invalid("Response not yet valid");
    if (match->nextUpdate && *match->nextUpdate <= now) throw invalid("Response has expired");
    switch (match->certStatus) {
        case BasicOCSPResponse::SingleResponse::CertStatusKind::good: return RevocationStatus::good();
        case BasicOCSPResponse::SingleResponse::CertStatusKind::revoked: {
            std::optional<RevocationReason> reason;
            if (match->revokedInfo.reason) reason = revocationReasonFromRaw(*match->revokedInfo.reason);
            return RevocationStatus::revoked(reason, match->revokedInfo.revocationTime);
        }
        case BasicOCSPResponse::SingleResponse::CertStatusKind::unknown: break;
    }
    return RevocationStatus::unknown();
}

}  // namespace OCSP

}  // namespace corvalis::x509
