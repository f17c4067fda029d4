// Alerts: the two-byte form and the QUIC CRYPTO_ERROR mapping.

#include <cstddef>
#include <cstdint>

#include "corvalis/tls/tls_alert.h"
#include "tls_fuzz_common.h"

using namespace corvalis::tls;
using corvalis::tls::fuzz::checkStable;
using corvalis::tls::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteSpan input(data, size);
    checkStable(input, [](ByteSpan b) { return TLSAlert::decode(b); });
    auto alert = TLSAlert::decode(input);
    if (alert.ok()) {
        // Five bytes of record header plus the two-byte alert.
        require(alert->encodeAsRecord().size() == 7);
        require(!alert->description().empty());
        const auto fromCode = TLSAlert::fromQUICErrorCode(alert->quicErrorCode());
        require(fromCode && fromCode->alertDescription == alert->alertDescription);
    }
    std::uint64_t code = 0;
    // Up to eight leading bytes, big-endian: 01 28 becomes 0x128.
    for (std::size_t i = 0; i < size && i < 8; ++i) code = (code << 8) | data[i];
    if (const auto mapped = TLSAlert::fromQUICErrorCode(code)) {
        // Only 0x100 to 0x1ff may map to an alert, and mapping back must restore the code, so
        // 0x128 has to return as 0x128.
        require(code >= 0x100 && code < 0x200 && mapped->quicErrorCode() == code);
    }
    return 0;
}
