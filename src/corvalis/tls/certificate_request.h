#pragma once
// CertificateRequest (RFC 8446 section 4.3.2).

#include <variant>
#include <vector>

#include "corvalis/tls/tls_bytes.h"
#include "corvalis/tls/tls_decode_error.h"
#include "corvalis/tls/tls_extension.h"
#include "corvalis/tls/tls_handshake_error.h"

namespace corvalis::tls {

/// The length checks of CertificateRequest fail with TLSHandshakeError
/// (decodeError); its extension block fails with TLSDecodeError.
using CertificateRequestDecodeError = std::variant<TLSDecodeError, TLSHandshakeError>;

struct CertificateRequest {
    Bytes certificateRequestContext;  // 0 to 255 bytes
    std::vector<TLSExtension> extensions;

    /// A request whose only extension is signature_algorithms with ECDSA
    /// P-256 and P-384, Ed25519 and RSA-PSS with SHA-256/384/512.
    static CertificateRequest withDefaultSignatureAlgorithms(Bytes certificateRequestContext);

    /// A context over 255 bytes or an extension block over 65,535 bytes is a
    /// programming error that stops the process.
    [[nodiscard]] Bytes encode() const;
    [[nodiscard]] Bytes encodeAsHandshake() const;
    /// Nothing may follow the extension block.
    static DecodeResult<CertificateRequest, CertificateRequestDecodeError> decode(ByteSpan body);

    /// The schemes of the first signature_algorithms extension, or null.
    [[nodiscard]] const std::vector<SignatureScheme>* signatureAlgorithms() const noexcept;

    friend bool operator==(const CertificateRequest&, const CertificateRequest&) = default;
};

}  // namespace corvalis::tls
