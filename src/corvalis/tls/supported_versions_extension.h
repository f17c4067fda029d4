#pragma once
// supported_versions (RFC 8446 section 4.2.1): a version list in a
// ClientHello, one selected version in a ServerHello or HelloRetryRequest.

#include <cstdint>
#include <variant>
#include <vector>

#include "corvalis/tls/tls_bytes.h"
#include "corvalis/tls/tls_code_points.h"
#include "corvalis/tls/tls_decode_error.h"

namespace corvalis::tls {

struct SupportedVersionsClientHello {
    static constexpr TLSExtensionType extensionType = TLSExtensionType::supportedVersions;

    std::vector<std::uint16_t> versions;

    [[nodiscard]] bool supportsTLS13() const;
    [[nodiscard]] Bytes encode() const;
    /// Every version is kept, known or not.
    static DecodeResult<SupportedVersionsClientHello> decode(ByteSpan body);

    friend bool operator==(const SupportedVersionsClientHello&, const SupportedVersionsClientHello&) = default;
};

struct SupportedVersionsServerHello {
    static constexpr TLSExtensionType extensionType = TLSExtensionType::supportedVersions;

    std::uint16_t selectedVersion = 0;

    [[nodiscard]] bool isTLS13() const { return selectedVersion == TLSConstants::version13; }
    [[nodiscard]] Bytes encode() const;
    static DecodeResult<SupportedVersionsServerHello> decode(ByteSpan body);

    friend bool operator==(const SupportedVersionsServerHello&, const SupportedVersionsServerHello&) = default;
};

struct SupportedVersionsExtension {
    static constexpr TLSExtensionType extensionType = TLSExtensionType::supportedVersions;

    std::variant<SupportedVersionsClientHello, SupportedVersionsServerHello> form;

    [[nodiscard]] const SupportedVersionsClientHello* clientHello() const {
        return std::get_if<SupportedVersionsClientHello>(&form);
    }
    [[nodiscard]] const SupportedVersionsServerHello* serverHello() const {
        return std::get_if<SupportedVersionsServerHello>(&form);
    }

    [[nodiscard]] Bytes encode() const;
    /// A body of exactly 2 bytes is the ServerHello form, any other the ClientHello form.
    static DecodeResult<SupportedVersionsExtension> decode(ByteSpan body);

    friend bool operator==(const SupportedVersionsExtension&, const SupportedVersionsExtension&) = default;
};

}  // namespace corvalis::tls
