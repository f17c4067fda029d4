#pragma once
// EncryptedExtensions (RFC 8446 section 4.3.1).

#include <optional>
#include <string>
#include <vector>

#include "corvalis/tls/tls_bytes.h"
#include "corvalis/tls/tls_decode_error.h"
#include "corvalis/tls/tls_extension.h"

namespace corvalis::tls {

struct EncryptedExtensions {
    std::vector<TLSExtension> extensions;  // wire order

    [[nodiscard]] Bytes encode() const;
    [[nodiscard]] Bytes encodeAsHandshake() const;
    /// Nothing may follow the extension block.
    static DecodeResult<EncryptedExtensions> decode(ByteSpan body);

    template <typename T>
        requires TLSExtensionValue<T>
    [[nodiscard]] const T* findExtension() const noexcept {
        return tls::findExtension<T>(extensions);
    }
    [[nodiscard]] const ALPNExtension* alpn() const noexcept { return findExtension<ALPNExtension>(); }
    /// The first protocol of the first ALPN extension, if any.
    [[nodiscard]] std::optional<std::string> selectedALPN() const;
    [[nodiscard]] const ServerNameExtension* serverName() const noexcept { return findExtension<ServerNameExtension>(); }
    /// The raw body of the first quic_transport_parameters extension, or null.
    [[nodiscard]] const Bytes* quicTransportParameters() const noexcept;

    friend bool operator==(const EncryptedExtensions&, const EncryptedExtensions&) = default;
};

}  // namespace corvalis::tls
