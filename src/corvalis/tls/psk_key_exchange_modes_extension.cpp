/*
 * Encodes and decodes the list of PSK key exchange modes, a one-byte length followed by one byte
 * per mode. Decoding keeps the known modes in wire order, and the two support queries search that
 * list.
 */
#include "corvalis/tls/psk_key_exchange_modes_extension.h"

#include <algorithm>

#include "corvalis/tls/tls_reader.h"
#include "corvalis/tls/tls_writer.h"

namespace corvalis::tls {

std::optional<PskKeyExchangeMode> pskKeyExchangeModeFromCode(std::uint8_t code) noexcept {
    if (code <= 1) return static_cast<PskKeyExchangeMode>(code);
    return std::nullopt;
}

PskKeyExchangeModesExtension PskKeyExchangeModesExtension::quicDefault() {
    // The outer braces build the struct and the inner ones its vector.
    return {{PskKeyExchangeMode::psk_dhe_ke}};
}

PskKeyExchangeModesExtension PskKeyExchangeModesExtension::tlsDefault() {
    return {{PskKeyExchangeMode::psk_dhe_ke, PskKeyExchangeMode::psk_ke}};
}

bool PskKeyExchangeModesExtension::supportsPskDheKe() const {
    return std::find(keModes.begin(), keModes.end(), PskKeyExchangeMode::psk_dhe_ke) != keModes.end();
}

bool PskKeyExchangeModesExtension::supportsPskKe() const {
    return std::find(keModes.begin(), keModes.end(), PskKeyExchangeMode::psk_ke) != keModes.end();
}

Bytes PskKeyExchangeModesExtension::encode() const {
    TLSWriter list(keModes.size());
    for (const PskKeyExchangeMode mode : keModes) list.writeUInt8(codeOf(mode));
    // The extra byte is the list length.
    TLSWriter writer(list.count() + 1);
    writer.writeVector8(list.data());
    return writer.finish();
}

DecodeResult<PskKeyExchangeModesExtension> PskKeyExchangeModesExtension::decode(ByteSpan body) {
    TLSReader reader(body);
    CORVALIS_TLS_TRY(auto list, reader.readVector8());
    if (list.empty()) return TLSDecodeError::invalidFormat("PskKeyExchangeModes: empty");
    PskKeyExchangeModesExtension out;
    for (const std::uint8_t code : list) {
        // Unknown codes are dropped, so the list 01 05 decodes to psk_dhe_ke alone and encodes
        // back one byte shorter. Repeated modes are kept.
        if (const auto mode = pskKeyExchangeModeFromCode(code)) out.keModes.push_back(*mode);
    }
    // The list 05 passes the first emptiness check but fails here, because nothing usable remains.
    if (out.keModes.empty()) return TLSDecodeError::invalidFormat("PskKeyExchangeModes: no supported modes");
    if (reader.hasMore()) return trailingBytes("psk_key_exchange_modes", reader.remaining());
    return out;
}

}  // namespace corvalis::tls
