/*
 * Looks up packet protection by encryption level in a map fixed at construction; a change copies
 * the map, replaces or adds one entry and wraps it in a new shared state, so holders of the old
 * one notice nothing.
 */
#include "corvalis/quic/crypto/crypto_state.h"

namespace corvalis::quic {

CryptoState::CryptoState(std::map<EncryptionLevel, CryptoContext> contexts) : contexts_(std::move(contexts)) {}

std::optional<CryptoContext> CryptoState::context(EncryptionLevel level) const {
    const auto it = contexts_.find(level);
    if (it == contexts_.end()) return std::nullopt;
    return it->second;
}

std::shared_ptr<const CryptoState> CryptoState::withContext(CryptoContext context, EncryptionLevel level) const {
    auto copy = contexts_;
    copy[level] = std::move(context);
    return std::make_shared<const CryptoState>(std::move(copy));
}

}  // namespace corvalis::quic
