#include "corvalis/quic/crypto/key_material.h"

#include <array>
#include <cstdio>

#include "corvalis/common/crypto/hkdf.h"
#include "corvalis/quic/core/quic_error.h"

namespace corvalis::quic {

namespace {

struct PrebuiltLabel {
    std::string_view label;
    std::size_t length;
    std::vector<std::uint8_t> block;
};

// The HkdfLabel blocks with an empty context that every connection derives, built on first use.
// Never destroyed: an event loop's thread may still derive keys while the program ends (a
// refill of its spare Initial), after the exit handlers have begun.
const std::vector<PrebuiltLabel>& prebuiltLabels() {
    static const std::vector<PrebuiltLabel>& labels = *new std::vector<PrebuiltLabel>([] {
        std::vector<PrebuiltLabel> out;
        const std::pair<std::string_view, std::size_t> pairs[] = {
            {"client in", 32}, {"server in", 32}, {"quic key", 16},   {"quic key", 32},   {"quic iv", 12},
            {"quic hp", 16},   {"quic hp", 32},   {"quic ku", 32},    {"quicv2 key", 16}, {"quicv2 key", 32},
            {"quicv2 iv", 12}, {"quicv2 hp", 16}, {"quicv2 hp", 32},  {"quicv2 ku", 32},
        };
        for (const auto& [label, length] : pairs) {
            out.push_back({label, length, crypto::buildHkdfLabel(label, {}, length, "tls13 ")});
        }
        return out;
    }());
    return labels;
}

}  // namespace

static const VersionProtection& protectionOf(QUICVersion version) {
    const VersionProtection* vp = versionProtection(version.rawValue());
    if (vp == nullptr) throw QUICError::unsupportedVersion(version.rawValue());
    return *vp;
}

std::vector<std::uint8_t> hkdfExpandLabel(std::span<const std::uint8_t> secret, std::string_view label,
                                          std::span<const std::uint8_t> context, std::size_t length,
                                          std::string_view labelPrefix) {
    std::vector<std::uint8_t> out(length);
    if (labelPrefix == "tls13 " && context.empty()) {
        for (const auto& pre : prebuiltLabels()) {
            if (pre.label == label && pre.length == length) {
                crypto::hkdfExpand(crypto::DigestAlgorithm::sha256, secret, pre.block, out);
                return out;
            }
        }
    }
    crypto::hkdfExpandLabel(crypto::DigestAlgorithm::sha256, secret, label, context, out, labelPrefix);
    return out;
}

std::vector<std::uint8_t> hkdfExpandLabel(QUICCipherSuite cipherSuite, std::span<const std::uint8_t> secret,
                                          std::string_view label, std::span<const std::uint8_t> context,
                                          std::size_t length) {
    const crypto::DigestAlgorithm hash = hashAlgorithm(cipherSuite);
    if (hash == crypto::DigestAlgorithm::sha256) return hkdfExpandLabel(secret, label, context, length);
    std::vector<std::uint8_t> out(length);
    crypto::hkdfExpandLabel(hash, secret, label, context, out, "tls13 ");
    return out;
}

namespace {

/// The HkdfLabel block of `label` with an empty context: prebuilt for SHA-256, else built in `built`.
std::span<const std::uint8_t> labelBlock(crypto::DigestAlgorithm hash, std::string_view label, std::size_t length,
                                         std::vector<std::uint8_t>& built) {
    if (hash == crypto::DigestAlgorithm::sha256) {
        for (const auto& pre : prebuiltLabels()) {
            if (pre.label == label && pre.length == length) return pre.block;
        }
    }
    built = crypto::buildHkdfLabel(label, {}, length, "tls13 ");
    return built;
}

/// Key and IV, and the header-protection key when `withHeaderProtection`, from one secret on one
/// keying of the HMAC.
KeyMaterial deriveMaterial(std::span<const std::uint8_t> secret, QUICCipherSuite cipherSuite, QUICVersion version,
                           bool withHeaderProtection) {
    const VersionProtection& vp = protectionOf(version);
    const crypto::DigestAlgorithm hash = hashAlgorithm(cipherSuite);
    KeyMaterial m;
    m.key.resize(keyLength(cipherSuite));
    m.iv.resize(ivLength(cipherSuite));
    if (withHeaderProtection) m.hp.resize(hpKeyLength(cipherSuite));
    std::vector<std::uint8_t> keyInfo, ivInfo, hpInfo;
    const crypto::HmacExpansion expansions[] = {
        {labelBlock(hash, vp.keyLabel, m.key.size(), keyInfo), m.key},
        {labelBlock(hash, vp.ivLabel, m.iv.size(), ivInfo), m.iv},
        {withHeaderProtection ? labelBlock(hash, vp.hpLabel, m.hp.size(), hpInfo) : std::span<const std::uint8_t>{},
         m.hp},
    };
    crypto::hkdfExpandEach(hash, secret, expansions);
    m.cipherSuite = cipherSuite;
    return m;
}

}  // namespace

InitialSecrets InitialSecrets::derive(const ConnectionID& connectionID, QUICVersion version) {
    const VersionProtection& vp = protectionOf(version);
    std::array<std::uint8_t, 32> initialSecret{};
    crypto::hkdfExtract(crypto::DigestAlgorithm::sha256, vp.initialSalt, connectionID.bytes(), initialSecret);
    InitialSecrets out{std::vector<std::uint8_t>(32), std::vector<std::uint8_t>(32)};
    std::vector<std::uint8_t> clientInfo, serverInfo;
    const crypto::HmacExpansion expansions[] = {
        {labelBlock(crypto::DigestAlgorithm::sha256, "client in", 32, clientInfo), out.clientSecret},
        {labelBlock(crypto::DigestAlgorithm::sha256, "server in", 32, serverInfo), out.serverSecret},
    };
    crypto::hkdfExpandEach(crypto::DigestAlgorithm::sha256, initialSecret, expansions);
    return out;
}

KeyMaterial KeyMaterial::derive(std::span<const std::uint8_t> secret, QUICCipherSuite cipherSuite,
                                QUICVersion version) {
    return deriveMaterial(secret, cipherSuite, version, true);
}

KeyMaterial KeyMaterial::deriveKeyAndIV(std::span<const std::uint8_t> secret, QUICCipherSuite cipherSuite,
                                        QUICVersion version) {
    return deriveMaterial(secret, cipherSuite, version, false);
}

PacketProtectionPair KeyMaterial::createCrypto() const { return {createOpener(), createSealer()}; }

std::shared_ptr<PacketOpener> KeyMaterial::createOpener() const {
    if (cipherSuite == QUICCipherSuite::chacha20Poly1305Sha256) return std::make_shared<ChaCha20Poly1305Opener>(*this);
    if (cipherSuite == QUICCipherSuite::aes256GcmSha384) return std::make_shared<AES256GCMOpener>(*this);
    return std::make_shared<AES128GCMOpener>(*this);
}

std::shared_ptr<PacketSealer> KeyMaterial::createSealer() const {
    if (cipherSuite == QUICCipherSuite::chacha20Poly1305Sha256) return std::make_shared<ChaCha20Poly1305Sealer>(*this);
    if (cipherSuite == QUICCipherSuite::aes256GcmSha384) return std::make_shared<AES256GCMSealer>(*this);
    return std::make_shared<AES128GCMSealer>(*this);
}

Bytes nextTrafficSecret(std::span<const std::uint8_t> secret, QUICVersion version, QUICCipherSuite cipherSuite) {
    return hkdfExpandLabel(cipherSuite, secret, protectionOf(version).kuLabel, {},
                           secretLength(cipherSuite));
}

}  // namespace corvalis::quic
