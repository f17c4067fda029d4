/*
 * Acts as a QUIC client whose packets a test sends one at a time, over a UDP socket on the
 * loopback address. beginConnection() resets the state of an attempt; a ClientHello then goes out
 * in an Initial, and received datagrams pass through open(), takeCrypto() and feedTLS(), which
 * installs keys and collects the client's Finished. After sendFinished() the test can exchange
 * 1-RTT packets. Nothing is acknowledged or sent again by itself, so the server sees just what the
 * test asked for.
 */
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
    // Binding to port 0 makes the kernel choose a local port, which getsockname() then writes back
    // into `local`. Connecting the socket limits what it receives to datagrams from the server's
    // address and lets send() work without one.
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(socket_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        ::close(socket_);
        // The destructor does not run when a constructor throws, so the socket had to be closed by
        // hand before this.
        throw std::runtime_error("raw QUIC client: cannot bind or connect its socket");
    }
    localPort_ = ntohs(local.sin_port);
    beginConnection();
}

RawQUICClient::~RawQUICClient() {
    if (socket_ >= 0) ::close(socket_);
}

// Starts a fresh attempt on the same socket, and so from the same local port. `scid_` must be set
// before newDestinationConnectionID(), because the packet processor is built with its length.
void RawQUICClient::beginConnection() {
    scid_ = *ConnectionID::random(8);
    tls::TLSConfiguration configuration = tls::TLSConfiguration::client("localhost", {"h3"});
    // No trusted root is configured here, so the server's certificate is not verified.
    configuration.verifyPeer = false;
    tls_ = std::make_shared<tls::TLS13Handler>(std::move(configuration));
    serverInitialCrypto_ = {};
    serverHandshakeCrypto_ = {};
    serverHelloFed_ = false;
    handshakeComplete_ = false;
    clientFinished_.clear();
    serverCID_ = ConnectionID();
    serverParameters_ = TransportParameters();
    nextHandshakePacketNumber_ = 0;
    nextApplicationPacketNumber_ = 0;
    applicationReceived_.clear();
    applicationPacketsOpened_ = 0;
    newDestinationConnectionID();
}

void RawQUICClient::newDestinationConnectionID() { useDestinationConnectionID(*ConnectionID::random(8)); }

// Initial keys are derived from the destination connection ID of the client's first Initial, so a
// new ID needs new keys, and packet numbers can start at 0 again. Replacing the processor also
// drops any Handshake and 1-RTT keys, while the TLS state stays as it is.
void RawQUICClient::useDestinationConnectionID(const ConnectionID& dcid) {
    dcid_ = dcid;
    nextPacketNumber_ = 0;
    packets_ = std::make_unique<PacketProcessor>(static_cast<int>(scid_.bytes().size()), 1452);
    packets_->deriveAndInstallInitialKeys(dcid_, true, version_);
}

TransportParameters RawQUICClient::validTransportParameters() const {
    TransportParameters parameters;
    // The server compares this parameter with the source connection ID in the packet header and
    // must refuse the connection when they differ.
    parameters.initialSourceConnectionID = scid_;
    parameters.maxUDPPayloadSize = 1452;
    return parameters;
}

Bytes RawQUICClient::clientHello(const std::optional<TransportParameters>& parameters) {
    return clientHelloWithRawParameters(TransportParameterCodec::encode(parameters.value_or(validTransportParameters())));
}

// Takes the parameters already encoded, so a test can send bytes that the codec would not produce.
// They have to be set before the handshake starts, because the ClientHello carries them.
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
    // The packet number is used up even when protection fails, so no number is used twice with the
    // same keys.
    if (auto r = packets_->encryptLongHeaderPacket(frames, header, nextPacketNumber_++, pad, out); !r)
        throw std::runtime_error("raw QUIC client: cannot protect an Initial: " + r.error().description());
    return out;
}

Bytes RawQUICClient::cryptoInitial(ByteSpan cryptoData, ByteSpan token, bool pad) {
    // The offset is fixed at 0, so `cryptoData` has to be the start of the handshake stream and
    // fit in one packet.
    const Frame frame(CryptoFrame{0, ByteView(cryptoData)});
    return initialPacket(std::span<const Frame>(&frame, 1), token, pad);
}

