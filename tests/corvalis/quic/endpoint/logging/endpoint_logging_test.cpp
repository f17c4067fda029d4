// The designed log records of a dial to our own server over loopback, checked exactly: level,
// label, source identifier and operation of the packet building, the peer's transport
// parameters, the router, the send rounds and the path-MTU probe. A process of its own: the
// loggers are made once, on first use, with the capturing handler and the trace level set here.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "corvalis/common/corvalis_logging.h"
#include "corvalis/quic/endpoint/quic_endpoint.h"
#include "udp_test_support.h"

namespace corvalis::quic {
namespace {

using namespace udp_testing;

struct Record {
    LogLevel level;
    std::string label, file, function, message;
    LogMetadata metadata;
};

class Capture : public LogHandler {
public:
    void log(const LogRecord& r) override {
        std::lock_guard lock(mutex);
        records.push_back({r.level, std::string(r.label), std::string(r.file), std::string(r.function), std::string(r.message),
                           r.metadata ? *r.metadata : LogMetadata{}});
    }
    /// The first record whose message starts with `prefix`.
    std::optional<Record> first(const std::string& prefix) {
        std::lock_guard lock(mutex);
        for (const Record& r : records) {
            if (r.message.rfind(prefix, 0) == 0) return r;
        }
        return std::nullopt;
    }
    std::mutex mutex;
    std::vector<Record> records;
};

/// One capture for the process, installed before any logger of the stack is made.
std::shared_ptr<Capture> installCapture() {
    static const std::shared_ptr<Capture> capture = [] {
        auto c = std::make_shared<Capture>();
        CorvalisLogging::setHandlerFactory([c](std::string_view) { return c; });
        CorvalisLogging::setOverrideLogLevel(LogLevel::trace);
        return c;
    }();
    std::lock_guard lock(capture->mutex);
    capture->records.clear();
    return capture;
}

struct Expected {
    const char* prefix;
    LogLevel level;
    const char* label;
    const char* file;
    const char* function;
};

TEST(EndpointLoggingTest, DesignedRecordsOfADialAndItsFirstBytes) {
    auto capture = installCapture();

    asio::io_context io;
    // The server takes datagrams larger than the client's first size: the client probes for them.
    QUICConfiguration serverConfig = serverConfiguration();
    serverConfig.maxUDPPayloadSize = 1452;
    auto server = QUICEndpoint::create(io.get_executor(), serverConfig, true);
    server->serve("127.0.0.1", 0);
    auto serving = spawn(io, echoServer(server));
    auto client = QUICEndpoint::create(io.get_executor(), clientConfiguration());
    std::shared_ptr<QUICConnectionProtocol> connection;
    Bytes echoed;
    auto run = spawn(io, [&]() -> asio::awaitable<void> {
        connection = co_await client->dial(*server->localAddress(), 5s);
        echoed = co_await echoOnce(connection, pattern(3000, 1));
    });
    ASSERT_TRUE(runUntil(io, [&] { return run->done; }, 30s));
    ASSERT_EQ(run->failure, "");
    // The path-MTU probes start once the handshake is confirmed (don't-fragment is on by default).
    runUntil(io, [&] { return capture->first("DPLPMTUD: sending probe packet (").has_value(); }, 5s);

    const Expected table[] = {
        {"Building Initial packet: SCID=", LogLevel::trace, "quic.connection.managed", "QUIC/ManagedConnection", "buildPacketHeader"},
        {"Building Handshake packet: SCID=", LogLevel::trace, "quic.connection.managed", "QUIC/ManagedConnection", "buildPacketHeader"},
        {"Building Application packet (1-RTT): SCID=", LogLevel::trace, "quic.connection.managed", "QUIC/ManagedConnection",
         "buildPacketHeader"},
        {"Emitting initial packet: 1200 bytes (", LogLevel::trace, "quic.connection.managed", "QUIC/ManagedConnection",
         "encryptAndFlush"},
        {"Received peer transport parameters: ", LogLevel::debug, "quic.connection.managed", "QUIC/ManagedConnection",
         "checkPeerTransportParameters"},
        {"Decoded peer params: maxData=", LogLevel::debug, "quic.connection.managed", "QUIC/ManagedConnection",
         "checkPeerTransportParameters"},
        {"DPLPMTUD: sending probe packet (", LogLevel::info, "quic.connection.managed", "QUIC/ManagedConnection", "sendPMTUProbe"},
        {"Registering connection for CIDs: [", LogLevel::debug, "quic.connection.router", "QUIC/ConnectionRouter", "register_"},
        {"Sending ", LogLevel::trace, "quic.endpoint", "QUIC/QUICEndpoint+IOLoop", "flushPending"},
        {"Batch-sent ", LogLevel::trace, "quic.endpoint", "QUIC/QUICEndpoint+IOLoop", "flushPending"},
        {"Queueing ", LogLevel::debug, "quic.connection.handler", "QUICConnection/QUICConnectionHandler", "queueCryptoData"},
        {"Marking handshake complete", LogLevel::debug, "quic.connection.handler", "QUICConnection/QUICConnectionHandler",
         "markHandshakeComplete"},
    };
    for (const Expected& e : table) {
        SCOPED_TRACE(e.prefix);
        const auto r = capture->first(e.prefix);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->level, e.level);
        EXPECT_EQ(r->label, e.label);
        EXPECT_EQ(r->file, e.file);
        EXPECT_EQ(r->function, e.function);
    }

