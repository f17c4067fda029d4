#pragma once
// The per-connection engine under the managed connection: it applies the
// frames of received packets, keeps the connection state, the CRYPTO
// streams, the streams, acknowledgements and recovery, and hands out the
// frames of the next packet at each level. It protects no packet and reads
// no clock: every operation that needs the time takes `now`. One thread owns
// a handler.

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvalis/common/logger.h"
#include "corvalis/quic/connection/connection_id_manager.h"
#include "corvalis/quic/connection/connection_state.h"
#include "corvalis/quic/connection/path_validation_manager.h"
#include "corvalis/quic/connection/pmtu_discovery_manager.h"
#include "corvalis/quic/connection/stateless_reset.h"
#include "corvalis/quic/core/transport_parameters.h"
#include "corvalis/quic/crypto/crypto_stream.h"
#include "corvalis/quic/crypto/key_material.h"
#include "corvalis/quic/crypto/key_schedule.h"
#include "corvalis/quic/crypto/packet_protection.h"
#include "corvalis/quic/recovery/congestion_controller.h"
#include "corvalis/quic/recovery/new_reno_congestion_controller.h"
#include "corvalis/quic/recovery/packet_number_space_manager.h"
#include "corvalis/quic/recovery/sent_frame_ledger.h"
#include "corvalis/quic/stream/stream_manager.h"
#include "corvalis/quic/transport/ecn.h"
#include "corvalis/tls/engine/tls13_provider.h"
#include "corvalis/tls/engine/tls_output.h"

namespace corvalis::quic {

/// A connection error that must reach the peer in a CONNECTION_CLOSE: the
/// transport error code (RFC 9000 section 20.1; 0x100 + alert for a TLS
/// failure), the frame type that caused it when known, and a reason.
class TransportError : public std::runtime_error {
public:
    TransportError(std::uint64_t code, std::optional<std::uint64_t> frameType, std::string reason)
        : std::runtime_error(std::move(reason)), code_(code), frameType_(frameType) {}
    TransportError(TransportErrorCode code, std::optional<std::uint64_t> frameType, std::string reason)
        : TransportError(rawValue(code), frameType, std::move(reason)) {}

    [[nodiscard]] std::uint64_t code() const noexcept { return code_; }
    [[nodiscard]] const std::optional<std::uint64_t>& frameType() const noexcept { return frameType_; }
    [[nodiscard]] std::string reason() const { return what(); }

private:
    std::uint64_t code_;
    std::optional<std::uint64_t> frameType_;
};

/// The transport error for an exception that applying a frame raised.
TransportError transportErrorFor(const std::exception& error, std::optional<std::uint64_t> frameType);

class QUICConnectionHandler {
public:
    /// Sizes of the connection's in-memory queues that a peer can drive.
    static constexpr std::size_t maxQueuedDatagrams = 128;

    QUICConnectionHandler(ConnectionRole role, QUICVersion version, ConnectionID sourceConnectionID,
                          ConnectionID destinationConnectionID, TransportParameters transportParameters,
                          const CongestionControllerFactory& congestionControllerFactory = NewRenoFactory(),
                          int maxDatagramSize = 1200);

    // Handshake and parameters.
    /// The connection's TLS engine, kept for the connection's life (the handler never calls it).
    void setTLSProvider(std::shared_ptr<tls::TLS13Provider> provider) noexcept { tlsProvider_ = std::move(provider); }
    [[nodiscard]] const std::shared_ptr<tls::TLS13Provider>& tlsProvider() const noexcept { return tlsProvider_; }
    void markHandshakeComplete();
    /// The handshake is confirmed (HANDSHAKE_DONE sent or received): probes may use the application space.
    void markHandshakeConfirmed();
    void setPeerTransportParameters(const TransportParameters& parameters);
    [[nodiscard]] const std::optional<TransportParameters>& peerTransportParameters() const noexcept { return peerTransportParams_; }
    [[nodiscard]] const TransportParameters& localTransportParameters() const noexcept { return localTransportParams_; }
    /// Client starting with 0-RTT: the flow-control and stream limits that the server announced on
    /// the connection that gave the ticket, until its own parameters arrive.
    void useRememberedTransportParameters(const TransportParameters& parameters);
    /// Client: the server refused 0-RTT. The 0-RTT packets are forgotten and their data is sent
    /// again in 1-RTT packets.
    void onZeroRTTRejected();
    void updateDestinationConnectionID(const ConnectionID& id);
    [[nodiscard]] Bytes getCryptoDataForRetry(EncryptionLevel level) const;
    /// After an accepted Retry: the Initial packets sent so far are gone, and every Initial CRYPTO
    /// byte goes out again from offset 0 (packet numbers keep counting).
    void requeueInitialAfterRetry();

