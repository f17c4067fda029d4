/*
 * Converts CertificateRequest to and from its wire form: a context with a 1-byte length, then an
 * extension block with a 2-byte length. Decoding checks these two lengths by hand on the raw
 * bytes, so each kind of truncation gets its own message, and hands only the extension block to
 * the shared extension decoder.
 */
#include "corvalis/tls/certificate_request.h"

#include "corvalis/tls/handshake_codec.h"
#include "corvalis/tls/tls_writer.h"

namespace corvalis::tls {

namespace {
TLSHandshakeError decodeError(const char* text) {
    return TLSHandshakeError(TLSHandshakeError::Kind::decodeError, text);
}
}  // namespace

// The order of the list matters: signature_algorithms ranks schemes by preference, so ECDSA P-256
// comes first here.
CertificateRequest CertificateRequest::withDefaultSignatureAlgorithms(Bytes certificateRequestContext) {
    return CertificateRequest{
        std::move(certificateRequestContext),
        {TLSExtension::signatureAlgorithmsList(
            {SignatureScheme::ecdsa_secp256r1_sha256, SignatureScheme::ecdsa_secp384r1_sha384,
             SignatureScheme::ed25519, SignatureScheme::rsa_pss_rsae_sha256, SignatureScheme::rsa_pss_rsae_sha384,
             SignatureScheme::rsa_pss_rsae_sha512})}};
}

Bytes CertificateRequest::encode() const {
    const Bytes block = TLSExtension::encodeExtensions(extensions, 64);
    // The 3 extra bytes are the context's 1-byte length and the block's 2-byte length.
    TLSWriter writer(certificateRequestContext.size() + block.size() + 3);
    writer.writeVector8(certificateRequestContext);
    writer.writeVector16(block);
    return writer.finish();
}

Bytes CertificateRequest::encodeAsHandshake() const {
    return HandshakeCodec::encode(HandshakeType::certificateRequest, encode());
}

DecodeResult<CertificateRequest, CertificateRequestDecodeError> CertificateRequest::decode(ByteSpan body) {
    if (body.empty()) return decodeError("CertificateRequest too short");
    const std::size_t contextLength = body[0];
    // Equality is already too short, since the length byte itself takes one place: a 5-byte
    // context needs a body of at least 6 bytes.
    if (contextLength >= body.size()) return decodeError("CertificateRequest context truncated");
    if (body.size() < contextLength + 3) return decodeError("CertificateRequest extensions length truncated");
    // Big-endian, so bytes 0x01 0x02 mean 258. The check above guarantees that both bytes exist.
    const std::size_t extensionsLength = (std::size_t{body[1 + contextLength]} << 8) | body[2 + contextLength];
    if (body.size() < contextLength + 3 + extensionsLength) return decodeError("CertificateRequest extensions truncated");
    // Together with the check before it, this demands an exact size: a 2-byte context and 10 bytes
    // of extensions need a body of exactly 15 bytes.
    if (body.size() > contextLength + 3 + extensionsLength) return decodeError("CertificateRequest trailing data");
    CORVALIS_TLS_TRY(auto extensions,
                     TLSExtension::decodeExtensions(body.subspan(contextLength + 3, extensionsLength)));
    return CertificateRequest{Bytes(body.begin() + 1, body.begin() + 1 + static_cast<std::ptrdiff_t>(contextLength)),
                              std::move(extensions)};
}

// The result points into extensions and is valid only while that vector is unchanged.
const std::vector<SignatureScheme>* CertificateRequest::signatureAlgorithms() const noexcept {
    const auto* algorithms = tls::findExtension<SignatureAlgorithmsExtension>(extensions);
    return algorithms != nullptr ? &algorithms->supportedSignatureAlgorithms : nullptr;
}

}  // namespace corvalis::tls
