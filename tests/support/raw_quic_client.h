#pragma once
// A QUIC client written by hand for tests and benchmarks that play a hostile peer against a
// server over real UDP on 127.0.0.1: it builds Initial packets itself (our TLS client's
// ClientHello, any transport parameters, any frames, its own Initial keys and packet protection),
// coalesces them with whatever bytes a test wants after them, answers a Retry or does not, and
// opens the server's Initial packets (and its Handshake packets once the ServerHello gave keys).
// Nothing here keeps a connection alive: it sends what it is told and reads what comes. It can
// also finish the handshake (completeHandshake) and then send any frames in 1-RTT packets, so a
// test can play a peer that misbehaves after the handshake; it acknowledges nothing unless told.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "corvalis/common/bytes.h"
#include "corvalis/quic/core/connection_id.h"
#include "corvalis/quic/core/encryption_level.h"
#include "corvalis/quic/core/frame.h"
#include "corvalis/quic/core/quic_version.h"
#include "corvalis/quic/core/transport_parameters.h"

namespace corvalis::tls {
class TLS13Handler;
}
namespace corvalis::quic {
class PacketProcessor;
}

namespace corvalis::testing {

/// One packet of the server that the raw client could open.
struct OpenedPacket {
    quic::EncryptionLevel level = quic::EncryptionLevel::initial;
    std::vector<quic::Frame> frames;  // views into `storage`
    std::shared_ptr<Bytes> storage;
};

class RawQUICClient {
public:
    /// A UDP socket on 127.0.0.1 (ephemeral port) sending to 127.0.0.1:`serverPort`; a first
    /// connection is begun (beginConnection()).
    explicit RawQUICClient(std::uint16_t serverPort, quic::QUICVersion version = quic::QUICVersion::v1());
    ~RawQUICClient();
    RawQUICClient(const RawQUICClient&) = delete;
    RawQUICClient& operator=(const RawQUICClient&) = delete;

    /// A new connection attempt: fresh random 8-byte Destination and Source Connection IDs, Initial
    /// keys from that Destination Connection ID, a fresh TLS client, packet numbers from 0.
    void beginConnection();
    /// Only a new Destination Connection ID (new Initial keys); the Source Connection ID and the
    /// TLS client stay, so one ClientHello serves many connection attempts.
    void newDestinationConnectionID();
    /// The same with the given Destination Connection ID.
    void useDestinationConnectionID(const quic::ConnectionID& dcid);

    [[nodiscard]] const quic::ConnectionID& destinationConnectionID() const noexcept { return dcid_; }
    [[nodiscard]] const quic::ConnectionID& sourceConnectionID() const noexcept { return scid_; }
    [[nodiscard]] std::uint16_t localPort() const noexcept { return localPort_; }

    /// Valid client transport parameters naming this client's Source Connection ID.
    [[nodiscard]] quic::TransportParameters validTransportParameters() const;
    /// Our TLS client's ClientHello (ALPN "h3", server name "localhost") carrying `parameters`
    /// (validTransportParameters() when absent), as CRYPTO bytes of the Initial level.
    Bytes clientHello(const std::optional<quic::TransportParameters>& parameters = std::nullopt);
    /// The same with a transport-parameter extension body given byte for byte.
    Bytes clientHelloWithRawParameters(const Bytes& encodedParameters);

    /// One protected Initial packet with `frames`, the token (empty: none) and, when `pad`, padding
    /// to 1200 bytes. The next packet number is used.
    Bytes initialPacket(std::span<const quic::Frame> frames, ByteSpan token = {}, bool pad = true);
    /// An Initial packet with one CRYPTO frame at offset 0 holding `cryptoData`.
    Bytes cryptoInitial(ByteSpan cryptoData, ByteSpan token = {}, bool pad = true);

    void send(ByteSpan datagram);
    /// The next datagram that arrives within `limit`; nothing when none does.
    std::optional<Bytes> receive(std::chrono::milliseconds limit);
    /// Every datagram that arrives until none has come for `quiet` after the first (which is
    /// waited for up to `limit`); at most `limit` in all.
    std::vector<Bytes> receiveUntilQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit);

    /// When `datagram` is a Retry for the current connection attempt with a valid integrity tag:
    /// its token; the client then takes the Retry's Source Connection ID as Destination
    /// Connection ID and derives new Initial keys from it.
    std::optional<Bytes> acceptRetry(ByteSpan datagram);