    // Packet numbers and packet records.
    std::uint64_t getNextPacketNumber(EncryptionLevel level) { return connectionState_.getNextPacketNumber(level); }
    /// The number of a packet about to be sealed at `level`. While stream data waits on a small
    /// congestion window, the first ack-eliciting 1-RTT packet after an ACK (at most one per
    /// smoothed round trip) leaves one packet number unused. A receiver acknowledges a packet that
    /// arrives after missing ones at once (RFC 9000 section 13.2.1), so the flight draws that ACK
    /// besides the peer's delayed one, and losing one of them no longer stalls the flight until a
    /// probe timeout.
    std::uint64_t packetNumberFor(EncryptionLevel level, bool ackEliciting, Instant now);
    /// False for a duplicate packet: its frames must not be processed again.
    bool recordReceivedPacket(std::uint64_t packetNumber, EncryptionLevel level, bool isAckEliciting, Instant receiveTime);
    /// Records a sent packet with recovery, the congestion controller and the frame ledger.
    void recordSentPacket(const SentPacket& packet, std::span<const Frame> frames);

    // Output.
    void queueFrame(const Frame& frame, EncryptionLevel level);
    void queueCryptoData(ByteSpan data, EncryptionLevel level);
    /// Everything to send now, one frame per unit: queued frames, then ACKs, flow-control frames
    /// and STREAM frames within one packet's budget. Frames view the handler's buffers: encode them
    /// before calling the handler again.
    std::vector<OutboundPacket> getOutboundPackets(Instant now);
    /// The frames of the next packet at a level whose frames may take `maxPayload` bytes: a due
    /// ACK, then (when `mayElicit`) queued control frames, CRYPTO data that was lost before new
    /// CRYPTO data, and at the application level flow-control frames, STREAM data (lost ranges
    /// first) and DATAGRAMs; a PING when a probe is owed and nothing else elicits an ACK. Empty when
    /// there is nothing to send. Frames view the handler's buffers until the next call.
    std::vector<Frame>& nextPacketFrames(EncryptionLevel level, std::size_t maxPayload, bool mayElicit, Instant now);
    /// Whether a packet at the level has something ack-eliciting waiting (ignoring the window).
    [[nodiscard]] bool hasAckElicitingData(EncryptionLevel level) const;
    /// A probe is owed at the level: the next packet may ignore the congestion window.
    [[nodiscard]] bool probeOwed(EncryptionLevel level) const;
    /// Once closing: whether frames queued or stream data written before the close still wait to
    /// go out (at the application level) ahead of the CONNECTION_CLOSE.
    [[nodiscard]] bool hasDataToFlushBeforeClose() const;
    /// Once closing: the frames of one more 1-RTT packet of what was queued or written before the
    /// close (control frames such as RESET_STREAM, STREAM data and FINs, DATAGRAMs); empty when
    /// nothing waits. The caller checks the congestion window first.
    std::vector<Frame>& nextFlushFrames(std::size_t maxPayload, Instant now);
    /// The CONNECTION_CLOSE to send at a level, once the connection is closing.
    [[nodiscard]] std::optional<ConnectionCloseFrame> closeFrameFor(EncryptionLevel level) const;

