#include "corvalis/tls/engine/tls13_handler.h"

#include <string>

#include "corvalis/common/crypto/digest.h"
#include "corvalis/common/crypto/hkdf.h"
#include "corvalis/tls/handshake_codec.h"
#include "corvalis/tls/new_session_ticket.h"
#include "corvalis/tls/tls_decode_error.h"
#include "corvalis/x509/key_exchange.h"
#include "corvalis/x509/revocation_checker.h"
#include "corvalis/x509/signing_key.h"
#include "corvalis/x509/x509_error.h"

namespace corvalis::tls {

namespace {

std::string_view levelName(quic::EncryptionLevel level) {
    switch (level) {
        case quic::EncryptionLevel::initial: return "initial";
        case quic::EncryptionLevel::zeroRTT: return "zeroRTT";
        case quic::EncryptionLevel::handshake: return "handshake";
        case quic::EncryptionLevel::application: return "application";
    }
    return "";
}

std::optional<quic::EncryptionLevel> expectedLevel(HandshakeType type) {
    switch (type) {
        case HandshakeType::clientHello:
        case HandshakeType::serverHello: return quic::EncryptionLevel::initial;
        case HandshakeType::encryptedExtensions:
        case HandshakeType::certificate:
        case HandshakeType::certificateRequest:
        case HandshakeType::certificateVerify:
        case HandshakeType::finished: return quic::EncryptionLevel::handshake;
        case HandshakeType::newSessionTicket:
        case HandshakeType::keyUpdate: return quic::EncryptionLevel::application;
        case HandshakeType::endOfEarlyData:
        case HandshakeType::messageHash: return std::nullopt;
    }
    return std::nullopt;
}

std::string_view reasonName(x509::RevocationReason reason) {
    switch (reason) {
        case x509::RevocationReason::unspecified: return "unspecified";
        case x509::RevocationReason::keyCompromise: return "keyCompromise";
        case x509::RevocationReason::caCompromise: return "caCompromise";
        case x509::RevocationReason::affiliationChanged: return "affiliationChanged";
        case x509::RevocationReason::superseded: return "superseded";
        case x509::RevocationReason::cessationOfOperation: return "cessationOfOperation";
        case x509::RevocationReason::certificateHold: return "certificateHold";
        case x509::RevocationReason::removeFromCRL: return "removeFromCRL";
        case x509::RevocationReason::privilegeWithdrawn: return "privilegeWithdrawn";
        case x509::RevocationReason::aaCompromise: return "aaCompromise";
    }
    return "unspecified";
}

Bytes exporterExpandLabel(ByteSpan secret, std::string_view label, ByteSpan context, std::size_t length) {
    return crypto::hkdfExpand(crypto::DigestAlgorithm::sha256, secret, crypto::buildHkdfLabel(label, context, length),
                              length);
}

}  // namespace

TLSAlert alertFor(const std::exception& error) noexcept {
    if (const auto* e = dynamic_cast<const TLSHandshakeError*>(&error)) return e->toAlert();
    if (const auto* e = dynamic_cast<const TLSError*>(&error)) return e->toAlert();
    if (dynamic_cast<const TLSDecodeError*>(&error)) return TLSAlert(AlertLevel::fatal, AlertDescription::decodeError);
    if (dynamic_cast<const x509::KeyExchangeError*>(&error))
        return TLSAlert(AlertLevel::fatal, AlertDescription::illegalParameter);
    if (const auto* e = dynamic_cast<const x509::SignatureError*>(&error)) {
        return TLSAlert(AlertLevel::fatal, e->kind() == x509::SignatureError::Kind::unsupportedScheme
                                               ? AlertDescription::illegalParameter
                                               : AlertDescription::decryptError);
    }
    if (dynamic_cast<const x509::X509Error*>(&error)) return TLSAlert(AlertLevel::fatal, AlertDescription::badCertificate);
    if (dynamic_cast<const x509::RevocationError*>(&error))
        return TLSAlert(AlertLevel::fatal, AlertDescription::badCertificate);
    // Malformed peer keys, shares and signatures surface from the crypto facade.
    if (dynamic_cast<const crypto::CryptoError*>(&error))
        return TLSAlert(AlertLevel::fatal, AlertDescription::illegalParameter);
    return TLSAlert(AlertLevel::fatal, AlertDescription::internalError);
}

TLS13Handler::TLS13Handler(TLSConfiguration configuration, WallClock clock, MonotonicClock monotonicClock)
    : configuration_(std::move(configuration)), clock_(std::move(clock)), monotonicClock_(std::move(monotonicClock)) {}

std::vector<TLSOutput> TLS13Handler::startHandshake(bool isClient) {
    std::lock_guard lock(mutex_);
    isClientMode_ = isClient;
    if (isClient) {
        clientStateMachine_ = std::make_unique<ClientStateMachine>(clock_);
        auto result = clientStateMachine_->startHandshake(configuration_, localTransportParams_.value_or(Bytes{}),
                                                          resumptionTicket_, attemptEarlyData_);
        is0RTTAttempted_ = attemptEarlyData_ && resumptionTicket_.has_value();
        std::vector<TLSOutput> outputs{TLSOutput::handshakeData(std::move(result.clientHello), quic::EncryptionLevel::initial)};
        for (auto& output : result.outputs) outputs.push_back(std::move(output));
        return outputs;
    }
    serverStateMachine_ = std::make_unique<ServerStateMachine>(configuration_, serverTicketStore_, clock_, monotonicClock_);
    return {};
}

std::vector<TLSOutput> TLS13Handler::processHandshakeData(ByteSpan data, quic::EncryptionLevel level) {
    std::vector<TLSOutput> outputs;
    bool certificateSeen = false;
    {
        std::lock_guard lock(mutex_);
        Bytes buffer = messageBuffers_[level];
        buffer.insert(buffer.end(), data.begin(), data.end());
        if (buffer.size() > maxBufferedBytes) throw TLSError::internalError("Handshake buffer exceeded maximum size");
        std::size_t offset = 0;
        while (buffer.size() - offset >= 4) {
            const ByteSpan rest(buffer.data() + offset, buffer.size() - offset);
            const HandshakeHeader header = HandshakeCodec::decodeHeader(rest).value();
            if (rest.size() < 4 + static_cast<std::size_t>(header.bodyLength)) {
                if (outputs.empty()) outputs.push_back(TLSOutput::needMoreData());
                break;
            }
            const ByteSpan body = rest.subspan(4, header.bodyLength);
            offset += 4 + header.bodyLength;
            if (auto expected = expectedLevel(header.type); expected && *expected != level) {
                throw TLSError::unexpectedMessage("Message " + std::string(name(header.type)) + " received at " +
                                                  std::string(levelName(level)) + " level, expected " +
                                                  std::string(levelName(*expected)));
            }
            auto produced = isClientMode_ ? dispatchClient(header.type, body) : dispatchServer(header.type, body);
            for (auto& output : produced) outputs.push_back(std::move(output));
            if (header.type == HandshakeType::certificate) certificateSeen = true;
        }
        messageBuffers_[level] = Bytes(buffer.begin() + static_cast<std::ptrdiff_t>(offset), buffer.end());
    }
    if (certificateSeen && configuration_.revocationCheckMode.kind != x509::RevocationCheckMode::Kind::none)
        runRevocationCheck();
    return outputs;
}

std::vector<TLSOutput> TLS13Handler::dispatchClient(HandshakeType type, ByteSpan body) {
    if (!clientStateMachine_) throw TLSError::internalError("Client state machine not initialized");
    ClientStateMachine& machine = *clientStateMachine_;
    switch (type) {
        case HandshakeType::serverHello: return machine.processServerHello(body);
        case HandshakeType::encryptedExtensions: {
            auto outputs = machine.processEncryptedExtensions(body);
            if (auto parameters = machine.peerTransportParameters()) peerTransportParams_ = std::move(parameters);
            if (is0RTTAttempted_) is0RTTAccepted_ = machine.earlyDataAccepted();
            return outputs;
        }
        case HandshakeType::certificate: return machine.processCertificate(body);
        case HandshakeType::certificateRequest: return machine.processCertificateRequest(body);
        case HandshakeType::certificateVerify: return machine.processCertificateVerify(body);
        case HandshakeType::finished: {
            auto result = machine.processServerFinished(body);
            std::vector<TLSOutput> outputs{
                TLSOutput::handshakeData(std::move(result.clientFinished), quic::EncryptionLevel::handshake)};
            for (auto& output : result.outputs) {
                if (const auto* keys = output.get<KeysAvailableInfo>();
                    keys && keys->level == quic::EncryptionLevel::application) {
                    clientApplicationSecret_ = keys->clientSecret;
                    serverApplicationSecret_ = keys->serverSecret;
                }
                outputs.push_back(std::move(output));
            }
            exporterMasterSecret_ = machine.exporterMasterSecret();
            negotiatedALPN_ = machine.negotiatedALPN();
            handshakeComplete_ = true;
            return outputs;
        }
        case HandshakeType::newSessionTicket: {
            // A ticket after the handshake is recorded for resumption; one that cannot be used is
            // dropped without failing the connection.
            if (!machine.isConnected()) (void)machine.processNewSessionTicket(body);
            try {
                (void)machine.processNewSessionTicket(body);
                NewSessionTicket ticket = NewSessionTicket::decode(body).value();
                NewSessionTicketInfo info{ticket, machine.resumptionMasterSecret().value_or(Bytes{}),
                                          machine.cipherSuite().value_or(CipherSuite::tls_aes_128_gcm_sha256),
                                          machine.negotiatedALPN()};
                if (sessionCache_)
                    sessionCache_->storeTicket(ticket, info.resumptionMasterSecret, info.cipherSuite, info.alpn,
                                               sessionCacheIdentity_);
                return {TLSOutput::newSessionTicket(std::move(info))};
            } catch (const std::exception&) {
                return {};
            }
        }
        default:
            throw TLSError::unexpectedMessage("Unexpected message type " + std::string(name(type)) + " for client");
    }
}

std::vector<TLSOutput> TLS13Handler::dispatchServer(HandshakeType type, ByteSpan body) {
    if (!serverStateMachine_) throw TLSError::internalError("Server state machine not initialized");
    ServerStateMachine& machine = *serverStateMachine_;
    switch (type) {
        case HandshakeType::clientHello: {
            auto [response, produced] = machine.processClientHello(body, localTransportParams_.value_or(Bytes{}));
            if (auto parameters = machine.peerTransportParameters()) peerTransportParams_ = std::move(parameters);
            std::vector<TLSOutput> outputs;
            for (auto& [message, level] : response.messages) outputs.push_back(TLSOutput::handshakeData(message, level));
            for (auto& output : produced) {
                if (const auto* keys = output.get<KeysAvailableInfo>();
                    keys && keys->level == quic::EncryptionLevel::application) {
                    clientApplicationSecret_ = keys->clientSecret;
                    serverApplicationSecret_ = keys->serverSecret;
                }
                outputs.push_back(std::move(output));
            }
            exporterMasterSecret_ = machine.exporterMasterSecret();
            return outputs;
        }
        case HandshakeType::certificate: return machine.processClientCertificate(body);
        case HandshakeType::certificateVerify: return machine.processClientCertificateVerify(body);
        case HandshakeType::finished: {
            auto outputs = machine.processClientFinished(body);
            negotiatedALPN_ = machine.negotiatedALPN();
            handshakeComplete_ = true;
            is0RTTAccepted_ = machine.earlyDataAccepted();
            return outputs;
        }
        default:
            throw TLSError::unexpectedMessage("Unexpected message type " + std::string(name(type)) + " for server");
    }
}

void TLS13Handler::runRevocationCheck() {
    std::optional<x509::ValidatedChain> chain;
    {
        std::lock_guard lock(mutex_);
        if (isClientMode_ && clientStateMachine_) chain = clientStateMachine_->takeValidatedChain();
        if (!isClientMode_ && serverStateMachine_) chain = serverStateMachine_->takeValidatedChain();
    }
    if (!chain || chain->chain.size() < 2) return;
    const x509::RevocationChecker checker(configuration_.revocationCheckMode, std::chrono::seconds(5),
                                          configuration_.revocationHTTPClient);
    const x509::RevocationStatus status = checker.checkRevocation(chain->chain[0], chain->chain[1]);
    switch (status.kind) {
        case x509::RevocationStatus::Kind::good:
        case x509::RevocationStatus::Kind::undetermined: return;
        case x509::RevocationStatus::Kind::unknown:
            throw TLSHandshakeError(TLSHandshakeError::Kind::certificateVerificationFailed,
                                    "Certificate revocation status unknown");
        case x509::RevocationStatus::Kind::revoked:
            throw TLSHandshakeError(
                TLSHandshakeError::Kind::certificateVerificationFailed,
                "Certificate revoked (reason: " +
                    std::string(status.reason ? reasonName(*status.reason) : std::string_view("unspecified")) + ")");
    }
}

Bytes TLS13Handler::getLocalTransportParameters() const {
    std::lock_guard lock(mutex_);
    return localTransportParams_.value_or(Bytes{});
}
void TLS13Handler::setLocalTransportParameters(const Bytes& parameters) {
    std::lock_guard lock(mutex_);
    localTransportParams_ = parameters;
}
std::optional<Bytes> TLS13Handler::getPeerTransportParameters() const {
    std::lock_guard lock(mutex_);
    return peerTransportParams_;
}
bool TLS13Handler::isHandshakeComplete() const {
    std::lock_guard lock(mutex_);
    return handshakeComplete_;
}
bool TLS13Handler::isClient() const {
    std::lock_guard lock(mutex_);
    return isClientMode_;
}
std::optional<std::string> TLS13Handler::negotiatedALPN() const {
    std::lock_guard lock(mutex_);
    return negotiatedALPN_;
}
bool TLS13Handler::is0RTTAccepted() const {
    std::lock_guard lock(mutex_);
    return is0RTTAccepted_;
}
bool TLS13Handler::is0RTTAttempted() const {
    std::lock_guard lock(mutex_);
    return is0RTTAttempted_;
}
std::uint8_t TLS13Handler::keyPhase() const {
    std::lock_guard lock(mutex_);
    return keyPhase_;
}
void TLS13Handler::configureResumption(const SessionTicketData& ticket, bool attemptEarlyData) {
    std::lock_guard lock(mutex_);
    resumptionTicket_ = ticket;
    attemptEarlyData_ = attemptEarlyData;
}
void TLS13Handler::setSessionCache(std::shared_ptr<ClientSessionCache> cache, std::string serverIdentity) {
    std::lock_guard lock(mutex_);
    sessionCache_ = std::move(cache);
    sessionCacheIdentity_ = std::move(serverIdentity);
}
void TLS13Handler::setServerTicketStore(std::shared_ptr<SessionTicketStore> store) {
    std::lock_guard lock(mutex_);
    serverTicketStore_ = std::move(store);
}
Bytes TLS13Handler::issueSessionTicket(std::uint32_t maxEarlyDataSize, std::uint32_t lifetime) {
    std::lock_guard lock(mutex_);
    if (!serverStateMachine_) throw TLSError::internalError("Server state machine not initialized");
    return serverStateMachine_->generateNewSessionTicket(maxEarlyDataSize, lifetime).second;
}

std::optional<std::vector<Bytes>> TLS13Handler::peerCertificates() const {
    std::lock_guard lock(mutex_);
    if (isClientMode_) return clientStateMachine_ ? clientStateMachine_->peerCertificates() : std::nullopt;
    return serverStateMachine_ ? serverStateMachine_->clientCertificates() : std::nullopt;
}
std::optional<x509::X509Certificate> TLS13Handler::peerCertificate() const {
    std::lock_guard lock(mutex_);
    if (isClientMode_) return clientStateMachine_ ? clientStateMachine_->peerCertificate() : std::nullopt;
    return serverStateMachine_ ? serverStateMachine_->clientCertificate() : std::nullopt;
}
std::any TLS13Handler::validatedPeerInfo() const {
    std::lock_guard lock(mutex_);
    if (isClientMode_) return clientStateMachine_ ? clientStateMachine_->validatedPeerInfo() : std::any{};
    return serverStateMachine_ ? serverStateMachine_->validatedPeerInfo() : std::any{};
}

std::vector<TLSOutput> TLS13Handler::requestKeyUpdate() {
    std::lock_guard lock(mutex_);
    if (!handshakeComplete_)
        throw TLSError::unexpectedMessage("Cannot request key update before handshake complete");
    if (!clientApplicationSecret_ || !serverApplicationSecret_)
        throw TLSError::internalError("Application secrets not available for key update");
    clientApplicationSecret_ = keySchedule_.nextApplicationSecret(*clientApplicationSecret_);
    serverApplicationSecret_ = keySchedule_.nextApplicationSecret(*serverApplicationSecret_);
    keyPhase_ = static_cast<std::uint8_t>(1 - keyPhase_);
    return {TLSOutput::keysAvailable(KeysAvailableInfo{quic::EncryptionLevel::application, clientApplicationSecret_,
                                                       serverApplicationSecret_,
                                                       toQUICCipherSuite(keySchedule_.cipherSuite())})};
}

Bytes TLS13Handler::exportKeyingMaterial(const std::string& label, const std::optional<Bytes>& context,
                                         std::size_t length) const {
    std::lock_guard lock(mutex_);
    if (!handshakeComplete_)
        throw TLSError::unexpectedMessage("Cannot export keying material before handshake complete");
    if (!exporterMasterSecret_) throw TLSError::internalError("Exporter master secret not available");
    const auto emptyHash = crypto::sha256(ByteSpan{});
    try {
        const Bytes derived = exporterExpandLabel(*exporterMasterSecret_, label, emptyHash, 32);
        const auto contextHash = context ? crypto::sha256(*context) : emptyHash;
        return exporterExpandLabel(derived, "exporter", contextHash, length);
    } catch (const crypto::CryptoError&) {
        throw TLSError::internalError("Exporter label or length out of range");
    }
}

}  // namespace corvalis::tls
