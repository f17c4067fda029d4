/*
 * Computes and checks PSK binders with the hash of one cipher suite. The chain runs from the early
 * secret to binderKey, from that to a finished key, and then to an HMAC over the transcript hash.
 * Each step picks its digest through digestOf, so output lengths stay consistent along the chain.
 */
#include "corvalis/tls/psk_binder_helper.h"

#include "corvalis/common/crypto/digest.h"
#include "corvalis/common/crypto/hkdf.h"
#include "corvalis/common/crypto/hmac.h"

namespace corvalis::tls {

namespace {
crypto::DigestAlgorithm digestOf(CipherSuite suite) {
    return suite == CipherSuite::tls_aes_256_gcm_sha384 ? crypto::DigestAlgorithm::sha384
                                                        : crypto::DigestAlgorithm::sha256;
}
}  // namespace

std::size_t PSKBinderHelper::hashLength() const noexcept { return crypto::hashLength(digestOf(cipherSuite)); }

Bytes PSKBinderHelper::hashOfEmptyString() const {
    // Finishing without feeding any data yields the hash of the empty string.
    crypto::Hasher hasher(digestOf(cipherSuite));
    Bytes out(hasher.digestSize());
    hasher.finish(out);
    return out;
}

Bytes PSKBinderHelper::hkdfExpandLabel(ByteSpan secret, std::string_view label, ByteSpan context,
                                       std::size_t length) const {
    return crypto::hkdfExpandLabel(digestOf(cipherSuite), secret, label, context, length);
}

Bytes PSKBinderHelper::hmac(ByteSpan key, ByteSpan data) const {
    return crypto::hmac(digestOf(cipherSuite), key, data);
}

bool PSKBinderHelper::constantTimeCompare(ByteSpan a, ByteSpan b) { return crypto::constantTimeEqual(a, b); }

Bytes PSKBinderHelper::binderKey(ByteSpan earlySecret, bool isResumption) const {
    // The two labels give different keys from the same secret, so a resumption binder does not
    // verify as an external one.
    return hkdfExpandLabel(earlySecret, isResumption ? "res binder" : "ext binder", hashOfEmptyString(),
                           hashLength());
}

Bytes PSKBinderHelper::binder(ByteSpan binderKey, ByteSpan transcriptHash) const {
    // The context here is truly empty, unlike in binderKey, where it is the hash of an empty
    // string.
    const Bytes finishedKey = hkdfExpandLabel(binderKey, "finished", {}, hashLength());
    return hmac(finishedKey, transcriptHash);
}

bool PSKBinderHelper::isValidBinder(ByteSpan binderKey, ByteSpan transcriptHash, ByteSpan expected) const {
    // An early-exit comparison would reveal through its timing how many leading bytes match.
    return constantTimeCompare(binder(binderKey, transcriptHash), expected);
}

}  // namespace corvalis::tls
