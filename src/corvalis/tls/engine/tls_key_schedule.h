#pragma once
// The TLS 1.3 key schedule (RFC 8446 section 7.1) with the label prefix "tls13 ".
// Secrets are byte strings of the suite's hash length.
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "corvalis/common/bytes.h"
#include "corvalis/tls/tls_code_points.h"

namespace corvalis::tls {

class TLSKeyScheduleError : public std::runtime_error {
public:
    enum class Kind { invalidState, keyDerivationFailed };
    TLSKeyScheduleError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    [[nodiscard]] Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

/// HKDF-Expand-Label with the hash of the suite; the common labels with an empty context
/// come from a table built once per process.
Bytes hkdfExpandLabel(CipherSuite suite, ByteSpan secret, std::string_view label, ByteSpan context,
                      std::size_t length);

/// The HkdfLabel structure of RFC 8446 section 7.1.
Bytes hkdfLabel(std::string_view label, ByteSpan context, std::size_t length);

class TLSKeySchedule {
public:
    enum class Stage { initial, earlySecret, handshakeSecret, masterSecret };

    explicit TLSKeySchedule(CipherSuite cipherSuite = CipherSuite::tls_aes_128_gcm_sha256);

    [[nodiscard]] CipherSuite cipherSuite() const noexcept { return cipherSuite_; }
    [[nodiscard]] std::size_t hashLength() const noexcept { return hashLength_; }
    [[nodiscard]] Stage stage() const noexcept { return stage_; }
    /// The hash of the empty string with the schedule's hash.
    [[nodiscard]] Bytes emptyHash() const;

    void deriveEarlySecret(const std::optional<Bytes>& psk);
    [[nodiscard]] Bytes deriveBinderKey(bool isResumption) const;
    [[nodiscard]] Bytes deriveClientEarlyTrafficSecret(ByteSpan transcriptHash) const;
    [[nodiscard]] Bytes deriveEarlyExporterMasterSecret(ByteSpan transcriptHash) const;
    [[nodiscard]] Bytes currentEarlySecret() const;
    /// (client, server) handshake traffic secrets from the ECDHE shared secret and the hash
    /// through the ServerHello.
    std::pair<Bytes, Bytes> deriveHandshakeSecrets(ByteSpan sharedSecret, ByteSpan transcriptHash);
    /// (client, server) application traffic secrets from the hash through the server Finished.
    std::pair<Bytes, Bytes> deriveApplicationSecrets(ByteSpan transcriptHash);
    [[nodiscard]] Bytes deriveExporterMasterSecret(ByteSpan transcriptHash) const;
    [[nodiscard]] Bytes deriveResumptionMasterSecret(ByteSpan transcriptHash) const;

    [[nodiscard]] Bytes finishedKey(ByteSpan secret) const;
    [[nodiscard]] Bytes finishedVerifyData(ByteSpan finishedKey, ByteSpan transcriptHash) const;
    [[nodiscard]] Bytes nextApplicationSecret(ByteSpan secret) const;
    [[nodiscard]] Bytes deriveResumptionPSK(ByteSpan resumptionMasterSecret, ByteSpan ticketNonce) const;
    [[nodiscard]] Bytes hkdfExpandLabel(ByteSpan secret, std::string_view label, ByteSpan context,
                                        std::size_t length) const;
    [[nodiscard]] Bytes deriveSecret(ByteSpan secret, std::string_view label, ByteSpan transcriptHash) const;

private:
    /// Two Derive-Secrets of one secret and transcript hash, the HMAC keyed once.
    [[nodiscard]] std::pair<Bytes, Bytes> deriveSecretPair(ByteSpan secret, std::string_view firstLabel,
                                                           std::string_view secondLabel,
                                                           ByteSpan transcriptHash) const;
    [[nodiscard]] const Bytes& requireEarly() const;
    [[nodiscard]] const Bytes& requireMaster() const;

    CipherSuite cipherSuite_;
    std::size_t hashLength_;
    Stage stage_ = Stage::initial;
    Bytes secret_;  // the secret of the current stage
    bool earlyWithoutPSK_ = false;  // the early secret is the one of no pre-shared key
};

/// Key and IV of a traffic secret.
struct TrafficKeys {
    Bytes key;
    Bytes iv;
    TrafficKeys(ByteSpan secret, CipherSuite cipherSuite, std::size_t keyLength, std::size_t ivLength);
};

}  // namespace corvalis::tls
