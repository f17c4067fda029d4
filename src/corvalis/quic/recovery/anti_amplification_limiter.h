// Anti-amplification rule (RFC 9000 section 8.1): until the peer's address is
// validated, a server sends at most three times what it received.
#pragma once

#include <cstdint>
#include <string>

namespace corvalis::quic {

class AntiAmplificationLimiter {
 public:
  explicit AntiAmplificationLimiter(bool isServer);

  void recordBytesReceived(std::uint64_t bytes);
  void recordBytesSent(std::uint64_t bytes);
  bool canSend(std::uint64_t bytes) const;
  std::uint64_t availableSendWindow() const;
  bool isBlocked() const;
  void validateAddress();
  void confirmHandshake();

  bool isAddressValidated() const;
  std::uint64_t bytesReceived() const;
  std::uint64_t bytesSent() const;
  std::uint64_t sendLimit() const;
  std::string description() const;

 private:
  struct LimiterState {
    std::uint64_t bytesReceived = 0;
    std::uint64_t bytesSent = 0;
    std::uint64_t amplificationFactor = 3;
    bool addressValidated = false;
    bool isServer = false;
  };

  static std::uint64_t limitOf(const LimiterState& s);
  static bool unlimited(const LimiterState& s) { return !s.isServer || s.addressValidated; }

  LimiterState state_;
};

}  // namespace corvalis::quic
