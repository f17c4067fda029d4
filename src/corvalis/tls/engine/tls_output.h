#pragma once
// What crosses the interface between the QUIC layer and the TLS engine: the outputs of a
// handshake step and the engine's own error with its mapping to a TLS alert.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include "corvalis/common/bytes.h"
#include "corvalis/quic/core/encryption_level.h"
#include "corvalis/quic/crypto/quic_cipher_suite.h"
#include "corvalis/tls/new_session_ticket.h"
#include "corvalis/tls/tls_alert.h"
#include "corvalis/tls/engine/engine_clock.h"
#include "corvalis/tls/tls_code_points.h"
#include "corvalis/x509/revocation.h"
#include "corvalis/x509/x509_certificate.h"

namespace corvalis::tls {

/// The packet protection of a negotiated suite: AES-128-GCM, AES-256-GCM (keys derived with
/// SHA-384) or ChaCha20-Poly1305.
quic::QUICCipherSuite toQUICCipherSuite(CipherSuite suite) noexcept;

/// SHA-384 digest for TLS_AES_256_GCM_SHA384, SHA-256 for every other suite.
Bytes transcriptHashOf(CipherSuite suite, ByteSpan bytes);

struct KeysAvailableInfo {
    quic::EncryptionLevel level = quic::EncryptionLevel::handshake;
    std::optional<Bytes> clientSecret;
    std::optional<Bytes> serverSecret;
    quic::QUICCipherSuite cipherSuite = quic::QUICCipherSuite::aes128GcmSha256;
    friend bool operator==(const KeysAvailableInfo&, const KeysAvailableInfo&) = default;
};

struct HandshakeCompleteInfo {
    std::optional<std::string> alpn;
    bool zeroRTTAccepted = false;
    std::optional<Bytes> resumptionTicket;
    friend bool operator==(const HandshakeCompleteInfo&, const HandshakeCompleteInfo&) = default;
};

struct NewSessionTicketInfo {
    NewSessionTicket ticket;
    Bytes resumptionMasterSecret;
    CipherSuite cipherSuite = CipherSuite::tls_aes_128_gcm_sha256;
    std::optional<std::string> alpn;
    /// The server's encoded transport parameters on this connection, for 0-RTT limits later.
    std::optional<Bytes> transportParameters;
    friend bool operator==(const NewSessionTicketInfo&, const NewSessionTicketInfo&) = default;
};

class TLSError : public std::runtime_error {
public:
    enum class Kind {
        handshakeFailed,
        certificateVerificationFailed,
        invalidTransportParameters,
        unexpectedMessage,
        internalError,
        noCipherSuiteMatch,
        noALPNMatch,
    };
    static TLSError handshakeFailed(std::uint8_t alert, std::string description);
    static TLSError certificateVerificationFailed(std::string message);
    static TLSError invalidTransportParameters(std::string message);
    static TLSError unexpectedMessage(std::string message);
    static TLSError internalError(std::string message);
    static TLSError noCipherSuiteMatch();
    static TLSError noALPNMatch();

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    /// The carried text (empty for the two cases without one).
    [[nodiscard]] const std::string& message() const noexcept { return message_; }
    [[nodiscard]] std::uint8_t alertCode() const noexcept { return alert_; }
    /// The alert that reports the error to the peer.
    [[nodiscard]] TLSAlert toAlert() const noexcept;
    friend bool operator==(const TLSError& a, const TLSError& b) noexcept {
        return a.kind_ == b.kind_ && a.message_ == b.message_ && a.alert_ == b.alert_;
    }

private:
    TLSError(Kind kind, std::string message, std::uint8_t alert = 0);
    Kind kind_;
    std::string message_;
    std::uint8_t alert_;
};

struct HandshakeDataOutput {
    Bytes data;
    quic::EncryptionLevel level = quic::EncryptionLevel::initial;
    friend bool operator==(const HandshakeDataOutput&, const HandshakeDataOutput&) = default;
};
struct NeedMoreData {
    friend bool operator==(const NeedMoreData&, const NeedMoreData&) = default;
};

/// The engine asks its driver whether the peer's certificate has been revoked. The online OCSP
/// fetch may take seconds, so the engine does not run it: the handshake waits, the driver runs
/// the check away from the connection's thread (run() does exactly the check the engine would)
/// and hands the status in with TLS13Handler::provideRevocationStatus. When the driver reports a
/// time at or past deadline without an answer (TLS13Handler::handleTimeout), the check counts as
/// timed out.
struct RevocationCheckRequest {
    x509::X509Certificate certificate;
    x509::X509Certificate issuer;
    x509::RevocationCheckMode mode;
    std::chrono::milliseconds timeout{5000};
    std::shared_ptr<x509::HTTPClient> httpClient;
    Instant deadline{};

    /// The revocation checker over this request: mode, time limit and HTTP client. It blocks on
    /// the network; never call it on the connection's thread.
    [[nodiscard]] x509::RevocationStatus run() const;

    friend bool operator==(const RevocationCheckRequest& a, const RevocationCheckRequest& b) {
        return a.certificate.derEncoded() == b.certificate.derEncoded() &&
               a.issuer.derEncoded() == b.issuer.derEncoded() && a.timeout == b.timeout &&
               a.deadline == b.deadline && a.httpClient == b.httpClient;
    }
};

/// One output of a handshake step.
class TLSOutput {
public:
    using Value = std::variant<HandshakeDataOutput, KeysAvailableInfo, HandshakeCompleteInfo, TLSError, TLSAlert,
                               NewSessionTicketInfo, NeedMoreData, RevocationCheckRequest>;
    static TLSOutput handshakeData(Bytes data, quic::EncryptionLevel level) {
        return TLSOutput(HandshakeDataOutput{std::move(data), level});
    }
    static TLSOutput keysAvailable(KeysAvailableInfo info) { return TLSOutput(std::move(info)); }
    static TLSOutput handshakeComplete(HandshakeCompleteInfo info) { return TLSOutput(std::move(info)); }
    static TLSOutput error(TLSError e) { return TLSOutput(std::move(e)); }
    static TLSOutput alert(TLSAlert a) { return TLSOutput(a); }
    static TLSOutput newSessionTicket(NewSessionTicketInfo info) { return TLSOutput(std::move(info)); }
    static TLSOutput needMoreData() { return TLSOutput(NeedMoreData{}); }
    static TLSOutput revocationCheck(RevocationCheckRequest request) { return TLSOutput(std::move(request)); }

    [[nodiscard]] const Value& value() const noexcept { return value_; }
    template <typename T>
    [[nodiscard]] const T* get() const noexcept {
        return std::get_if<T>(&value_);
    }
    friend bool operator==(const TLSOutput&, const TLSOutput&) = default;

private:
    explicit TLSOutput(Value value) : value_(std::move(value)) {}
    Value value_;
};

}  // namespace corvalis::tls
