// Extensible priorities (RFC 9218): the urgency and incremental flag of a
// stream, the Priority Field Value text, and the PRIORITY_UPDATE payload.
#pragma once

#include <compare>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvalis::quic {

struct StreamPriority {
  std::uint8_t urgency = 3;  // 0 (most urgent) to 7
  bool incremental = false;

  constexpr StreamPriority() noexcept = default;
  // An urgency above 7 is stored as 7.
  constexpr StreamPriority(std::uint8_t u, bool inc) noexcept : urgency(u > 7 ? 7 : u), incremental(inc) {}

  static const StreamPriority highest;
  static const StreamPriority high;
  static const StreamPriority defaultPriority;  // `default`: urgency 3, not incremental
  static const StreamPriority low;
  static const StreamPriority lowest;
  static const StreamPriority background;
  static const StreamPriority controlStream;
  static const StreamPriority qpackStream;
  static const StreamPriority pushStream;
  static const StreamPriority webTransportBidi;
  static const StreamPriority webTransportUni;
  static const StreamPriority webTransportDatagram;
  static const StreamPriority webTransportSessionControl;

  // "StreamPriority(u=3, i=false)".
  std::string description() const;
  static StreamPriority fromHeader(const std::optional<std::string>& text);
  std::string toHeader() const;

  friend constexpr bool operator==(StreamPriority a, StreamPriority b) noexcept = default;
  // Lower urgency first; at equal urgency the non-incremental one first.
  friend constexpr std::strong_ordering operator<=>(StreamPriority a, StreamPriority b) noexcept {
    if (auto c = a.urgency <=> b.urgency; c != 0) return c;
    return static_cast<int>(a.incremental) <=> static_cast<int>(b.incremental);
  }
};

inline constexpr StreamPriority StreamPriority::highest{0, false};
inline constexpr StreamPriority StreamPriority::high{1, false};
inline constexpr StreamPriority StreamPriority::defaultPriority{3, false};
inline constexpr StreamPriority StreamPriority::low{5, false};
inline constexpr StreamPriority StreamPriority::lowest{7, false};
inline constexpr StreamPriority StreamPriority::background{7, true};
inline constexpr StreamPriority StreamPriority::controlStream{0, false};
inline constexpr StreamPriority StreamPriority::qpackStream{0, false};
inline constexpr StreamPriority StreamPriority::pushStream{7, true};
inline constexpr StreamPriority StreamPriority::webTransportBidi{3, true};
inline constexpr StreamPriority StreamPriority::webTransportUni{4, false};
inline constexpr StreamPriority StreamPriority::webTransportDatagram{5, true};
inline constexpr StreamPriority StreamPriority::webTransportSessionControl{1, false};

namespace PriorityHeaderParser {
// Reads a Priority Field Value; malformed members are ignored, never an error.
StreamPriority parse(const std::optional<std::string>& text);
// "u=3" for the default; otherwise "u=N" and/or "i" joined by ", ".
std::string serialize(StreamPriority priority);
}  // namespace PriorityHeaderParser

class PriorityUpdateError : public std::exception {
 public:
  enum class Kind : std::uint8_t { emptyPayload, insufficientData };
  explicit PriorityUpdateError(Kind kind) noexcept : kind_(kind) {}
  Kind kind() const noexcept { return kind_; }
  std::string description() const { return what(); }
  const char* what() const noexcept override {
    return kind_ == Kind::emptyPayload ? "PRIORITY_UPDATE payload is empty"
                                       : "Insufficient data for PRIORITY_UPDATE varint";
  }
  friend bool operator==(const PriorityUpdateError& a, const PriorityUpdateError& b) noexcept {
    return a.kind_ == b.kind_;
  }

 private:
  Kind kind_;
};

struct PriorityUpdateClassification {
  bool isRequestStream = false;
  friend bool operator==(const PriorityUpdateClassification&, const PriorityUpdateClassification&) = default;
};

// The content of one HTTP/3 PRIORITY_UPDATE frame.
struct PriorityUpdate {
  static constexpr std::uint64_t requestStreamFrameType = 0xF0700;
  static constexpr std::uint64_t pushStreamFrameType = 0xF0701;

  std::uint64_t elementID = 0;
  StreamPriority priority;
  bool isRequestStream = true;

  std::uint64_t frameType() const noexcept { return isRequestStream ? requestStreamFrameType : pushStreamFrameType; }
  // The element ID as a variable-length integer, then the field text. An ID of
  // 2^62 or more cannot be encoded and is written as the largest varint.
  std::vector<std::uint8_t> encodePayload() const;
  // Throws PriorityUpdateError.
  static PriorityUpdate decode(std::span<const std::uint8_t> payload, bool isRequestStream);
  static std::optional<PriorityUpdateClassification> classify(std::uint64_t frameType) noexcept;

  friend bool operator==(const PriorityUpdate&, const PriorityUpdate&) = default;
};

}  // namespace corvalis::quic
