// The connection router on raw datagrams, the Version Negotiation packet
// (RFC 9000 sections 6 and 17.2.1), and what the endpoint does with both.
#include <gtest/gtest.h>

#include "corvalis/quic/endpoint/connection_router.h"
#include "corvalis/quic/endpoint/quic_endpoint.h"
#include "corvalis/quic/endpoint/version_negotiation.h"
#include "corvalis/tls/engine/tls13_handler.h"
#include "corvalis/x509/pem_loader.h"
#include "engine_test_pki.h"

namespace corvalis::quic {
namespace {

// Gives the router template a connection with no endpoint, TLS or timers behind it. The ID is the
// one value a test sets; the deadline is absent and the connection is not established, whatever
// the test does.
struct FakeConnection {
    ConnectionID id;
    [[nodiscard]] const ConnectionID& sourceConnectionID() const { return id; }
    [[nodiscard]] std::optional<Instant> nextTimerDeadline(Instant) const { return std::nullopt; }
    [[nodiscard]] bool isEstablished() const { return false; }
};
using Router = ConnectionRouter<FakeConnection>;

ConnectionID cid(std::initializer_list<std::uint8_t> bytes) { return ConnectionID(Bytes(bytes)); }

/// A long-header datagram: first byte, version, DCID, SCID, then `padding` zero bytes.
Bytes longHeader(std::uint8_t first, std::uint32_t version, const Bytes& dcid, const Bytes& scid, std::size_t padding = 20,
                 std::optional<std::uint8_t> scidLengthByte = std::nullopt) {
    // The version goes out in network byte order, high byte first: 0x6b3343cf becomes 6b 33 43 cf,
    // each cast keeping the low eight bits of its shift.
    Bytes d = {first, static_cast<std::uint8_t>(version >> 24), static_cast<std::uint8_t>(version >> 16),
               static_cast<std::uint8_t>(version >> 8), static_cast<std::uint8_t>(version)};
    d.push_back(static_cast<std::uint8_t>(dcid.size()));
    d.insert(d.end(), dcid.begin(), dcid.end());
    d.push_back(scidLengthByte.value_or(static_cast<std::uint8_t>(scid.size())));
    d.insert(d.end(), scid.begin(), scid.end());
    // The zeros stand where a token, length, packet number and ciphertext would be, so the result
    // suits checks that decide by the header and the datagram's size, not ones that decrypt.
    d.insert(d.end(), padding, 0);
    return d;
}

// Eight bytes, the ID length the routers below are built with, because a short header carries no
// length and the router must already know it.
const Bytes D = {1, 2, 3, 4, 5, 6, 7, 8};
// Four bytes, unlike D, so a mix-up of the two IDs shows. An ID of this length can be found
// through a long header, which states the length itself.
const Bytes S = {9, 9, 9, 9};

TEST(ConnectionRouterTest, RoutesByDestinationConnectionID) {
    enum class Expect { routed, fresh, notFound, invalid };
    // A null `message` means that the kind of result is enough; otherwise the error's description
    // must contain the text.
    struct Case {
        const char* name;
        bool server;
        Bytes datagram;
        Expect expected;
        const char* message = nullptr;
    };
    // In the first byte 0x80 marks a long header and bits 0x30 hold the type: in version 1, 0xC0
    // is Initial (00), 0xD0 is 0-RTT (01) and 0xE0 is Handshake (10). Only an Initial may open a
    // connection, and only on a server. The short rows probe the length checks: five bytes end
    // before the DCID length, "DCID cut short" declares 8 bytes and brings 3, and a short header
    // needs 1 + 8 = 9 bytes, so 8 are invalid while 10 with an unknown ID are merely not found.
    const Case cases[] = {
        {"client: unknown Initial", false, longHeader(0xC0, 1, D, S), Expect::notFound},
        {"server: unknown Initial", true, longHeader(0xC0, 1, D, S), Expect::fresh},
        {"server: unknown Handshake", true, longHeader(0xE0, 1, D, S), Expect::notFound},
        {"server: unknown 0-RTT", true, longHeader(0xD0, 1, D, S), Expect::notFound},
        {"server: unknown short header", true, Bytes{0x40, 1, 2, 3, 4, 5, 6, 7, 8, 0}, Expect::notFound},
        // RFC 9369 section 3.2: in version 2, type bits 01 are Initial and 00 Retry.
        {"server: v2 Initial", true, longHeader(0xD0, 0x6b3343cf, D, S), Expect::fresh},
        {"server: v2 type bits 00 (Retry)", true, longHeader(0xC0, 0x6b3343cf, D, S), Expect::notFound},
        {"empty", true, Bytes{}, Expect::invalid},
        {"long header of 5 bytes", true, Bytes{0xC0, 0, 0, 0, 1}, Expect::invalid},
        {"DCID length 21", true, longHeader(0xC0, 1, Bytes(21, 7), S), Expect::invalid, "DCID length exceeds maximum (20)"},
        {"Initial SCID length 21", true, longHeader(0xC0, 1, D, Bytes(21, 7)), Expect::invalid,
         "SCID length exceeds maximum (20)"},
        {"Handshake SCID length 21 is not read", true, longHeader(0xE0, 1, D, Bytes(21, 7)), Expect::notFound},
        {"DCID cut short", true, Bytes{0xC0, 0, 0, 0, 1, 8, 1, 2, 3}, Expect::invalid},
        {"short header of 8 bytes", true, Bytes{0x40, 1, 2, 3, 4, 5, 6, 7}, Expect::invalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new, empty router for each row, so the result depends on the role and the bytes alone
        // and no row can leave an ID behind for the next.
        Router router(c.server, 8);
        const auto result = router.route(c.datagram, SocketAddress{"127.0.0.1", 4433});
        switch (c.expected) {
            case Expect::routed: EXPECT_TRUE(std::holds_alternative<Router::Routed>(result)); break;
            case Expect::fresh: {
                ASSERT_TRUE(std::holds_alternative<Router::NewConnection>(result));
                const auto& info = std::get<Router::NewConnection>(result).info;
                // The IDs are reported as the packet carries them, from the sender's side: D is
                // what the client chose as destination and S is its own. A server that answers has
                // to swap them.
                EXPECT_EQ(info.destinationConnectionID, ConnectionID(D));
                EXPECT_EQ(info.sourceConnectionID, ConnectionID(S));
                EXPECT_EQ(info.remoteAddress, (SocketAddress{"127.0.0.1", 4433}));
                // The whole datagram is handed on, header included, since the new connection still
                // has to process this first packet.
                EXPECT_EQ(info.data.size(), c.datagram.size());
                break;
            }
            case Expect::notFound: EXPECT_TRUE(std::holds_alternative<Router::NotFound>(result)); break;
            case Expect::invalid:
                ASSERT_TRUE(std::holds_alternative<Router::Invalid>(result));
                if (c.message) {
                    EXPECT_NE(std::get<Router::Invalid>(result).error.description().find(c.message), std::string::npos)
                        << std::get<Router::Invalid>(result).error.description();
                }
                break;
        }
    }
}

TEST(ConnectionRouterTest, RegistrationAndRemoval) {
    Router router(true, 8);
    auto a = std::make_shared<FakeConnection>(FakeConnection{ConnectionID(D)});
    auto b = std::make_shared<FakeConnection>(FakeConnection{cid({7, 7, 7, 7, 7, 7, 7, 7})});
    // `a` is listed under two IDs. `b` below comes without a list and goes under its own source
    // ID, which makes three IDs for two connections.
    router.register_(a, {ConnectionID(D), ConnectionID(S)});
    router.register_(b);
    // A retransmitted client Initial with the original DCID reaches the server connection.
    auto r = router.route(longHeader(0xC0, 1, S, Bytes{1}), SocketAddress{"127.0.0.1", 1});
    // The datagram's destination is S, four bytes long, found although the router was built for
    // eight: a long header's own length byte decides.
    ASSERT_TRUE(std::holds_alternative<Router::Routed>(r));
    EXPECT_EQ(std::get<Router::Routed>(r).connection, a);
    // A short header routes by the 8 bytes after the first byte.
    Bytes shortHeader = {0x41};
    // Nine bytes in all, the shortest short header that still holds a full eight-byte ID.
    shortHeader.insert(shortHeader.end(), D.begin(), D.end());
    r = router.route(shortHeader, SocketAddress{"127.0.0.1", 1});
    ASSERT_TRUE(std::holds_alternative<Router::Routed>(r));
    EXPECT_EQ(router.connectionCount(), 2u);
    EXPECT_EQ(router.connectionIDCount(), 3u);
    EXPECT_EQ(router.registeredConnectionIDs(*a).size(), 2u);

    // An ID registered for a second connection moves to it.
    router.register_(b, {ConnectionID(S)});
    // The move must update both directions: the lookup by ID now gives `b`, and the list kept for
    // `a` shrinks from two IDs to one.
    EXPECT_EQ(router.connection(ConnectionID(S)), b);
    EXPECT_EQ(router.registeredConnectionIDs(*a).size(), 1u);

    // Must drop just the IDs that `a` still owns. If it also dropped S, which `a` once had,
    // packets for `b` would no longer find their connection.
    router.unregister(*a);
    EXPECT_EQ(router.connection(ConnectionID(D)), nullptr);
    EXPECT_TRUE(router.registeredConnectionIDs(*a).empty());
    EXPECT_EQ(router.connection(ConnectionID(S)), b);  // b's ID stays
    // Retiring names the owner as well as the ID. `b` loses S but stays registered under its own
    // ID of sevens, which is why one connection is still counted at the end.
    router.retireConnectionID(ConnectionID(S), *b);
    EXPECT_EQ(router.connection(ConnectionID(S)), nullptr);
    router.unregister(*a);  // twice: nothing happens
    EXPECT_EQ(router.connectionCount(), 1u);
}

TEST(VersionNegotiationTest, Parsing_RFC9000_17_2_1) {
    // A null `error` marks a packet that must parse, and then `versions` is compared in wire
    // order; otherwise the error text must match exactly.
    struct Case {
        const char* name;
        Bytes packet;
        std::vector<std::uint32_t> versions;
        const char* error;
    };
    // The layout is first byte, four zero version bytes, DCID length and DCID, SCID length and
    // SCID, then four bytes per version. The shortest valid packet is 1 + 4 + 1 + 1 + 4 = 11
    // bytes, with both IDs empty and one version. Errors for a cut ID count the bytes left after
    // its length byte: length 9 with five bytes left gives "expected: 9, actual: 5". Leftovers
    // shorter than a version are dropped, so two trailing bytes do no harm, while three bytes with
    // no version before them make an empty list.
    const Case cases[] = {
        {"ten bytes", Bytes(10, 0x80), {}, "packetTooShort(expected: 11, actual: 10)"},
        {"version not zero", Bytes{0xC3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, {},
         "invalidPacketFormat(reason: Not a Version Negotiation packet (version != 0))"},
        {"version 2 and two trailing bytes", Bytes{0x80, 0, 0, 0, 0, 0, 0, 0x6b, 0x33, 0x43, 0xcf, 1, 2}, {0x6b3343cf}, nullptr},
        {"two versions", Bytes{0xFF, 0, 0, 0, 0, 1, 0xAA, 0, 0, 0, 0, 1, 0x6b, 0x33, 0x43, 0xcf}, {1, 0x6b3343cf}, nullptr},
        {"DCID cut short", Bytes{0x80, 0, 0, 0, 0, 9, 1, 2, 3, 4, 5}, {}, "packetTooShort(expected: 9, actual: 5)"},
        {"no SCID length", Bytes{0x80, 0, 0, 0, 0, 5, 1, 2, 3, 4, 5}, {}, "invalidPacketFormat(reason: Missing SCID length)"},
        {"SCID cut short", Bytes{0x80, 0, 0, 0, 0, 0, 7, 1, 2, 3, 4}, {}, "packetTooShort(expected: 7, actual: 4)"},
        {"no version", Bytes{0x80, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0}, {}, "invalidPacketFormat(reason: Empty version list)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = VersionNegotiator::parseVersions(c.packet);
        if (c.error) {
            ASSERT_FALSE(result);
            EXPECT_STREQ(result.error().what(), c.error);
            // A failed result holds no versions, so the comparison below must not be reached.
            continue;
        }
        ASSERT_TRUE(result);
        std::vector<std::uint32_t> raw;
        for (const auto& v : *result) raw.push_back(v.rawValue());
        EXPECT_EQ(raw, c.versions);
    }
}

TEST(VersionNegotiationTest, ChecksTheConnectionIDsAndChoosesByOurPreference) {
    const ConnectionID clientSCID = cid({0xAA, 0xBB});
    const ConnectionID clientDCID = cid({1, 2, 3});
    const QUICVersion v[] = {QUICVersion::v1(), QUICVersion::v2()};
    // The packet's destination comes first, and that is the client's source ID, as a server would
    // address its reply. The validator takes the IDs in the client's order instead: the
    // destination it sent to, then its own source.
    const Bytes good = VersionNegotiator::createVersionNegotiationPacket(clientSCID, clientDCID, v);
    EXPECT_TRUE(VersionNegotiator::isVersionNegotiationPacket(good));
    EXPECT_TRUE(VersionNegotiator::validateAndParseVersionNegotiation(good, clientDCID, clientSCID));
    // One bit differs in the ID that should echo the client's source. The error names the packet's
    // field, so "DCID" is compared with `clientSCID`.
    const Bytes wrongDCID = VersionNegotiator::createVersionNegotiationPacket(cid({0xAA, 0xBC}), clientDCID, v);
    auto r = VersionNegotiator::validateAndParseVersionNegotiation(wrongDCID, clientDCID, clientSCID);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().reason(), "DCID mismatch: expected ConnectionID(aabb), got ConnectionID(aabc)");
    const Bytes wrongSCID = VersionNegotiator::createVersionNegotiationPacket(clientSCID, cid({1, 2}), v);
    r = VersionNegotiator::validateAndParseVersionNegotiation(wrongSCID, clientDCID, clientSCID);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().reason(), "SCID mismatch: expected ConnectionID(010203), got ConnectionID(0102)");

    const auto supported = QUICVersion::supportedVersions();
    const QUICVersion offered[] = {QUICVersion::v2(), QUICVersion::v1()};
    // The offer lists version 2 first, yet version 1 wins: the order of our own list decides, not
    // the peer's.
    EXPECT_EQ(VersionNegotiator::selectVersion(offered, supported), QUICVersion::v1());
    const QUICVersion strangers[] = {QUICVersion(0x0a0a0a0a), QUICVersion(0xff00001d)};
    EXPECT_EQ(VersionNegotiator::selectVersion(strangers, supported), std::nullopt);

    const Bytes eightByteIDs = VersionNegotiator::createVersionNegotiationPacket(ConnectionID(D), ConnectionID(D), v);
    // 1 first byte + 4 version + (1 + 8) DCID + (1 + 8) SCID + 2 × 4 versions = 31.
    EXPECT_EQ(eightByteIDs.size(), 31u);
    // Only the top bit, which marks a long header, is fixed here; the other seven may take any
    // value.
    EXPECT_GE(eightByteIDs[0], 0x80);
    // Four bytes end inside the version field, so they must be refused before it is read. The next
    // packet has a full zero version but a clear top bit, which makes it a short header.
    EXPECT_FALSE(VersionNegotiator::isVersionNegotiationPacket(Bytes{0x80, 0, 0, 0}));
    EXPECT_FALSE(VersionNegotiator::isVersionNegotiationPacket(Bytes{0x40, 0, 0, 0, 0}));
}

using tls::testing::EnginePKI;

QUICConfiguration testConfiguration(bool server) {
    QUICConfiguration c;
    c.alpn = {"h3"};
    // The role comes from the captured `server`; the factory's own argument is ignored. Each call
    // builds a new handler and, on a server, loads the key again, so moving the key out takes
    // nothing from a later connection.
    c.tlsProviderFactory = [server](bool) -> std::shared_ptr<tls::TLS13Provider> {
        if (server) {
            auto loaded = x509::PEMLoader::loadCertificateAndKey(EnginePKI::shared().serverCert, EnginePKI::shared().serverKey);
            return std::make_shared<tls::TLS13Handler>(
                tls::TLSConfiguration::server(std::move(loaded.signingKey), loaded.certificateChain, {"h3"}));
        }
        tls::TLSConfiguration t = tls::TLSConfiguration::client("localhost", {"h3"});
        // The client checks the server against the test CA rather than the roots of the machine.
        t.trustedRootCertificates = x509::PEMLoader::loadCACertificates(EnginePKI::shared().caCert);
        return std::make_shared<tls::TLS13Handler>(std::move(t));
    };
    return c;
}

TEST(EndpointDispatchTest, ServerIgnoresSmallInitialsAndAnswersUnknownVersions) {
    asio::io_context io;
    auto server = QUICEndpoint::create(io.get_executor(), testConfiguration(true), true);
    const SocketAddress from{"127.0.0.1", 5555};
    DatagramBatch replies;
    // The header takes 7 fixed bytes + 8 for D + 4 for S = 19, so the padding brings the datagram
    // to 1199, one byte under the 1200 that RFC 9000 requires of a client's Initial.
    const Bytes small = longHeader(0xC0, 1, D, S, 1199 - 19);
    ASSERT_EQ(small.size(), 1199u);
    server->processIncomingPacket(small, from, ECNCodepoint::notECT, Instant(), replies);
    EXPECT_EQ(server->heldConnectionCount(), 0u);
    EXPECT_TRUE(replies.empty());

    // A version we do not speak: a Version Negotiation packet with the IDs swapped (RFC 9000 section 6.1).
    const Bytes unknown = longHeader(0xC0, 0x0a0a0a0a, D, S, 1200);
    server->processIncomingPacket(unknown, from, ECNCodepoint::notECT, Instant(), replies);
    ASSERT_EQ(replies.size(), 1u);
    // Called with the IDs as the client sent them, so it succeeds only if the server swapped them
    // in its reply.
    const auto versions = VersionNegotiator::validateAndParseVersionNegotiation(replies[0], ConnectionID(D), ConnectionID(S));
    ASSERT_TRUE(versions);
    EXPECT_EQ(versions->size(), 2u);
    EXPECT_EQ(server->heldConnectionCount(), 0u);
    // Emptied so that the checks below see only what the later packets cause.
    replies.clear();
    // 19 + 100 = 119 bytes. Answering datagrams under the minimum size would let small packets
    // draw replies, so even an unknown version gets none.
    const Bytes unknownSmall = longHeader(0xC0, 0x0a0a0a0a, D, S, 100);
    server->processIncomingPacket(unknownSmall, from, ECNCodepoint::notECT, Instant(), replies);
    EXPECT_TRUE(replies.empty());
    // A Version Negotiation packet reaching a server changes nothing.
    server->processIncomingPacket(VersionNegotiator::createVersionNegotiationPacket(ConnectionID(S), ConnectionID(D),
                                                                                    QUICVersion::supportedVersions()),
                                  from, ECNCodepoint::notECT, Instant(), replies);
    EXPECT_TRUE(replies.empty());
    try {
        // A Handshake packet cannot open a connection, so an unknown destination ID surfaces as an
        // exception to the caller. FAIL() is reached only if the call returns normally.
        server->processIncomingPacket(longHeader(0xE0, 1, D, S), from, ECNCodepoint::notECT, Instant(), replies);
        FAIL();
    } catch (const QUICEndpointError& e) {
        EXPECT_EQ(e.kind(), QUICEndpointError::Kind::connectionNotFound);
        EXPECT_STREQ(e.what(), "connectionNotFound(ConnectionID(0102030405060708))");
    }
}

TEST(EndpointDispatchTest, ClientFollowsVersionNegotiation) {
    // `released` says that the old connection is no longer found by its ID, `restarted` that
    // another one took its place. Both are false when the packet is ignored.
    struct Case {
        const char* name;
        std::vector<QUICVersion> offered;
        bool restarted;
        bool released;
    };
    const Case cases[] = {
        {"version 2 offered: start over with it", {QUICVersion(0x0a0a0a0a), QUICVersion::v2()}, true, true},
        {"nothing we speak: the connection ends", {QUICVersion(0x0a0a0a0a)}, false, true},
        {"lists our own version: ignored", {QUICVersion::v1(), QUICVersion::v2()}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto client = QUICEndpoint::create(io.get_executor(), testConfiguration(false));
        auto connection = client->connect(SocketAddress{"127.0.0.1", 4433});
        const ConnectionID scid = connection->sourceConnectionID();
        // The connection's own source ID becomes the packet's destination, as in a true reply;
        // otherwise the client would discard the packet and no row would test the version choice.
        const Bytes vn = VersionNegotiator::createVersionNegotiationPacket(scid, connection->destinationConnectionID(), c.offered);
        DatagramBatch replies;
        client->processIncomingPacket(vn, SocketAddress{"127.0.0.1", 4433}, ECNCodepoint::notECT, Instant(), replies);
        EXPECT_EQ(client->connection(scid) == nullptr, c.released);
        // One connection remains either way when the client restarts (the successor) or ignores
        // the packet (the original); only the row with no common version leaves none.
        EXPECT_EQ(client->connectionCount(), c.restarted || !c.released ? 1u : 0u);
        // No one waits for the old connection's handshake: nothing is kept for a waiter.
        EXPECT_EQ(client->pendingRestartCount(), 0u);
        if (c.restarted) {
            auto successor = client->router().allConnections().front();
            // `connection` still owns the old object, so its address cannot be reused and the
            // pointers differ only if a new connection was made.
            EXPECT_NE(successor, connection);
            EXPECT_EQ(successor->remoteAddress(), connection->remoteAddress());
        }
        // A forged packet (wrong IDs) changes nothing.
        const Bytes forged = VersionNegotiator::createVersionNegotiationPacket(ConnectionID(D), ConnectionID(S), c.offered);
        EXPECT_NO_THROW(client->processIncomingPacket(forged, SocketAddress{"127.0.0.1", 4433}, ECNCodepoint::notECT,
                                                      Instant(), replies));
        client->stopNow();
        // A context that ran out of work runs nothing more until restarted. The poll then lets
        // handlers queued by the stop finish while the client still exists.
        io.restart();
        io.poll();
    }
}

// A wait for a handshake follows the connection that Version Negotiation started in its place,
// and what was kept for it goes once taken; a restart no wait asked for keeps nothing, so no later
// wait can be matched to it.
TEST(EndpointDispatchTest, AHandshakeWaitFollowsTheRestartAndNothingStaysBehind) {
    asio::io_context io;
    auto client = QUICEndpoint::create(io.get_executor(), testConfiguration(false));
    const SocketAddress server{"127.0.0.1", 4433};
    const std::vector<QUICVersion> offered = {QUICVersion(0x0a0a0a0a), QUICVersion::v2()};
    // Delivers a valid Version Negotiation packet for the given connection, synchronously. The
    // offer leaves out version 1, since a list that names the version in use is ignored and would
    // cause no restart.
    auto negotiate = [&](QUICEndpoint& endpoint, const std::shared_ptr<ManagedConnection>& connection) {
        const Bytes vn = VersionNegotiator::createVersionNegotiationPacket(connection->sourceConnectionID(),
                                                                          connection->destinationConnectionID(), offered);
        DatagramBatch replies;
        endpoint.processIncomingPacket(vn, server, ECNCodepoint::notECT, Instant(), replies);
    };

    // Restarts nobody waits for, one after another: nothing accumulates.
    for (int i = 0; i < 5; ++i) negotiate(*client, client->connect(server));
    EXPECT_EQ(client->pendingRestartCount(), 0u);
    // Five successors, one for each connection replaced; the originals are no longer counted.
    EXPECT_EQ(client->connectionCount(), 5u);
    client->stopNow();
    io.restart();
    io.poll();

    // A waiting connect: its connection is replaced; the wait takes the successor.
    auto waiting = QUICEndpoint::create(io.get_executor(), testConfiguration(false));
    bool finished = false;
    std::string failure;
    // Spawning only queues the coroutine. Its completion handler runs on success and on failure
    // alike, and keeps the exception's text for the last check.
    asio::co_spawn(io, waiting->connectWith0RTT(server, std::nullopt, nullptr), [&](std::exception_ptr e, EarlyDataConnection) {
        finished = true;
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& error) {
                failure = error.what();
            }
        }
    });
    io.restart();
    // Runs the connect up to its wait for the handshake, then returns without blocking. No server
    // answers, so the wait stays open.
    io.poll();
    ASSERT_EQ(waiting->connectionCount(), 1u);
    auto first = waiting->router().allConnections().front();
    negotiate(*waiting, first);
    // The restart is recorded while the packet is processed, before the waiting coroutine has had
    // a chance to run, so the entry must still be here.
    EXPECT_EQ(waiting->pendingRestartCount(), 1u) << "kept for the wait";
    io.restart();
    io.poll();
    // The old connection's end must not complete the wait. The poll above let the coroutine wake,
    // take the kept entry and go on waiting, now for the successor.
    EXPECT_FALSE(finished) << "the wait did not follow the new connection";
    EXPECT_EQ(waiting->pendingRestartCount(), 0u) << "taken by the wait";
    ASSERT_EQ(waiting->connectionCount(), 1u);
    auto second = waiting->router().allConnections().front();
    EXPECT_NE(second, first);
    // Version 2 is the only offered version the client speaks; the other entry is skipped.
    EXPECT_EQ(second->handler().version(), QUICVersion::v2());
    // The wait ends with the endpoint; nothing is left.
    waiting->stopNow();
    io.restart();
    io.poll();
    EXPECT_TRUE(finished);
    // The error is that of the closed successor, so the wait was truly attached to it and the
    // caller is not left hanging when the endpoint stops.
    EXPECT_EQ(failure, "ManagedConnectionError.connectionClosed");
    EXPECT_EQ(waiting->pendingRestartCount(), 0u);
}

}  // namespace
}  // namespace corvalis::quic
