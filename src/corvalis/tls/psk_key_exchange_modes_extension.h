#pragma once
// psk_key_exchange_modes (RFC 8446 section 4.2.9).

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "corvalis/tls/tls_bytes.h"
#include "corvalis/tls/tls_code_points.h"
#include "corvalis/tls/tls_decode_error.h"

namespace corvalis::tls {

enum class PskKeyExchangeMode : std::uint8_t {
    psk_ke = 0,
    psk_dhe_ke = 1,
};

inline constexpr std::array<PskKeyExchangeMode, 2> allPskKeyExchangeModes = {PskKeyExchangeMode::psk_ke,
                                                                              PskKeyExchangeMode::psk_dhe_ke};

std::optional<PskKeyExchangeMode> pskKeyExchangeModeFromCode(std::uint8_t code) noexcept;

struct PskKeyExchangeModesExtension {
    static constexpr TLSExtensionType extensionType = TLSExtensionType::pskKeyExchangeModes;

    std::vector<PskKeyExchangeMode> keModes;  // wire order

    /// [psk_dhe_ke], what a QUIC client offers.
    static PskKeyExchangeModesExtension quicDefault();
    /// [psk_dhe_ke, psk_ke].
    static PskKeyExchangeModesExtension tlsDefault();

    [[nodiscard]] bool supportsPskDheKe() const;
    [[nodiscard]] bool supportsPskKe() const;

    [[nodiscard]] Bytes encode() const;
    /// Unknown mode bytes are skipped; an empty list or one with no known
    /// mode fails.
    static DecodeResult<PskKeyExchangeModesExtension> decode(ByteSpan body);

    friend bool operator==(const PskKeyExchangeModesExtension&, const PskKeyExchangeModesExtension&) = default;
};

}  // namespace corvalis::tls
