/*
 * Answers whether a stored ticket is still usable at a given instant and turns it into the PSK
 * identity a client offers.
 */
#include "corvalis/tls/session_ticket_data.h"

#include <cmath>

namespace corvalis::tls {

bool SessionTicketData::isValid(double at) const noexcept {
    const double age = at - receiveTime;
    return age >= 0 && age < static_cast<double>(lifetime);
}

std::uint32_t SessionTicketData::obfuscatedAge(double at) const noexcept {
    const double milliseconds = std::trunc((at - receiveTime) * 1000.0);
    std::uint32_t ageMs = 0;
    // The range test comes before the cast because converting an out-of-range double to an integer
    // is undefined behaviour.
    if (milliseconds >= 4294967295.0) {
        ageMs = 0xFFFFFFFF;
    } else if (milliseconds > 0) {  // also false for NaN
        ageMs = static_cast<std::uint32_t>(milliseconds);
    }
    return ageMs + ticketAgeAdd;  // unsigned: wraps modulo 2^32
}

PskIdentity PskIdentity::fromTicket(const SessionTicketData& ticket, double at) {
    return PskIdentity{ticket.ticket, ticket.obfuscatedAge(at)};
}

}  // namespace corvalis::tls
