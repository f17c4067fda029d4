/*
 * Models one HTTP/3 frame as a value: a variant with one struct per frame kind, built through
 * static factories and read back through is and getIf. Around it stand the wire numbers of frame
 * types and settings, with lookups that turn a raw number into an enumerator or nothing, and tests
 * for reserved and GREASE types. Equality is defaulted, so two frames are equal when they hold the
 * same alternative with equal contents. Nothing here reads or writes bytes; the codec switches on
 * the raw wire number to pick the factory and asks the frame for its type when writing.
 */
#pragma once
// HTTP/3 frames (RFC 9114 section 7.2) and the PRIORITY_UPDATE frames of
// RFC 9218 section 7.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "corvalis/common/bytes.h"
#include "corvalis/http3/http3_settings.h"
#include "corvalis/quic/stream/stream_priority.h"

namespace corvalis::http3 {

using quic::StreamPriority;

// The underlying type is 64 bits wide because wire types are varints of up to 62 bits. The two
// PRIORITY_UPDATE types have no enumerator, so not every HTTP3Frame has a type that fits this
// enum; frameType gives the raw number instead.
enum class HTTP3FrameType : std::uint64_t {
    data = 0x00,
    headers = 0x01,
    cancelPush = 0x03,
    settings = 0x04,
    pushPromise = 0x05,
    goaway = 0x07,
    maxPushID = 0x0d,
};

namespace HTTP3FrameTypes {
/// One of the seven types above, else nothing.
std::optional<HTTP3FrameType> fromWireValue(std::uint64_t value) noexcept;
constexpr std::uint64_t wireValue(HTTP3FrameType type) noexcept {
    return static_cast<std::uint64_t>(type);
}
/// "DATA", "HEADERS", "CANCEL_PUSH", "SETTINGS", "PUSH_PROMISE", "GOAWAY",
/// "MAX_PUSH_ID".
std::string_view description(HTTP3FrameType type) noexcept;
}  // namespace HTTP3FrameTypes

/// The HTTP/2 frame types that HTTP/3 forbids (RFC 9114 section 7.2.8).
namespace HTTP3ReservedFrameType {
/// {0x02, 0x06, 0x08, 0x09}.
const std::set<std::uint64_t>& reservedTypes();
bool isReserved(std::uint64_t type);
}  // namespace HTTP3ReservedFrameType

namespace HTTP3GreaseFrameType {
/// The reserved pattern 0x1f * N + 0x21.
constexpr bool isGrease(std::uint64_t type) noexcept {
    // The comparison must come first because the subtraction is unsigned: 0x11 would wrap to 2^64
    // - 16, which is a multiple of 0x1f, and pass. 0x40 matches, as 0x40 - 0x21 is 0x1f; 0x41
    // leaves a remainder of 1 and does not.
    return type >= 0x21 && (type - 0x21) % 0x1f == 0;
}
}  // namespace HTTP3GreaseFrameType

// The settings codec spells these numbers as literals in both directions, so a change to an
// identifier has to be made there as well.
enum class HTTP3SettingsIdentifier : std::uint64_t {
    maxTableCapacity = 0x01,
    maxFieldSectionSize = 0x06,
    qpackBlockedStreams = 0x07,
    enableConnectProtocol = 0x08,
    h3Datagram = 0x33,
    h3DatagramDeprecated = 0xffd277,
    webtransportMaxSessions = 0xc671706a,
    webtransportEnableDeprecated = 0x2b603742,
    webtransportMaxSessionsDeprecated = 0x2b603743,
};

namespace HTTP3SettingsIdentifiers {
std::optional<HTTP3SettingsIdentifier> fromWireValue(std::uint64_t value) noexcept;
constexpr std::uint64_t wireValue(HTTP3SettingsIdentifier id) noexcept {
    return static_cast<std::uint64_t>(id);
}
}  // namespace HTTP3SettingsIdentifiers

/// Any HTTP/3 frame. Byte payloads are owned.
struct HTTP3Frame {
    struct Data {
        Bytes payload;
        friend bool operator==(const Data&, const Data&) = default;
    };
    struct Headers {
        Bytes payload;  // an encoded QPACK field section
        friend bool operator==(const Headers&, const Headers&) = default;
    };
    struct CancelPush {
        std::uint64_t pushID;
        friend bool operator==(const CancelPush&, const CancelPush&) = default;
    };
    struct Settings {
        HTTP3Settings settings;
        friend bool operator==(const Settings&, const Settings&) = default;
    };
    struct PushPromise {
        std::uint64_t pushID;
        Bytes headerBlock;
        friend bool operator==(const PushPromise&, const PushPromise&) = default;
    };
    // By RFC 9114 a server sends a request stream ID here and a client sends a push ID. The codec
    // carries the number unchanged in both cases.
    struct Goaway {
        std::uint64_t streamID;
        friend bool operator==(const Goaway&, const Goaway&) = default;
    };
    struct MaxPushID {
        std::uint64_t pushID;
        friend bool operator==(const MaxPushID&, const MaxPushID&) = default;
    };
    // Kept apart from PriorityUpdatePush because the same number names a stream in one and a push
    // in the other. The codec turns the choice of alternative into the request flag of
    // quic::PriorityUpdate.
    struct PriorityUpdateRequest {
        std::uint64_t streamID;
        StreamPriority priority;
        friend bool operator==(const PriorityUpdateRequest&,
                               const PriorityUpdateRequest&) = default;
    };
    struct PriorityUpdatePush {
        std::uint64_t pushID;
        StreamPriority priority;
        friend bool operator==(const PriorityUpdatePush&, const PriorityUpdatePush&) = default;
    };
    // Keeps the type beside the bytes so that the frame can be written out again. A type with an
    // alternative of its own, such as 0x00, would come back from decoding as that alternative and
    // not as this one.
    struct Unknown {
        std::uint64_t type;
        Bytes payload;
        friend bool operator==(const Unknown&, const Unknown&) = default;
    };

