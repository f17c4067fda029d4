/*
 * Supplies the text names and the per-connection bookkeeping declared in the header. Packet
 * numbers for sending and the largest number received are both indexed through packetNumberSpace,
 * so 0-RTT and application data use one shared slot. The connection ID getters treat the front of
 * each list as the one in use.
 */
#include "corvalis/quic/connection/connection_state.h"

namespace corvalis::quic {

const char* toString(ConnectionStatus status) noexcept {
    switch (status) {
        case ConnectionStatus::handshaking: return "handshaking";
        case ConnectionStatus::established: return "established";
        case ConnectionStatus::draining: return "draining";
        case ConnectionStatus::closed: return "closed";
    }
    // Reached only by a value outside the enumerators; without it such a value would run off the
    // end of a non-void function.
    return "handshaking";
}

const char* levelName(EncryptionLevel level) noexcept {
    switch (level) {
        case EncryptionLevel::initial: return "initial";
        case EncryptionLevel::zeroRTT: return "zeroRTT";
        case EncryptionLevel::handshake: return "handshake";
        case EncryptionLevel::application: return "application";
    }
    return "initial";
}

ConnectionState::ConnectionState(ConnectionRole role, QUICVersion version, ConnectionID sourceConnectionID,
                                 ConnectionID destinationConnectionID)
    : role(role), version(version), sourceConnectionIDs{sourceConnectionID}, destinationConnectionIDs{destinationConnectionID} {}

// The reference points into the list when there is an entry, so changing the list can invalidate
// it; copy the ID to keep it longer.
const ConnectionID& ConnectionState::currentSourceCID() const noexcept {
    return sourceConnectionIDs.empty() ? ConnectionID::empty() : sourceConnectionIDs.front();
}

const ConnectionID& ConnectionState::currentDestinationCID() const noexcept {
    return destinationConnectionIDs.empty() ? ConnectionID::empty() : destinationConnectionIDs.front();
}

// Returns the number to use now and advances the counter, so a number is consumed even if the
// packet is then not sent. A zeroRTT call followed by an application call yields 0 and then 1.
std::uint64_t ConnectionState::getNextPacketNumber(EncryptionLevel level) noexcept {
    std::uint64_t& next = nextPacketNumber[static_cast<std::size_t>(packetNumberSpace(level))];
    return next++;
}

void ConnectionState::updateLargestReceived(std::uint64_t packetNumber, EncryptionLevel level) noexcept {
    auto& entry = largestReceivedPacketNumber[static_cast<std::size_t>(packetNumberSpace(level))];
    // An empty entry takes any number, including 0; after that only larger ones count, so with 7
    // stored a late 5 changes nothing.
    if (!entry || *entry < packetNumber) entry = packetNumber;
}

std::optional<std::uint64_t> ConnectionState::largestReceived(EncryptionLevel level) const noexcept {
    return largestReceivedPacketNumber[static_cast<std::size_t>(packetNumberSpace(level))];
}

}  // namespace corvalis::quic
