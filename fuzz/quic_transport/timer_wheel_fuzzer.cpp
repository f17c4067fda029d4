// The timer wheel and the timer manager under extreme delays, tick
// durations, idle time-outs and instants, against a model: every tick hands
// out exactly the connections the model filed into that slot, and the
// manager's deadlines and events never overflow.
#include <cstdlib>
#include <map>
#include <set>

#include "corvalis/quic/endpoint/timer_manager.h"
#include "corvalis/quic/endpoint/timer_wheel.h"
#include "fuzz_input.h"

using namespace corvalis;
using namespace corvalis::quic;

namespace {

// Wide enough that adding a slot number to a 64-bit tick count in the model cannot overflow.
__extension__ typedef __int128 Int128;

[[noreturn]] void fail() { std::abort(); }

// Supplies the members the two templates are used with here; the fuzzer sets deadline and
// established directly instead of running a protocol.
struct Connection {
    ConnectionID id;
    std::optional<Instant> deadline;
    bool established = false;
    [[nodiscard]] const ConnectionID& sourceConnectionID() const { return id; }
    [[nodiscard]] std::optional<Instant> nextTimerDeadline(Instant) const { return deadline; }
    [[nodiscard]] bool isEstablished() const { return established; }
};

// Recomputes the slot independently of the wheel, in whole milliseconds. With a 10 ms tick, a 35
// ms delay is 3 ticks; from slot 6 of 8 that is (6 + 3) % 8 = 1. A delay longer than a full turn
// wraps the same way, so 20 ticks land in slot 2.
std::int64_t modelSlot(std::int64_t current, std::int64_t size, Duration tick, Duration delay) {
    const Int128 tickMs = tick.count() / 1'000'000;
    // A tick below one millisecond, or a negative one, would divide by zero or reverse the
    // direction, so it counts as one tick.
    Int128 ticks = tickMs <= 0 ? 1 : (delay.count() / 1'000'000) / tickMs;
    // Negative delays and those shorter than a tick are filed one tick ahead.
    if (ticks < 1) ticks = 1;
    return static_cast<std::int64_t>((current + ticks) % size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::FuzzInput in{data, size};
    // From 1 to 64, never zero, because the model takes remainders by it.
    const std::int64_t wheelSize = 1 + in.byte() % 64;
    const Duration tick(in.extremeI64());
    TimerWheel<Connection> wheel(wheelSize, tick);
    std::vector<std::shared_ptr<Connection>> connections;
    for (std::uint8_t i = 0; i < 8; ++i) {
        // The one-byte id equals the index in connections, which lets a tick's results be compared
        // with the model's indices.
        const std::uint8_t bytes[] = {i};
        connections.push_back(std::make_shared<Connection>(Connection{ConnectionID(ByteSpan(bytes, 1)), std::nullopt, false}));
    }
    std::map<std::int64_t, std::set<int>> model;
    std::int64_t current = 0;

    ManualClock clock(Instant(Duration(in.extremeI64())));
    TimerManager<Connection> manager(Duration(in.extremeI64()), clock);

    for (int step = 0; step < 512 && !in.empty(); ++step) {
        const int which = in.byte() % 8;
        auto& connection = connections[static_cast<std::size_t>(which)];
        switch (in.byte() % 10) {
            case 0:
            case 1: {
                const Duration delay(in.extremeI64());
                const std::int64_t slot = modelSlot(current, wheelSize, tick, delay);
                if (wheel.slotFor(delay) != slot) fail();
                wheel.addTimer(connection, delay);
                model[slot].insert(which);
                break;
            }
            case 2: {
                std::set<int> due;
                // A set, so a connection filed twice into one slot counts once, as it does in the
                // model.
                for (auto& c : wheel.tick()) due.insert(c->id.bytes()[0]);
                // The slot handed out is the one current before the advance; a slot the model
                // never filled reads as an empty set.
                if (due != model[current]) fail();
                model.erase(current);
                current = (current + 1) % wheelSize;
                if (wheel.currentTick() != current) fail();
                break;
            }
            case 3:
                wheel.removeTimer(connection);
                // Repeated adds may have filed the connection in several slots, and removal must
                // clear them all.
                for (auto& [slot, ids] : model) ids.erase(which);
                break;
            case 4: manager.register_(connection); break;
            case 5: manager.recordActivity(*connection); break;
            case 6: manager.markClosed(*connection); break;
            case 7:
                connection->deadline = in.byte() % 4 == 0 ? std::nullopt : std::optional<Instant>(Instant(Duration(in.extremeI64())));
                connection->established = in.byte() % 2 == 0;
                break;
            case 8: clock.set(Instant(Duration(in.extremeI64()))); break;
            default: {
                // Read before processTimers, so that it describes the state the events come from.
                const auto next = manager.nextDeadline();
                // This instant is drawn separately from the clock, so the two may disagree by any
                // amount.
                const auto events = manager.processTimers(Instant(Duration(in.extremeI64())));
                if (events.size() > static_cast<std::size_t>(manager.connectionCount())) fail();
                if (!next && !events.empty()) fail();  // nothing open means nothing due
                break;
            }
        }
    }
    return 0;
}