// The result is dropped: a datagram the kernel refuses is treated like one lost on the way, and
// the call does not block.
void RawQUICClient::send(ByteSpan datagram) {
    (void)::send(socket_, datagram.data(), datagram.size(), MSG_DONTWAIT);
}

// Returns one datagram, or nothing when the time is up. The remaining time is rounded toward zero,
// so a limit of zero still polls once. An empty datagram comes back as empty bytes, not as
// nothing.
std::optional<Bytes> RawQUICClient::receive(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() < 0) return std::nullopt;
        pollfd descriptor{socket_, POLLIN, 0};
        if (::poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        // Larger than any UDP payload, so a datagram is never cut off.
        Bytes datagram(65536);
        const ssize_t n = ::recv(socket_, datagram.data(), datagram.size(), MSG_DONTWAIT);
        // On a connected UDP socket, recv() can report an earlier ICMP error, such as a closed
        // port. That uses up the error, and the wait goes on with the time that is left.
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
        // The first datagram may take the whole limit; after it, a gap of `quiet` ends the
        // collection. With 50 ms quiet and 30 ms left, the wait is 30 ms.
        auto datagram = receive(out.empty() ? left : std::min(quiet, left));
        if (!datagram) break;
        out.push_back(std::move(*datagram));
    }
    return out;
}

// Checks a Retry and switches to the connection ID it names. Returns the token for the next
// Initial, which must carry the same ClientHello as before, or nothing when the datagram is no
// valid Retry for this attempt.
std::optional<Bytes> RawQUICClient::acceptRetry(ByteSpan datagram) {
    if (!RetryIntegrityTag::isRetryPacket(datagram)) return std::nullopt;
    auto retry = RetryIntegrityTag::parseRetryPacket(datagram);
    if (!retry || retry->destinationCID != scid_) return std::nullopt;
    // The tag covers the destination connection ID the client used so far, so this check must run
    // before `dcid_` is replaced.
    auto valid = RetryIntegrityTag::verify(retry->integrityTag, dcid_, RetryIntegrityTag::retryPacketWithoutTag(datagram),
                                           retry->version);
    if (!valid || !*valid) return std::nullopt;
    dcid_ = retry->sourceCID;
    // The Initial keys follow the new ID, but `nextPacketNumber_` is left alone: QUIC forbids
    // starting the numbers over after a Retry.
    packets_->discardKeys(EncryptionLevel::initial);
    packets_->deriveAndInstallInitialKeys(dcid_, true, version_);
    return retry->retryToken;
}

std::vector<OpenedPacket> RawQUICClient::open(ByteSpan datagram) {
    std::vector<OpenedPacket> out;
    // A short header does not state the length of its connection ID, so the parser is given the
    // length of ours.
    auto split = CoalescedPacketParser::splitPackets(datagram, scid_.bytes().size());
    if (!split) return out;
    // The packets are handled strictly in order, since the ServerHello in an Initial brings the
    // keys that open a Handshake packet later in the same datagram. A packet that cannot be opened
    // is skipped without ending the loop.
    for (const ByteSpan packet : *split) {
        OpenedPacket opened;
        // decryptPacket() needs writable bytes, so it works on a copy, which stays with the opened
        // packet.
        opened.storage = std::make_shared<Bytes>(packet.begin(), packet.end());
        ParsedPacket parsed;
        if (!packets_->decryptPacket(MutableByteSpan(*opened.storage), Instant{}, parsed)) continue;
        opened.level = parsed.encryptionLevel;
        opened.frames = std::move(parsed.frames);
        // Later packets must be addressed to the ID the server chose, which is the source ID of
        // its first long-header packet opened here.
        if (const auto* header = parsed.header.longHeader(); header && serverCID_.bytes().empty())
            serverCID_ = header->sourceConnectionID;
        if (opened.level == EncryptionLevel::application) {
            ++applicationPacketsOpened_;
            const std::uint64_t pn = parsed.packetNumber;
            // The map holds runs of received packet numbers, first to last, that neither overlap
            // nor touch. With runs 0-2 and 4-5, packet 3 first absorbs 4-5, then joins 0-2, and
            // leaves the single run 0-5. A number already inside a run changes nothing.
            auto next = applicationReceived_.upper_bound(pn);
            bool seen = false;
            if (next != applicationReceived_.begin()) seen = std::prev(next)->second >= pn;
            if (!seen) {
                std::uint64_t first = pn;
                std::uint64_t last = pn;
                if (next != applicationReceived_.end() && next->first == pn + 1) {
                    last = next->second;
                    next = applicationReceived_.erase(next);
                }
                if (next != applicationReceived_.begin() && std::prev(next)->second + 1 == pn) {
                    first = std::prev(next)->first;
                    applicationReceived_.erase(std::prev(next));
                }
                applicationReceived_[first] = last;
            }
        }
        // CRYPTO frames in 1-RTT packets, such as session tickets, stay in the result but are not
        // given to TLS.
        for (const Frame& frame : opened.frames)
            if (const auto* crypto = frame.getIf<CryptoFrame>();
                crypto && (opened.level == EncryptionLevel::initial || opened.level == EncryptionLevel::handshake))
                takeCrypto(opened.level, *crypto);
        out.push_back(std::move(opened));
    }
    return out;
}

