// Raw datagrams through the connection router's header reading (both roles,
// version-aware type bits) and the Version Negotiation reader: no crash, no
// out-of-bounds read, and results that agree with what was registered.
#include <cstdlib>
#include <memory>

#include "corvalis/quic/endpoint/connection_router.h"
#include "corvalis/quic/endpoint/version_negotiation.h"

using namespace corvalis;
using namespace corvalis::quic;

namespace {

// Routes each datagram through a client and then a server router that know one connection, and
// aborts if a result contradicts that setup. The same bytes then go to the Version Negotiation
// reader, and any versions it finds are written into a new packet and read back.
[[noreturn]] void fail() { std::abort(); }

// The least the router template is given to work with: a fixed ID, no timer deadline and a
// handshake that never completes.
struct Connection {
    ConnectionID id;
    [[nodiscard]] const ConnectionID& sourceConnectionID() const { return id; }
    [[nodiscard]] std::optional<Instant> nextTimerDeadline(Instant) const { return std::nullopt; }
    [[nodiscard]] bool isEstablished() const { return false; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteSpan datagram(data, size);
    const std::uint8_t known[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    auto connection = std::make_shared<Connection>(Connection{ConnectionID(ByteSpan(known, 8))});
    for (bool server : {false, true}) {
        // The length 8 matches the ID registered below.
        ConnectionRouter<Connection> router(server, 8);
        router.register_(connection);
        const auto result = router.route(datagram, SocketAddress{"127.0.0.1", 443});
        if (const auto* routed = std::get_if<ConnectionRouter<Connection>::Routed>(&result)) {
            // Only one connection is registered, so a routed datagram can belong to no other.
            if (routed->connection != connection) fail();
        }
        if (const auto* fresh = std::get_if<ConnectionRouter<Connection>::NewConnection>(&result)) {
            // Only the server role may report a new connection, and it must hand on the whole
            // datagram.
            if (!server || fresh->info.data.size() != size) fail();
            // 20 bytes is the longest connection ID that QUIC versions 1 and 2 allow.
            if (fresh->info.destinationConnectionID.length() > 20 || fresh->info.sourceConnectionID.length() > 20) fail();
        }
    }
    const bool isVN = VersionNegotiator::isVersionNegotiationPacket(datagram);
    auto versions = VersionNegotiator::parseVersions(datagram);
    if (versions && versions->empty()) fail();
    // The smallest packet with one version has 1 first byte, 4 of version, 2 ID lengths for empty
    // IDs and 4 for the listed version: 11 bytes.
    if (versions && size < 11) fail();
    (void)isVN;
    (void)VersionNegotiator::validateAndParseVersionNegotiation(datagram, ConnectionID(ByteSpan(known, 8)),
                                                                ConnectionID(ByteSpan(known, 4)));
    if (versions) {
        // What we write from the versions read back the same.
        const Bytes written = VersionNegotiator::createVersionNegotiationPacket(ConnectionID(ByteSpan(known, 4)),
                                                                                ConnectionID(ByteSpan(known, 8)), *versions);
        // The IDs are in the reverse order of the writing call, because a Version Negotiation
        // packet carries the client's IDs swapped.
        auto again = VersionNegotiator::validateAndParseVersionNegotiation(written, ConnectionID(ByteSpan(known, 8)),
                                                                           ConnectionID(ByteSpan(known, 4)));
        if (!again || *again != *versions) fail();
    }
    return 0;
}
