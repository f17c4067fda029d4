#pragma once
// What a client keeps of a session ticket to resume with it.

#include <cstdint>
#include <optional>
#include <string>

#include "corvalis/tls/pre_shared_key_extension.h"
#include "corvalis/tls/tls_bytes.h"
#include "corvalis/tls/tls_code_points.h"

namespace corvalis::tls {

struct SessionTicketData {
    Bytes ticket;         // as received; it becomes the PSK identity
    Bytes resumptionPSK;  // the pre-shared key of the resumed handshake
    std::uint32_t maxEarlyDataSize = 0;
    std::uint32_t ticketAgeAdd = 0;
    double receiveTime = 0;  // wall-clock seconds at receipt
    std::uint32_t lifetime = 0;  // seconds
    CipherSuite cipherSuite = CipherSuite::tls_aes_128_gcm_sha256;
    std::optional<std::string> serverName;
    std::optional<std::string> alpn;
    /// The server's encoded QUIC transport parameters on the connection that received the
    /// ticket: the limits a client applies to 0-RTT data (RFC 9000 section 7.4.1).
    std::optional<Bytes> transportParameters;

    /// The ticket's age at instant at is at least 0 and below its lifetime.
    [[nodiscard]] bool isValid(double at) const noexcept;
    /// Age in milliseconds (truncated) plus ticketAgeAdd, modulo 2^32. An
    /// instant before receipt counts as age 0 and an age of 2^32 ms or more
    /// as 2^32 - 1 ms; tickets that isValid(at) accepts never reach either.
    [[nodiscard]] std::uint32_t obfuscatedAge(double at) const noexcept;

    friend bool operator==(const SessionTicketData&, const SessionTicketData&) = default;
};

}  // namespace corvalis::tls