    // Texts, exactly where they can be rebuilt from what the test sees.
    const auto& managed = std::dynamic_pointer_cast<ManagedConnection>(connection);
    ASSERT_NE(managed, nullptr);
    const std::string scid = managed->sourceConnectionID().description();
    EXPECT_EQ(capture->first("Registering connection for CIDs: [" + scid)->message,
              "Registering connection for CIDs: [" + scid + "]");
    const auto initial = capture->first("Building Initial packet: SCID=" + scid);
    ASSERT_TRUE(initial.has_value());
    EXPECT_EQ(initial->message.rfind("Building Initial packet: SCID=" + scid + ", DCID=ConnectionID(", 0), 0u);
    EXPECT_EQ(capture->first("Decoded peer params: maxData=")->message,
              "Decoded peer params: maxData=" + std::to_string(serverConfig.initialMaxData) + ", bidiLocal=" +
                  std::to_string(serverConfig.initialMaxStreamDataBidiLocal) + ", bidiRemote=" +
                  std::to_string(serverConfig.initialMaxStreamDataBidiRemote));
    const auto sending = capture->first("Sending ");
    EXPECT_NE(sending->message.find(" packets, round 1 (total "), std::string::npos) << sending->message;
    const auto probe = capture->first("DPLPMTUD: sending probe packet (");
    EXPECT_NE(probe->message.find(" bytes, target="), std::string::npos) << probe->message;
    EXPECT_NE(probe->message.find(", challenge=8 bytes)"), std::string::npos) << probe->message;

    // Every record of the QUIC stack names its source and its operation.
    {
        std::lock_guard lock(capture->mutex);
        for (const Record& r : capture->records) {
            if (r.label.rfind("quic.", 0) != 0) continue;
            EXPECT_FALSE(r.file.empty()) << r.label << ": " << r.message;
            EXPECT_FALSE(r.function.empty()) << r.label << ": " << r.message;
        }
    }

    auto stopping = spawn(io, [&]() -> asio::awaitable<void> {
        co_await client->stop();
        co_await server->stop();
    });
    ASSERT_TRUE(runUntil(io, [&] { return stopping->done && serving->done; }));
    const auto unregister = capture->first("UNREGISTER connection SCID=");
    ASSERT_TRUE(unregister.has_value());
    EXPECT_EQ(unregister->label, "quic.connection.router");
    EXPECT_EQ(unregister->function, "unregister");
    EXPECT_NE(unregister->message.find(" removed CIDs: ["), std::string::npos) << unregister->message;
    EXPECT_NE(unregister->message.find(" (remaining: "), std::string::npos) << unregister->message;
}

TEST(EndpointLoggingTest, TheRouterNamesAnUnknownDestinationAndTheIDsItKnows) {
    auto capture = installCapture();
    asio::io_context io;
    auto client = QUICEndpoint::create(io.get_executor(), clientConfiguration());
    // A Handshake packet for a connection ID nobody has.
    Bytes stray = {0xE0, 0, 0, 0, 1, 8, 1, 2, 3, 4, 5, 6, 7, 8, 0};
    stray.resize(60, 0);
    DatagramBatch replies;
    EXPECT_THROW(client->processIncomingPacket(stray, SocketAddress{"127.0.0.1", 9}, ECNCodepoint::notECT, Instant(), replies),
                 QUICEndpointError);
    const auto missing = capture->first("Connection not found for DCID: ");
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->message, "Connection not found for DCID: ConnectionID(0102030405060708) Registered DCIDs: []");
    EXPECT_EQ(missing->level, LogLevel::debug);
    EXPECT_EQ(missing->label, "quic.connection.router");
    EXPECT_EQ(missing->file, "QUIC/ConnectionRouter");
    EXPECT_EQ(missing->function, "notFound");
}

TEST(EndpointLoggingTest, AnInitialWithAForgedTokenIsDroppedAndNamed) {
    auto capture = installCapture();
    asio::io_context io;
    auto server = QUICEndpoint::create(io.get_executor(), serverConfiguration(), true);
    // A full-size Initial whose token this endpoint never issued: the header alone decides.
    Bytes initial = {0xC0, 0, 0, 0, 1, 8, 1, 2, 3, 4, 5, 6, 7, 8, 8, 9, 9, 9, 9, 9, 9, 9, 9, 4, 0xAA, 0xBB, 0xCC, 0xDD, 0x40, 0x20};
    initial.resize(1200, 0);
    DatagramBatch replies;
    server->processIncomingPacket(initial, SocketAddress{"127.0.0.1", 4433}, ECNCodepoint::notECT, Instant(), replies);
    EXPECT_TRUE(replies.empty());
    const auto dropped = capture->first("Initial with an invalid token dropped from ");
    ASSERT_TRUE(dropped.has_value());
    EXPECT_EQ(dropped->message, "Initial with an invalid token dropped from 127.0.0.1:4433");
    EXPECT_EQ(dropped->level, LogLevel::debug);
    EXPECT_EQ(dropped->label, "quic.endpoint");
    EXPECT_EQ(dropped->file, "QUIC/QUICEndpoint");
    EXPECT_EQ(dropped->function, "admitNewConnection");
}

}  // namespace
}  // namespace corvalis::quic
