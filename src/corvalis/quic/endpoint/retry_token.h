#pragma once
// The tokens a server puts in its Retry packets (RFC 9000 section 8.1.2): they
// prove that the client can receive at its address, so a connection is made
// only for an Initial that echoes a token this endpoint minted. A token binds
// the client's address and port, the time it was minted, the client's original
// Destination Connection ID and the Source Connection ID of the Retry; it is
// sealed with a key of this endpoint, so it cannot be forged, and it is stale
// after a lifetime. Nothing is stored per token.

#include <optional>

#include "corvalis/common/bytes.h"
#include "corvalis/common/clock.h"
#include "corvalis/quic/core/connection_id.h"
#include "corvalis/quic/endpoint/socket_address.h"

namespace corvalis::quic {

class RetryTokenMinter {
public:
    /// A fresh random key.
    explicit RetryTokenMinter(Duration lifetime);

    /// The token for a Retry answering an Initial from `client` to `originalDCID`; the Retry
    /// carries `retrySCID` as its Source Connection ID.
    [[nodiscard]] Bytes mint(const SocketAddress& client, const ConnectionID& originalDCID,
                             const ConnectionID& retrySCID, Instant now) const;

    /// The original Destination Connection ID a token carries, when the token was minted here
    /// for `client` and for a Retry whose Source Connection ID is `retrySCID` (the Destination
    /// Connection ID of the Initial that echoes it), and is not older than the lifetime. Nothing
    /// for a forged, altered, stale or misdirected token.
    [[nodiscard]] std::optional<ConnectionID> validate(ByteSpan token, const SocketAddress& client,
                                                       const ConnectionID& retrySCID, Instant now) const;

    [[nodiscard]] Duration lifetime() const noexcept { return lifetime_; }

private:
    [[nodiscard]] Bytes tag(ByteSpan body, const SocketAddress& client, const ConnectionID& retrySCID) const;

    Bytes key_;
    Duration lifetime_;
};

}  // namespace corvalis::quic
