#pragma once
// An immutable table of the packet protection of each encryption level.

#include <array>
#include <map>
#include <memory>
#include <optional>

#include "corvalis/quic/core/encryption_level.h"
#include "corvalis/quic/crypto/packet_protection.h"

namespace corvalis::quic {

class CryptoState {
public:
    explicit CryptoState(std::map<EncryptionLevel, CryptoContext> contexts = {});

    /// The level's context, or nothing.
    [[nodiscard]] std::optional<CryptoContext> context(EncryptionLevel level) const;
    /// A new state with the level set to context; this one is unchanged.
    [[nodiscard]] std::shared_ptr<const CryptoState> withContext(CryptoContext context, EncryptionLevel level) const;
    [[nodiscard]] const std::map<EncryptionLevel, CryptoContext>& contexts() const noexcept { return contexts_; }

private:
    const std::map<EncryptionLevel, CryptoContext> contexts_;
};

}  // namespace corvalis::quic
