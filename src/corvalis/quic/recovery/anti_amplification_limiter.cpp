#include "corvalis/quic/recovery/anti_amplification_limiter.h"

#include <limits>

namespace corvalis::quic {

namespace {
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
}  // namespace

AntiAmplificationLimiter::AntiAmplificationLimiter(bool isServer) { state_.isServer = isServer; }

std::uint64_t AntiAmplificationLimiter::limitOf(const LimiterState& s) {
  std::uint64_t r = 0;
  if (__builtin_mul_overflow(s.bytesReceived, s.amplificationFactor, &r)) return kMax;
  return r;
}

void AntiAmplificationLimiter::recordBytesReceived(std::uint64_t bytes) {
  state_.bytesReceived = saturatingAdd(state_.bytesReceived, bytes);
}

void AntiAmplificationLimiter::recordBytesSent(std::uint64_t bytes) {
  state_.bytesSent = saturatingAdd(state_.bytesSent, bytes);
}

bool AntiAmplificationLimiter::canSend(std::uint64_t bytes) const {
  const LimiterState& s = state_;
  if (unlimited(s)) return true;
  std::uint64_t total = 0;
  if (__builtin_add_overflow(s.bytesSent, bytes, &total)) return false;
  std::uint64_t limit = 0;
  if (__builtin_mul_overflow(s.bytesReceived, s.amplificationFactor, &limit)) return true;
  return total <= limit;
}

std::uint64_t AntiAmplificationLimiter::availableSendWindow() const {
  if (unlimited(state_)) return kMax;
  const std::uint64_t limit = limitOf(state_);
  return state_.bytesSent >= limit ? 0 : limit - state_.bytesSent;
}

bool AntiAmplificationLimiter::isBlocked() const {
  if (unlimited(state_)) return false;
  return state_.bytesSent >= limitOf(state_);
}

void AntiAmplificationLimiter::validateAddress() {
  state_.addressValidated = true;
}

void AntiAmplificationLimiter::confirmHandshake() { validateAddress(); }

bool AntiAmplificationLimiter::isAddressValidated() const {
  return state_.addressValidated;
}

std::uint64_t AntiAmplificationLimiter::bytesReceived() const {
  return state_.bytesReceived;
}

std::uint64_t AntiAmplificationLimiter::bytesSent() const {
  return state_.bytesSent;
}

std::uint64_t AntiAmplificationLimiter::sendLimit() const {
  return state_.addressValidated ? kMax : limitOf(state_);
}

std::string AntiAmplificationLimiter::description() const {
  const LimiterState& s = state_;
  if (!s.isServer) return "AntiAmplificationLimiter(client, unlimited)";
  if (s.addressValidated) return "AntiAmplificationLimiter(server, validated, unlimited)";
  return "AntiAmplificationLimiter(server, received=" + std::to_string(s.bytesReceived) +
         ", sent=" + std::to_string(s.bytesSent) + ", limit=" + std::to_string(limitOf(s)) + ")";
}

}  // namespace corvalis::quic
