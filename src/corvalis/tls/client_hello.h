#pragma once
// ClientHello (RFC 8446 section 4.1.2).

#include <vector>

#include "corvalis/tls/tls_bytes.h"
#include "corvalis/tls/tls_code_points.h"
#include "corvalis/tls/tls_decode_error.h"
#include "corvalis/tls/tls_extension.h"

namespace corvalis::tls {

struct ClientHello {
    Random random{};
    Bytes legacySessionID;                 // 0 to 32 bytes
    std::vector<CipherSuite> cipherSuites;  // client's preference order
    std::vector<TLSExtension> extensions;  // wire order

    /// The session id must be at most 32 bytes (programming error otherwise).
    ClientHello(const Random& random, Bytes legacySessionID, std::vector<CipherSuite> cipherSuites,
                std::vector<TLSExtension> extensions);
    /// The same with 32 fresh bytes from the secure random source.
    ClientHello(Bytes legacySessionID, std::vector<CipherSuite> cipherSuites, std::vector<TLSExtension> extensions);

    [[nodiscard]] Bytes encode() const;
    [[nodiscard]] Bytes encodeAsHandshake() const;
    /// Decodes a body (without the 4-byte handshake header). Unknown cipher
    /// suites are skipped; nothing may follow the extension block.
    static DecodeResult<ClientHello> decode(ByteSpan body);

    template <typename T>
        requires TLSExtensionValue<T>
    [[nodiscard]] const T* findExtension() const noexcept {
        return tls::findExtension<T>(extensions);
    }

    // The first extension of each kind in its ClientHello form, or null.
    [[nodiscard]] const KeyShareClientHello* keyShare() const noexcept;
    [[nodiscard]] const SupportedVersionsClientHello* supportedVersions() const noexcept;
    [[nodiscard]] const ALPNExtension* alpn() const noexcept;
    [[nodiscard]] const SupportedGroupsExtension* supportedGroups() const noexcept;
    [[nodiscard]] const Bytes* quicTransportParameters() const noexcept;
    [[nodiscard]] const OfferedPsks* preSharedKey() const noexcept;
    /// True when any early_data extension is present.
    [[nodiscard]] bool earlyData() const noexcept;

    friend bool operator==(const ClientHello&, const ClientHello&) = default;
};

}  // namespace corvalis::tls
