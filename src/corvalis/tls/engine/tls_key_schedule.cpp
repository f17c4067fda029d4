/*
 * Turns a pre-shared key, a key exchange secret and transcript hashes into the TLS 1.3 secrets.
 * TLSKeySchedule holds one secret and its stage: deriveEarlySecret, deriveHandshakeSecrets and
 * deriveApplicationSecrets replace both, while the const methods read them or work on a secret the
 * caller passes in. Labelled expansions go through hkdfExpandLabel, except the client and server
 * traffic pairs, which share one keyed expansion. Values that don't depend on the connection are
 * built on first use and shared by the process.
 */
#include "corvalis/tls/engine/tls_key_schedule.h"

#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "corvalis/common/crypto/hkdf.h"
#include "corvalis/common/crypto/hmac.h"
#include "corvalis/tls/engine/transcript_hash.h"

namespace corvalis::tls {

namespace {

using LabelKey = std::pair<std::string, std::size_t>;

// The length is part of the key because the label bytes encode it, so "key" for 16 and "key" for
// 32 are separate entries. Concurrent first callers wait for the static to be built; afterwards
// the map is only read, so lookups need no lock.
const std::map<LabelKey, Bytes>& precomputedLabels() {
    // Never destroyed: an event loop may still read it while the program ends.
    static const std::map<LabelKey, Bytes>& table = *new std::map<LabelKey, Bytes>([] {
        std::map<LabelKey, Bytes> t;
        const std::pair<const char*, std::size_t> pairs[] = {
            {"derived", 32}, {"derived", 48},     {"finished", 32}, {"finished", 48}, {"traffic upd", 32},
            {"traffic upd", 48}, {"key", 16}, {"key", 32}, {"iv", 12}};
        for (const auto& [label, length] : pairs) t[{label, length}] = hkdfLabel(label, {}, length);
        return t;
    }());
    return table;
}

/// What every full handshake of a hash computes alike: the hash of the empty string, the early
/// secret of no pre-shared key and the "derived" secret from it (public values, computed once).
struct NoPSKSecrets {
    Bytes emptyHash;
    Bytes early;
    Bytes derived;
};

// Chooses by hash length alone: 48 gives the SHA-384 set, anything else the SHA-256 set, which the
// ChaCha20 suite therefore shares. make must not use TLSKeySchedule::emptyHash, which would
// re-enter this function while the static is still being built.
const NoPSKSecrets& noPSKSecrets(std::size_t hashLength) {
    const auto make = [](CipherSuite of, std::size_t length) {
        NoPSKSecrets s;
        s.emptyHash = TranscriptHash(of).currentHash();
        const Bytes zeros(length, 0);
        s.early = crypto::hkdfExtract(hashAlgorithm(of), zeros, zeros);
        s.derived = hkdfExpandLabel(of, s.early, "derived", s.emptyHash, length);
        return s;
    };
    // Never destroyed: an event loop may still read it while the program ends.
    if (hashLength == 48) {
        static const NoPSKSecrets& sha384 = *new NoPSKSecrets(make(CipherSuite::tls_aes_256_gcm_sha384, 48));
        return sha384;
    }
    static const NoPSKSecrets& sha256 = *new NoPSKSecrets(make(CipherSuite::tls_aes_128_gcm_sha256, 32));
    return sha256;
}

}  // namespace

Bytes hkdfLabel(std::string_view label, ByteSpan context, std::size_t length) {
    return crypto::buildHkdfLabel(label, context, length);
}

Bytes hkdfExpandLabel(CipherSuite suite, ByteSpan secret, std::string_view label, ByteSpan context,
                      std::size_t length) {
    const auto algorithm = hashAlgorithm(suite);
    if (context.empty()) {
        const auto& table = precomputedLabels();
        // Only an exact pair of label and length hits: "finished" with 32 does, while "resumption"
        // with an empty nonce misses and is built below.
        auto it = table.find({std::string(label), length});
        if (it != table.end()) return crypto::hkdfExpand(algorithm, secret, it->second, length);
    }
    return crypto::hkdfExpand(algorithm, secret, hkdfLabel(label, context, length), length);
}

TLSKeySchedule::TLSKeySchedule(CipherSuite cipherSuite)
    : cipherSuite_(cipherSuite), hashLength_(cipherSuite == CipherSuite::tls_aes_256_gcm_sha384 ? 48 : 32) {}

Bytes TLSKeySchedule::emptyHash() const { return noPSKSecrets(hashLength_).emptyHash; }

std::pair<Bytes, Bytes> TLSKeySchedule::deriveSecretPair(ByteSpan secret, std::string_view firstLabel,
                                                         std::string_view secondLabel, ByteSpan transcriptHash) const {
    // The expansion writes straight into these buffers, so they need their full size beforehand;
    // the info strings are named locals so that they outlive the call.
    std::pair<Bytes, Bytes> out{Bytes(hashLength_), Bytes(hashLength_)};
    const Bytes firstInfo = hkdfLabel(firstLabel, transcriptHash, hashLength_);
    const Bytes secondInfo = hkdfLabel(secondLabel, transcriptHash, hashLength_);
    const crypto::HmacExpansion expansions[] = {{firstInfo, out.first}, {secondInfo, out.second}};
    crypto::hkdfExpandEach(hashAlgorithm(cipherSuite_), secret, expansions);
    return out;
}

Bytes TLSKeySchedule::hkdfExpandLabel(ByteSpan secret, std::string_view label, ByteSpan context,
                                      std::size_t length) const {
    // The qualifier is needed: inside the class the plain name finds this member, which hides the
    // free function.
    return tls::hkdfExpandLabel(cipherSuite_, secret, label, context, length);
}

Bytes TLSKeySchedule::deriveSecret(ByteSpan secret, std::string_view label, ByteSpan transcriptHash) const {
    return hkdfExpandLabel(secret, label, transcriptHash, hashLength_);
}

// The zero string is the salt and the pre-shared key the input. A present but empty key still
// counts as a key. The stage is not checked, so a call at any point replaces the secret and
// restarts the schedule here.
void TLSKeySchedule::deriveEarlySecret(const std::optional<Bytes>& psk) {
    if (psk) {
        const Bytes zeros(hashLength_, 0);
        secret_ = crypto::hkdfExtract(hashAlgorithm(cipherSuite_), zeros, *psk);
    } else {
        secret_ = noPSKSecrets(hashLength_).early;
    }
    earlyWithoutPSK_ = !psk;
    stage_ = Stage::earlySecret;
}

// The reference is to secret_ itself, so its content changes with the next stage. The initial
// stage is refused too: deriveEarlySecret must run first even without a pre-shared key.
const Bytes& TLSKeySchedule::requireEarly() const {
    if (stage_ != Stage::earlySecret)
        throw TLSKeyScheduleError(TLSKeyScheduleError::Kind::invalidState, "Expected early secret state");
    return secret_;
}

const Bytes& TLSKeySchedule::requireMaster() const {
    if (stage_ != Stage::masterSecret)
        throw TLSKeyScheduleError(TLSKeyScheduleError::Kind::invalidState, "Expected master secret state");
    return secret_;
}

Bytes TLSKeySchedule::deriveBinderKey(bool isResumption) const {
    return deriveSecret(requireEarly(), isResumption ? "res binder" : "ext binder", emptyHash());
}

Bytes TLSKeySchedule::deriveClientEarlyTrafficSecret(ByteSpan transcriptHash) const {
    return deriveSecret(requireEarly(), "c e traffic", transcriptHash);
}

Bytes TLSKeySchedule::deriveEarlyExporterMasterSecret(ByteSpan transcriptHash) const {
    return deriveSecret(requireEarly(), "e exp master", transcriptHash);
}

Bytes TLSKeySchedule::currentEarlySecret() const { return requireEarly(); }

std::pair<Bytes, Bytes> TLSKeySchedule::deriveHandshakeSecrets(ByteSpan sharedSecret, ByteSpan transcriptHash) {
    if (stage_ == Stage::handshakeSecret || stage_ == Stage::masterSecret)
        throw TLSKeyScheduleError(TLSKeyScheduleError::Kind::invalidState, "Already past early secret");
    // Skipping deriveEarlySecret is allowed and means no pre-shared key. secret_ is still empty in
    // that case, so the shared derived value has to stand in for it.
    const bool withoutPSK = stage_ == Stage::initial || earlyWithoutPSK_;
    const Bytes derived = withoutPSK ? noPSKSecrets(hashLength_).derived
                                     : deriveSecret(secret_, "derived", emptyHash());
    Bytes handshakeSecret = crypto::hkdfExtract(hashAlgorithm(cipherSuite_), derived, sharedSecret);
    auto result = deriveSecretPair(handshakeSecret, "c hs traffic", "s hs traffic", transcriptHash);
    // Secret and stage change only once both traffic secrets exist, so an exception during
    // derivation leaves the schedule at its earlier stage.
    secret_ = std::move(handshakeSecret);
    stage_ = Stage::handshakeSecret;
    return result;
}

// Replaces the handshake secret with the master secret, so a second call in a row throws. No new
// key material enters at this step: the extract takes zeros of hash length as input and the
// derived secret as salt.
std::pair<Bytes, Bytes> TLSKeySchedule::deriveApplicationSecrets(ByteSpan transcriptHash) {
    if (stage_ != Stage::handshakeSecret)
        throw TLSKeyScheduleError(TLSKeyScheduleError::Kind::invalidState, "Expected handshake secret state");
    const Bytes derived = deriveSecret(secret_, "derived", emptyHash());
    const Bytes zeros(hashLength_, 0);
    Bytes masterSecret = crypto::hkdfExtract(hashAlgorithm(cipherSuite_), derived, zeros);
    auto result = deriveSecretPair(masterSecret, "c ap traffic", "s ap traffic", transcriptHash);
    secret_ = std::move(masterSecret);
    stage_ = Stage::masterSecret;
    return result;
}

Bytes TLSKeySchedule::deriveExporterMasterSecret(ByteSpan transcriptHash) const {
    return deriveSecret(requireMaster(), "exp master", transcriptHash);
}

Bytes TLSKeySchedule::deriveResumptionMasterSecret(ByteSpan transcriptHash) const {
    return deriveSecret(requireMaster(), "res master", transcriptHash);
}

Bytes TLSKeySchedule::finishedKey(ByteSpan secret) const {
    return hkdfExpandLabel(secret, "finished", {}, hashLength_);
}

Bytes TLSKeySchedule::finishedVerifyData(ByteSpan finishedKey, ByteSpan transcriptHash) const {
    return crypto::hmac(hashAlgorithm(cipherSuite_), finishedKey, transcriptHash);
}

// Leaves the schedule untouched: the caller keeps the result and passes it in again for the
// following update.
Bytes TLSKeySchedule::nextApplicationSecret(ByteSpan secret) const {
    return hkdfExpandLabel(secret, "traffic upd", {}, hashLength_);
}

// The nonce is the context, so different nonces give different keys from one resumption master
// secret.
Bytes TLSKeySchedule::deriveResumptionPSK(ByteSpan resumptionMasterSecret, ByteSpan ticketNonce) const {
    return hkdfExpandLabel(resumptionMasterSecret, "resumption", ticketNonce, hashLength_);
}

// A 16 or 32 byte key and a 12 byte iv use the prebuilt labels; other lengths work but build
// theirs on each call.
TrafficKeys::TrafficKeys(ByteSpan secret, CipherSuite cipherSuite, std::size_t keyLength, std::size_t ivLength)
    : key(hkdfExpandLabel(cipherSuite, secret, "key", {}, keyLength)),
      iv(hkdfExpandLabel(cipherSuite, secret, "iv", {}, ivLength)) {}

}  // namespace corvalis::tls
