#pragma once
// PSK binders (RFC 8446 sections 4.2.11.2 and 7.1).

#include <cstddef>
#include <string_view>

#include "corvalis/tls/tls_bytes.h"
#include "corvalis/tls/tls_code_points.h"

namespace corvalis::tls {

/// Binder computation with the hash of one cipher suite: SHA-384 for
/// TLS_AES_256_GCM_SHA384, SHA-256 for the others. Its length is L.
class PSKBinderHelper {
public:
    explicit PSKBinderHelper(CipherSuite cipherSuite) noexcept : cipherSuite(cipherSuite) {}

    CipherSuite cipherSuite;

    [[nodiscard]] std::size_t hashLength() const noexcept;

    /// Derive-Secret(earlySecret, "res binder" or "ext binder", ""):
    /// HKDF-Expand-Label with the hash of the empty string, L bytes.
    [[nodiscard]] Bytes binderKey(ByteSpan earlySecret, bool isResumption) const;
    /// HMAC(HKDF-Expand-Label(binderKey, "finished", "", L), transcriptHash),
    /// the transcript hash being that of the truncated ClientHello.
    [[nodiscard]] Bytes binder(ByteSpan binderKey, ByteSpan transcriptHash) const;
    /// Recomputes the binder and compares it with expected in constant time.
    [[nodiscard]] bool isValidBinder(ByteSpan binderKey, ByteSpan transcriptHash, ByteSpan expected) const;

    /// HKDF-Expand-Label(secret, "tls13 " + label, context, length) with the
    /// suite's hash. A length of 65,536 or more, or a full label or context
    /// over 255 bytes, throws crypto::CryptoError.
    [[nodiscard]] Bytes hkdfExpandLabel(ByteSpan secret, std::string_view label, ByteSpan context,
                                        std::size_t length) const;
    [[nodiscard]] Bytes hmac(ByteSpan key, ByteSpan data) const;
    [[nodiscard]] Bytes hashOfEmptyString() const;
    static bool constantTimeCompare(ByteSpan a, ByteSpan b);
};

}  // namespace corvalis::tls
