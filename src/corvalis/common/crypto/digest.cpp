#include "corvalis/common/crypto/digest.h"

#include <openssl/evp.h>

#include "corvalis/common/crypto/evp_key_util.h"

namespace corvalis::crypto {

struct Hasher::State {
    EVP_MD_CTX* ctx = nullptr;
    ~State() { EVP_MD_CTX_free(ctx); }
};

namespace {
const EVP_MD* mdFor(DigestAlgorithm algorithm) { return detail::fetchedDigest(algorithm); }
}  // namespace

Hasher::Hasher(DigestAlgorithm algorithm) : algorithm_(algorithm), state_(std::make_unique<State>()) {
    state_->ctx = EVP_MD_CTX_new();
    if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, mdFor(algorithm), nullptr) != 1) {
        throw CryptoError("digest init failed");
    }
}

Hasher::Hasher(DigestAlgorithm algorithm, std::unique_ptr<State> state)
    : algorithm_(algorithm), state_(std::move(state)) {}

Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

Hasher Hasher::clone() const {
    auto state = std::make_unique<State>();
    state->ctx = EVP_MD_CTX_new();
    if (state->ctx == nullptr || EVP_MD_CTX_copy_ex(state->ctx, state_->ctx) != 1) {
        throw CryptoError("digest copy failed");
    }
    return Hasher(algorithm_, std::move(state));
}

void Hasher::update(std::span<const std::uint8_t> data) {
    if (!data.empty() && EVP_DigestUpdate(state_->ctx, data.data(), data.size()) != 1) {
        throw CryptoError("digest update failed");
    }
}

std::size_t Hasher::digestSize() const { return algorithm_ == DigestAlgorithm::sha256 ? 32 : 48; }

void Hasher::finish(std::span<std::uint8_t> out) {
    if (out.size() < digestSize()) throw CryptoError("digest output too small");
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(state_->ctx, out.data(), &len) != 1 ||
        EVP_DigestInit_ex(state_->ctx, mdFor(algorithm_), nullptr) != 1) {
        throw CryptoError("digest final failed");
    }
}

Sha256Digest sha256(std::span<const std::uint8_t> data) {
    Sha256Digest out{};
    Hasher h(DigestAlgorithm::sha256);
    h.update(data);
    h.finish(out);
    return out;
}

Sha256Digest sha256(std::string_view data) {
    return sha256({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
}

Sha384Digest sha384(std::span<const std::uint8_t> data) {
    Sha384Digest out{};
    Hasher h(DigestAlgorithm::sha384);
    h.update(data);
    h.finish(out);
    return out;
}

std::string toHex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.resize(bytes.size() * 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    return out;
}

}  // namespace corvalis::crypto