    // Timers and congestion.
    TimerAction onTimerExpired(Instant now);
    [[nodiscard]] std::optional<Instant> nextTimerDeadline(Instant now) const;
    /// Whether a packet of `size` bytes may go out now: the congestion window has room for it (or
    /// a loss has just started a recovery period and its one packet is not spent yet) and the
    /// pacer allows it.
    [[nodiscard]] bool canSendPacket(std::size_t size, Instant now) const;
    /// How far ahead of the pacer's instant a packet may leave.
    [[nodiscard]] Duration pacingQuantum() const;
    /// Whether the congestion window holds fewer than 16 full datagrams: few enough packets in
    /// flight that the acknowledgement each one draws counts (a lossy path).
    [[nodiscard]] bool hasSmallCongestionWindow() const;
    /// The largest datagram a packet should fill, given the largest the path takes: a congestion
    /// window of fewer than `packetsPerTinyWindow` of those is split into that many packets.
    [[nodiscard]] std::size_t datagramSizeForWindow(std::size_t maxDatagram) const;
    /// Below this many full datagrams a congestion window goes out in this many packets: each draws
    /// its own acknowledgement, and a flight whose one ACK is lost no longer waits for a probe timeout.
    static constexpr std::int64_t packetsPerTinyWindow = 4;
    /// Ends a round of sending: tells the congestion controller whether the application left room.
    void endSendRound(Instant now);
    [[nodiscard]] std::int64_t congestionWindow() const { return congestionController_->congestionWindow(); }
    [[nodiscard]] std::int64_t availableWindow() const {
        return congestionController_->availableWindow(pnSpaceManager_.totalBytesInFlight());
    }
    [[nodiscard]] CongestionState congestionState() const { return congestionController_->currentState(); }
    [[nodiscard]] Duration rttEstimate() const { return pnSpaceManager_.rttEstimator().smoothedRTT(); }
    [[nodiscard]] Duration ptoPeriod() const { return pnSpaceManager_.ptoPeriod(); }

    // Close.
    void close(const std::optional<ConnectionCloseError>& error, bool isApplicationError = false);
    /// Closes with a transport error that the connection itself detected.
    void closeWithError(const TransportError& error);

    // Frame processing.
    FrameProcessingResult processFrames(std::span<const Frame> frames, EncryptionLevel level, Instant now);
    /// The same into `result`, which is cleared first (its lists keep their storage).
    void processFrames(std::span<const Frame> frames, EncryptionLevel level, Instant now, FrameProcessingResult& result);

    // Keys per level.
    /// Initial keys from the connection ID (the destination ID by default), for the connection's
    /// version unless another is given.
    KeyMaterialPair deriveInitialKeys(const std::optional<ConnectionID>& connectionID = std::nullopt,
                                      std::optional<QUICVersion> version = std::nullopt);
    void installKeys(const tls::KeysAvailableInfo& info);
    /// The keys of a level as made elsewhere (the packet protection of the connection's I/O
    /// shell), shared rather than derived a second time.
    void installCryptoContext(EncryptionLevel level, CryptoContext context);
    [[nodiscard]] std::optional<CryptoContext> cryptoContext(EncryptionLevel level) const;
    void discardLevel(EncryptionLevel level);
    [[nodiscard]] bool isLevelDiscarded(EncryptionLevel level) const { return discarded_[static_cast<std::size_t>(level)]; }

