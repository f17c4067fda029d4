/*
 * Turns the TLS traffic secrets of one level into an opener for received packets and a sealer for
 * sent ones. Which secret serves which direction depends on the role, and 0-RTT fills one
 * direction only. Needed secrets are checked before any key is derived, so a missing one throws
 * instead of yielding a partial context.
 */
#include "corvalis/quic/connection/level_keys.h"

#include "corvalis/quic/connection/connection_state.h"
#include "corvalis/quic/crypto/key_material.h"

namespace corvalis::quic {

void requireBothSecrets(const tls::KeysAvailableInfo& info) {
    if (!info.clientSecret || !info.serverSecret)
        throw QUICConnectionHandlerError::missingSecret("Both client and server secrets required");
}

CryptoContext deriveLevelContext(const tls::KeysAvailableInfo& info, bool isClient, QUICVersion version) {
    CryptoContext context;
    if (info.level == EncryptionLevel::zeroRTT) {
        if (!info.clientSecret) throw QUICConnectionHandlerError::missingSecret("0-RTT requires client secret");
        const KeyMaterial material = KeyMaterial::derive(*info.clientSecret, info.cipherSuite, version);
        // 0-RTT data flows only from client to server, so the other member keeps its default value
        // and must not be used.
        if (isClient)
            context.sealer = material.createSealer();
        else
            context.opener = material.createOpener();
        return context;
    }
    requireBothSecrets(info);
    // The two sides mirror each other: a client opens with the server's secret and seals with its
    // own, which is what the server's choice matches. Swapping them would make every packet fail
    // to open.
    const Bytes& readSecret = isClient ? *info.serverSecret : *info.clientSecret;
    const Bytes& writeSecret = isClient ? *info.clientSecret : *info.serverSecret;
    context.opener = KeyMaterial::derive(readSecret, info.cipherSuite, version).createOpener();
    context.sealer = KeyMaterial::derive(writeSecret, info.cipherSuite, version).createSealer();
    return context;
}

}  // namespace corvalis::quic