// Puts the handshake bytes of one level in order, where `fed` counts the bytes TLS already has.
// With 100 fed, a frame at offset 80 with 50 bytes loses its first 20, and the remaining 30 go on.
// A frame that starts beyond `fed` waits in `pending` until the gap closes.
void RawQUICClient::takeCrypto(EncryptionLevel level, const CryptoFrame& frame) {
    CryptoIn& in = level == EncryptionLevel::initial ? serverInitialCrypto_ : serverHandshakeCrypto_;
    const std::uint64_t end = frame.offset + frame.data.size();
    if (end <= in.fed) return;
    const std::uint64_t skip = frame.offset < in.fed ? in.fed - frame.offset : 0;
    in.pending[frame.offset + skip] = Bytes(frame.data.begin() + static_cast<std::ptrdiff_t>(skip), frame.data.end());
    while (!in.pending.empty() && in.pending.begin()->first <= in.fed) {
        auto first = in.pending.begin();
        const std::uint64_t firstEnd = first->first + first->second.size();
        if (firstEnd > in.fed) {
            // An earlier piece may have covered the start of this one, so the part below `fed` is
            // cut off again here.
            const Bytes piece(first->second.begin() + static_cast<std::ptrdiff_t>(in.fed - first->first), first->second.end());
            in.fed = firstEnd;
            feedTLS(level, piece);
        }
        in.pending.erase(first);
    }
}

void RawQUICClient::feedTLS(EncryptionLevel level, ByteSpan data) {
    // A server that misbehaves in its handshake ends the attempt here; the test sees what it sent.
    try {
        for (auto& output : tls_->processHandshakeData(data, level)) {
            if (const auto* keys = std::get_if<tls::KeysAvailableInfo>(&output.value())) {
                // Keys go in as soon as TLS reports them, so that open() can use them for the very
                // next packet.
                packets_->installKeys(*keys, true, version_);
                if (keys->level == EncryptionLevel::handshake) serverHelloFed_ = true;
            } else if (const auto* handshake = std::get_if<tls::HandshakeDataOutput>(&output.value())) {
                // The client's Finished is kept rather than sent, which leaves its timing to the
                // test.
                if (handshake->level == EncryptionLevel::handshake)
                    clientFinished_.insert(clientFinished_.end(), handshake->data.begin(), handshake->data.end());
            } else if (std::holds_alternative<tls::HandshakeCompleteInfo>(output.value())) {
                handshakeComplete_ = true;
                // Parameters that are missing or do not decode leave `serverParameters_` at the
                // defaults set by beginConnection().
                if (auto peer = tls_->getPeerTransportParameters())
                    if (auto decoded = TransportParameterCodec::decode(*peer, true)) serverParameters_ = std::move(*decoded);
            }
        }
    } catch (const std::exception&) {
    }
}

// Handshake packets have a number space of their own. They go to `serverCID_`, so a packet from
// the server must have been opened first.
void RawQUICClient::sendHandshakePacket(std::span<const Frame> frames) {
    const LongHeader header(PacketType::handshake, version_, serverCID_, scid_, std::nullopt, std::nullopt, std::nullopt,
                            0, 4);
    Bytes out;
    if (auto r = packets_->encryptLongHeaderPacket(frames, header, nextHandshakePacketNumber_++, false, out); !r)
        throw std::runtime_error("raw QUIC client: cannot protect a Handshake packet: " + r.error().description());
    send(out);
}

