/*
 * Holds the data of one QLOG event until it is serialized. A caller converts protocol values to
 * text with the qlog functions, builds the matching event with its time stamp, and hands it to a
 * logger, which later asks for toJSON(). The base class owns the time and the common keys; a
 * concrete class supplies its category, name and extra fields, mostly through one macro. The
 * records check nothing: strings and numbers are written as the caller gave them.
 */
#pragma once
// QLOG event records of one QUIC connection (qlog QUIC event vocabulary),
// each written as one flat JSON object, and the text conversions that fill
// them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvalis/common/bytes.h"
#include "corvalis/quic/core/connection_id.h"
#include "corvalis/quic/core/encryption_level.h"
#include "corvalis/quic/core/frame.h"
#include "corvalis/quic/core/quic_version.h"

namespace corvalis::quic {

// A new category needs a case in toString() and an entry in the list that qlogCategoryFromString()
// searches.
enum class QLOGCategory : std::uint8_t { connectivity, transport, recovery, security };

std::string_view toString(QLOGCategory category) noexcept;
// The match is exact and case-sensitive: "recovery" is found, while "Recovery" and an empty string
// give nothing.
std::optional<QLOGCategory> qlogCategoryFromString(std::string_view text) noexcept;

/// "initial", "0rtt", "handshake", "1rtt".
std::string_view qlogName(EncryptionLevel level) noexcept;
/// The QLOG frame name ("ack" for both ACK kinds, "max_streams", ...).
std::string_view qlogName(FrameType type) noexcept;
// Uses the frame's own frameType(), so it gives the same name as the overload above.
std::string_view qlogName(const Frame& frame) noexcept;
/// Bytes carried by CRYPTO, STREAM and DATAGRAM frames and the token of
/// NEW_TOKEN; nothing for other frames.
std::optional<std::int64_t> payloadLength(const Frame& frame) noexcept;
/// Lower-case hexadecimal, no separators.
std::string qlogHex(ByteSpan bytes);
std::string qlogHex(const ConnectionID& id);
/// "0x00000001".
std::string qlogString(QUICVersion version);

struct QLOGPacketHeader {
    std::string packetType;
    std::uint64_t packetNumber;
    std::string dcid;
    // Optional because QUIC short-header packets carry no source connection ID; when absent, the
    // key is omitted.
    std::optional<std::string> scid;
    [[nodiscard]] nlohmann::json toJSON() const;
};

struct QLOGFrameInfo {
    std::string frameType;
    // Empty means that the frame kind has no payload length to report, whereas 0 means an empty
    // payload.
    std::optional<std::int64_t> length;
    [[nodiscard]] nlohmann::json toJSON() const;
};

// Combines qlogName() and payloadLength() and copies the name, so the result does not refer back
// to the frame.
QLOGFrameInfo qlogFrameInfo(const Frame& frame);

// The type accompanies the number because QUIC counts packets separately per packet number space:
// an Initial packet 0 and a Handshake packet 0 can both exist.
struct QLOGLostPacketInfo {
    std::uint64_t packetNumber;
    std::string packetType;
    [[nodiscard]] nlohmann::json toJSON() const;
};

/// One event record. time is whole microseconds since the logger started
/// (QLOGLogger::relativeTime()).
class QLOGEvent {
public:
    explicit QLOGEvent(std::uint64_t time) : time_(time) {}
    // Virtual so that a concrete event can be destroyed through a pointer to this base.
    virtual ~QLOGEvent() = default;
    [[nodiscard]] virtual QLOGCategory category() const noexcept = 0;
    [[nodiscard]] virtual std::string_view name() const noexcept = 0;
    [[nodiscard]] std::uint64_t time() const noexcept { return time_; }
    /// The record as one JSON object; absent optional fields are left out.
    [[nodiscard]] nlohmann::json toJSON() const;

protected:
    // Called by toJSON() once the common keys are in place. An override should add keys to the
    // object and neither replace it nor reuse category, name or time.
    virtual void addFields(nlohmann::json& object) const = 0;

private:
    // Set at construction and without a setter, so a record keeps the time its caller passed in,
    // however late it is serialized.
    std::uint64_t time_;
};

// Defines category() and name() and declares addFields(), whose body each class must supply in the
// source file. Category is a bare enumerator and Name a string literal, so the returned view stays
// valid. Use it in a public section: it switches to protected for addFields() and ends with
// public, so the fields after it are public.
#define CORVALIS_QLOG_EVENT_KIND(Category, Name)                                             \
    [[nodiscard]] QLOGCategory category() const noexcept override { return QLOGCategory::Category; } \
    [[nodiscard]] std::string_view name() const noexcept override { return Name; }           \
                                                                                             \
protected:                                                                                   \
    void addFields(nlohmann::json& object) const override;                                   \
                                                                                             \
public:

class ConnectionStartedEvent final : public QLOGEvent {
public:
    // Parameters share the members' names: in role(std::move(role)) the outer name is the member
    // and the inner one the parameter. Taking strings by value lets a caller move them in without
    // a copy.
    ConnectionStartedEvent(std::uint64_t time, std::string role, std::string srcCID, std::string dstCID, std::string version)
        : QLOGEvent(time), role(std::move(role)), srcCID(std::move(srcCID)), dstCID(std::move(dstCID)), version(std::move(version)) {}
    CORVALIS_QLOG_EVENT_KIND(connectivity, "connection_started")
    std::string role, srcCID, dstCID, version;
};

class ConnectionClosedEvent final : public QLOGEvent {
public:
    ConnectionClosedEvent(std::uint64_t time, std::string owner, std::optional<std::uint64_t> errorCode,
                          std::optional<std::string> reason)
        : QLOGEvent(time), owner(std::move(owner)), errorCode(errorCode), reason(std::move(reason)) {}
    CORVALIS_QLOG_EVENT_KIND(connectivity, "connection_closed")
    std::string owner;
    // Optional because 0 is a real QUIC error code (NO_ERROR); a stored 0 is written, an empty
    // value is not.
    std::optional<std::uint64_t> errorCode;
    std::optional<std::string> reason;
};

class ConnectionStateUpdatedEvent final : public QLOGEvent {
public:
    // The states are free text and are not compared, so a change from a state to itself is
    // recorded as well.
    ConnectionStateUpdatedEvent(std::uint64_t time, std::string oldState, std::string newState)
        : QLOGEvent(time), oldState(std::move(oldState)), newState(std::move(newState)) {}
    CORVALIS_QLOG_EVENT_KIND(connectivity, "connection_state_updated")
    std::string oldState, newState;
};

class PacketSentEvent final : public QLOGEvent {
public:
    PacketSentEvent(std::uint64_t time, QLOGPacketHeader header, std::vector<QLOGFrameInfo> frames, std::int64_t rawLength,
                    bool isCoalesced)
        : QLOGEvent(time), header(std::move(header)), frames(std::move(frames)), rawLength(rawLength), isCoalesced(isCoalesced) {}
    CORVALIS_QLOG_EVENT_KIND(transport, "packet_sent")
    QLOGPacketHeader header;
    // Kept in the order given; an empty list is written as [].
    std::vector<QLOGFrameInfo> frames;
    std::int64_t rawLength;
    // Written even when false, unlike the optional fields, which disappear when unset.
    bool isCoalesced;
};

class PacketReceivedEvent final : public QLOGEvent {
public:
    PacketReceivedEvent(std::uint64_t time, QLOGPacketHeader header, std::vector<QLOGFrameInfo> frames,
                        std::int64_t rawLength, std::optional<std::string> triggerType)
        : QLOGEvent(time), header(std::move(header)), frames(std::move(frames)), rawLength(rawLength),
          triggerType(std::move(triggerType)) {}
    CORVALIS_QLOG_EVENT_KIND(transport, "packet_received")
    QLOGPacketHeader header;
    std::vector<QLOGFrameInfo> frames;
    std::int64_t rawLength;
    // The received counterpart has this optional field where a sent packet has isCoalesced.
    std::optional<std::string> triggerType;
};

// Carries no header or frame list, and even the packet type may be missing, so a packet can be
// recorded when little of it is known. The length and reason are required.
class PacketDroppedEvent final : public QLOGEvent {
public:
    PacketDroppedEvent(std::uint64_t time, std::optional<std::string> packetType, std::int64_t rawLength, std::string reason)
        : QLOGEvent(time), packetType(std::move(packetType)), rawLength(rawLength), reason(std::move(reason)) {}
    CORVALIS_QLOG_EVENT_KIND(transport, "packet_dropped")
    std::optional<std::string> packetType;
    std::int64_t rawLength;
    std::string reason;
};

class RecoveryMetricsUpdatedEvent final : public QLOGEvent {
public:
    // The seven metrics share one type, so swapped arguments still compile and would be logged
    // under the wrong keys. Pass them in exactly this order, with std::nullopt for a metric to
    // leave out.
    RecoveryMetricsUpdatedEvent(std::uint64_t time, std::optional<std::uint64_t> minRTT,
                                std::optional<std::uint64_t> smoothedRTT, std::optional<std::uint64_t> latestRTT,
                                std::optional<std::uint64_t> rttVariance, std::optional<std::uint64_t> congestionWindow,
                                std::optional<std::uint64_t> bytesInFlight, std::optional<std::uint64_t> packetsInFlight)
        : QLOGEvent(time), minRTT(minRTT), smoothedRTT(smoothedRTT), latestRTT(latestRTT), rttVariance(rttVariance),
          congestionWindow(congestionWindow), bytesInFlight(bytesInFlight), packetsInFlight(packetsInFlight) {}
    // The logged name is shorter than the class name; consumers must look for "metrics_updated".
    CORVALIS_QLOG_EVENT_KIND(recovery, "metrics_updated")
    std::optional<std::uint64_t> minRTT, smoothedRTT, latestRTT, rttVariance, congestionWindow, bytesInFlight,
        packetsInFlight;
};

class PacketsLostEvent final : public QLOGEvent {
public:
    // One event covers a whole group of lost packets, so a loss of three packets can be one record
    // with three entries.
    PacketsLostEvent(std::uint64_t time, std::vector<QLOGLostPacketInfo> lostPackets)
        : QLOGEvent(time), lostPackets(std::move(lostPackets)) {}
    CORVALIS_QLOG_EVENT_KIND(recovery, "packets_lost")
    std::vector<QLOGLostPacketInfo> lostPackets;
};

// Has the same fields as ConnectionStateUpdatedEvent; the category and name distinguish the two in
// the output.
class CongestionStateUpdatedEvent final : public QLOGEvent {
public:
    CongestionStateUpdatedEvent(std::uint64_t time, std::string oldState, std::string newState)
        : QLOGEvent(time), oldState(std::move(oldState)), newState(std::move(newState)) {}
    CORVALIS_QLOG_EVENT_KIND(recovery, "congestion_state_updated")
    std::string oldState, newState;
};

class KeyUpdatedEvent final : public QLOGEvent {
public:
    KeyUpdatedEvent(std::uint64_t time, std::string keyType, std::optional<std::uint64_t> generation)
        : QLOGEvent(time), keyType(std::move(keyType)), generation(generation) {}
    CORVALIS_QLOG_EVENT_KIND(security, "key_updated")
    std::string keyType;
    // When unset, the key is left out; generation 0 is still written.
    std::optional<std::uint64_t> generation;
};

class KeyDiscardedEvent final : public QLOGEvent {
public:
    KeyDiscardedEvent(std::uint64_t time, std::string keyType) : QLOGEvent(time), keyType(std::move(keyType)) {}
    CORVALIS_QLOG_EVENT_KIND(security, "key_discarded")
    std::string keyType;
};

#undef CORVALIS_QLOG_EVENT_KIND

}  // namespace corvalis::quic
