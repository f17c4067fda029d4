/*
 * Keeps a running hash of the handshake, with the hash chosen by the suite. Messages are fed in
 * order through update or updateRaw, and currentHash can be read between them without ending the
 * run.
 */
#include "corvalis/tls/engine/transcript_hash.h"

namespace corvalis::tls {

crypto::DigestAlgorithm hashAlgorithm(CipherSuite suite) noexcept {
    return suite == CipherSuite::tls_aes_256_gcm_sha384 ? crypto::DigestAlgorithm::sha384
                                                        : crypto::DigestAlgorithm::sha256;
}

TranscriptHash::TranscriptHash() : TranscriptHash(CipherSuite::tls_aes_128_gcm_sha256) {}

// hashLength_ is read from hasher_, so hasher_ must stay declared before it in the class.
TranscriptHash::TranscriptHash(CipherSuite cipherSuite)
    : hasher_(hashAlgorithm(cipherSuite)), hashLength_(hasher_.digestSize()) {}

TranscriptHash::TranscriptHash(const TranscriptHash& other)
    : hasher_(other.hasher_.clone()), messageCount_(other.messageCount_), hashLength_(other.hashLength_) {}

TranscriptHash& TranscriptHash::operator=(const TranscriptHash& other) {
    if (this != &other) {
        hasher_ = other.hasher_.clone();
        messageCount_ = other.messageCount_;
        hashLength_ = other.hashLength_;
    }
    return *this;
}

void TranscriptHash::update(ByteSpan message) {
    hasher_.update(message);
    ++messageCount_;
}

void TranscriptHash::updateRaw(ByteSpan bytes) { hasher_.update(bytes); }

// Finishes a clone, because finishing the running hasher would end it. With nothing added yet, the
// result is the hash of the empty string, which noPSKSecrets relies on.
Bytes TranscriptHash::currentHash() const {
    crypto::Hasher copy = hasher_.clone();
    Bytes out(hashLength_);
    copy.finish(out);
    return out;
}

// A 32-byte hash gives a 36-byte message with the header 254, 0, 0, 32. The length fills just the
// last header byte, so the hash must stay below 256 bytes. The message is counted, so count()
// starts at 1.
TranscriptHash TranscriptHash::fromMessageHash(ByteSpan clientHello1Hash, CipherSuite cipherSuite) {
    TranscriptHash transcript(cipherSuite);
    Bytes synthetic{static_cast<std::uint8_t>(HandshakeType::messageHash), 0, 0,
                    static_cast<std::uint8_t>(clientHello1Hash.size())};
    synthetic.insert(synthetic.end(), clientHello1Hash.begin(), clientHello1Hash.end());
    transcript.update(synthetic);
    return transcript;
}

}  // namespace corvalis::tls