    /// The packets of `datagram` that this client can open: Initial packets, Handshake packets
    /// once the server's Initial CRYPTO data (the ServerHello) has given the client its keys, and
    /// 1-RTT packets once the server's Handshake CRYPTO data has given the client its 1-RTT keys.
    /// CRYPTO data of both levels goes to the TLS client as it becomes contiguous.
    std::vector<OpenedPacket> open(ByteSpan datagram);

    // After the handshake.

    /// A whole handshake on the current connection attempt: the ClientHello carrying `parameters`
    /// (validTransportParameters() when absent), the server's flight, then the client's Finished
    /// in a Handshake packet with the 1-RTT keys installed. False when the server did not
    /// complete its flight within `limit` (or answered with a Retry or a close).
    bool completeHandshake(const std::optional<quic::TransportParameters>& parameters = std::nullopt,
                           std::chrono::milliseconds limit = std::chrono::seconds(5));
    /// completeHandshake() up to the client's Finished, which is not sent: false as there.
    bool awaitServerFlight(const std::optional<quic::TransportParameters>& parameters = std::nullopt,
                           std::chrono::milliseconds limit = std::chrono::seconds(5));
    /// The client's Finished in a Handshake packet (after awaitServerFlight()).
    void sendFinished();
    [[nodiscard]] bool handshakeComplete() const noexcept { return handshakeComplete_; }
    /// The server's transport parameters (once its EncryptedExtensions arrived; default values before).
    [[nodiscard]] const quic::TransportParameters& serverTransportParameters() const noexcept { return serverParameters_; }
    /// The Destination Connection ID of 1-RTT packets: the server's Source Connection ID.
    [[nodiscard]] const quic::ConnectionID& serverConnectionID() const noexcept { return serverCID_; }

    /// One protected 1-RTT packet with `frames` (next packet number, no padding).
    Bytes applicationPacket(std::span<const quic::Frame> frames);
    /// applicationPacket(frames), sent.
    void sendApplication(std::span<const quic::Frame> frames);
    void sendApplication(std::initializer_list<quic::Frame> frames) {
        sendApplication(std::span<const quic::Frame>(frames.begin(), frames.size()));
    }
    /// Every datagram until quiet (as receiveUntilQuiet), opened.
    std::vector<OpenedPacket> receiveOpened(std::chrono::milliseconds quiet, std::chrono::milliseconds limit);
    /// An ACK frame for every 1-RTT packet opened so far (ack delay 0); a PING when none was.
    [[nodiscard]] quic::Frame applicationAck() const;
    /// How many 1-RTT packets were opened so far.
    [[nodiscard]] std::size_t applicationPacketsOpened() const noexcept { return applicationPacketsOpened_; }

private:
    int socket_ = -1;
    std::uint16_t localPort_ = 0;
    quic::QUICVersion version_;
    quic::ConnectionID dcid_;
    quic::ConnectionID scid_;
    std::uint64_t nextPacketNumber_ = 0;
    std::unique_ptr<quic::PacketProcessor> packets_;
    std::shared_ptr<tls::TLS13Handler> tls_;
    /// One level's CRYPTO data from the server: what was handed to TLS, and what waits for a gap.
    struct CryptoIn {
        std::uint64_t fed = 0;
        std::map<std::uint64_t, Bytes> pending;
    };
    void takeCrypto(quic::EncryptionLevel level, const quic::CryptoFrame& frame);
    void feedTLS(quic::EncryptionLevel level, ByteSpan data);
    void sendHandshakePacket(std::span<const quic::Frame> frames);

    CryptoIn serverInitialCrypto_;
    CryptoIn serverHandshakeCrypto_;
    bool serverHelloFed_ = false;
    bool handshakeComplete_ = false;
    Bytes clientFinished_;
    quic::ConnectionID serverCID_;
    quic::TransportParameters serverParameters_;
    std::uint64_t nextHandshakePacketNumber_ = 0;
    std::uint64_t nextApplicationPacketNumber_ = 0;
    std::map<std::uint64_t, std::uint64_t> applicationReceived_;  // first -> last of each run
    std::size_t applicationPacketsOpened_ = 0;
};

/// A CONNECTION_CLOSE frame among `packets`, with its level.
std::optional<std::pair<quic::EncryptionLevel, quic::ConnectionCloseFrame>> findConnectionClose(
    const std::vector<OpenedPacket>& packets);

}  // namespace corvalis::testing
