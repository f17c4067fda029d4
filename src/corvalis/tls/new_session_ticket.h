#pragma once
// NewSessionTicket (RFC 8446 section 4.6.1) and the stand-alone early-data
// size holder.

#include <cstdint>
#include <optional>
#include <vector>

#include "corvalis/tls/tls_bytes.h"
#include "corvalis/tls/tls_decode_error.h"
#include "corvalis/tls/tls_extension.h"

namespace corvalis::tls {

struct NewSessionTicket {
    /// Seven days, the longest lifetime RFC 8446 allows.
    static constexpr std::uint32_t maxLifetime = 604800;

    std::uint32_t ticketLifetime = 0;  // seconds, never above maxLifetime
    std::uint32_t ticketAgeAdd = 0;
    Bytes ticketNonce;  // 0 to 255 bytes
    Bytes ticket;       // 1 to 65,535 bytes on the wire
    std::vector<TLSExtension> extensions;

    /// ticketLifetime is lowered to maxLifetime when it is larger.
    NewSessionTicket(std::uint32_t ticketLifetime, std::uint32_t ticketAgeAdd, Bytes ticketNonce, Bytes ticket,
                     std::vector<TLSExtension> extensions);

    [[nodiscard]] Bytes encode() const;
    [[nodiscard]] Bytes encodeMessage() const;
    /// An empty ticket fails; early_data is read in its 4-byte form; the
    /// lifetime is capped; nothing may follow the extension block.
    static DecodeResult<NewSessionTicket> decode(ByteSpan body);

    friend bool operator==(const NewSessionTicket&, const NewSessionTicket&) = default;
};

struct EarlyDataIndication {
    std::optional<std::uint32_t> maxEarlyDataSize;

    /// Empty for an absent size, else 4 bytes.
    [[nodiscard]] Bytes encode() const;
    /// Empty gives no size; otherwise exactly 4 bytes.
    static DecodeResult<EarlyDataIndication> decode(ByteSpan body);

    friend bool operator==(const EarlyDataIndication&, const EarlyDataIndication&) = default;
};

}  // namespace corvalis::tls