    // Streams and datagrams.
    std::uint64_t openStream(bool bidirectional);
    /// With `keepAlive`, the stream sends the bytes from where they lie (DataStream::write).
    void writeToStream(std::uint64_t streamID, ByteSpan data, std::shared_ptr<const void> keepAlive = nullptr);
    void finishStream(std::uint64_t streamID);
    std::optional<Bytes> readFromStream(std::uint64_t streamID);
    void closeStream(std::uint64_t streamID) { streamManager_.closeStream(streamID); }
    /// Abandons the send side: RESET_STREAM goes on the wire.
    void resetStream(std::uint64_t streamID, std::uint64_t errorCode);
    /// Abandons the receive side: STOP_SENDING goes on the wire.
    void stopSending(std::uint64_t streamID, std::uint64_t errorCode);
    [[nodiscard]] bool isStreamReceiveComplete(std::uint64_t streamID) const { return streamManager_.isStreamReceiveComplete(streamID); }
    [[nodiscard]] bool isStreamResetByPeer(std::uint64_t streamID) const { return streamManager_.isStreamResetByPeer(streamID); }
    [[nodiscard]] bool streamHasDataToRead(std::uint64_t streamID) const { return streamManager_.hasDataToRead(streamID); }
    [[nodiscard]] bool streamHasDataToSend(std::uint64_t streamID) const { return streamManager_.hasDataToSend(streamID); }
    [[nodiscard]] std::vector<std::uint64_t> activeStreamIDs() const { return streamManager_.activeStreamIDs(); }
    [[nodiscard]] std::int64_t activeStreamCount() const { return streamManager_.activeStreamCount(); }
    [[nodiscard]] bool hasPendingStreamData() const { return streamManager_.hasPendingStreamData(); }
    [[nodiscard]] bool isRemoteStream(std::uint64_t streamID) const;
    void sendDatagram(ByteSpan data);
    /// The largest DATAGRAM payload the peer accepts in one packet of this connection, or nothing
    /// when the peer did not announce DATAGRAM support.
    [[nodiscard]] std::optional<std::size_t> maxDatagramPayload() const;

    // Paths, connection IDs and stateless resets.
    Frame initiatePathValidation(const NetworkPath& path, Instant now) { return pathValidationManager_.createChallengeFrame(path, now); }
    [[nodiscard]] bool isPathValidated(const NetworkPath& path) const { return pathValidationManager_.isValidated(path); }
    /// Every path validated so far on this connection (a copy).
    [[nodiscard]] std::set<NetworkPath> validatedPaths() const { return pathValidationManager_.validatedPaths(); }
    std::vector<NetworkPath> checkPathValidationTimeouts(Instant now) { return pathValidationManager_.checkTimeouts(now); }
    /// Takes the PATH_RESPONSE waiting to go out (the peer's newest challenge), so that the caller
    /// sends it on the path the challenge came on.
    std::optional<PathChallengeData> takePendingPathResponse() {
        auto data = pendingPathResponse_;
        pendingPathResponse_.reset();
        return data;
    }
    /// A new network path (RFC 9000 section 9.4, RFC 9002 section 9.4): the congestion controller
    /// and the RTT estimate start again from their initial values.
    void resetRecoveryForNewPath(const CongestionControllerFactory& factory);
    /// A new network path: path MTU discovery starts again from its base size, which becomes the
    /// datagram size.
    void resetPathMTUForPathChange();
    NewConnectionIDFrame issueNewConnectionID(int length, Instant now);
    [[nodiscard]] std::optional<ConnectionID> activePeerConnectionID() const { return connectionIDManager_.activePeerConnectionID(); }
    bool switchToConnectionID(std::uint64_t sequenceNumber) { return connectionIDManager_.switchToConnectionID(sequenceNumber); }
    [[nodiscard]] std::vector<ConnectionIDManager::PeerConnectionID> availablePeerCIDs() const { return connectionIDManager_.availablePeerCIDs(); }
    std::optional<Frame> retirePeerConnectionID(std::uint64_t sequenceNumber);
    /// Moves to the lowest-numbered peer connection ID not in use yet: packets carry it from now on
    /// (destinationConnectionID()), and the ID used before is retired with a queued
    /// RETIRE_CONNECTION_ID. False, changing nothing, when the peer gave no spare ID.
    bool useNextPeerConnectionID();
    /// The peer connection ID useNextPeerConnectionID() would move to, if one is held.
    [[nodiscard]] std::optional<ConnectionIDManager::PeerConnectionID> nextPeerConnectionID() const;
    /// Moves to the held peer connection ID of that sequence number (retiring the one in use, as
    /// useNextPeerConnectionID() does); false, changing nothing, when it is not held or already in use.
    bool usePeerConnectionID(std::uint64_t sequenceNumber);
    /// The sequence number of the peer connection ID that packets carry (0: the handshake's).
    [[nodiscard]] std::uint64_t activePeerConnectionIDSequence() const noexcept { return activePeerSequence_; }
    /// How many peer connection IDs wait unused.
    [[nodiscard]] std::size_t sparePeerConnectionIDCount() const;
    /// RETIRE_CONNECTION_ID frames queued or in flight and not yet acknowledged.
    [[nodiscard]] std::size_t outstandingRetirements() const noexcept { return outstandingRetirements_; }
    /// A peer whose NEW_CONNECTION_ID frames leave more retirements than this unacknowledged is
    /// closed with CONNECTION_ID_LIMIT_ERROR (RFC 9000 section 5.1.2): at least twice the limit.
    [[nodiscard]] std::size_t maxOutstandingRetirements() const noexcept {
        return static_cast<std::size_t>(std::max<std::uint64_t>(16, 4 * connectionIDManager_.activeConnectionIDLimit()));
    }
    [[nodiscard]] bool isStatelessReset(ByteSpan datagram) const { return statelessResetManager_.isStatelessReset(datagram); }
    /// Tokens for the connection IDs this side issues come from the key from now on.
    void useStatelessResetKey(Bytes key) { statelessResetManager_ = StatelessResetManager(std::move(key)); }
    [[nodiscard]] std::optional<Bytes> createStatelessReset(const ConnectionID& connectionID) const {
        return statelessResetManager_.createStatelessReset(connectionID, StatelessResetPacket::minimumSize);
    }

