/*
 * Holds and validates the settings of a UDP socket before any system call is made. The constructor
 * stores its arguments and then checks them, throwing at the first bad one; the two factories fill
 * in presets and go through the same constructor. The fields stay public and are not checked again
 * when changed later.
 */
#include "corvalis/quic/transport/udp_configuration.h"

#include <limits>

#include "corvalis/quic/transport/udp_error.h"

namespace corvalis::quic {

std::string BindAddress::host() const {
    switch (kind_) {
        case Kind::any:
        case Kind::ipv4Any: return "0.0.0.0";
        case Kind::ipv6Any: return "::";
        case Kind::specific: return host_;
    }
    // Reached only if the kind holds a value outside the enumeration.
    return host_;
}

bool BindAddress::isIPv6() const {
    return kind_ == Kind::ipv6Any || (kind_ == Kind::specific && host_.find(':') != std::string::npos);
}

namespace {

// Takes 64 bits so that an excessive port is seen as given; the transport later narrows it to 16
// bits, where 65536 would turn into 0.
void checkPort(std::int64_t port) {
    if (port < UDPConfiguration::minPort || port > UDPConfiguration::maxPort) {
        throw UDPError::invalidConfiguration("port " + std::to_string(port) + " is not within 0...65535");
    }
}

}  // namespace

UDPConfiguration::UDPConfiguration(BindAddress bindAddress_, bool reuseAddress_, bool reusePort_,
                                   std::int64_t receiveBufferSize_, std::int64_t sendBufferSize_,
                                   std::int64_t maxDatagramSize_, std::optional<std::string> networkInterface_,
                                   std::int64_t streamBufferSize_, bool enableECN_)
    : bindAddress(std::move(bindAddress_)),
      reuseAddress(reuseAddress_),
      reusePort(reusePort_),
      receiveBufferSize(receiveBufferSize_),
      sendBufferSize(sendBufferSize_),
      maxDatagramSize(maxDatagramSize_),
      networkInterface(std::move(networkInterface_)),
      streamBufferSize(streamBufferSize_),
      enableECN(enableECN_) {
    constexpr std::int64_t intMax = std::numeric_limits<int>::max();
    // Reads the member, as the parameter has been moved from by now.
    checkPort(bindAddress.port());
    if (receiveBufferSize < 1 || receiveBufferSize > intMax) {
        throw UDPError::invalidConfiguration("receive buffer size " + std::to_string(receiveBufferSize) +
                                             " is not within 1...2147483647");
    }
    if (sendBufferSize < 1 || sendBufferSize > intMax) {
        throw UDPError::invalidConfiguration("send buffer size " + std::to_string(sendBufferSize) +
                                             " is not within 1...2147483647");
    }
    // 65507 is the 65535-byte IPv4 limit less 20 bytes of IP header and 8 of UDP header.
    if (maxDatagramSize < 1 || maxDatagramSize > maxAllowedDatagramSize) {
        throw UDPError::invalidConfiguration("maximum datagram size " + std::to_string(maxDatagramSize) +
                                             " is not within 1...65507");
    }
    if (streamBufferSize < 1) {
        throw UDPError::invalidConfiguration("stream buffer size " + std::to_string(streamBufferSize) +
                                             " is below 1");
    }
}

UDPConfiguration UDPConfiguration::unicast(std::int64_t port, bool enableECN) {
    checkPort(port);
    // The 65536-byte receive buffer also meets the transport's 65535-byte minimum for receive
    // offload on Linux; a smaller one would turn that off.
    return {BindAddress::any(port), true, false, 65536, 65536, maxAllowedDatagramSize, std::nullopt, 100, enableECN};
}

UDPConfiguration UDPConfiguration::multicast(std::int64_t port, bool enableECN) {
    checkPort(port);
    // Port reuse also makes the transport choose an outgoing multicast interface at start, as this
    // address is IPv4.
    return {BindAddress::any(port), true, true, 65536, 65536, maxAllowedDatagramSize, std::nullopt, 200, enableECN};
}

}  // namespace corvalis::quic
