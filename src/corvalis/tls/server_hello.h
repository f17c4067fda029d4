#pragma once
// ServerHello and HelloRetryRequest (RFC 8446 sections 4.1.3 and 4.1.4):
// the same message, told apart only by the random.

#include <optional>
#include <vector>

#include "corvalis/tls/tls_bytes.h"
#include "corvalis/tls/tls_code_points.h"
#include "corvalis/tls/tls_decode_error.h"
#include "corvalis/tls/tls_extension.h"

namespace corvalis::tls {

struct ServerHello {
    Random random{};  // TLSConstants::helloRetryRequestRandom in a HelloRetryRequest
    Bytes legacySessionIDEcho;
    CipherSuite cipherSuite = CipherSuite::tls_aes_128_gcm_sha256;
    std::vector<TLSExtension> extensions;  // wire order

    ServerHello(const Random& random, Bytes legacySessionIDEcho, CipherSuite cipherSuite,
                std::vector<TLSExtension> extensions);
    /// The same with 32 fresh bytes from the secure random source.
    ServerHello(Bytes legacySessionIDEcho, CipherSuite cipherSuite, std::vector<TLSExtension> extensions);
    static ServerHello helloRetryRequest(Bytes legacySessionIDEcho, CipherSuite cipherSuite,
                                         std::vector<TLSExtension> extensions);

    [[nodiscard]] Bytes encode() const;
    /// Framed as type serverHello (2), also for a HelloRetryRequest.
    [[nodiscard]] Bytes encodeAsHandshake() const;
    /// Decodes a body; pre_shared_key is read in its ServerHello form (the
    /// selected index). Nothing may follow the extension block.
    static DecodeResult<ServerHello> decode(ByteSpan body);

    template <typename T>
        requires TLSExtensionValue<T>
    [[nodiscard]] const T* findExtension() const noexcept {
        return tls::findExtension<T>(extensions);
    }

    [[nodiscard]] bool isHelloRetryRequest() const noexcept {
        return random == TLSConstants::helloRetryRequestRandom;
    }
    /// The server's share: the first key_share in ServerHello form, or null.
    [[nodiscard]] const KeyShareServerHello* keyShare() const noexcept;
    /// The first supported_versions in ServerHello form, or null.
    [[nodiscard]] const SupportedVersionsServerHello* supportedVersions() const noexcept;
    /// In a HelloRetryRequest: the group of the first key_share in its
    /// HelloRetryRequest or ServerHello form. None otherwise.
    [[nodiscard]] std::optional<NamedGroup> helloRetryRequestSelectedGroup() const noexcept;

    friend bool operator==(const ServerHello&, const ServerHello&) = default;
};

}  // namespace corvalis::tls
