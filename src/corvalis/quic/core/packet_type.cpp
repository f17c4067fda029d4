/*
 * Maps each packet type to a fixed display name.
 */
#include "corvalis/quic/core/packet_type.h"

namespace corvalis::quic {

std::string_view packetTypeName(PacketType t) noexcept {
    switch (t) {
        case PacketType::initial: return "Initial";
        case PacketType::zeroRTT: return "0-RTT";
        case PacketType::handshake: return "Handshake";
        case PacketType::retry: return "Retry";
        case PacketType::oneRTT: return "1-RTT";
        case PacketType::versionNegotiation: return "VersionNegotiation";
    }
    // Reached only by a value outside the enumerators, for instance one cast from an integer.
    return "Unknown";
}

}  // namespace corvalis::quic
