#include "raw_quic_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "corvalis/quic/core/coalesced_packets.h"
#include "corvalis/quic/core/packet_header.h"
#include "corvalis/quic/crypto/retry_integrity_tag.h"
#include "corvalis/quic/crypto/transport_parameter_codec.h"
#include "corvalis/quic/endpoint/packet_processor.h"
#include "corvalis/tls/engine/tls13_handler.h"

namespace corvalis::testing {

using namespace quic;
using Clock = std::chrono::steady_clock;

RawQUICClient::RawQUICClient(std::uint16_t serverPort, QUICVersion version) : version_(version) {
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0) throw std::runtime_error("raw QUIC client: no UDP socket");
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in server = local;
    server.sin_port = htons(serverPort);
    socklen_t length = sizeof local;
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(socket_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        ::close(socket_);
        throw std::runtime_error("raw QUIC client: cannot bind or connect its socket");
    }
    localPort_ = ntohs(local.sin_port);
    beginConnection();
}

RawQUICClient::~RawQUICClient() {
    if (socket_ >= 0) ::close(socket_);
}

void RawQUICClient::beginConnection() {
    scid_ = *ConnectionID::random(8);
    tls::TLSConfiguration configuration = tls::TLSConfiguration::client("localhost", {"h3"});
    configuration.verifyPeer = false;
    tls_ = std::make_shared<tls::TLS13Handler>(std::move(configuration));
    serverInitialCrypto_.clear();
    serverHelloFed_ = false;
    newDestinationConnectionID();
}

void RawQUICClient::newDestinationConnectionID() { useDestinationConnectionID(*ConnectionID::random(8)); }

void RawQUICClient::useDestinationConnectionID(const ConnectionID& dcid) {
    dcid_ = dcid;
    nextPacketNumber_ = 0;
    packets_ = std::make_unique<PacketProcessor>(static_cast<int>(scid_.bytes().size()), 1452);
    packets_->deriveAndInstallInitialKeys(dcid_, true, version_);
}

TransportParameters RawQUICClient::validTransportParameters() const {
    TransportParameters parameters;
    parameters.initialSourceConnectionID = scid_;
    parameters.maxUDPPayloadSize = 1452;
    return parameters;
}

Bytes RawQUICClient::clientHello(const std::optional<TransportParameters>& parameters) {
    return clientHelloWithRawParameters(TransportParameterCodec::encode(parameters.value_or(validTransportParameters())));
}

Bytes RawQUICClient::clientHelloWithRawParameters(const Bytes& encodedParameters) {
    tls_->setLocalTransportParameters(encodedParameters);
    for (auto& output : tls_->startHandshake(true)) {
        if (const auto* data = std::get_if<tls::HandshakeDataOutput>(&output.value()))
            if (data->level == EncryptionLevel::initial) return data->data;
    }
    throw std::runtime_error("raw QUIC client: the TLS client made no ClientHello");
}

Bytes RawQUICClient::initialPacket(std::span<const Frame> frames, ByteSpan token, bool pad) {
    const LongHeader header(PacketType::initial, version_, dcid_, scid_,
                            token.empty() ? std::nullopt : std::optional<ByteView>(ByteView(token)), std::nullopt,
                            std::nullopt, 0, 4);
    Bytes out;
    if (auto r = packets_->encryptLongHeaderPacket(frames, header, nextPacketNumber_++, pad, out); !r)
        throw std::runtime_error("raw QUIC client: cannot protect an Initial: " + r.error().description());
    return out;
}

Bytes RawQUICClient::cryptoInitial(ByteSpan cryptoData, ByteSpan token, bool pad) {
    const Frame frame(CryptoFrame{0, ByteView(cryptoData)});
    return initialPacket(std::span<const Frame>(&frame, 1), token, pad);
}

void RawQUICClient::send(ByteSpan datagram) {
    (void)::send(socket_, datagram.data(), datagram.size(), MSG_DONTWAIT);
}

std::optional<Bytes> RawQUICClient::receive(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() < 0) return std::nullopt;
        pollfd descriptor{socket_, POLLIN, 0};
        if (::poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        Bytes datagram(65536);
        const ssize_t n = ::recv(socket_, datagram.data(), datagram.size(), MSG_DONTWAIT);
        if (n < 0) continue;
        datagram.resize(static_cast<std::size_t>(n));
        return datagram;
    }
}

std::vector<Bytes> RawQUICClient::receiveUntilQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
    std::vector<Bytes> out;
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        auto datagram = receive(out.empty() ? left : std::min(quiet, left));
        if (!datagram) break;
        out.push_back(std::move(*datagram));
    }
    return out;
}

std::optional<Bytes> RawQUICClient::acceptRetry(ByteSpan datagram) {
    if (!RetryIntegrityTag::isRetryPacket(datagram)) return std::nullopt;
    auto retry = RetryIntegrityTag::parseRetryPacket(datagram);
    if (!retry || retry->destinationCID != scid_) return std::nullopt;
    auto valid = RetryIntegrityTag::verify(retry->integrityTag, dcid_, RetryIntegrityTag::retryPacketWithoutTag(datagram),
                                           retry->version);
    if (!valid || !*valid) return std::nullopt;
    dcid_ = retry->sourceCID;
    packets_->discardKeys(EncryptionLevel::initial);
    packets_->deriveAndInstallInitialKeys(dcid_, true, version_);
    return retry->retryToken;
}

std::vector<OpenedPacket> RawQUICClient::open(ByteSpan datagram) {
    std::vector<OpenedPacket> out;
    auto split = CoalescedPacketParser::splitPackets(datagram, scid_.bytes().size());
    if (!split) return out;
    for (const ByteSpan packet : *split) {
        OpenedPacket opened;
        opened.storage = std::make_shared<Bytes>(packet.begin(), packet.end());
        ParsedPacket parsed;
        if (!packets_->decryptPacket(MutableByteSpan(*opened.storage), Instant{}, parsed)) continue;
        opened.level = parsed.encryptionLevel;
        opened.frames = std::move(parsed.frames);
        for (const Frame& frame : opened.frames) {
            const auto* crypto = frame.getIf<CryptoFrame>();
            if (!crypto || opened.level != EncryptionLevel::initial || crypto->offset != serverInitialCrypto_.size()) continue;
            serverInitialCrypto_.insert(serverInitialCrypto_.end(), crypto->data.begin(), crypto->data.end());
        }
        if (!serverHelloFed_ && !serverInitialCrypto_.empty()) {
            // The ServerHello gives the Handshake keys; a cut-short one needs more bytes first.
            try {
                for (auto& output : tls_->processHandshakeData(serverInitialCrypto_, EncryptionLevel::initial)) {
                    if (const auto* keys = std::get_if<tls::KeysAvailableInfo>(&output.value())) {
                        packets_->installKeys(*keys, true, version_);
                        serverHelloFed_ = true;
                    }
                }
            } catch (const std::exception&) {
            }
        }
        out.push_back(std::move(opened));
    }
    return out;
}

std::optional<std::pair<EncryptionLevel, ConnectionCloseFrame>> findConnectionClose(const std::vector<OpenedPacket>& packets) {
    for (const auto& packet : packets)
        for (const auto& frame : packet.frames)
            if (const auto* close = frame.getIf<ConnectionCloseFrame>()) return std::pair{packet.level, *close};
    return std::nullopt;
}

}  // namespace corvalis::testing