    // Path MTU probes: a PING padded to the probe size in a 1-RTT packet of its own. An
    // acknowledged probe raises the datagram size; a lost one tells nothing about congestion.
    /// The search starts this long after the handshake is confirmed, or as soon as this side has
    /// sent `pmtuSearchEarlyBytes` of 1-RTT data: a short exchange (one request and its answer)
    /// ends before larger datagrams would gain it anything, and the probes with their
    /// acknowledgements would be most of its datagrams.
    static constexpr Duration pmtuSearchDelay = std::chrono::milliseconds(200);
    static constexpr std::uint64_t pmtuSearchEarlyBytes = 12'000;
    /// The size of the probe to send now, when one is due and the window allows it.
    [[nodiscard]] std::optional<PMTUDiscoveryManager::ProbeRequest> nextPMTUProbe(Instant now);
    /// The probe went out in the packet with this number.
    void onPMTUProbeSent(std::uint64_t packetNumber, const PathChallengeData& challenge);

    // Accessors.
    [[nodiscard]] int maxDatagramSize() const noexcept { return maxDatagramSize_; }
    [[nodiscard]] ConnectionStatus status() const noexcept { return connectionState_.status; }
    [[nodiscard]] ConnectionRole role() const noexcept { return connectionState_.role; }
    [[nodiscard]] QUICVersion version() const noexcept { return connectionState_.version; }
    [[nodiscard]] const ConnectionID& sourceConnectionID() const noexcept { return connectionState_.currentSourceCID(); }
    [[nodiscard]] const ConnectionID& destinationConnectionID() const noexcept { return connectionState_.currentDestinationCID(); }
    [[nodiscard]] bool isHandshakeComplete() const noexcept { return handshakeComplete_; }
    /// A server whose 1-RTT keys and client parameters are in place may send stream data before
    /// its handshake completes (0.5-RTT data, RFC 9001 section 4.1.1).
    void allowStreamDataBeforeCompletion() noexcept { streamDataBeforeCompletion_ = true; }
    [[nodiscard]] bool isHandshakeConfirmed() const noexcept { return handshakeConfirmed_; }
    [[nodiscard]] const ConnectionState& connectionState() const noexcept { return connectionState_; }
    [[nodiscard]] PacketNumberSpaceManager& pnSpaceManager() noexcept { return pnSpaceManager_; }
    [[nodiscard]] const PacketNumberSpaceManager& pnSpaceManager() const noexcept { return pnSpaceManager_; }
    [[nodiscard]] StreamManager& streamManager() noexcept { return streamManager_; }
    [[nodiscard]] const StreamManager& streamManager() const noexcept { return streamManager_; }
    [[nodiscard]] CryptoStreamManager& cryptoStreamManager() noexcept { return cryptoStreamManager_; }
    [[nodiscard]] const SentFrameLedger& sentFrameLedger() const noexcept { return ledger_; }
    [[nodiscard]] PMTUDiscoveryManager& pmtuDiscovery() noexcept { return pmtuDiscovery_; }
    [[nodiscard]] const PMTUDiscoveryManager& pmtuDiscovery() const noexcept { return pmtuDiscovery_; }
    [[nodiscard]] PathValidationManager& pathValidationManager() noexcept { return pathValidationManager_; }
    [[nodiscard]] const PathValidationManager& pathValidationManager() const noexcept { return pathValidationManager_; }
    [[nodiscard]] ConnectionIDManager& connectionIDManager() noexcept { return connectionIDManager_; }
    [[nodiscard]] StatelessResetManager& statelessResetManager() noexcept { return statelessResetManager_; }
    [[nodiscard]] ECNManager& ecnManager() noexcept { return ecnManager_; }
    [[nodiscard]] const ECNManager& ecnManager() const noexcept { return ecnManager_; }
    [[nodiscard]] const CongestionController& congestionController() const noexcept { return *congestionController_; }
    [[nodiscard]] std::size_t queuedDatagramCount() const noexcept { return datagramQueue_.size(); }
    [[nodiscard]] bool hasPendingPathResponse() const noexcept { return pendingPathResponse_.has_value(); }

private:
    /// The source identifier of the handler's log records.
    static constexpr std::string_view logSource = "QUICConnection/QUICConnectionHandler";

