#pragma once
// pre_shared_key (RFC 8446 section 4.2.11): the offered identities and
// binders of a ClientHello, the selected index of a ServerHello.

#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "corvalis/tls/tls_bytes.h"
#include "corvalis/tls/tls_code_points.h"
#include "corvalis/tls/tls_decode_error.h"
#include "corvalis/tls/tls_reader.h"

namespace corvalis::tls {

struct SessionTicketData;

struct PskIdentity {
    Bytes identity;  // the ticket as the server issued it
    std::uint32_t obfuscatedTicketAge = 0;

    /// The identity that offers a stored ticket at instant at (seconds): the
    /// ticket bytes and SessionTicketData::obfuscatedAge(at).
    static PskIdentity fromTicket(const SessionTicketData& ticket, double at);

    [[nodiscard]] Bytes encode() const;
    /// Reads one entry and advances reader.
    static DecodeResult<PskIdentity> decode(TLSReader& reader);

    friend bool operator==(const PskIdentity&, const PskIdentity&) = default;
};

struct OfferedPsks {
    std::vector<PskIdentity> identities;  // offer order
    std::vector<Bytes> binders;           // one per identity, same order

    /// The whole ClientHello payload.
    [[nodiscard]] Bytes encode() const;
    /// identities_length and the identity entries alone.
    [[nodiscard]] Bytes encodedIdentities() const;
    /// Bytes the binders part takes: 2, plus 1 + length per binder. As
    /// pre_shared_key is the last extension, these are the last bytes of the
    /// encoded ClientHello; the rest is what a binder covers.
    [[nodiscard]] std::size_t bindersSize() const;

    static DecodeResult<OfferedPsks> decode(ByteSpan body);

    friend bool operator==(const OfferedPsks&, const OfferedPsks&) = default;
};

struct SelectedPsk {
    std::uint16_t selectedIdentity = 0;

    [[nodiscard]] Bytes encode() const;
    /// Exactly 2 bytes.
    static DecodeResult<SelectedPsk> decode(ByteSpan body);

    friend bool operator==(const SelectedPsk&, const SelectedPsk&) = default;
};

struct PreSharedKeyExtension {
    static constexpr TLSExtensionType extensionType = TLSExtensionType::preSharedKey;

    std::variant<OfferedPsks, SelectedPsk> form;

    [[nodiscard]] const OfferedPsks* clientHello() const { return std::get_if<OfferedPsks>(&form); }
    [[nodiscard]] const SelectedPsk* serverHello() const { return std::get_if<SelectedPsk>(&form); }

    [[nodiscard]] Bytes encode() const;
    static DecodeResult<PreSharedKeyExtension> decodeClientHello(ByteSpan body);
    static DecodeResult<PreSharedKeyExtension> decodeServerHello(ByteSpan body);

    friend bool operator==(const PreSharedKeyExtension&, const PreSharedKeyExtension&) = default;
};

}  // namespace corvalis::tls
