#pragma once
// The packet protection of one encryption level, derived from the secrets
// TLS hands over for it.

#include "corvalis/quic/core/quic_version.h"
#include "corvalis/quic/crypto/packet_protection.h"
#include "corvalis/tls/engine/tls_output.h"

namespace corvalis::quic {

/// Both secrets, or QUICConnectionHandlerError::missingSecret.
void requireBothSecrets(const tls::KeysAvailableInfo& info);

/// The opener for what the peer sends at `info.level` and the sealer for what we send. 0-RTT has
/// the client's secret alone: a client gets only the sealer, a server only the opener. Throws
/// QUICConnectionHandlerError::missingSecret when a secret the level needs is absent.
CryptoContext deriveLevelContext(const tls::KeysAvailableInfo& info, bool isClient, QUICVersion version);

}  // namespace corvalis::quic