    std::shared_ptr<tls::TLS13Provider> tlsProvider_;

    static std::size_t idx(EncryptionLevel level) noexcept { return static_cast<std::size_t>(level); }
    void onAckFrame(const AckFrame& ack, EncryptionLevel level, Instant now);
    /// Settles lost packets (a lost path-MTU probe is taken out of `lost`).
    void onPacketsLost(std::vector<SentPacket>& lost, Instant now);
    /// A probe packet among the acknowledged or lost ones settles the probe; lost probes are
    /// taken out of the list (they are no congestion signal).
    void settlePMTUProbe(const std::vector<SentPacket>& acked, std::vector<SentPacket>& lost, Instant now);
    /// Checks the ECN counts of an ACK frame (RFC 9000 section 13.4.2.1) and reacts to new CE marks.
    void onAckECNFeedback(const AckFrame& ack, EncryptionLevel space, std::size_t newlyAcked, Instant now);
    [[nodiscard]] std::optional<ECNCounts> ecnCountsForAck(EncryptionLevel space) const;
    void requeueLost(const SentFrameRecord& record);
    void onRecordAcked(const SentFrameRecord& record);
    void collectNewPeerStreams(FrameProcessingResult& result);
    /// Appends CRYPTO frames of the level within `budget` (lost ranges first); with
    /// `oneDatagramFrames` no frame carries more than maxCryptoFrameData() bytes.
    bool appendCrypto(EncryptionLevel level, std::size_t& budget, std::vector<Frame>& out, bool oneDatagramFrames = false);
    /// The most handshake bytes one CRYPTO frame carries on its own: the datagram size less 70, at least 64.
    [[nodiscard]] std::size_t maxCryptoFrameData() const noexcept;
    /// When the probe timer fires and which space it probes.
    [[nodiscard]] std::optional<std::pair<EncryptionLevel, Instant>> ptoTimeAndSpace() const;
    [[nodiscard]] bool needsAntiDeadlockProbe() const;

