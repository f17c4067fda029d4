/*
 * Computes raw AES-ECB blocks and ChaCha20 keystream, with both ciphers built on one shared helper
 * that pairs a key with a ready context. A constructor checks the key length, copies the key and
 * sets up the context, so a bad key or a missing cipher throws there. Later calls report failure
 * only through their bool result. Each call claims the cached context with an atomic flag, or
 * builds a temporary one from the stored key when another thread holds it.
 */
#include "corvalis/common/crypto/mask_cipher.h"

#include <atomic>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace corvalis::crypto {

namespace {

struct CtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

// The ciphers are fetched once per process and never freed. A length other than 16 or 24 selects
// AES-256, so callers check the length first.
const EVP_CIPHER* aesEcb(std::size_t keyLength) {
    static const EVP_CIPHER* const aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
    static const EVP_CIPHER* const aes192 = EVP_CIPHER_fetch(nullptr, "AES-192-ECB", nullptr);
    static const EVP_CIPHER* const aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);
    return keyLength == 16 ? aes128 : keyLength == 24 ? aes192 : aes256;
}

const EVP_CIPHER* chacha20() {
    static const EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
    return cipher;
}

// Returns null on each failure, including a cipher that could not be fetched; callers turn that
// into an exception or false.
CtxPtr makeContext(const EVP_CIPHER* cipher, const std::uint8_t* key) {
    if (cipher == nullptr) return nullptr;
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key, nullptr) != 1) return nullptr;
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    return ctx;
}

// The key is kept beside the context because a contending call needs it to build its own, and it
// is wiped on destruction.
struct KeyedContext {
    const EVP_CIPHER* cipher = nullptr;
    std::array<std::uint8_t, 32> key{};
    CtxPtr ctx;
    mutable std::atomic_flag busy;
    ~KeyedContext() { OPENSSL_cleanse(key.data(), key.size()); }

    template <typename Fn>
    bool with(Fn&& fn) const {
        // Acquire here pairs with the release in clear, so the next holder sees the context as the
        // previous one left it. Nothing waits on the flag.
        if (!busy.test_and_set(std::memory_order_acquire)) {
            const bool ok = fn(ctx.get());
            busy.clear(std::memory_order_release);
            return ok;
        }
        CtxPtr own = makeContext(cipher, key.data());
        return own && fn(own.get());
    }
};

}  // namespace

struct AesBlockCipher::Impl : KeyedContext {};

AesBlockCipher::AesBlockCipher(std::span<const std::uint8_t> key) : impl_(std::make_unique<Impl>()) {
    if (key.size() != 16 && key.size() != 24 && key.size() != 32) throw CryptoError("AES key has the wrong length");
    impl_->cipher = aesEcb(key.size());
    // Must follow the length check, since the destination holds 32 bytes. A 16-byte key leaves the
    // tail zero, and AES-128 does not read it.
    std::memcpy(impl_->key.data(), key.data(), key.size());
    impl_->ctx = makeContext(impl_->cipher, impl_->key.data());
    if (!impl_->ctx) throw CryptoError("AES context setup failed");
}

// Defined here because Impl is incomplete in the header. A moved-from object has a null impl_,
// which the encrypt calls answer with false.
AesBlockCipher::~AesBlockCipher() = default;
AesBlockCipher::AesBlockCipher(AesBlockCipher&&) noexcept = default;
AesBlockCipher& AesBlockCipher::operator=(AesBlockCipher&&) noexcept = default;

bool AesBlockCipher::encryptBlock(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) const noexcept {
    return in.size() >= 16 && out.size() >= 16 && encryptBlocks(in.first(16), out.first(16));
}

bool AesBlockCipher::encryptBlocks(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) const noexcept {
    // The 1 MiB cap also keeps the size within int for the OpenSSL call. ECB treats blocks
    // independently, so 32 bytes give the same output as two single-block calls.
    if (!impl_ || in.size() % 16 != 0 || in.size() > (std::size_t{1} << 20) || out.size() != in.size()) return false;
    if (in.empty()) return true;
    return impl_->with([&](EVP_CIPHER_CTX* ctx) {
        int len = 0;
        return EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size())) == 1 &&
               static_cast<std::size_t>(len) == in.size();
    });
}

struct ChaCha20Cipher::Impl : KeyedContext {};

ChaCha20Cipher::ChaCha20Cipher(std::span<const std::uint8_t> key) : impl_(std::make_unique<Impl>()) {
    if (key.size() != 32) throw CryptoError("ChaCha20 key has the wrong length");
    impl_->cipher = chacha20();
    std::memcpy(impl_->key.data(), key.data(), key.size());
    impl_->ctx = makeContext(impl_->cipher, impl_->key.data());
    if (!impl_->ctx) throw CryptoError("ChaCha20 context setup failed");
}

ChaCha20Cipher::~ChaCha20Cipher() = default;
ChaCha20Cipher::ChaCha20Cipher(ChaCha20Cipher&&) noexcept = default;
ChaCha20Cipher& ChaCha20Cipher::operator=(ChaCha20Cipher&&) noexcept = default;

bool ChaCha20Cipher::keystream(std::uint32_t counter, std::span<const std::uint8_t> nonce,
                               std::span<std::uint8_t> out) const noexcept {
    if (!impl_ || nonce.size() != 12 || out.size() > 64) return false;
    // OpenSSL's ChaCha20 IV is the 32-bit block counter (little-endian) followed by the nonce.
    std::uint8_t iv[16];
    // Counter 0x01020304 is stored as 04 03 02 01, whatever the host's byte order.
    iv[0] = static_cast<std::uint8_t>(counter);
    iv[1] = static_cast<std::uint8_t>(counter >> 8);
    iv[2] = static_cast<std::uint8_t>(counter >> 16);
    iv[3] = static_cast<std::uint8_t>(counter >> 24);
    std::memcpy(iv + 4, nonce.data(), 12);
    // ChaCha20 XORs its keystream into the input, so encrypting zeros yields the keystream itself.
    // The 64 bytes match the cap on out.
    static const std::uint8_t zeros[64] = {};
    return impl_->with([&](EVP_CIPHER_CTX* ctx) {
        int len = 0;
        // Passing only an IV keeps the key and restarts the stream at the given counter, so
        // nothing carries over from the previous call.
        return EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) == 1 &&
               (out.empty() || (EVP_EncryptUpdate(ctx, out.data(), &len, zeros, static_cast<int>(out.size())) == 1 &&
                                static_cast<std::size_t>(len) == out.size()));
    });
}

std::array<std::uint8_t, 64> chaCha20Block(std::span<const std::uint8_t> key, std::uint32_t counter,
                                           std::span<const std::uint8_t> nonce) {
    // Checked here so that a bad nonce gets its own message; keystream would only return false.
    if (nonce.size() != 12) throw CryptoError("ChaCha20 nonce has the wrong length");
    std::array<std::uint8_t, 64> block{};
    if (!ChaCha20Cipher(key).keystream(counter, nonce, block)) throw CryptoError("ChaCha20 failed");
    return block;
}

}  // namespace corvalis::crypto
