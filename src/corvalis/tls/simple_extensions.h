#pragma once
// Payloads of server_name (RFC 6066), supported_groups, signature_algorithms
// and application_layer_protocol_negotiation (RFC 7301).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvalis/tls/tls_bytes.h"
#include "corvalis/tls/tls_code_points.h"
#include "corvalis/tls/tls_decode_error.h"

namespace corvalis::tls {

struct ServerNameExtension {
    static constexpr TLSExtensionType extensionType = TLSExtensionType::serverName;

    std::optional<std::string> hostName;

    /// Empty without a host name; else one host_name entry.
    [[nodiscard]] Bytes encode() const;
    /// Only the first entry is read; a name that is not UTF-8 gives no host name.
    static DecodeResult<ServerNameExtension> decode(ByteSpan body);

    friend bool operator==(const ServerNameExtension&, const ServerNameExtension&) = default;
};

struct SupportedGroupsExtension {
    static constexpr TLSExtensionType extensionType = TLSExtensionType::supportedGroups;

    std::vector<NamedGroup> namedGroups;

    /// x25519, secp256r1, secp384r1.
    static SupportedGroupsExtension defaultList();

    [[nodiscard]] bool supports(NamedGroup group) const;
    /// The first group of this list, in this list's order, that other lists too.
    [[nodiscard]] std::optional<NamedGroup> findCommon(const SupportedGroupsExtension& other) const;

    [[nodiscard]] Bytes encode() const;
    /// Unknown group codes are skipped.
    static DecodeResult<SupportedGroupsExtension> decode(ByteSpan body);

    friend bool operator==(const SupportedGroupsExtension&, const SupportedGroupsExtension&) = default;
};

struct SignatureAlgorithmsExtension {
    static constexpr TLSExtensionType extensionType = TLSExtensionType::signatureAlgorithms;

    std::vector<SignatureScheme> supportedSignatureAlgorithms;

    /// ECDSA P-256 and P-384, RSA-PSS with SHA-256/384/512, then Ed25519.
    static SignatureAlgorithmsExtension defaultList();

    [[nodiscard]] bool supports(SignatureScheme scheme) const;
    [[nodiscard]] std::optional<SignatureScheme> findCommon(const SignatureAlgorithmsExtension& other) const;

    [[nodiscard]] Bytes encode() const;
    /// Unknown scheme codes are skipped.
    static DecodeResult<SignatureAlgorithmsExtension> decode(ByteSpan body);

    friend bool operator==(const SignatureAlgorithmsExtension&, const SignatureAlgorithmsExtension&) = default;
};

struct ALPNExtension {
    static constexpr TLSExtensionType extensionType = TLSExtensionType::alpn;

    std::vector<std::string> protocols;  // preference order

    /// The single protocol "h3".
    static ALPNExtension h3();

    [[nodiscard]] bool supports(std::string_view protocol) const;
    [[nodiscard]] std::optional<std::string> selectedProtocol() const;
    /// The first protocol of this list that other lists too (this side's
    /// preference decides).
    [[nodiscard]] std::optional<std::string> negotiate(const ALPNExtension& other) const;

    [[nodiscard]] Bytes encode() const;
    /// Names that are not UTF-8 are skipped.
    static DecodeResult<ALPNExtension> decode(ByteSpan body);

    friend bool operator==(const ALPNExtension&, const ALPNExtension&) = default;
};

/// True when bytes are well-formed UTF-8 (no overlongs, surrogates or values
/// above U+10FFFF).
bool isValidUtf8(ByteSpan bytes) noexcept;

}  // namespace corvalis::tls