bool RawQUICClient::completeHandshake(const std::optional<TransportParameters>& parameters,
                                      std::chrono::milliseconds limit) {
    if (!awaitServerFlight(parameters, limit)) return false;
    sendFinished();
    return true;
}

// Sends the ClientHello once and reads until TLS is complete, but holds the Finished back. A
// CONNECTION_CLOSE, a lost hello or the time limit gives false.
bool RawQUICClient::awaitServerFlight(const std::optional<TransportParameters>& parameters,
                                      std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    send(cryptoInitial(clientHello(parameters)));
    while (!handshakeComplete_ && Clock::now() < end) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        // At least 1 ms, because receive() returns at once without polling when the time left is
        // negative.
        auto datagram = receive(std::max(left, std::chrono::milliseconds(1)));
        if (!datagram) break;
        for (const auto& packet : open(*datagram))
            for (const auto& frame : packet.frames)
                if (frame.getIf<ConnectionCloseFrame>()) return false;
    }
    return handshakeComplete_ && !clientFinished_.empty();
}

// Calling it again repeats the same bytes at offset 0 under a new packet number, like a
// retransmission.
void RawQUICClient::sendFinished() {
    if (!handshakeComplete_ || clientFinished_.empty()) throw std::runtime_error("raw QUIC client: no Finished yet");
    // The Finished in a Handshake packet; the server confirms with HANDSHAKE_DONE in 1-RTT.
    const Frame finished(CryptoFrame{0, ByteView(clientFinished_)});
    sendHandshakePacket(std::span<const Frame>(&finished, 1));
}

Bytes RawQUICClient::applicationPacket(std::span<const Frame> frames) {
    if (!packets_->hasApplicationKeys()) throw std::runtime_error("raw QUIC client: no 1-RTT keys yet");
    Bytes out;
    if (auto r = packets_->encryptShortHeaderPacket(frames, serverCID_, nextApplicationPacketNumber_++, std::nullopt, out);
        !r)
        throw std::runtime_error("raw QUIC client: cannot protect a 1-RTT packet: " + r.error().description());
    return out;
}

void RawQUICClient::sendApplication(std::span<const Frame> frames) { send(applicationPacket(frames)); }

std::vector<OpenedPacket> RawQUICClient::receiveOpened(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
    std::vector<OpenedPacket> out;
    // Collection ends before anything is opened; the order of arrival is kept, since an earlier
    // datagram can bring the keys for a later one.
    for (const Bytes& datagram : receiveUntilQuiet(quiet, limit))
        for (auto& packet : open(datagram)) out.push_back(std::move(packet));
    return out;
}

// Lists runs from the highest down, at most 64, so older ones may be left out. For runs 0-2, 5-5
// and 8-9 the largest is 9, with range lengths 1, 0 and 2. An ACK must name at least one packet,
// so a PING is returned while nothing has arrived.
Frame RawQUICClient::applicationAck() const {
    if (applicationReceived_.empty()) return Frame(PingFrame{});
    AckFrame ack;
    auto run = applicationReceived_.rbegin();
    ack.largestAcknowledged = run->second;
    ack.ackRanges.push_back(AckRange{0, run->second - run->first});
    std::uint64_t smallest = run->first;
    for (++run; run != applicationReceived_.rend() && ack.ackRanges.size() < 64; ++run) {
        // The gap field is one less than the count of missing packets: between 8-9 and 5-5 it is 8
        // - 5 - 2 = 1, for the missing 6 and 7. Runs never touch, so this cannot go below zero.
        ack.ackRanges.push_back(AckRange{smallest - run->second - 2, run->second - run->first});
        smallest = run->first;
    }
    return Frame(ack);
}

// The first close in packet order wins, and its level shows which keys protected it.
std::optional<std::pair<EncryptionLevel, ConnectionCloseFrame>> findConnectionClose(const std::vector<OpenedPacket>& packets) {
    for (const auto& packet : packets)
        for (const auto& frame : packet.frames)
            if (const auto* close = frame.getIf<ConnectionCloseFrame>()) return std::pair{packet.level, *close};
    return std::nullopt;
}

}  // namespace corvalis::testing