    using Value = std::variant<Data, Headers, CancelPush, Settings, PushPromise, Goaway, MaxPushID,
                               PriorityUpdateRequest, PriorityUpdatePush, Unknown>;
    // A default-made frame holds the first alternative, an empty Data, so reordering the variant
    // would change what an empty frame means.
    Value value;

    static HTTP3Frame data(Bytes payload) { return {Data{std::move(payload)}}; }
    static HTTP3Frame headers(Bytes payload) { return {Headers{std::move(payload)}}; }
    static HTTP3Frame cancelPush(std::uint64_t pushID) { return {CancelPush{pushID}}; }
    static HTTP3Frame settings(HTTP3Settings settings) { return {Settings{std::move(settings)}}; }
    static HTTP3Frame pushPromise(std::uint64_t pushID, Bytes headerBlock) {
        return {PushPromise{pushID, std::move(headerBlock)}};
    }
    static HTTP3Frame goaway(std::uint64_t streamID) { return {Goaway{streamID}}; }
    static HTTP3Frame maxPushID(std::uint64_t pushID) { return {MaxPushID{pushID}}; }
    static HTTP3Frame priorityUpdateRequest(std::uint64_t streamID, StreamPriority priority) {
        return {PriorityUpdateRequest{streamID, priority}};
    }
    static HTTP3Frame priorityUpdatePush(std::uint64_t pushID, StreamPriority priority) {
        return {PriorityUpdatePush{pushID, priority}};
    }
    static HTTP3Frame unknown(std::uint64_t type, Bytes payload) {
        return {Unknown{type, std::move(payload)}};
    }

    template <class T>
    [[nodiscard]] bool is() const noexcept {
        return std::holds_alternative<T>(value);
    }
    // Null when the frame holds another alternative. The pointer leads into this frame and ends
    // with it, or when value is assigned anew.
    template <class T>
    [[nodiscard]] const T* getIf() const noexcept {
        return std::get_if<T>(&value);
    }

    /// The wire type the frame is written with.
    [[nodiscard]] std::uint64_t frameType() const noexcept;
    [[nodiscard]] bool isAllowedOnControlStream() const noexcept;
    [[nodiscard]] bool isAllowedOnRequestStream() const noexcept;
    /// For DATA, HEADERS, PUSH_PROMISE (its header block) and unknown frames
    /// whether those bytes are non-empty; true for the others.
    [[nodiscard]] bool hasPayload() const noexcept;
    /// The text used in log lines, e.g. "GOAWAY(streamID=4)".
    [[nodiscard]] std::string description() const;

    // The alternative counts as well as the contents: CancelPush and MaxPushID with the same
    // pushID are different frames.
    friend bool operator==(const HTTP3Frame&, const HTTP3Frame&) = default;
};

}  // namespace corvalis::http3
