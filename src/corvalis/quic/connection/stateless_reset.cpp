/*
 * Creates the tokens of QUIC stateless resets, builds the reset packets that carry them and
 * recognizes such packets on arrival. The manager uses one set for tokens it issues and another,
 * bounded one for tokens registered as received; only the second decides whether a datagram is a
 * reset. With a static key, a token can be derived again from its connection ID alone, so building
 * a reset looks up no per-connection record. The received set is paired with a vector giving
 * registration order, and the two must change together.
 */
#include "corvalis/quic/connection/stateless_reset.h"

#include <algorithm>
#include <string>

#include "corvalis/common/crypto/digest.h"
#include "corvalis/common/crypto/hmac.h"
#include "corvalis/common/crypto/random.h"

namespace corvalis::quic {

StatelessResetError StatelessResetError::invalidTokenLength(std::int64_t length) {
    return {Kind::invalidTokenLength, "Stateless reset error: invalidTokenLength(" + std::to_string(length) + ")", length};
}

StatelessResetToken StatelessResetToken::make(ByteSpan bytes) {
    if (bytes.size() != 16) throw StatelessResetError::invalidTokenLength(static_cast<std::int64_t>(bytes.size()));
    StatelessResetToken token;
    std::copy(bytes.begin(), bytes.end(), token.data.begin());
    return token;
}

StatelessResetToken StatelessResetToken::generate() {
    StatelessResetToken token;
    crypto::fillRandom(token.data);
    return token;
}

StatelessResetToken StatelessResetToken::generate(ByteSpan staticKey, const ConnectionID& connectionID) {
    const auto mac = crypto::hmac(crypto::DigestAlgorithm::sha256, staticKey, connectionID.bytes());
    // A SHA-256 MAC has 32 bytes, so taking the first 16 always satisfies the length check in
    // make.
    return make(ByteSpan(mac).first(16));
}

// The size counts 17 bytes besides the random ones: the first byte and the 16-byte token. Asking
// for 43 gives 26 random bytes; asking for 0 takes the guarded branch, since unsigned subtraction
// would wrap, and gives 4, hence a 21-byte packet.
StatelessResetPacket::StatelessResetPacket(StatelessResetToken token, std::size_t minimumSize)
    : token(token), randomBytes(std::max<std::size_t>(minimumSize > 17 ? minimumSize - 17 : 0, 4)) {
    crypto::fillRandom(randomBytes);
}

Bytes StatelessResetPacket::encode() const {
    std::uint8_t first = 0;
    crypto::fillRandom(std::span<std::uint8_t>(&first, 1));
    Bytes out;
    out.reserve(1 + randomBytes.size() + 16);
    // Clears the top bit and sets the next, as in a short header, leaving six random bits: 0xC5
    // becomes 0x45. isStatelessReset rejects a datagram whose top bit is set.
    out.push_back(static_cast<std::uint8_t>(0x40 | (first & 0x3F)));
    out.insert(out.end(), randomBytes.begin(), randomBytes.end());
    out.insert(out.end(), token.data.begin(), token.data.end());
    return out;
}

std::optional<StatelessResetToken> StatelessResetPacket::extractToken(ByteSpan datagram) {
    // With at least 21 bytes present, last(16) is in range and make cannot throw.
    if (datagram.size() < minimumSize) return std::nullopt;
    return StatelessResetToken::make(datagram.last(16));
}

namespace {
int constantTimeCompare(ByteSpan a, ByteSpan b) noexcept {
    if (a.size() != b.size()) return 0;
    std::uint8_t acc = 0;
    // Differences are gathered with OR instead of returning at the first one, so the time doesn't
    // tell how many leading bytes matched.
    for (std::size_t i = 0; i < a.size(); ++i) acc = static_cast<std::uint8_t>(acc | (a[i] ^ b[i]));
    return acc == 0 ? 1 : 0;
}
}  // namespace

bool constantTimeContains(ByteSpan candidate, const std::set<StatelessResetToken>& tokens) {
    int found = 0;
    // There is no early exit on a match, which would reveal its position in the set.
    for (const StatelessResetToken& t : tokens) found |= constantTimeCompare(candidate, t.data);
    return found != 0;
}

StatelessResetToken StatelessResetManager::generateToken(const ConnectionID& connectionID) {
    // With a key, repeated calls for one connection ID return the same token and the set keeps one
    // copy; without a key, each call draws a new random token.
    const StatelessResetToken token = staticKey_ ? StatelessResetToken::generate(*staticKey_, connectionID)
                                                 : StatelessResetToken::generate();
    sentTokens_.insert(token);
    return token;
}

void StatelessResetManager::registerReceivedToken(const StatelessResetToken& token) {
    // A duplicate returns here and keeps its original place, so registering again doesn't delay
    // eviction.
    if (!receivedTokens_.insert(token).second) return;
    receivedOrder_.push_back(token);
    while (receivedOrder_.size() > maxReceivedTokens) {
        // The set entry goes first because the key is read from the vector's front, which the next
        // line destroys.
        receivedTokens_.erase(receivedOrder_.front());
        receivedOrder_.erase(receivedOrder_.begin());
    }
}

// Both containers must drop the token. A leftover order entry would later evict the same token
// from the set even if it had been registered again in the meantime.
void StatelessResetManager::removeReceivedToken(const StatelessResetToken& token) {
    if (receivedTokens_.erase(token) == 0) return;
    receivedOrder_.erase(std::remove(receivedOrder_.begin(), receivedOrder_.end(), token), receivedOrder_.end());
}

bool StatelessResetManager::isStatelessReset(ByteSpan datagram) const {
    if (datagram.size() < StatelessResetPacket::minimumSize) return false;
    if (datagram[0] & 0x80) return false;
    return constantTimeContains(datagram.last(16), receivedTokens_);
}

std::optional<StatelessResetToken> StatelessResetManager::extractRecognizedToken(ByteSpan datagram) const {
    const auto token = StatelessResetPacket::extractToken(datagram);
    if (!token || !constantTimeContains(token->data, receivedTokens_)) return std::nullopt;
    return token;
}

std::optional<Bytes> StatelessResetManager::createStatelessReset(const ConnectionID& connectionID,
                                                                 std::size_t minimumSize) const {
    // Without the key, the token once issued for this connection ID cannot be recomputed, so no
    // reset is built.
    if (!staticKey_) return std::nullopt;
    const StatelessResetToken token = StatelessResetToken::generate(*staticKey_, connectionID);
    return StatelessResetPacket(token, std::min(minimumSize, StatelessResetPacket::maximumSize)).encode();
}

}  // namespace corvalis::quic
