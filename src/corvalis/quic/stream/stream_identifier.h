// Stream identifiers (RFC 9000 section 2.1) and the per-stream state record.
//
// Bit 0 of a stream ID names the initiator (0 client, 1 server), bit 1 the
// direction (0 bidirectional, 1 unidirectional); the bits above are the index
// of the stream among those of its type.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvalis::quic {

namespace StreamID {

enum class StreamType : std::uint8_t {
  clientInitiatedBidirectional = 0,
  serverInitiatedBidirectional = 1,
  clientInitiatedUnidirectional = 2,
  serverInitiatedUnidirectional = 3,
};

constexpr bool isClientInitiated(std::uint64_t id) noexcept { return (id & 1) == 0; }
constexpr bool isServerInitiated(std::uint64_t id) noexcept { return (id & 1) != 0; }
constexpr bool isBidirectional(std::uint64_t id) noexcept { return (id & 2) == 0; }
constexpr bool isUnidirectional(std::uint64_t id) noexcept { return (id & 2) != 0; }
constexpr StreamType streamType(std::uint64_t id) noexcept { return static_cast<StreamType>(id & 3); }
constexpr std::uint64_t make(std::uint64_t index, bool isClient, bool isBidirectional) noexcept {
  return (index << 2) | (isClient ? 0u : 1u) | (isBidirectional ? 0u : 2u);
}

}  // namespace StreamID

class StreamIdentifier {
 public:
  constexpr StreamIdentifier() noexcept = default;
  constexpr StreamIdentifier(std::uint64_t rawValue) noexcept : rawValue_(rawValue) {}  // NOLINT: wraps unchanged
  constexpr StreamIdentifier(std::uint64_t index, bool isClient, bool isBidirectional) noexcept
      : rawValue_(StreamID::make(index, isClient, isBidirectional)) {}

  static constexpr StreamIdentifier make(std::uint64_t index, bool isClient, bool isBidirectional) noexcept {
    return StreamIdentifier(index, isClient, isBidirectional);
  }

  constexpr std::uint64_t rawValue() const noexcept { return rawValue_; }
  constexpr StreamID::StreamType streamType() const noexcept { return StreamID::streamType(rawValue_); }
  constexpr bool isBidirectional() const noexcept { return StreamID::isBidirectional(rawValue_); }
  constexpr bool isUnidirectional() const noexcept { return StreamID::isUnidirectional(rawValue_); }
  constexpr bool isClientInitiated() const noexcept { return StreamID::isClientInitiated(rawValue_); }
  constexpr bool isServerInitiated() const noexcept { return StreamID::isServerInitiated(rawValue_); }
  constexpr std::uint64_t streamIndex() const noexcept { return rawValue_ >> 2; }
  constexpr bool isLocal(bool localIsClient) const noexcept { return isClientInitiated() == localIsClient; }
  constexpr bool isRemote(bool localIsClient) const noexcept { return !isLocal(localIsClient); }

  // "StreamIdentifier(4, client-bidi)".
  std::string description() const;
  std::string debugDescription() const { return description(); }

  friend constexpr bool operator==(StreamIdentifier a, StreamIdentifier b) noexcept = default;
  friend constexpr auto operator<=>(StreamIdentifier a, StreamIdentifier b) noexcept = default;

 private:
  std::uint64_t rawValue_ = 0;
};

// Sending states of RFC 9000 section 3.1, in this order.
enum class SendState : std::uint8_t { ready, send, dataSent, dataRecvd, resetSent, resetRecvd };
// Receiving states of RFC 9000 section 3.2, in this order.
enum class RecvState : std::uint8_t { recv, sizeKnown, dataRecvd, dataRead, resetRecvd, resetRead };

std::string_view toString(SendState state) noexcept;
std::string_view toString(RecvState state) noexcept;

// Offsets, limits and FIN flags of one stream.
struct StreamState {
  std::uint64_t id = 0;
  SendState sendState = SendState::ready;
  RecvState recvState = RecvState::recv;
  std::uint64_t sendOffset = 0;   // end offset of the data framed for sending
  std::uint64_t recvOffset = 0;   // highest end offset received
  std::uint64_t sendMaxData = 0;  // peer's limit for this stream
  std::uint64_t recvMaxData = 0;  // own limit for this stream
  bool finSent = false;
  bool finReceived = false;
  std::optional<std::uint64_t> finalSize;

  StreamState() = default;
  StreamState(std::uint64_t streamID, std::uint64_t initialSendMaxData, std::uint64_t initialRecvMaxData)
      : id(streamID), sendMaxData(initialSendMaxData), recvMaxData(initialRecvMaxData) {}

  bool canSend() const noexcept { return sendState == SendState::ready || sendState == SendState::send; }
  bool canReceive() const noexcept { return recvState == RecvState::recv || recvState == RecvState::sizeKnown; }
  bool isBidirectional() const noexcept { return StreamID::isBidirectional(id); }
  bool isUnidirectional() const noexcept { return StreamID::isUnidirectional(id); }
  std::uint64_t sendCapacity() const noexcept { return sendOffset > sendMaxData ? 0 : sendMaxData - sendOffset; }
};

}  // namespace corvalis::quic

template <>
struct std::hash<corvalis::quic::StreamIdentifier> {
  std::size_t operator()(corvalis::quic::StreamIdentifier id) const noexcept {
    return std::hash<std::uint64_t>{}(id.rawValue());
  }
};
