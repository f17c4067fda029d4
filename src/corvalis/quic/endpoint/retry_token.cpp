#include "corvalis/quic/endpoint/retry_token.h"

#include "corvalis/common/crypto/hmac.h"
#include "corvalis/common/crypto/random.h"

namespace corvalis::quic {

namespace {

constexpr std::uint8_t tokenFormat = 0x52;  // first byte of every token of this kind
constexpr std::size_t tagSize = 16;
// format, 8-byte mint time, original DCID length and bytes (0 to 20), tag
constexpr std::size_t minimumSize = 1 + 8 + 1 + tagSize;

void appendUInt64(Bytes& out, std::uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

}  // namespace

RetryTokenMinter::RetryTokenMinter(Duration lifetime) : key_(crypto::randomBytes(32)), lifetime_(lifetime) {}

Bytes RetryTokenMinter::tag(ByteSpan body, const SocketAddress& client, const ConnectionID& retrySCID) const {
    Bytes input(body.begin(), body.end());
    const std::string address = client.description();
    input.push_back(static_cast<std::uint8_t>(address.size()));
    input.insert(input.end(), address.begin(), address.end());
    const ByteSpan scid = retrySCID.bytes();
    input.push_back(static_cast<std::uint8_t>(scid.size()));
    input.insert(input.end(), scid.begin(), scid.end());
    Bytes mac = crypto::hmac(crypto::DigestAlgorithm::sha256, key_, input);
    mac.resize(tagSize);
    return mac;
}

Bytes RetryTokenMinter::mint(const SocketAddress& client, const ConnectionID& originalDCID, const ConnectionID& retrySCID,
                             Instant now) const {
    Bytes token;
    token.push_back(tokenFormat);
    appendUInt64(token, static_cast<std::uint64_t>(toNanoseconds(now.time_since_epoch())));
    const ByteSpan odcid = originalDCID.bytes();
    token.push_back(static_cast<std::uint8_t>(odcid.size()));
    token.insert(token.end(), odcid.begin(), odcid.end());
    const Bytes mac = tag(token, client, retrySCID);
    token.insert(token.end(), mac.begin(), mac.end());
    return token;
}

std::optional<ConnectionID> RetryTokenMinter::validate(ByteSpan token, const SocketAddress& client,
                                                       const ConnectionID& retrySCID, Instant now) const {
    if (token.size() < minimumSize || token[0] != tokenFormat) return std::nullopt;
    const std::size_t odcidLength = token[9];
    if (odcidLength > ConnectionID::maxLength || token.size() != minimumSize + odcidLength) return std::nullopt;
    const ByteSpan body = token.first(10 + odcidLength);
    if (!crypto::constantTimeEqual(tag(body, client, retrySCID), token.subspan(body.size()))) return std::nullopt;
    std::uint64_t minted = 0;
    for (std::size_t i = 1; i <= 8; ++i) minted = (minted << 8) | token[i];
    const auto age = toNanoseconds(now.time_since_epoch()) - static_cast<std::int64_t>(minted);
    if (age < 0 || age > toNanoseconds(lifetime_)) return std::nullopt;
    return ConnectionID(body.subspan(10, odcidLength));
}

}  // namespace corvalis::quic
