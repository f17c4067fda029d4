/*
 * Models KeyUpdate as a single request flag that encodes to one body byte.
 */
#pragma once
// KeyUpdate (RFC 8446 section 4.6.3).

#include <cstdint>
#include <optional>

#include "corvalis/tls/tls_bytes.h"
#include "corvalis/tls/tls_decode_error.h"

namespace corvalis::tls {

struct KeyUpdate {
    // The enumerator values are the wire bytes, which lets encode cast directly. A new value also
    // needs the bound in requestUpdateFromCode raised, or decode will reject it.
    enum class RequestUpdate : std::uint8_t {
        updateNotRequested = 0,
        updateRequested = 1,
    };
    static std::optional<RequestUpdate> requestUpdateFromCode(std::uint8_t code) noexcept;

    RequestUpdate requestUpdate = RequestUpdate::updateNotRequested;

    [[nodiscard]] Bytes encode() const { return {static_cast<std::uint8_t>(requestUpdate)}; }
    [[nodiscard]] Bytes encodeAsHandshake() const;
    /// The body must be exactly one byte, 0 or 1.
    static DecodeResult<KeyUpdate> decode(ByteSpan body);

    friend bool operator==(const KeyUpdate&, const KeyUpdate&) = default;
};

}  // namespace corvalis::tls
