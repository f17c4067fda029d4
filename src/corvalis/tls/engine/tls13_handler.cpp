/*
 * Splits the byte stream of each encryption level into handshake messages, feeds them to the
 * client or server state machine and returns what the QUIC driver must do next. startHandshake
 * creates the machine for one role; processHandshakeData then buffers bytes, and drain passes
 * whole messages to dispatchClient or dispatchServer, which also copy negotiated results into this
 * object. A certificate may open a revocation check that the driver runs. Until
 * provideRevocationStatus or handleTimeout settles it, later messages stay buffered, and resume
 * then continues with them. Key updates and exporters work from the secrets saved along the way.
 */
#include "corvalis/tls/engine/tls13_handler.h"

#include <string>

#include "corvalis/common/crypto/digest.h"
#include "corvalis/common/crypto/hkdf.h"
#include "corvalis/tls/handshake_codec.h"
#include "corvalis/tls/new_session_ticket.h"
#include "corvalis/tls/tls_decode_error.h"
#include "corvalis/quic/crypto/key_material.h"
#include "corvalis/x509/key_exchange.h"
#include "corvalis/x509/revocation_checker.h"
#include "corvalis/x509/signing_key.h"
#include "corvalis/x509/x509_error.h"

namespace corvalis::tls {

namespace {

// Used twice for each check: as the timeout handed to the checker or driver, and as the distance
// from now to the deadline.
constexpr std::chrono::milliseconds revocationTimeout{5000};

std::string_view levelName(quic::EncryptionLevel level) {
    switch (level) {
        case quic::EncryptionLevel::initial: return "initial";
        case quic::EncryptionLevel::zeroRTT: return "zeroRTT";
        case quic::EncryptionLevel::handshake: return "handshake";
        case quic::EncryptionLevel::application: return "application";
    }
    return "";
}

// The level a message type must arrive at. An empty result skips the level check, so
// endOfEarlyData and messageHash go on to the dispatchers, whose default branch rejects them as
// unexpected.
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

// The length is encoded inside the label as well as requested from the expansion, so both must
// come from the same argument or the output would differ from the peer's.
Bytes exporterExpandLabel(crypto::DigestAlgorithm hash, ByteSpan secret, std::string_view label, ByteSpan context,
                          std::size_t length) {
    return crypto::hkdfExpand(hash, secret, crypto::buildHkdfLabel(label, context, length), length);
}

}  // namespace

// The first cast that matches decides, so a type has to stay ahead of any base class tested here.
// Errors that carry their own alert come first, and an exception of no listed type becomes
// internal_error.
TLSAlert alertFor(const std::exception& error) noexcept {
    if (const auto* e = dynamic_cast<const TLSHandshakeError*>(&error)) return e->toAlert();
    if (const auto* e = dynamic_cast<const TLSError*>(&error)) return e->toAlert();
    if (dynamic_cast<const TLSDecodeError*>(&error)) return TLSAlert(AlertLevel::fatal, AlertDescription::decodeError);
    if (dynamic_cast<const x509::KeyExchangeError*>(&error))
        return TLSAlert(AlertLevel::fatal, AlertDescription::illegalParameter);
    // A scheme that is not supported is a bad parameter, while the other kinds of signature
    // failure report decrypt_error, the alert TLS 1.3 uses when a signature cannot be verified.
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

// The monotonic clock is kept as a pointer, so it must outlive the handler. It times deadlines,
// while the wall clock goes to the state machines.
TLS13Handler::TLS13Handler(TLSConfiguration configuration, WallClock clock, const Clock& monotonicClock)
    : configuration_(std::move(configuration)), clock_(std::move(clock)), monotonicClock_(&monotonicClock) {}

// Builds the state machine from what has been configured so far. A client sends its transport
// parameters and ticket right here, so they must be set beforehand. A server produces nothing
// until a ClientHello arrives and reads its local parameters only then, but its ticket store is
// fixed by this call.
std::vector<TLSOutput> TLS13Handler::startHandshake(bool isClient) {
    isClientMode_ = isClient;
    if (isClient) {
        clientStateMachine_ = std::make_unique<ClientStateMachine>(clock_);
        auto result = clientStateMachine_->startHandshake(configuration_, localTransportParams_.value_or(Bytes{}),
                                                          resumptionTicket_, attemptEarlyData_);
        // Early data is attempted only when the ticket was offered with it (a ticket that has
        // expired, or whose suite is no longer offered, is not sent at all).
        is0RTTAttempted_ = false;
        for (const TLSOutput& output : result.outputs)
            if (const auto* keys = output.get<KeysAvailableInfo>(); keys && keys->level == quic::EncryptionLevel::zeroRTT)
                is0RTTAttempted_ = true;
        // The ClientHello goes ahead of the machine's other outputs, so a driver working in order
        // sends it before it acts on any early data keys.
        std::vector<TLSOutput> outputs{TLSOutput::handshakeData(std::move(result.clientHello), quic::EncryptionLevel::initial)};
        for (auto& output : result.outputs) outputs.push_back(std::move(output));
        return outputs;
    }
    serverStateMachine_ = std::make_unique<ServerStateMachine>(configuration_, serverTicketStore_, clock_);
    serverStateMachine_->peerTransportParametersCheck = peerTransportParametersCheck_;
    return {};
}

std::vector<TLSOutput> TLS13Handler::processHandshakeData(ByteSpan data, quic::EncryptionLevel level) {
    return processHandshakeData(data, level, monotonicClock_->now());
}

// Joins the new bytes to what this level had left over, drains the complete messages and stores
// the rest. Messages may therefore be split or merged in any way across calls, but the bytes of
// one level must arrive in order. Levels have separate buffers, so an unfinished message at one
// does not block another.
std::vector<TLSOutput> TLS13Handler::processHandshakeData(ByteSpan data, quic::EncryptionLevel level,
                                                          Instant now) {
    std::vector<TLSOutput> outputs;
    Bytes buffer = messageBuffers_[level];
    buffer.insert(buffer.end(), data.begin(), data.end());
    // The limit applies before parsing, to leftover and new bytes together. It also bounds what
    // can pile up while a revocation check holds messages back.
    if (buffer.size() > maxBufferedBytes) throw TLSError::internalError("Handshake buffer exceeded maximum size");
    std::size_t offset = 0;
    // While the driver checks revocation, later messages wait in their buffers.
    if (!pendingRevocation_) drain(buffer, offset, level, outputs, now);
    messageBuffers_[level] = Bytes(buffer.begin() + static_cast<std::ptrdiff_t>(offset), buffer.end());
    if (pendingRevocation_ && outputs.empty()) return {};
    return outputs;
}

// Consumes whole messages from offset onwards and leaves offset at the first unread byte, so the
// caller can keep the tail. It appends to outputs, which may already hold results from another
// level when resume calls it.
void TLS13Handler::drain(Bytes& buffer, std::size_t& offset, quic::EncryptionLevel level,
                         std::vector<TLSOutput>& outputs, Instant now) {
    const std::size_t producedBefore = outputs.size();
    // A header is 4 bytes, a type and a 3-byte body length. Given 20 bytes whose first header says
    // 10, the first message takes 14; the remaining 6 hold a second header, and if that says 50
    // the loop stops with offset at 14.
    while (buffer.size() - offset >= 4) {
        const ByteSpan rest(buffer.data() + offset, buffer.size() - offset);
        const HandshakeHeader header = HandshakeCodec::decodeHeader(rest).value();
        if (rest.size() < 4 + static_cast<std::size_t>(header.bodyLength)) {
            // More data is asked for only if this call has produced nothing else. A tail shorter
            // than a header ends the loop without this output.
            if (outputs.size() == producedBefore) outputs.push_back(TLSOutput::needMoreData());
            return;
        }
        const ByteSpan body = rest.subspan(4, header.bodyLength);
        // The check runs before dispatch, so a message sent under the wrong keys cannot change the
        // state machine. A Finished at the initial level, for instance, throws here.
        if (auto expected = expectedLevel(header.type); expected && *expected != level) {
            throw TLSError::unexpectedMessage("Message " + std::string(name(header.type)) + " received at " +
                                              std::string(levelName(level)) + " level, expected " +
                                              std::string(levelName(*expected)));
        }
        auto produced = isClientMode_ ? dispatchClient(header.type, body) : dispatchServer(header.type, body, now);
        offset += 4 + header.bodyLength;
        for (auto& output : produced) outputs.push_back(std::move(output));
        // The state machine has just processed the certificate, so a validated chain can be picked
        // up now. Returning while a check is pending leaves the messages behind it, such as
        // CertificateVerify, in the buffer.
        if (header.type == HandshakeType::certificate &&
            configuration_.revocationCheckMode.kind != x509::RevocationCheckMode::Kind::none) {
            if (auto request = revocationStep(now)) {
                // Copied before the move on the next line: the handler needs its own deadline and
                // mode after the driver has received the request.
                pendingRevocation_ = request;
                outputs.push_back(TLSOutput::revocationCheck(std::move(*request)));
                return;
            }
        }
    }
}

// Passes a message to the client machine and copies out what the handler's getters, key updates
// and exporter need later. Order of messages within a level is left to the machine; only types
// with no client meaning are rejected here.
std::vector<TLSOutput> TLS13Handler::dispatchClient(HandshakeType type, ByteSpan body) {
    if (!clientStateMachine_) throw TLSError::internalError("Client state machine not initialized");
    ClientStateMachine& machine = *clientStateMachine_;
    switch (type) {
        case HandshakeType::serverHello: return machine.processServerHello(body);
        case HandshakeType::encryptedExtensions: {
            auto outputs = machine.processEncryptedExtensions(body);
            // The server's transport parameters travel in EncryptedExtensions, so this is the
            // earliest point at which the client can publish them.
            if (auto parameters = machine.peerTransportParameters()) peerTransportParams_ = std::move(parameters);
            // Without an attempt the flag keeps its value, so acceptance is only taken from the
            // machine when early data was really offered.
            if (is0RTTAttempted_) is0RTTAccepted_ = machine.earlyDataAccepted();
            return outputs;
        }
        case HandshakeType::certificate: return machine.processCertificate(body);
        case HandshakeType::certificateRequest: return machine.processCertificateRequest(body);
        case HandshakeType::certificateVerify: return machine.processCertificateVerify(body);
        case HandshakeType::finished: {
            auto result = machine.processServerFinished(body);
            // The client's Finished is put ahead of the key outputs and still belongs to the
            // handshake level, although application keys become available in the same step.
            std::vector<TLSOutput> outputs{
                TLSOutput::handshakeData(std::move(result.clientFinished), quic::EncryptionLevel::handshake)};
            for (auto& output : result.outputs) {
                if (const auto* keys = output.get<KeysAvailableInfo>();
                    keys && keys->level == quic::EncryptionLevel::application) {
                    // Kept as the starting point for requestKeyUpdate, which derives each next
                    // generation from the current pair.
                    clientApplicationSecret_ = keys->clientSecret;
                    serverApplicationSecret_ = keys->serverSecret;
                }
                outputs.push_back(std::move(output));
            }
            exporterMasterSecret_ = machine.exporterMasterSecret();
            negotiatedSuite_ = machine.cipherSuite();
            negotiatedALPN_ = machine.negotiatedALPN();
            // Complete is not yet confirmed for a client: key updates stay refused until
            // confirmHandshake is called.
            handshakeComplete_ = true;
            return outputs;
        }
        case HandshakeType::newSessionTicket: {
            // A ticket after the handshake is recorded for resumption. One that does not parse
            // ends the connection with decode_error (RFC 8446 §6: the TLSDecodeError maps to
            // it); a well-formed one that cannot be used is dropped without failing it.
            if (!machine.isConnected()) (void)machine.processNewSessionTicket(body);
            // Decoding also stays outside the try, so that a malformed ticket is fatal while a
            // later failure to use a good one is not.
            NewSessionTicket ticket = NewSessionTicket::decode(body).value();
            try {
                (void)machine.processNewSessionTicket(body);
                NewSessionTicketInfo info{ticket, machine.resumptionMasterSecret().value_or(Bytes{}),
                                          machine.cipherSuite().value_or(CipherSuite::tls_aes_128_gcm_sha256),
                                          machine.negotiatedALPN(), machine.peerTransportParameters()};
                // A cache that throws is handled like an unusable ticket: the handshake goes on,
                // but no newSessionTicket output is returned.
                if (sessionCache_)
                    sessionCache_->storeTicket(ticket, info.resumptionMasterSecret, info.cipherSuite, info.alpn,
                                               sessionCacheIdentity_, info.transportParameters);
                return {TLSOutput::newSessionTicket(std::move(info))};
            } catch (const std::exception&) {
                return {};
            }
        }
        default:
            throw TLSError::unexpectedMessage("Unexpected message type " + std::string(name(type)) + " for client");
    }
}

// Server counterpart of dispatchClient. Most results are published after the ClientHello, but
// completion, the ALPN and 0-RTT acceptance wait for the client's Finished.
std::vector<TLSOutput> TLS13Handler::dispatchServer(HandshakeType type, ByteSpan body, Instant now) {
    if (!serverStateMachine_) throw TLSError::internalError("Server state machine not initialized");
    ServerStateMachine& machine = *serverStateMachine_;
    switch (type) {
        case HandshakeType::clientHello: {
            // Local transport parameters are read at this moment, so a server may set them after
            // startHandshake but must do so before the ClientHello. Unset parameters are passed as
            // empty bytes.
            auto [response, produced] = machine.processClientHello(body, localTransportParams_.value_or(Bytes{}), now);
            if (auto parameters = machine.peerTransportParameters()) peerTransportParams_ = std::move(parameters);
            std::vector<TLSOutput> outputs;
            // Handshake messages precede the machine's other outputs, each with the level the
            // machine chose for it.
            for (auto& [message, level] : response.messages) outputs.push_back(TLSOutput::handshakeData(message, level));
            for (auto& output : produced) {
                if (const auto* keys = output.get<KeysAvailableInfo>();
                    keys && keys->level == quic::EncryptionLevel::application) {
                    // A server can derive application secrets before the client's Finished, so
                    // they are saved here. requestKeyUpdate still refuses to use them until the
                    // handshake is complete and confirmed.
                    clientApplicationSecret_ = keys->clientSecret;
                    serverApplicationSecret_ = keys->serverSecret;
                }
                outputs.push_back(std::move(output));
            }
            exporterMasterSecret_ = machine.exporterMasterSecret();
            negotiatedSuite_ = machine.cipherSuite();
            return outputs;
        }
        case HandshakeType::certificate: return machine.processClientCertificate(body);
        case HandshakeType::certificateVerify: return machine.processClientCertificateVerify(body);
        case HandshakeType::finished: {
            auto outputs = machine.processClientFinished(body);
            negotiatedALPN_ = machine.negotiatedALPN();
            handshakeComplete_ = true;
            // For a QUIC server the handshake is confirmed as soon as it completes, so no call to
            // confirmHandshake is needed on this side.
            handshakeConfirmed_ = true;
            is0RTTAccepted_ = machine.earlyDataAccepted();
            return outputs;
        }
        default:
            throw TLSError::unexpectedMessage("Unexpected message type " + std::string(name(type)) + " for server");
    }
}

// Returns a request when the driver must go to the network, and nothing when the matter is settled
// or there is no chain to check. A bad status found locally is thrown, and so ends the drain loop.
std::optional<RevocationCheckRequest> TLS13Handler::revocationStep(Instant now) {
    // The validated chain is taken out, so a chain is checked at most once.
    std::optional<x509::ValidatedChain> chain;
    if (isClientMode_ && clientStateMachine_) chain = clientStateMachine_->takeValidatedChain();
    if (!isClientMode_ && serverStateMachine_) chain = serverStateMachine_->takeValidatedChain();
    // The check needs the certificate at index 0 and its issuer at index 1. A chain of one has no
    // separate issuer and is passed over.
    if (!chain || chain->chain.size() < 2) return std::nullopt;
    const auto& mode = configuration_.revocationCheckMode;
    // OCSP goes online only if the mode allows it, while best effort always may. Either also needs
    // a configured HTTP client; without one the decision falls to the local path below.
    const bool goesOnline = (mode.kind == x509::RevocationCheckMode::Kind::ocsp && mode.allowOnlineCheck) ||
                            mode.kind == x509::RevocationCheckMode::Kind::bestEffort;
    if (goesOnline && configuration_.revocationHTTPClient) {
        // The deadline is absolute, on the caller's monotonic time: a request made at 10 s expires
        // at 15 s, however often the driver polls in between.
        return RevocationCheckRequest{chain->chain[0], chain->chain[1], mode, revocationTimeout,
                                      configuration_.revocationHTTPClient, now + revocationTimeout};
    }
    // Every other case is decided without the network; the checker gets no HTTP client.
    acceptRevocationStatus(
        x509::RevocationChecker(mode, revocationTimeout, nullptr).checkRevocation(chain->chain[0], chain->chain[1]));
    return std::nullopt;
}

// Undetermined passes just as good does, whereas unknown fails the handshake just as revoked does.
// Whether an undetermined answer is tolerable has to be decided before the status gets here.
void TLS13Handler::acceptRevocationStatus(const x509::RevocationStatus& status) {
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

// Takes the driver's answer to a pending check and carries on with the buffered messages. Calling
// it with no check pending is an error, unlike handleTimeout, which then does nothing.
std::vector<TLSOutput> TLS13Handler::provideRevocationStatus(const x509::RevocationStatus& status,
                                                             Instant now) {
    if (!pendingRevocation_) throw TLSError::internalError("No revocation check pending");
    // From the deadline onwards the status is disregarded and the timeout rule decides, so the
    // outcome does not depend on whether the driver reports the answer or the timer first.
    if (now >= pendingRevocation_->deadline) return handleTimeout(now);
    // Must come before the reset: if it throws, the check stays pending and the messages held back
    // are not processed.
    acceptRevocationStatus(status);
    pendingRevocation_.reset();
    return resume(now);
}

// May be called at any time; before the deadline, or with nothing pending, it returns no outputs.
// A time equal to the deadline counts as expired.
std::vector<TLSOutput> TLS13Handler::handleTimeout(Instant now) {
    if (!pendingRevocation_ || now < pendingRevocation_->deadline) return {};
    // The fetch did not finish in time: the mode decides, as for any failed fetch.
    const auto& mode = pendingRevocation_->mode;
    const x509::RevocationError timeout = x509::RevocationError::timeout();
    // Only OCSP without soft fail turns a timeout into an error, and it leaves the check pending.
    // Under other modes the handshake continues as if the status had been acceptable.
    if (mode.kind == x509::RevocationCheckMode::Kind::ocsp && !mode.softFail) throw timeout;
    pendingRevocation_.reset();
    return resume(now);
}

// The driver's timer value. It is empty when no check is pending, so the timer should be read
// again after each call that may open or settle one.
std::optional<Instant> TLS13Handler::nextTimeout() const {
    if (!pendingRevocation_) return std::nullopt;
    return pendingRevocation_->deadline;
}

// Drains what was buffered during the check, lowest level first, so a waiting Finished is handled
// before application messages such as a NewSessionTicket. pendingRevocation_ must be cleared
// beforehand, or the loop would stop after the first buffer it drains.
std::vector<TLSOutput> TLS13Handler::resume(Instant now) {
    std::vector<TLSOutput> outputs;
    for (auto level : {quic::EncryptionLevel::initial, quic::EncryptionLevel::zeroRTT, quic::EncryptionLevel::handshake,
                       quic::EncryptionLevel::application}) {
        auto it = messageBuffers_.find(level);
        if (it == messageBuffers_.end() || it->second.size() < 4) continue;
        Bytes buffer = it->second;
        std::size_t offset = 0;
        const std::size_t before = outputs.size();
        drain(buffer, offset, level, outputs, now);
        // A message still incomplete here is not news to the driver.
        if (outputs.size() == before + 1 && outputs.back().get<NeedMoreData>()) outputs.pop_back();
        messageBuffers_[level] = Bytes(buffer.begin() + static_cast<std::ptrdiff_t>(offset), buffer.end());
        // One of the drained messages may itself have opened a new check. The remaining levels
        // then keep waiting, and the next resume picks them up.
        if (pendingRevocation_) break;
    }
    return outputs;
}

Bytes TLS13Handler::getLocalTransportParameters() const {
    return localTransportParams_.value_or(Bytes{});
}
void TLS13Handler::setLocalTransportParameters(const Bytes& parameters) {
    localTransportParams_ = parameters;
}
std::optional<Bytes> TLS13Handler::getPeerTransportParameters() const {
    return peerTransportParams_;
}
bool TLS13Handler::isHandshakeComplete() const {
    return handshakeComplete_;
}
bool TLS13Handler::isClient() const {
    return isClientMode_;
}
std::optional<std::string> TLS13Handler::negotiatedALPN() const {
    return negotiatedALPN_;
}
bool TLS13Handler::is0RTTAccepted() const {
    return is0RTTAccepted_;
}
bool TLS13Handler::is0RTTAttempted() const {
    return is0RTTAttempted_;
}
// Asks the active state machine each time rather than a saved flag, so it is false until
// startHandshake has created one.
bool TLS13Handler::isResumed() const {
    if (isClientMode_) return clientStateMachine_ && clientStateMachine_->pskUsed();
    return serverStateMachine_ && serverStateMachine_->pskUsed();
}
std::uint8_t TLS13Handler::keyPhase() const {
    return keyPhase_;
}
// Takes effect only at the next client startHandshake. Asking for early data does not ensure it:
// is0RTTAttempted tells whether early data keys were really produced.
void TLS13Handler::configureResumption(const SessionTicketData& ticket, bool attemptEarlyData) {
    resumptionTicket_ = ticket;
    attemptEarlyData_ = attemptEarlyData;
}
// The cache is consulted when a ticket arrives, so it may be set after the handshake has started.
// The identity is the key under which tickets are stored.
void TLS13Handler::setSessionCache(std::shared_ptr<ClientSessionCache> cache, std::string serverIdentity) {
    sessionCache_ = std::move(cache);
    sessionCacheIdentity_ = std::move(serverIdentity);
}
// The server machine receives the store when it is created, so this must be called before
// startHandshake to reach it.
void TLS13Handler::setServerTicketStore(std::shared_ptr<SessionTicketStore> store) {
    serverTicketStore_ = std::move(store);
}
Bytes TLS13Handler::issueSessionTicket(std::uint32_t maxEarlyDataSize, std::uint32_t lifetime) {
    if (!serverStateMachine_) throw TLSError::internalError("Server state machine not initialized");
    return serverStateMachine_->generateNewSessionTicket(maxEarlyDataSize, lifetime).second;
}

// The optional form for QUIC: a client, a missing store or an unfinished handshake gives no ticket
// instead of an exception.
std::optional<Bytes> TLS13Handler::issueQUICSessionTicket() {
    if (isClientMode_ || !serverTicketStore_ || !serverStateMachine_ || !serverStateMachine_->isConnected())
        return std::nullopt;
    // QUIC permits only 0xffffffff as the early data size in a ticket, since flow control sets the
    // real limit. A configured size of 16384 thus acts merely as a switch, and 0 issues a ticket
    // without early data.
    return issueSessionTicket(configuration_.maxEarlyDataSize != 0 ? 0xffffffffu : 0u);
}

// The peer is the server for a client and the client for a server, hence the differently named
// getters on the two machines. Before startHandshake the result is empty.
std::optional<std::vector<Bytes>> TLS13Handler::peerCertificates() const {
    if (isClientMode_) return clientStateMachine_ ? clientStateMachine_->peerCertificates() : std::nullopt;
    return serverStateMachine_ ? serverStateMachine_->clientCertificates() : std::nullopt;
}
std::optional<x509::X509Certificate> TLS13Handler::peerCertificate() const {
    if (isClientMode_) return clientStateMachine_ ? clientStateMachine_->peerCertificate() : std::nullopt;
    return serverStateMachine_ ? serverStateMachine_->clientCertificate() : std::nullopt;
}
std::any TLS13Handler::validatedPeerInfo() const {
    if (isClientMode_) return clientStateMachine_ ? clientStateMachine_->validatedPeerInfo() : std::any{};
    return serverStateMachine_ ? serverStateMachine_->validatedPeerInfo() : std::any{};
}

std::optional<CipherSuite> TLS13Handler::negotiatedCipherSuite() const { return negotiatedSuite_; }

// A call before completion is ignored and not remembered, so a client's driver has to call it
// again once the handshake is complete.
void TLS13Handler::confirmHandshake() {
    if (handshakeComplete_) handshakeConfirmed_ = true;
}

// Moves both directions to the next key generation and returns the new secrets for the driver to
// install. Each call builds on the last, so two calls give the second generation and bring the key
// phase back to where it began.
std::vector<TLSOutput> TLS13Handler::requestKeyUpdate() {
    if (!handshakeComplete_)
        throw TLSError::unexpectedMessage("Cannot request key update before handshake complete");
    // RFC 9001 section 6.1: no key update before the handshake is confirmed.
    if (!handshakeConfirmed_)
        throw TLSError::unexpectedMessage("Cannot request key update before handshake confirmed");
    if (!clientApplicationSecret_ || !serverApplicationSecret_)
        throw TLSError::internalError("Application secrets not available for key update");
    // QUIC updates keys with its own label (RFC 9001 section 6.1), never the TLS record layer's.
    // The suite's hash derives the next secrets (SHA-384 for AES-256-GCM).
    const auto suite = toQUICCipherSuite(negotiatedSuite_.value_or(CipherSuite::tls_aes_128_gcm_sha256));
    // The old secrets are overwritten, so packets of the previous phase can only be opened with
    // keys the driver has kept.
    clientApplicationSecret_ = quic::nextTrafficSecret(*clientApplicationSecret_, quicVersion_, suite);
    serverApplicationSecret_ = quic::nextTrafficSecret(*serverApplicationSecret_, quicVersion_, suite);
    // Flips between 0 and 1, matching the single key phase bit in a QUIC short header.
    keyPhase_ = static_cast<std::uint8_t>(1 - keyPhase_);
    return {TLSOutput::keysAvailable(KeysAvailableInfo{quic::EncryptionLevel::application, clientApplicationSecret_,
                                                       serverApplicationSecret_, suite})};
}

// Works in two steps: the label yields an intermediate secret from the exporter master secret, and
// the context hash with the wanted length yields the result. The same label, context and length
// give the same bytes on both ends.
Bytes TLS13Handler::exportKeyingMaterial(const std::string& label, const std::optional<Bytes>& context,
                                         std::size_t length) const {
    if (!handshakeComplete_)
        throw TLSError::unexpectedMessage("Cannot export keying material before handshake complete");
    if (!exporterMasterSecret_) throw TLSError::internalError("Exporter master secret not available");
    // RFC 8446 section 7.5, with the hash of the negotiated suite.
    const CipherSuite suite = negotiatedSuite_.value_or(CipherSuite::tls_aes_128_gcm_sha256);
    const crypto::DigestAlgorithm hash = hashAlgorithm(suite);
    // Serves as the context of the first step and also stands in for a missing context in the
    // second, so no context and an empty context export identical bytes.
    const Bytes emptyHash = transcriptHashOf(suite, ByteSpan{});
    try {
        // The intermediate secret has the length of the suite's hash, 48 bytes with SHA-384 and 32
        // with SHA-256, independent of the length requested.
        const Bytes derived = exporterExpandLabel(hash, *exporterMasterSecret_, label, emptyHash, hashLength(suite));
        const Bytes contextHash = context ? transcriptHashOf(suite, *context) : emptyHash;
        return exporterExpandLabel(hash, derived, "exporter", contextHash, length);
    } catch (const crypto::CryptoError&) {
        throw TLSError::internalError("Exporter label or length out of range");
    }
}

// Works before or after startHandshake: the saved copy supplies a machine created later, and an
// existing server machine is updated at once. It must be in place before the ClientHello is
// processed; a client does not use it.
void TLS13Handler::setPeerTransportParametersCheck(std::function<void(const Bytes&)> check) {
    peerTransportParametersCheck_ = std::move(check);
    if (serverStateMachine_) serverStateMachine_->peerTransportParametersCheck = peerTransportParametersCheck_;
}

}  // namespace corvalis::tls
