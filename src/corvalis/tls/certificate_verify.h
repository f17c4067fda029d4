#pragma once
// CertificateVerify (RFC 8446 section 4.4.3).

#include <string_view>

#include "corvalis/tls/tls_bytes.h"
#include "corvalis/tls/tls_code_points.h"
#include "corvalis/tls/tls_decode_error.h"

namespace corvalis::tls {

struct CertificateVerify {
    static constexpr std::string_view serverContext = "TLS 1.3, server CertificateVerify";
    static constexpr std::string_view clientContext = "TLS 1.3, client CertificateVerify";

    SignatureScheme algorithm = SignatureScheme::ecdsa_secp256r1_sha256;
    Bytes signature;  // at most 65,535 bytes

    [[nodiscard]] Bytes encode() const;
    [[nodiscard]] Bytes encodeAsHandshake() const;
    /// Nothing may follow the signature.
    static DecodeResult<CertificateVerify> decode(ByteSpan body);

    /// What the signature covers: 64 spaces, the context string of the
    /// signing side, one zero byte, the transcript hash.
    static Bytes constructSignatureContent(ByteSpan transcriptHash, bool isServer);

    friend bool operator==(const CertificateVerify&, const CertificateVerify&) = default;
};

}  // namespace corvalis::tls
