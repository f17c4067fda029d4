// Retry packets: recognition, parsing and tag checking on any input; a parsed packet rebuilt with
// createRetryPacket parses back to the same fields and verifies.

#include <cstddef>
#include <cstdint>

#include "corvalis/quic/crypto/retry_integrity_tag.h"

using namespace corvalis;
using namespace corvalis::quic;

// Exercises recognition, body splitting and tag checking on the raw input, where the results are
// ignored and only a crash counts. If the input also parses, its fields are built into a new
// packet, and that one must parse, verify and be recognised.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteSpan input(data, size);
    const std::uint8_t odcidBytes[] = {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
    const ConnectionID odcid(odcidBytes);
    (void)RetryIntegrityTag::isRetryPacket(input);
    const auto body = RetryIntegrityTag::retryPacketWithoutTag(input);
    // Taking the last 16 bytes needs at least that many, so shorter inputs skip the tag check.
    if (size >= 16) (void)RetryIntegrityTag::verify(input.last(16), odcid, body, QUICVersion::v1());
    const auto parsed = RetryIntegrityTag::parseRetryPacket(input);
    if (!parsed) return 0;
    const auto rebuilt = RetryIntegrityTag::createRetryPacket(odcid, parsed->destinationCID, parsed->sourceCID,
                                                              parsed->retryToken, parsed->version);
    if (!rebuilt) return 0;  // a version without Retry keys
    const auto again = RetryIntegrityTag::parseRetryPacket(*rebuilt);
    if (!again || again->destinationCID != parsed->destinationCID || again->sourceCID != parsed->sourceCID ||
        again->retryToken != parsed->retryToken || !(again->version == parsed->version)) {
        __builtin_trap();
    }
    // The connection ID must be the one given to createRetryPacket, since the tag covers it. The
    // input's own tag plays no part here.
    const auto ok = RetryIntegrityTag::verify(again->integrityTag, odcid,
                                              RetryIntegrityTag::retryPacketWithoutTag(*rebuilt), again->version);
    // Both an error and a false verdict count as failure.
    if (!ok || !*ok) __builtin_trap();
    if (!RetryIntegrityTag::isRetryPacket(*rebuilt)) __builtin_trap();
    return 0;
}
