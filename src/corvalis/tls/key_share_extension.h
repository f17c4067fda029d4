#pragma once
// key_share (RFC 8446 section 4.2.8) in its three forms: the client's
// shares, the server's one share, and the group a HelloRetryRequest asks for.

#include <optional>
#include <variant>
#include <vector>

#include "corvalis/tls/tls_bytes.h"
#include "corvalis/tls/tls_code_points.h"
#include "corvalis/tls/tls_decode_error.h"
#include "corvalis/tls/tls_reader.h"

namespace corvalis::tls {

struct KeyShareEntry {
    NamedGroup group = NamedGroup::x25519;
    Bytes keyExchange;  // the public key as the group encodes it

    [[nodiscard]] Bytes encode() const;
    /// Reads one entry and advances reader; an unknown group fails with
    /// "Unknown named group: <code>".
    static DecodeResult<KeyShareEntry> decode(TLSReader& reader);
    /// The same, but an unknown group gives none (the entry is still consumed).
    static DecodeResult<std::optional<KeyShareEntry>> tryDecode(TLSReader& reader);

    friend bool operator==(const KeyShareEntry&, const KeyShareEntry&) = default;
};

struct KeyShareClientHello {
    static constexpr TLSExtensionType extensionType = TLSExtensionType::keyShare;

    std::vector<KeyShareEntry> clientShares;

    /// The first share of the group, or null.
    [[nodiscard]] const KeyShareEntry* keyShare(NamedGroup group) const;

    [[nodiscard]] Bytes encode() const;
    /// Entries of unknown groups are skipped.
    static DecodeResult<KeyShareClientHello> decode(ByteSpan body);

    friend bool operator==(const KeyShareClientHello&, const KeyShareClientHello&) = default;
};

struct KeyShareServerHello {
    static constexpr TLSExtensionType extensionType = TLSExtensionType::keyShare;

    KeyShareEntry serverShare;

    [[nodiscard]] Bytes encode() const { return serverShare.encode(); }
    static DecodeResult<KeyShareServerHello> decode(ByteSpan body);

    friend bool operator==(const KeyShareServerHello&, const KeyShareServerHello&) = default;
};

struct KeyShareHelloRetryRequest {
    static constexpr TLSExtensionType extensionType = TLSExtensionType::keyShare;

    NamedGroup selectedGroup = NamedGroup::x25519;

    [[nodiscard]] Bytes encode() const;
    static DecodeResult<KeyShareHelloRetryRequest> decode(ByteSpan body);

    friend bool operator==(const KeyShareHelloRetryRequest&, const KeyShareHelloRetryRequest&) = default;
};

struct KeyShareExtension {
    static constexpr TLSExtensionType extensionType = TLSExtensionType::keyShare;

    std::variant<KeyShareClientHello, KeyShareServerHello, KeyShareHelloRetryRequest> form;

    [[nodiscard]] const KeyShareClientHello* clientHello() const { return std::get_if<KeyShareClientHello>(&form); }
    [[nodiscard]] const KeyShareServerHello* serverHello() const { return std::get_if<KeyShareServerHello>(&form); }
    [[nodiscard]] const KeyShareHelloRetryRequest* helloRetryRequest() const {
        return std::get_if<KeyShareHelloRetryRequest>(&form);
    }

    [[nodiscard]] Bytes encode() const;
    /// Picks the form by shape: a 16-bit prefix equal to the rest of the body
    /// is the ClientHello form; else exactly 2 bytes is the HelloRetryRequest
    /// form; else the ServerHello form.
    static DecodeResult<KeyShareExtension> decode(ByteSpan body);
    static DecodeResult<KeyShareExtension> decodeClientHello(ByteSpan body);
    static DecodeResult<KeyShareExtension> decodeServerHello(ByteSpan body);

    friend bool operator==(const KeyShareExtension&, const KeyShareExtension&) = default;
};

}  // namespace corvalis::tls
