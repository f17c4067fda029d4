// Errors of the recovery layer that close the connection.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "corvalis/quic/core/quic_error.h"

namespace corvalis::quic {

class RecoveryError : public std::exception {
 public:
  enum class Kind : std::uint8_t {
    // An ACK frame acknowledges a packet number this endpoint never sent.
    ackOfUnsentPacket,
  };

  static RecoveryError ackOfUnsentPacket(std::uint64_t largestAcknowledged, bool anySent, std::uint64_t largestSent) {
    std::string detail = "largest acknowledged " + std::to_string(largestAcknowledged) +
                         (anySent ? ", largest sent " + std::to_string(largestSent) : std::string(", nothing sent"));
    return RecoveryError(Kind::ackOfUnsentPacket, std::move(detail));
  }

  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }
  // The transport error code to close the connection with.
  TransportErrorCode transportErrorCode() const noexcept { return TransportErrorCode::protocolViolation; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  RecoveryError(Kind kind, std::string detail)
      : kind_(kind), detail_(std::move(detail)), text_("ACK of a packet that was never sent: " + detail_) {}

  Kind kind_;
  std::string detail_;
  std::string text_;
};

}  // namespace corvalis::quic
