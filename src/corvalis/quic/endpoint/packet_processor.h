#pragma once
// Protected QUIC packets of one connection: the packet protection of every
// encryption level that has keys, the 1-RTT key phases, sealing frames into
// packets and opening received packets back into frames, and header
// inspection without keys. Long-header type bits are read under each
// packet's own version (RFC 9369 section 3.2).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "corvalis/common/bytes.h"
#include "corvalis/common/clock.h"
#include "corvalis/common/result.h"
#include "corvalis/quic/core/connection_id.h"
#include "corvalis/quic/core/packet_codec.h"
#include "corvalis/quic/core/packet_header.h"
#include "corvalis/quic/core/quic_version.h"
#include "corvalis/quic/core/wire_error.h"
#include "corvalis/quic/crypto/key_material.h"
#include "corvalis/quic/crypto/key_schedule.h"
#include "corvalis/quic/crypto/packet_protection.h"
#include "corvalis/tls/engine/tls_output.h"

namespace corvalis::quic {

class PacketProcessor {
public:
    struct HeaderInfo {
        ConnectionID dcid;
        PacketType packetType = PacketType::oneRTT;
        std::optional<ConnectionID> scid;
    };

    PacketProcessor(int dcidLength, int maxDatagramSize);

    void setDCIDLength(int length);
    [[nodiscard]] int dcidLengthValue() const noexcept { return dcidLength_; }
    [[nodiscard]] int maxDatagramSize() const noexcept { return maxDatagramSize_; }
    /// The path carries larger datagrams (a path-MTU probe was acknowledged).
    void setMaxDatagramSize(int size) noexcept { maxDatagramSize_ = size; }

    void installContext(CryptoContext context, EncryptionLevel level);
    [[nodiscard]] const CryptoContext* context(EncryptionLevel level) const;
    [[nodiscard]] bool hasKeys(EncryptionLevel level) const { return context(level) != nullptr; }
    void discardKeys(EncryptionLevel level);
    void discardContext(EncryptionLevel level) { discardKeys(level); }

    /// Builds and stores the context of the level named in the info; the 1-RTT keys go to the
    /// key-phase manager. Throws PacketCodecError-carrying QUICError texts as std::runtime_error on
    /// missing secrets; derivation failures pass through.
    void installKeys(const tls::KeysAvailableInfo& info, bool isClient, QUICVersion version);
    KeyMaterialPair deriveAndInstallInitialKeys(const ConnectionID& connectionID, bool isClient, QUICVersion version);
    /// The Initial packet protection of one side for a Destination Connection ID (not installed).
    static CryptoContext initialProtection(const ConnectionID& connectionID, bool isClient, QUICVersion version);

    /// Appends the protected packet to out.
    Result<void, WireError> encryptLongHeaderPacket(std::span<const Frame> frames, const LongHeader& header,
                                                    std::uint64_t packetNumber, bool padToMinimum, Bytes& out);
    /// Appends the protected 1-RTT packet to out; the key phase bit follows the current keys.
    Result<void, WireError> encryptShortHeaderPacket(std::span<const Frame> frames, const ConnectionID& dcid,
                                                     std::uint64_t packetNumber, std::optional<std::size_t> maxPacketSize,
                                                     Bytes& out);
    /// A 1-RTT packet sealed with its header still in the clear: the header protection whose mask
    /// it owes, and where its packet number sits from the packet's start.
    struct UnmaskedHeader {
        const HeaderProtection* headerProtection = nullptr;
        std::size_t packetNumberOffset = 0;
        std::size_t packetNumberLength = 0;
    };
    /// encryptShortHeaderPacket with the header left for the caller to mask (applyHeaderMask, or
    /// several packets' masks at once).
    Result<UnmaskedHeader, WireError> sealShortHeaderPacket(std::span<const Frame> frames, const ConnectionID& dcid,
                                                            std::uint64_t packetNumber, Bytes& out);
    /// Opens one packet in place; the frames view the buffer.
    Result<void, WireError> decryptPacket(MutableByteSpan packet, Instant now, ParsedPacket& out);
    /// Opens every packet of a datagram in place, in datagram order; the frames view the datagram.
    /// A packet that cannot be opened (no keys for its level yet, or it does not authenticate) is
    /// skipped; any other failure fails the whole call.
    Result<std::vector<ParsedPacket>, WireError> decryptDatagram(MutableByteSpan datagram, Instant now);
    /// One packet to coalesce: its frames, header and full packet number.
    struct CoalescedEntry {
        std::vector<Frame> frames;
        PacketHeader header;
        std::uint64_t packetNumber = 0;
    };
    /// Protects the packets and puts them in one datagram, Initial first, then Handshake, 0-RTT and
    /// 1-RTT (in the given order within a type), each with the keys of its level (an Initial padded
    /// to 1200 bytes). A packet that no longer fits `maxSize` (default: the datagram size) ends the
    /// datagram there. noSealer for a level without keys; encoding failures pass through.
    Result<Bytes, WireError> buildCoalescedPacket(std::span<const CoalescedEntry> packets,
                                                  std::optional<std::size_t> maxSize = std::nullopt);
    /// Whether the last decryptPacket got past the AEAD: a failure after it is the peer's fault.
    [[nodiscard]] bool lastPacketAuthenticated() const noexcept { return lastAuthenticated_; }

