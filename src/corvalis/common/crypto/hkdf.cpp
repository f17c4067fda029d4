#include "corvalis/common/crypto/hkdf.h"

#include "corvalis/common/crypto/hmac.h"

namespace corvalis::crypto {

std::size_t hashLength(DigestAlgorithm algorithm) { return algorithm == DigestAlgorithm::sha256 ? 32 : 48; }

void hkdfExtract(DigestAlgorithm algorithm, std::span<const std::uint8_t> salt,
                 std::span<const std::uint8_t> ikm, std::span<std::uint8_t> out) {
    if (out.size() != hashLength(algorithm)) throw CryptoError("HKDF-Extract output size mismatch");
    // HKDF-Extract is HMAC-Hash(salt, IKM) (RFC 5869 section 2.2); an empty salt keys it like
    // HashLen zero bytes, since HMAC pads its key with zeros. OpenSSL's HKDF in extract mode
    // looks HMAC and the digest up by name at every call; the thread's HMAC context does not.
    hmac(algorithm, salt, ikm, out);
}

std::vector<std::uint8_t> hkdfExtract(DigestAlgorithm algorithm, std::span<const std::uint8_t> salt,
                                      std::span<const std::uint8_t> ikm) {
    std::vector<std::uint8_t> out(hashLength(algorithm));
    hkdfExtract(algorithm, salt, ikm, out);
    return out;
}

void hkdfExpand(DigestAlgorithm algorithm, std::span<const std::uint8_t> prk,
                std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
    if (out.empty()) return;
    if (out.size() > 255 * hashLength(algorithm)) throw CryptoError("HKDF-Expand output too long");
    if (prk.empty()) throw CryptoError("HKDF-Expand with an empty key");
    // On the thread's HMAC context, keyed once for every block. OpenSSL's HKDF makes and frees
    // an HMAC context with its digest contexts at every derivation, and a connection makes
    // dozens of them (packet protection keys of each level, key updates, the key schedule).
    hmacExpand(algorithm, prk, info, out);
}

void hkdfExpandEach(DigestAlgorithm algorithm, std::span<const std::uint8_t> prk,
                    std::span<const HmacExpansion> expansions) {
    if (prk.empty()) throw CryptoError("HKDF-Expand with an empty key");
    hmacExpandEach(algorithm, prk, expansions);
}

std::vector<std::uint8_t> hkdfExpand(DigestAlgorithm algorithm, std::span<const std::uint8_t> prk,
                                     std::span<const std::uint8_t> info, std::size_t length) {
    std::vector<std::uint8_t> out(length);
    hkdfExpand(algorithm, prk, info, out);
    return out;
}

std::vector<std::uint8_t> buildHkdfLabel(std::string_view label, std::span<const std::uint8_t> context,
                                         std::size_t length, std::string_view labelPrefix) {
    const std::size_t fullLabel = labelPrefix.size() + label.size();
    if (length > 0xffff || fullLabel > 255 || context.size() > 255) throw CryptoError("HkdfLabel field too long");
    std::vector<std::uint8_t> info;
    info.reserve(4 + fullLabel + context.size());
    info.push_back(static_cast<std::uint8_t>(length >> 8));
    info.push_back(static_cast<std::uint8_t>(length & 0xff));
    info.push_back(static_cast<std::uint8_t>(fullLabel));
    info.insert(info.end(), labelPrefix.begin(), labelPrefix.end());
    info.insert(info.end(), label.begin(), label.end());
    info.push_back(static_cast<std::uint8_t>(context.size()));
    info.insert(info.end(), context.begin(), context.end());
    return info;
}

void hkdfExpandLabel(DigestAlgorithm algorithm, std::span<const std::uint8_t> secret, std::string_view label,
                     std::span<const std::uint8_t> context, std::span<std::uint8_t> out,
                     std::string_view labelPrefix) {
    const auto info = buildHkdfLabel(label, context, out.size(), labelPrefix);
    hkdfExpand(algorithm, secret, info, out);
}

std::vector<std::uint8_t> hkdfExpandLabel(DigestAlgorithm algorithm, std::span<const std::uint8_t> secret,
                                          std::string_view label, std::span<const std::uint8_t> context,
                                          std::size_t length, std::string_view labelPrefix) {
    std::vector<std::uint8_t> out(length);
    hkdfExpandLabel(algorithm, secret, label, context, out, labelPrefix);
    return out;
}

}  // namespace corvalis::crypto
