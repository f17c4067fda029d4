#pragma once
// The records that the connection handler keeps and hands to the managed
// connection: status and role, per-connection packet-number and
// connection-ID state, what the frames of one packet produced, one unit of
// queued output, the action of an expired timer and a close request.

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "corvalis/common/bytes.h"
#include "corvalis/quic/connection/path_validation_manager.h"
#include "corvalis/quic/core/connection_id.h"
#include "corvalis/quic/core/encryption_level.h"
#include "corvalis/quic/core/frame.h"
#include "corvalis/quic/core/quic_version.h"
#include "corvalis/quic/recovery/instant.h"
#include "corvalis/quic/recovery/sent_packet.h"

namespace corvalis::quic {

enum class ConnectionStatus : std::uint8_t { handshaking, established, draining, closed };
enum class ConnectionRole : std::uint8_t { client, server };

/// "handshaking", "established", "draining", "closed".
const char* toString(ConnectionStatus status) noexcept;
/// "initial", "zeroRTT", "handshake", "application".
const char* levelName(EncryptionLevel level) noexcept;

/// The packet-number space of a level: 0-RTT shares the application space.
constexpr EncryptionLevel packetNumberSpace(EncryptionLevel level) noexcept {
    return level == EncryptionLevel::zeroRTT ? EncryptionLevel::application : level;
}

struct ConnectionState {
    ConnectionStatus status = ConnectionStatus::handshaking;
    ConnectionRole role = ConnectionRole::client;
    QUICVersion version = QUICVersion::v1();
    std::vector<ConnectionID> sourceConnectionIDs;
    std::vector<ConnectionID> destinationConnectionIDs;
    /// Indexed by raw level; the zeroRTT entry is never used.
    std::array<std::uint64_t, 4> nextPacketNumber{};
    std::array<std::optional<std::uint64_t>, 4> largestReceivedPacketNumber{};

    ConnectionState() = default;
    ConnectionState(ConnectionRole role, QUICVersion version, ConnectionID sourceConnectionID,
                    ConnectionID destinationConnectionID);

    [[nodiscard]] const ConnectionID& currentSourceCID() const noexcept;
    [[nodiscard]] const ConnectionID& currentDestinationCID() const noexcept;
    std::uint64_t getNextPacketNumber(EncryptionLevel level) noexcept;
    void updateLargestReceived(std::uint64_t packetNumber, EncryptionLevel level) noexcept;
    [[nodiscard]] std::optional<std::uint64_t> largestReceived(EncryptionLevel level) const noexcept;
};

/// What the frames of one decrypted packet produced.
struct FrameProcessingResult {
    std::vector<std::pair<EncryptionLevel, Bytes>> cryptoData;
    std::vector<std::pair<std::uint64_t, Bytes>> streamData;
    std::vector<std::uint64_t> newStreams;
    bool handshakeComplete = false;
    bool connectionClosed = false;
    std::vector<std::uint64_t> finishedStreams;
    std::vector<Bytes> datagramsReceived;
    std::vector<Bytes> pathChallengeData;
    std::vector<Bytes> pathResponseData;
    std::optional<NetworkPath> pathValidated;
    std::optional<int> discoveredPLPMTU;
    std::vector<NewConnectionIDFrame> newConnectionIDs;
    std::vector<std::uint64_t> retiredConnectionIDs;
    /// Streams the peer reset (RESET_STREAM), with the application error code.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> resetStreams;
    /// Streams whose sending side the peer stopped (STOP_SENDING), with its code.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> stoppedStreams;
    /// The peer's CONNECTION_CLOSE, when one arrived.
    std::optional<ConnectionCloseFrame> closeFrame;

    /// Empties every field, keeping the lists' storage for the next packet.
    void clear() {
        cryptoData.clear();
        streamData.clear();
        newStreams.clear();
        handshakeComplete = false;
        connectionClosed = false;
        finishedStreams.clear();
        datagramsReceived.clear();
        pathChallengeData.clear();
        pathResponseData.clear();
        pathValidated.reset();
        discoveredPLPMTU.reset();
        newConnectionIDs.clear();
        retiredConnectionIDs.clear();
        resetStreams.clear();
        stoppedStreams.clear();
        closeFrame.reset();
    }
};

/// One unit of queued output; the handler puts exactly one frame in each.
/// Frames that carry bytes view storage the handler keeps until the frame
/// is sent.
struct OutboundPacket {
    std::vector<Frame> frames;
    EncryptionLevel level = EncryptionLevel::initial;
    Instant createdAt{};
};

struct TimerAction {
    enum class Kind : std::uint8_t { retransmit, none, probe };
    Kind kind = Kind::none;
    std::vector<SentPacket> packets;  // retransmit: the packets declared lost
    EncryptionLevel level = EncryptionLevel::initial;

    static TimerAction none() { return {}; }
    static TimerAction probe(EncryptionLevel level) { return {Kind::probe, {}, level}; }
    static TimerAction retransmit(std::vector<SentPacket> packets, EncryptionLevel level) {
        return {Kind::retransmit, std::move(packets), level};
    }
};

struct ConnectionCloseError {
    std::uint64_t code = 0;
    std::string reason;
    explicit ConnectionCloseError(std::uint64_t code, std::string reason = "") : code(code), reason(std::move(reason)) {}
};

/// The handler's own error.
class QUICConnectionHandlerError : public std::runtime_error {
public:
    enum class Kind : std::uint8_t { missingSecret, invalidEncryptionLevel, keyDerivationFailed, cryptoError };
    static QUICConnectionHandlerError missingSecret(std::string text) { return {Kind::missingSecret, std::move(text)}; }
    static QUICConnectionHandlerError cryptoError(std::string text) { return {Kind::cryptoError, std::move(text)}; }
    [[nodiscard]] Kind kind() const noexcept { return kind_; }

private:
    QUICConnectionHandlerError(Kind kind, std::string text) : std::runtime_error(std::move(text)), kind_(kind) {}
    Kind kind_;
};

}  // namespace corvalis::quic