    // 1-RTT key phases (RFC 9001 section 6).
    [[nodiscard]] bool hasApplicationKeys() const noexcept { return keyPhases_ != nullptr; }
    [[nodiscard]] std::uint8_t keyPhase() const;
    [[nodiscard]] std::uint64_t keyUpdateCount() const;
    /// Starts a key update of this side; false when one may not start yet.
    bool initiateKeyUpdate(Instant now);
    /// An acknowledgement of a 1-RTT packet with this number arrived: once one sent under the
    /// current keys is acknowledged, a new update may start.
    void onApplicationPacketAcknowledged(std::uint64_t largestAcknowledged);
    /// Whether the AEAD usage of the current keys calls for an update.
    [[nodiscard]] bool keyUpdateDue(Instant now) const;

    static Result<HeaderInfo, WireError> extractHeaderInfo(ByteSpan packet, int dcidLength);
    static Result<ConnectionID, WireError> extractDestinationConnectionID(ByteSpan packet, int dcidLength);
    static Result<PacketType, WireError> extractPacketType(ByteSpan packet);

private:
    class LevelOpener;
    Result<const PacketSealer*, WireError> appendShortHeaderPacket(std::span<const Frame> frames, const ConnectionID& dcid,
                                                                   std::uint64_t packetNumber, std::size_t maxPacketSize,
                                                                   Bytes& out, bool maskHeader);
    static std::size_t idx(EncryptionLevel level) noexcept { return static_cast<std::size_t>(level); }

    std::array<std::optional<CryptoContext>, 4> contexts_;
    PacketEncoder encoder_;
    PacketDecoder decoder_;
    int dcidLength_;
    std::array<std::uint64_t, 4> largestReceivedPN_{};
    int maxDatagramSize_;
    std::unique_ptr<KeyPhaseManager> keyPhases_;
    std::unique_ptr<KeyUpdateManager> keyUsage_;
    std::optional<std::uint64_t> firstPacketInPhase_;
    std::uint64_t nextApplicationPacket_ = 0;
    bool lastAuthenticated_ = false;
};

/// A client connection's first Destination Connection ID and its Initial packet protection (the
/// client's side), made ahead.
struct PreparedClientInitial {
    ConnectionID destinationConnectionID;
    QUICVersion version;
    CryptoContext protection;
};

/// Spare client Initials. A thread that dials keeps one, for the version it last dialed, made
/// while it has nothing else to do, so that a dial does not wait for the Initial keys. A spare is
/// handed out once and lives only on its thread; one made before a fork is dropped in the child.
///
/// The thread's spare of the version, if it holds one; the spare is then wanted again.
[[nodiscard]] std::optional<PreparedClientInitial> takeSpareClientInitial(QUICVersion version);
/// Makes the thread's spare when a dial took the last one. A failure leaves it missing.
void refillSpareClientInitial() noexcept;

}  // namespace corvalis::quic
