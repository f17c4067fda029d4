/*
 * Builds the UDP layer's error values. The constructor turns a kind and a detail into the finished
 * message once, so what() only hands out the stored text and allocates nothing.
 */
#include "corvalis/quic/transport/udp_error.h"

#include <utility>

namespace corvalis::quic {

namespace {

std::string textOf(UDPError::Kind kind, const std::string& detail) {
    switch (kind) {
        case UDPError::Kind::bindFailed: return "Failed to bind: " + detail;
        case UDPError::Kind::sendFailed: return "Failed to send: " + detail;
        case UDPError::Kind::invalidAddress: return "Invalid address: " + detail;
        case UDPError::Kind::datagramTooLarge: return "Datagram too large: " + detail;
        case UDPError::Kind::multicastError: return "Multicast error: " + detail;
        case UDPError::Kind::invalidConfiguration: return "Invalid configuration: " + detail;
        case UDPError::Kind::notStarted: return "UDP transport not started";
        case UDPError::Kind::alreadyStarted: return "UDP transport already started";
        case UDPError::Kind::channelClosed: return "Channel closed unexpectedly";
        case UDPError::Kind::timeout: return "Operation timed out";
    }
    // Reached only by a Kind value outside the enumerators.
    return {};
}

}  // namespace

// text_ is built from the member detail_ because the parameter has been moved from by then; this
// relies on detail_ being declared before text_.
UDPError::UDPError(Kind kind, std::string detail)
    : kind_(kind), detail_(std::move(detail)), text_(textOf(kind, detail_)) {}

// Sizes 1500 and 1200 give "Datagram too large: 1500 bytes (max: 1200)". Errors made any other way
// leave both numbers at 0.
UDPError UDPError::datagramTooLarge(std::int64_t size, std::int64_t max) {
    UDPError error(Kind::datagramTooLarge, std::to_string(size) + " bytes (max: " + std::to_string(max) + ")");
    error.size_ = size;
    error.max_ = max;
    return error;
}

}  // namespace corvalis::quic
