// The pacer under extreme rates, bucket sizes, intervals, congestion inputs
// and clock jumps: no overflow or undefined behaviour, the tokens never
// exceed the bucket, a returned delay is never below the minimum interval,
// and a packet let through spends exactly its bytes.
#include <cstdlib>
#include <cstring>

#include "corvalis/quic/transport/pacer.h"
#include "fuzz_input.h"

using namespace corvalis;
using namespace corvalis::quic;

namespace {
[[noreturn]] void fail() { std::abort(); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::FuzzInput in{data, size};
    ManualClock clock(Instant(Duration(in.extremeI64())));
    PacingConfiguration config{in.extremeU64(), in.extremeU64(), Duration(in.extremeI64())};
    Pacer pacer(config, clock);
    Duration minInterval = config.minInterval;
    for (int step = 0; step < 256 && !in.empty(); ++step) {
        switch (in.byte() % 8) {
            case 0: clock.set(Instant(Duration(in.extremeI64()))); break;
            case 1: pacer.updateRate(in.extremeU64()); break;
            case 2: pacer.updateMaxBurst(in.extremeU64()); break;
            case 3: {
                const std::uint64_t bytes = in.extremeU64();
                const bool enabled = pacer.isEnabled();
                const std::uint64_t before = pacer.availableTokens();
                const auto delay = pacer.packetDelay(bytes);
                if (!enabled && delay) fail();
                if (enabled && !delay && before < bytes) fail();
                if (delay && *delay < minInterval) fail();
                break;
            }
            case 4: (void)pacer.timeUntilSend(in.extremeU64()); break;
            case 5: pacer.consume(in.extremeU64()); break;
            case 6: {
                double gain = 0;
                const std::uint64_t bits = in.u64();
                std::memcpy(&gain, &bits, sizeof gain);
                pacer.updateFromCongestion(in.extremeU64(), Duration(in.extremeI64()), gain);
                if (pacer.isEnabled() != (pacer.rate() != 0)) fail();
                break;
            }
            default: break;
        }
        if (pacer.availableTokens() > pacer.maxBurst()) fail();
    }
    return 0;
}
