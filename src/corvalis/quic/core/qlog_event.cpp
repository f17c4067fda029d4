/*
 * Turns QLOG events into JSON and protocol values into the words used in them. QLOGEvent::toJSON()
 * writes the common keys, then calls the virtual addFields() of the concrete class, which adds its
 * own keys to the same object. Packet headers, frames and lost packets become nested objects
 * through their own toJSON(), while put() and array() settle how absent values and empty lists
 * appear.
 */
#include "corvalis/quic/core/qlog_event.h"

#include <cstdio>

namespace corvalis::quic {

std::string_view toString(QLOGCategory category) noexcept {
    switch (category) {
        case QLOGCategory::connectivity: return "connectivity";
        case QLOGCategory::transport: return "transport";
        case QLOGCategory::recovery: return "recovery";
        case QLOGCategory::security: return "security";
    }
    // Reached when the value is none of the enumerators, for example after a cast. The switch has
    // no default, so a compiler can warn about a category that was left out.
    return "transport";
}

std::optional<QLOGCategory> qlogCategoryFromString(std::string_view text) noexcept {
    // Comparing with toString() keeps one spelling for both directions. A new category must be
    // added to this list too, or its name will not be found.
    for (QLOGCategory c : {QLOGCategory::connectivity, QLOGCategory::transport, QLOGCategory::recovery,
                           QLOGCategory::security}) {
        if (toString(c) == text) return c;
    }
    return std::nullopt;
}

std::string_view qlogName(EncryptionLevel level) noexcept {
    switch (level) {
        case EncryptionLevel::initial: return "initial";
        case EncryptionLevel::zeroRTT: return "0rtt";
        case EncryptionLevel::handshake: return "handshake";
        case EncryptionLevel::application: return "1rtt";
    }
    return "initial";
}

// Variants of a frame share one name, so the text cannot be turned back into a single FrameType:
// both bidirectional and unidirectional limits read "max_streams".
std::string_view qlogName(FrameType type) noexcept {
    switch (type) {
        case FrameType::padding: return "padding";
        case FrameType::ping: return "ping";
        case FrameType::ack:
        case FrameType::ackECN: return "ack";
        case FrameType::resetStream: return "reset_stream";
        case FrameType::stopSending: return "stop_sending";
        case FrameType::crypto: return "crypto";
        case FrameType::newToken: return "new_token";
        case FrameType::stream: return "stream";
        case FrameType::maxData: return "max_data";
        case FrameType::maxStreamData: return "max_stream_data";
        case FrameType::maxStreamsBidi:
        case FrameType::maxStreamsUni: return "max_streams";
        case FrameType::dataBlocked: return "data_blocked";
        case FrameType::streamDataBlocked: return "stream_data_blocked";
        case FrameType::streamsBlockedBidi:
        case FrameType::streamsBlockedUni: return "streams_blocked";
        case FrameType::newConnectionID: return "new_connection_id";
        case FrameType::retireConnectionID: return "retire_connection_id";
        case FrameType::pathChallenge: return "path_challenge";
        case FrameType::pathResponse: return "path_response";
        case FrameType::connectionClose:
        case FrameType::connectionCloseApp: return "connection_close";
        case FrameType::handshakeDone: return "handshake_done";
        case FrameType::datagram:
        case FrameType::datagramWithLength: return "datagram";
    }
    return "unknown";
}

std::string_view qlogName(const Frame& frame) noexcept { return qlogName(frame.frameType()); }

// An empty payload gives 0, which differs from no value: a STREAM frame without data is logged
// with length 0, while a PING frame gets no length key.
std::optional<std::int64_t> payloadLength(const Frame& frame) noexcept {
    if (const auto* c = frame.getIf<CryptoFrame>()) return static_cast<std::int64_t>(c->data.size());
    if (const auto* s = frame.getIf<StreamFrame>()) return static_cast<std::int64_t>(s->data.size());
    if (const auto* d = frame.getIf<DatagramFrame>()) return static_cast<std::int64_t>(d->data.size());
    if (const auto* t = frame.getIf<NewTokenFrame>()) return static_cast<std::int64_t>(t->token.size());
    return std::nullopt;
}

std::string qlogHex(ByteSpan bytes) { return hexString(bytes); }
std::string qlogHex(const ConnectionID& id) { return hexString(id.bytes()); }

std::string qlogString(QUICVersion version) {
    // A 32-bit version takes 10 characters and a terminator, 11 bytes in all, so the text is not
    // cut short.
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(version.rawValue()));
    return text;
}

