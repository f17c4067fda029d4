// Operation sequences against the connection-ID manager, path MTU discovery
// and the stateless-reset manager: nothing may crash and their invariants
// hold after every step.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "corvalis/quic/connection/connection_id_manager.h"
#include "corvalis/quic/connection/pmtu_discovery_manager.h"
#include "corvalis/quic/connection/stateless_reset.h"
#include "../quic_transport/fuzz_input.h"

using namespace corvalis;
using namespace corvalis::quic;

namespace {

// Adds to the shared input reader a value as wide as a QUIC variable-length integer, for sequence
// numbers that single bytes cannot reach.
struct Input : corvalis::quic::fuzzing::FuzzInput {
    std::uint64_t wide() {
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = (v << 8) | byte();
        // Keeps the low 62 bits, the range a QUIC varint can carry: eight 0xff bytes give 2^62 -
        // 1.
        return v & ((std::uint64_t{1} << 62) - 1);
    }
};

[[noreturn]] void violated() { std::abort(); }

}  // namespace

// The opening bytes configure the three managers; each later round advances a shared clock, runs
// one operation and then checks the invariants of all three, so a breach surfaces at the step that
// caused it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in{{data, size}};
    ConnectionIDManager cids(2 + in.byte() % 4);
    // The base lies between 1200 and 1710, and the maximum at most 1020 above it, so the two can
    // be equal and leave no range to search.
    const int base = 1200 + in.byte() * 2;
    PMTUDiscoveryManager pmtu(PMTUConfiguration(base, base + in.byte() * 4, 1 + in.byte() % 40, 1 + in.byte() % 4));
    StatelessResetManager resets(in.byte() & 1 ? std::optional<Bytes>(Bytes(32, 7)) : std::nullopt);
    Instant now = Instant{} + std::chrono::seconds(1);
    std::optional<PathChallengeData> lastProbe;
    while (in.n > 0) {
        // Steps of 0 to 10200 ms: time can stand still but never runs backwards.
        now += std::chrono::milliseconds(in.byte() * 40);
        switch (in.byte() % 12) {
            case 0: {
                NewConnectionIDFrame f;
                // One selector value in eight takes a 62-bit number; the rest stay small so that
                // sequences repeat and retirements overlap.
                f.sequenceNumber = in.byte() % 8 == 0 ? in.wide() : in.byte();
                f.retirePriorTo = in.byte() % 8 == 0 ? in.wide() : in.byte() % 16;
                // Lengths run from 0 to 20, the longest connection ID QUIC version 1 allows.
                const std::uint8_t len = in.byte() % 21;
                Bytes id(len, in.byte());
                f.connectionID = ConnectionID(id);
                f.statelessResetToken.fill(in.byte());
                try {
                    cids.handleNewConnectionID(f, now);
                } catch (const ConnectionIDError& e) {
                    if (e.transportErrorCode() == TransportErrorCode::noError) violated();
                }
                break;
            }
            case 1: cids.handleRetireConnectionID(in.byte()); break;
            case 2:
                try {
                    // Requests from -1 to 22, so negative and zero counts are covered too.
                    cids.issueNewConnectionID(static_cast<int>(in.byte() % 24) - 1, now);
                } catch (const ConnectionIDError&) {
                }
                break;
            case 3: cids.retirePeerConnectionID(in.byte()); break;
            case 4: cids.switchToConnectionID(in.byte()); break;
            case 5: pmtu.enable(); break;
            case 6:
                // The challenge is kept after its probe is settled, so a later acknowledgement may
                // be stale or repeated.
                if (auto probe = pmtu.generateProbe(now)) lastProbe = probe->challengeData;
                break;
            case 7:
                if (lastProbe && (in.byte() & 1)) pmtu.probeAcknowledged(*lastProbe, now);
                else pmtu.probeTimedOut(now);
                break;
            case 8: pmtu.onTimerFired(now); break;
            case 9: in.byte() & 1 ? (void)pmtu.blackHoleDetected(now) : pmtu.resetForPathChange(); break;
            case 10: {
                StatelessResetToken token;
                // One repeated byte leaves just 256 possible tokens, which lets removals hit
                // registered ones.
                token.data.fill(in.byte());
                if (in.byte() & 1) resets.registerReceivedToken(token);
                else resets.removeReceivedToken(token);
                break;
            }
            case 11: {
                Bytes datagram(in.byte(), in.byte());
                (void)resets.isStatelessReset(datagram);
                (void)resets.extractRecognizedToken(datagram);
                if (auto packet = resets.createStatelessReset(ConnectionID(Bytes(4, 1)), in.byte() * 8)) {
                    if (packet->size() < StatelessResetPacket::minimumSize || packet->size() > StatelessResetPacket::maximumSize)
                        violated();
                    // The top bits must be 01, as in a QUIC short-header packet.
                    if (((*packet)[0] & 0xc0) != 0x40) violated();
                }
                break;
            }
        }
        if (cids.availablePeerCIDs().size() > cids.activeConnectionIDLimit()) violated();
        if (cids.retiredSequences().size() > ConnectionIDManager::maxListedRetiredSequences) violated();
        for (const auto& issued : cids.activeIssuedCIDs())
            if (issued.isRetired) violated();
        const auto& c = pmtu.configuration();
        if (pmtu.currentPLPMTU() < c.basePLPMTU || pmtu.currentPLPMTU() > c.maxPLPMTU) violated();
        if (pmtu.searchHigh() > c.maxPLPMTU || pmtu.searchLow() < c.basePLPMTU) violated();
        // A probe of exactly searchLow passes: with searchLow at 1200, size 1200 is accepted and
        // 1199 is not.
        if (pmtu.activeProbe() && (pmtu.activeProbe()->size <= pmtu.searchLow() - 1 || pmtu.activeProbe()->size > c.maxPLPMTU))
            violated();
        if (resets.receivedTokens().size() > StatelessResetManager::maxReceivedTokens) violated();
    }
    return 0;
}
