/*
 * Turns stream IDs and the two state enums into text for people to read.
 */
#include "corvalis/quic/stream/stream_identifier.h"

namespace corvalis::quic {

// The two low bits of the ID choose the words: 7 is binary 111, so it gives "StreamIdentifier(7,
// server-uni)".
std::string StreamIdentifier::description() const {
  std::string s = "StreamIdentifier(" + std::to_string(rawValue_) + ", ";
  s += isClientInitiated() ? "client" : "server";
  s += isBidirectional() ? "-bidi)" : "-uni)";
  return s;
}

std::string_view toString(SendState state) noexcept {
  switch (state) {
    case SendState::ready: return "ready";
    case SendState::send: return "send";
    case SendState::dataSent: return "dataSent";
    case SendState::dataRecvd: return "dataRecvd";
    case SendState::resetSent: return "resetSent";
    case SendState::resetRecvd: return "resetRecvd";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer; the switch
  // has no default, so compilers can warn about a missing case.
  return "unknown";
}

std::string_view toString(RecvState state) noexcept {
  switch (state) {
    case RecvState::recv: return "recv";
    case RecvState::sizeKnown: return "sizeKnown";
    case RecvState::dataRecvd: return "dataRecvd";
    case RecvState::dataRead: return "dataRead";
    case RecvState::resetRecvd: return "resetRecvd";
    case RecvState::resetRead: return "resetRead";
  }
  return "unknown";
}

}  // namespace corvalis::quic