QLOGFrameInfo qlogFrameInfo(const Frame& frame) { return QLOGFrameInfo{std::string(qlogName(frame)), payloadLength(frame)}; }

namespace {
// Tests presence, not value: an optional that holds 0 or an empty string is still written, and an
// empty optional leaves the key out instead of writing null.
template <class T>
void put(nlohmann::json& object, const char* key, const std::optional<T>& value) {
    if (value) object[key] = *value;
}
template <class T>
nlohmann::json array(const std::vector<T>& items) {
    // Starting from json::array() makes an empty vector print as []; a default-constructed json
    // value would print as null.
    nlohmann::json a = nlohmann::json::array();
    for (const T& item : items) a.push_back(item.toJSON());
    return a;
}
}  // namespace

nlohmann::json QLOGPacketHeader::toJSON() const {
    // The JSON library reads a brace list of pairs that start with a string as an object, not as
    // an array.
    nlohmann::json o = {{"packetType", packetType}, {"packetNumber", packetNumber}, {"dcid", dcid}};
    put(o, "scid", scid);
    return o;
}

nlohmann::json QLOGFrameInfo::toJSON() const {
    nlohmann::json o = {{"frameType", frameType}};
    put(o, "length", length);
    return o;
}

nlohmann::json QLOGLostPacketInfo::toJSON() const {
    return nlohmann::json{{"packetNumber", packetNumber}, {"packetType", packetType}};
}

nlohmann::json QLOGEvent::toJSON() const {
    nlohmann::json o = nlohmann::json::object();
    o["category"] = std::string(toString(category()));
    o["name"] = std::string(name());
    o["time"] = time_;
    // Runs last and on the same object, so a subclass key called category, name or time would
    // overwrite the value set above.
    addFields(o);
    return o;
}

void ConnectionStartedEvent::addFields(nlohmann::json& o) const {
    o["role"] = role;
    o["srcCID"] = srcCID;
    o["dstCID"] = dstCID;
    o["version"] = version;
}

void ConnectionClosedEvent::addFields(nlohmann::json& o) const {
    o["owner"] = owner;
    put(o, "errorCode", errorCode);
    put(o, "reason", reason);
}

void ConnectionStateUpdatedEvent::addFields(nlohmann::json& o) const {
    o["oldState"] = oldState;
    o["newState"] = newState;
}

void PacketSentEvent::addFields(nlohmann::json& o) const {
    // The header stays nested, so the packet number and connection IDs are found under "header"
    // and not beside "time".
    o["header"] = header.toJSON();
    o["frames"] = array(frames);
    o["rawLength"] = rawLength;
    o["isCoalesced"] = isCoalesced;
}

void PacketReceivedEvent::addFields(nlohmann::json& o) const {
    o["header"] = header.toJSON();
    o["frames"] = array(frames);
    o["rawLength"] = rawLength;
    put(o, "triggerType", triggerType);
}

void PacketDroppedEvent::addFields(nlohmann::json& o) const {
    put(o, "packetType", packetType);
    o["rawLength"] = rawLength;
    o["reason"] = reason;
}

// Any subset of the metrics may be present; with none set, the record holds just category, name
// and time.
void RecoveryMetricsUpdatedEvent::addFields(nlohmann::json& o) const {
    put(o, "minRTT", minRTT);
    put(o, "smoothedRTT", smoothedRTT);
    put(o, "latestRTT", latestRTT);
    put(o, "rttVariance", rttVariance);
    put(o, "congestionWindow", congestionWindow);
    put(o, "bytesInFlight", bytesInFlight);
    put(o, "packetsInFlight", packetsInFlight);
}

void PacketsLostEvent::addFields(nlohmann::json& o) const { o["lostPackets"] = array(lostPackets); }

void CongestionStateUpdatedEvent::addFields(nlohmann::json& o) const {
    o["oldState"] = oldState;
    o["newState"] = newState;
}

void KeyUpdatedEvent::addFields(nlohmann::json& o) const {
    o["keyType"] = keyType;
    // Without a generation the record has the same keys as one from KeyDiscardedEvent, and the
    // event name alone tells them apart.
    put(o, "generation", generation);
}

void KeyDiscardedEvent::addFields(nlohmann::json& o) const { o["keyType"] = keyType; }

}  // namespace corvalis::quic