    int maxDatagramSize_;
    ConnectionState connectionState_;
    PacketNumberSpaceManager pnSpaceManager_;
    std::unique_ptr<CongestionController> congestionController_;
    CryptoStreamManager cryptoStreamManager_;
    StreamManager streamManager_;
    KeySchedule keySchedule_;
    TransportParameters localTransportParams_;
    std::optional<TransportParameters> peerTransportParams_;
    std::array<std::optional<CryptoContext>, 4> cryptoContexts_;
    bool handshakeComplete_ = false;
    bool streamDataBeforeCompletion_ = false;
    /// Stream data, flow-control frames and datagrams may go in 1-RTT packets.
    [[nodiscard]] bool mayCarryApplicationData() const noexcept { return handshakeComplete_ || streamDataBeforeCompletion_; }
    bool handshakeConfirmed_ = false;
    PathValidationManager pathValidationManager_;
    ConnectionIDManager connectionIDManager_;
    StatelessResetManager statelessResetManager_;
    PMTUDiscoveryManager pmtuDiscovery_;
    ECNManager ecnManager_;
    std::array<std::optional<std::uint64_t>, 4> ecnLargestAcked_{};
    /// The packet carrying the path-MTU probe in flight, and the probe's bytes.
    std::optional<std::pair<std::uint64_t, PathChallengeData>> pmtuProbePacket_;
    /// When the path-MTU search may start without waiting for data (set at the first send round
    /// after the handshake is confirmed), and the 1-RTT bytes sent so far.
    std::optional<Instant> pmtuSearchStart_;
    std::uint64_t applicationBytesSent_ = 0;
    SentFrameLedger ledger_;

    // Outbound state (CRYPTO bytes live in cryptoStreamManager_ until their level is discarded).
    std::array<std::deque<Frame>, 4> controlQueue_;
    std::deque<Bytes> datagramQueue_;
    std::optional<PathChallengeData> pendingPathResponse_;
    std::optional<ConnectionCloseFrame> closeFrame_;
    std::array<int, 4> probesOwed_{};
    std::array<bool, 4> discarded_{};
    std::optional<Instant> lastAckElicitingSent_;
    std::optional<Instant> lastSendRound_;
    // A loss started a recovery period and no packet counted in flight has left since (nor an ACK
    // arrived): one packet may still go beyond the reduced window.
    bool recoveryPacketAllowed_ = false;
    // An ACK of 1-RTT packets arrived since the last ack-eliciting 1-RTT packet: the next one starts
    // a flight. `lastPacketNumberGap_` is when a packet number was last left unused.
    bool packetNumberGapDue_ = false;
    bool streamDataWaited_ = false;  // stream data was left waiting at the end of the last send round
    std::optional<Instant> lastPacketNumberGap_;
    std::array<std::uint64_t, 2> knownPeerStreams_{};  // [uni, bidi]: peer streams reported so far
    std::vector<Frame> packetFrames_;
    std::vector<Frame> flowControlScratch_;
    LossDetectionResult ackResult_;
    Bytes datagramScratch_;
    // Peer connection IDs: the one in use, whether the handshake's (sequence 0) is retired, its
    // reset token, and the largest Retire Prior To seen.
    std::uint64_t activePeerSequence_ = 0;
    bool peerHandshakeIDRetired_ = false;
    std::optional<StatelessResetToken> handshakePeerResetToken_;
    std::uint64_t largestPeerRetirePriorTo_ = 0;
    void onNewConnectionIDFrame(const NewConnectionIDFrame& frame, std::uint64_t frameType, Instant now,
                                FrameProcessingResult& result);
    void retirePeerHandshakeID();
    /// Queues RETIRE_CONNECTION_ID; it counts as outstanding until acknowledged.
    void queueRetirement(std::uint64_t sequenceNumber);
    void checkOutstandingRetirements(std::uint64_t frameType) const;
    std::size_t outstandingRetirements_ = 0;
    Logger logger_;
};

}  // namespace corvalis::quic
