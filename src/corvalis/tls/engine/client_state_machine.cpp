/*
 * Drives the client side of a TLS 1.3 handshake for QUIC. startHandshake builds the ClientHello;
 * after it, each process method takes one message body, checks handshakeState_, updates context_
 * and returns keys or bytes to send. The order is ServerHello, possibly after one
 * HelloRetryRequest, then EncryptedExtensions, an optional CertificateRequest, Certificate,
 * CertificateVerify and Finished; an accepted ticket goes from EncryptedExtensions straight to
 * Finished. All steps share the transcript hash and key schedule in context_, so the point at
 * which a message is added decides which secrets and signatures cover it. Once connected,
 * NewSessionTicket bodies become data for a later startHandshake.
 */
#include "corvalis/tls/engine/client_state_machine.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "corvalis/common/crypto/random.h"
#include "corvalis/tls/certificate.h"
#include "corvalis/tls/certificate_request.h"
#include "corvalis/tls/certificate_verify.h"
#include "corvalis/tls/client_hello.h"
#include "corvalis/tls/encrypted_extensions.h"
#include "corvalis/tls/finished.h"
#include "corvalis/tls/handshake_codec.h"
#include "corvalis/tls/new_session_ticket.h"
#include "corvalis/tls/server_hello.h"
#include "corvalis/x509/x509_error.h"
#include "corvalis/x509/x509_validator.h"

namespace corvalis::tls {

namespace {

using Kind = TLSHandshakeError::Kind;
// 16 MiB, the ceiling applied to the size a ticket allows: a ticket carrying 0xFFFFFFFF is cut to
// this value.
constexpr std::uint32_t maxClientEarlyData = 16777216;
/// cookie (RFC 8446 section 4.2.2); the codec keeps its body as an unknown extension.
constexpr std::uint16_t cookieExtensionType = 44;

// The part common to both ClientHellos, in which only the key share differs; the second hello must
// otherwise repeat the first. Ticket extensions are left to the callers, because pre_shared_key
// has to be the last extension of the message.
std::vector<TLSExtension> baseExtensions(const TLSConfiguration& configuration, const KeyShareEntry& share,
                                         const Bytes& transportParameters) {
    std::vector<TLSExtension> extensions;
    extensions.push_back(TLSExtension::supportedVersionsClient({TLSConstants::version13}));
    // processServerHello accepts just these two groups in a HelloRetryRequest, so the two places
    // must change together.
    extensions.push_back(TLSExtension::supportedGroupsList({NamedGroup::x25519, NamedGroup::secp256r1}));
    extensions.push_back(TLSExtension::signatureAlgorithmsList(
        {SignatureScheme::ecdsa_secp256r1_sha256, SignatureScheme::ecdsa_secp384r1_sha384, SignatureScheme::ed25519}));
    // One share goes out. A server that wants the other group has to ask for it with a
    // HelloRetryRequest.
    extensions.push_back(TLSExtension::keyShareClient({share}));
    if (!configuration.alpnProtocols.empty())
        extensions.push_back(TLSExtension::alpnProtocols(configuration.alpnProtocols));
    // An IP address is never a server name (RFC 6066 section 3): the extension names host names
    // only, and the certificate is still checked against the address.
    if (configuration.serverName && !x509::parseIPAddressLiteral(*configuration.serverName))
        extensions.emplace_back(ServerNameExtension{configuration.serverName});
    extensions.emplace_back(QUICTransportParametersExtension{transportParameters});
    return extensions;
}

bool offers(const std::vector<CipherSuite>& suites, CipherSuite suite) {
    return std::find(suites.begin(), suites.end(), suite) != suites.end();
}

// A PSK is bound to a hash, not to a full suite, so a ticket can be resumed under another suite
// with the same hash, as with AES-128-GCM and ChaCha20-Poly1305, both on SHA-256.
bool sameHash(CipherSuite a, CipherSuite b) { return hashAlgorithm(a) == hashAlgorithm(b); }

// A shorter input leaves zeros at the end and a longer one is cut, so the copy never runs past
// either side.
Random toRandom(const Bytes& bytes) {
    Random random{};
    std::copy_n(bytes.begin(), std::min(bytes.size(), random.size()), random.begin());
    return random;
}

}  // namespace

ClientStateMachine::ClientStateMachine(WallClock clock) : clock_(std::move(clock)) {}

// Works once per object: the state leaves start here and no later step returns to it. A usable
// ticket yields a PSK offer, and early data if asked for and allowed; a ticket that is unsuitable
// or too old is passed over without an error and a full handshake follows.
ClientStateMachine::StartResult ClientStateMachine::startHandshake(const TLSConfiguration& configuration,
                                                                   const Bytes& transportParameters,
                                                                   const std::optional<SessionTicketData>& sessionTicket,
                                                                   bool attemptEarlyData) {
    if (handshakeState_ != ClientHandshakeState::start)
        throw TLSHandshakeError(Kind::unexpectedMessage, "Handshake already started");
    configuration_ = configuration;
    context_.localTransportParameters = transportParameters;
    context_.sessionTicket = sessionTicket;

    auto keyExchange = std::make_shared<const x509::KeyExchange>(x509::KeyExchange::generate(NamedGroup::x25519));
    // Kept because its private half is needed again when the server's share arrives in
    // processServerHello.
    context_.keyExchange = keyExchange;
    context_.clientRandom = crypto::randomBytes(32);
    // QUIC does not use the TLS compatibility mode, so the session id is empty, and the server's
    // echo is later compared with this value.
    context_.sessionID = Bytes{};

    std::vector<TLSExtension> extensions =
        baseExtensions(configuration_, keyExchange->keyShareEntry(), transportParameters);
    const Random random = toRandom(*context_.clientRandom);
    Bytes message;

    // Only tickets of a suite this client negotiates are offered; the ticket's suite then comes
    // first, so that a server that can resumes with it (and may accept early data).
    offeredSuites_.clear();
    std::optional<std::uint32_t> obfuscatedAge;
    if (sessionTicket && offers(configuration_.cipherSuites, sessionTicket->cipherSuite))
        obfuscatedAge = ticketAge(*sessionTicket);
    // With configured suites A, B, C and a ticket of B, the offer becomes B, A, C. The check in
    // the loop keeps B from appearing twice.
    if (obfuscatedAge) offeredSuites_.push_back(sessionTicket->cipherSuite);
    for (CipherSuite suite : configuration_.cipherSuites)
        if (!offers(offeredSuites_, suite)) offeredSuites_.push_back(suite);
    if (obfuscatedAge) {
        const SessionTicketData& ticket = *sessionTicket;
        extensions.push_back(TLSExtension::pskKeyExchangeModesList({PskKeyExchangeMode::psk_dhe_ke}));
        // A size of 0 means that the ticket does not permit early data.
        if (attemptEarlyData && ticket.maxEarlyDataSize != 0) {
            extensions.push_back(TLSExtension::earlyDataClient());
            context_.earlyDataState.attemptingEarlyData = true;
            context_.earlyDataState.maxEarlyDataSize = std::min(ticket.maxEarlyDataSize, maxClientEarlyData);
        }
        // The steps build on each other: the early secret comes from the PSK, the binder key from
        // the early secret, and encodeWithBinder reads both the schedule and the binder key from
        // context_.
        context_.keySchedule = TLSKeySchedule(ticket.cipherSuite);
        context_.keySchedule.deriveEarlySecret(ticket.resumptionPSK);
        context_.cipherSuite = ticket.cipherSuite;
        context_.binderKey = context_.keySchedule.deriveBinderKey(true);
        message = encodeWithBinder(random, {}, offeredSuites_, std::move(extensions), ticket, *obfuscatedAge, nullptr);
        offeredPskCount_ = 1;
        // Derived only now because this secret covers the complete ClientHello, binder included.
        // The ticket's suite supplies the hash, since the server has not chosen one yet.
        if (context_.earlyDataState.attemptingEarlyData) {
            const Bytes secret =
                context_.keySchedule.deriveClientEarlyTrafficSecret(transcriptHashOf(ticket.cipherSuite, message));
            context_.clientEarlyTrafficSecret = secret;
            context_.earlyDataState.clientEarlyTrafficSecret = secret;
        }
    } else {
        message = ClientHello(random, {}, offeredSuites_, extensions).encodeAsHandshake();
    }
    context_.transcriptHash.update(message);
    // The raw bytes are kept because the server's suite may call for a different hash, and a
    // running hash cannot be converted into another.
    clientHello1_ = message;
    handshakeState_ = ClientHandshakeState::waitServerHello;

    std::vector<TLSOutput> outputs;
    if (context_.clientEarlyTrafficSecret && context_.cipherSuite) {
        // Only the client sends at the 0-RTT level, so the one secret fills both the client and
        // the server place.
        outputs.push_back(TLSOutput::keysAvailable(KeysAvailableInfo{quic::EncryptionLevel::zeroRTT,
                                                                     context_.clientEarlyTrafficSecret,
                                                                     context_.clientEarlyTrafficSecret,
                                                                     toQUICCipherSuite(*context_.cipherSuite)}));
    }
    return {std::move(message), std::move(outputs)};
}

std::optional<std::uint32_t> ClientStateMachine::ticketAge(const SessionTicketData& ticket) const {
    const double age = clock_() - ticket.receiveTime;
    // The negated test refuses NaN as well as a receiveTime that lies in the future. An age equal
    // to the lifetime already counts as expired.
    if (!(age >= 0) || age >= static_cast<double>(ticket.lifetime)) return std::nullopt;
    const double ageMs = std::floor(age * 1000.0);
    // Beyond 32 bits, about 49.7 days, the conversion below would be undefined.
    if (ageMs > 4294967295.0) return std::nullopt;
    // The unsigned sum wraps modulo 2^32, as the protocol wants: 2500 ms with ticketAgeAdd
    // 4294967295 gives 2499.
    return static_cast<std::uint32_t>(ageMs) + ticket.ticketAgeAdd;
}

// Encodes the hello twice. The first pass carries a zero-filled binder of the real length, so that
// every length field already has its final value; its bytes before the binders list are hashed,
// and the second pass carries the computed binder. Needs context_.binderKey to be set, and a list
// without pre_shared_key, which is appended here as the last one.
Bytes ClientStateMachine::encodeWithBinder(const Random& random, const Bytes& sessionID,
                                           std::vector<CipherSuite> suites, std::vector<TLSExtension> extensions,
                                           const SessionTicketData& ticket, std::uint32_t obfuscatedAge,
                                           const TranscriptHash* before) const {
    // The binder covers the ClientHello up to the binders list (RFC 8446 section 4.2.11.2),
    // preceded after a HelloRetryRequest by message_hash(ClientHello1) and the HelloRetryRequest.
    const std::size_t binderLength = context_.keySchedule.hashLength();
    OfferedPsks offered{{PskIdentity{ticket.ticket, obfuscatedAge}}, {Bytes(binderLength, 0)}};
    // For a 32-byte hash the binders list takes 35 bytes on the wire: two for the list length, one
    // for the binder length and 32 for the binder.
    const std::size_t bindersSize = offered.bindersSize();
    std::vector<TLSExtension> withPlaceholder = extensions;
    withPlaceholder.push_back(TLSExtension::preSharedKeyClient(offered));
    const Bytes placeholder = ClientHello(random, sessionID, suites, withPlaceholder).encodeAsHandshake();
    const ByteSpan truncated(placeholder.data(), placeholder.size() - bindersSize);
    Bytes truncatedHash;
    if (before) {
        // Works on a copy, because the running transcript must receive the finished ClientHello
        // and not this shortened one. The caller adds it afterwards.
        TranscriptHash transcript = before->copy();
        transcript.updateRaw(truncated);
        truncatedHash = transcript.currentHash();
    } else {
        truncatedHash = transcriptHashOf(ticket.cipherSuite, truncated);
    }
    // A binder is computed as a Finished is, with the binder key in place of a traffic secret.
    const Bytes finishedKey = context_.keySchedule.hkdfExpandLabel(*context_.binderKey, "finished", {}, binderLength);
    offered.binders = {context_.keySchedule.finishedVerifyData(finishedKey, truncatedHash)};
    extensions.push_back(TLSExtension::preSharedKeyClient(offered));
    return ClientHello(random, sessionID, std::move(suites), std::move(extensions)).encodeAsHandshake();
}

// Reads the key exchange, the cipher suite and the transcript from context_, so the caller must
// have put the HelloRetryRequest's values there first. The random, session id and suite list are
// those of the first hello, which the second has to repeat.
Bytes ClientStateMachine::buildClientHello2(const std::optional<Bytes>& cookie) {
    if (!context_.clientRandom || !context_.sessionID)
        throw TLSHandshakeError(Kind::internalError, "Missing client random or session ID");
    std::vector<TLSExtension> extensions = baseExtensions(
        configuration_, context_.keyExchange->keyShareEntry(), context_.localTransportParameters.value_or(Bytes{}));
    // The server's cookie goes back unchanged (RFC 8446 section 4.2.2).
    if (cookie) extensions.emplace_back(UnknownExtension{cookieExtensionType, *cookie});
    const Random random = toRandom(*context_.clientRandom);
    const std::vector<CipherSuite>& suites = offeredSuites_;
    // Reset first, so that if no ticket goes into this hello, a server that still selects a PSK is
    // refused.
    offeredPskCount_ = 0;
    // The ticket is offered again, with a fresh age and a binder over the new transcript, when its
    // suite's hash is that of the suite the HelloRetryRequest chose (RFC 8446 section 4.1.4);
    // never early data.
    const auto& ticket = context_.sessionTicket;
    // binderKey is set only when the first hello offered the ticket, so one passed over then is
    // not brought in now.
    if (context_.binderKey && ticket && context_.cipherSuite && sameHash(ticket->cipherSuite, *context_.cipherSuite)) {
        if (const auto age = ticketAge(*ticket)) {
            extensions.push_back(TLSExtension::pskKeyExchangeModesList({PskKeyExchangeMode::psk_dhe_ke}));
            offeredPskCount_ = 1;
            return encodeWithBinder(random, *context_.sessionID, suites, std::move(extensions), *ticket, *age,
                                    &context_.transcriptHash);
        }
    }
    return ClientHello(random, *context_.sessionID, suites, std::move(extensions)).encodeAsHandshake();
}

std::vector<TLSOutput> ClientStateMachine::processServerHello(ByteSpan body) {
    if (handshakeState_ != ClientHandshakeState::waitServerHello &&
        handshakeState_ != ClientHandshakeState::waitServerHelloRetry)
        throw TLSHandshakeError(Kind::unexpectedMessage,
                                "Unexpected ServerHello in state " + std::string(name(handshakeState_)));
    // The HelloRetryRequest comes as a ServerHello message too, so the one decoder serves both and
    // the branch below tells them apart.
    const ServerHello hello = ServerHello::decode(body).value();

    // A HelloRetryRequest answers the first ClientHello just as a ServerHello would: the same
    // version and session id rules hold.
    const auto* version = hello.supportedVersions();
    if (hello.isHelloRetryRequest()) {
        // One retry is allowed, which rules out an endless exchange of hellos.
        if (context_.receivedHelloRetryRequest)
            throw TLSHandshakeError(Kind::unexpectedMessage, "Received second HelloRetryRequest");
        if (!version || version->selectedVersion != TLSConstants::version13)
            throw TLSHandshakeError(Kind::unsupportedVersion);
        if (!bytesEqual(hello.legacySessionIDEcho, context_.sessionID.value_or(Bytes{})))
            throw TLSHandshakeError(Kind::invalidExtension,
                                    "ServerHello legacy_session_id_echo does not match ClientHello");
        const auto group = hello.helloRetryRequestSelectedGroup();
        if (!group) throw TLSHandshakeError(Kind::missingExtension, "key_share in HelloRetryRequest");
        // RFC 8446 section 4.2.8: the group must be one we listed in supported_groups and not the
        // one whose share we already sent.
        if (*group != NamedGroup::secp256r1 && *group != NamedGroup::x25519)
            throw TLSHandshakeError(Kind::invalidExtension,
                                    "HelloRetryRequest selected a group not offered in supported_groups");
        // The first share was x25519, so of the two listed groups only secp256r1 gets past this
        // check.
        if (context_.keyExchange && *group == context_.keyExchange->group())
            throw TLSHandshakeError(Kind::invalidExtension,
                                    "HelloRetryRequest selected a group already offered in key_share");
        // Only a suite this client offered; the ServerHello must then repeat it.
        if (!offers(offeredSuites_, hello.cipherSuite)) throw TLSHandshakeError(Kind::noCipherSuiteMatch);
        std::optional<Bytes> cookie;
        for (const TLSExtension& extension : hello.extensions) {
            if (const auto* unknown = extension.get<UnknownExtension>(); unknown && unknown->type == cookieExtensionType) {
                cookie = unknown->data;
                break;
            }
        }
        context_.receivedHelloRetryRequest = true;
        // Recorded before the ServerHello arrives: buildClientHello2 compares its hash with the
        // ticket's, and the later ServerHello must name the same suite.
        context_.cipherSuite = hello.cipherSuite;
        // message_hash carries ClientHello1's hash in the chosen suite's hash (RFC 8446 section 4.4.1).
        const Bytes clientHello1Hash = transcriptHashOf(hello.cipherSuite, clientHello1_);
        context_.originalClientHello1Hash = clientHello1Hash;
        context_.transcriptHash = TranscriptHash::fromMessageHash(clientHello1Hash, hello.cipherSuite);
        // Only the body is passed in, while the transcript covers whole handshake messages, so the
        // header is rebuilt around it. The same is done for the other received handshake messages.
        context_.transcriptHash.update(HandshakeCodec::encode(HandshakeType::serverHello, body));
        // Must precede buildClientHello2, which sends the public half of this new pair. The first
        // key pair is of no further use.
        context_.keyExchange = std::make_shared<const x509::KeyExchange>(x509::KeyExchange::generate(*group));
        const Bytes clientHello2 = buildClientHello2(cookie);
        // Added only after the build, because the binder inside covers the transcript as it stood
        // after the HelloRetryRequest.
        context_.transcriptHash.update(clientHello2);
        handshakeState_ = ClientHandshakeState::waitServerHelloRetry;
        return {TLSOutput::handshakeData(clientHello2, quic::EncryptionLevel::initial)};
    }

    if (!version || version->selectedVersion != TLSConstants::version13)
        throw TLSHandshakeError(Kind::unsupportedVersion);
    if (!bytesEqual(hello.legacySessionIDEcho, context_.sessionID.value_or(Bytes{})))
        throw TLSHandshakeError(Kind::invalidExtension, "ServerHello legacy_session_id_echo does not match ClientHello");
    if (!offers(offeredSuites_, hello.cipherSuite)) throw TLSHandshakeError(Kind::noCipherSuiteMatch);
    // RFC 8446 section 4.1.4: the ServerHello keeps the suite of the HelloRetryRequest.
    if (context_.receivedHelloRetryRequest && context_.cipherSuite && *context_.cipherSuite != hello.cipherSuite)
        throw TLSHandshakeError(Kind::invalidExtension, "ServerHello cipher suite " + std::string(name(hello.cipherSuite)) +
                                                            " differs from HelloRetryRequest " +
                                                            std::string(name(*context_.cipherSuite)));

    for (const TLSExtension& extension : hello.extensions) {
        const auto* psk = extension.get<PreSharedKeyExtension>();
        if (!psk) continue;
        if (const SelectedPsk* selected = psk->serverHello()) {
            // The count is 0 or 1, so identity 0 is the one valid answer, and even that is refused
            // when no ticket was offered.
            if (selected->selectedIdentity >= offeredPskCount_)
                throw TLSHandshakeError(Kind::invalidExtension,
                                        "Invalid PSK selection: " + std::to_string(selected->selectedIdentity));
            // RFC 8446 section 4.2.11: the selected suite must have the hash of the PSK's suite.
            const auto& ticket = context_.sessionTicket;
            if (ticket && !sameHash(ticket->cipherSuite, hello.cipherSuite))
                throw TLSHandshakeError(Kind::invalidExtension, "Cipher suite mismatch: PSK uses " +
                                                                    std::string(name(ticket->cipherSuite)) +
                                                                    ", server selected " +
                                                                    std::string(name(hello.cipherSuite)));
            // Setting this keeps the key schedule that startHandshake seeded with the ticket's
            // PSK; otherwise a new one replaces it further down.
            context_.pskUsed = true;
            context_.selectedPskIdentity = 0;
        }
        break;
    }

    const auto* share = hello.keyShare();
    if (!share) throw TLSHandshakeError(Kind::missingExtension, "key_share");
    // The share must belong to the group of the current private key, which after a retry is the
    // group the server asked for.
    if (!context_.keyExchange || share->serverShare.group != context_.keyExchange->group())
        throw TLSHandshakeError(Kind::noKeyShareMatch);
    context_.sharedSecret = context_.keyExchange->sharedSecret(share->serverShare.keyExchange);
    context_.cipherSuite = hello.cipherSuite;
    context_.serverRandom = Bytes(hello.random.begin(), hello.random.end());
    // Without a HelloRetryRequest the transcript so far is ClientHello1 alone, now hashed with the
    // chosen suite's hash.
    if (!context_.receivedHelloRetryRequest && context_.transcriptHash.hashLength() != hashLength(hello.cipherSuite)) {
        // Comparing lengths is enough to notice a change of hash here: SHA-256 gives 32 bytes and
        // SHA-384 gives 48.
        context_.transcriptHash = TranscriptHash(hello.cipherSuite);
        context_.transcriptHash.update(clientHello1_);
    }
    context_.transcriptHash.update(HandshakeCodec::encode(HandshakeType::serverHello, body));
    // If the server did not take the ticket, or none was offered, the early secret must not
    // contain its PSK, and the hash must be that of the chosen suite.
    if (!context_.pskUsed) {
        context_.keySchedule = TLSKeySchedule(hello.cipherSuite);
        context_.keySchedule.deriveEarlySecret(std::nullopt);
    }
    // These secrets cover the transcript through the ServerHello, so the update above has to come
    // first.
    auto [clientSecret, serverSecret] = context_.keySchedule.deriveHandshakeSecrets(
        context_.sharedSecret->rawRepresentation(), context_.transcriptHash.currentHash());
    // Copies stay in context_ for the two Finished computations; the originals are then moved into
    // the output.
    context_.clientHandshakeSecret = clientSecret;
    context_.serverHandshakeSecret = serverSecret;
    handshakeState_ = ClientHandshakeState::waitEncryptedExtensions;
    return {TLSOutput::keysAvailable(KeysAvailableInfo{quic::EncryptionLevel::handshake, std::move(clientSecret),
                                                       std::move(serverSecret), toQUICCipherSuite(hello.cipherSuite)})};
}

std::vector<TLSOutput> ClientStateMachine::processEncryptedExtensions(ByteSpan body) {
    if (handshakeState_ != ClientHandshakeState::waitEncryptedExtensions)
        throw TLSHandshakeError(Kind::unexpectedMessage, "Unexpected EncryptedExtensions");
    const EncryptedExtensions extensions = EncryptedExtensions::decode(body).value();
    const ALPNExtension* alpn = extensions.alpn();
    // ALPN is mandatory with QUIC. The server's choice, the first protocol in its list, must be
    // one this client configured, so an empty configuration fails here as well.
    if (!alpn || alpn->protocols.empty() ||
        std::find(configuration_.alpnProtocols.begin(), configuration_.alpnProtocols.end(), alpn->protocols.front()) ==
            configuration_.alpnProtocols.end())
        throw TLSHandshakeError(Kind::noALPNMatch);
    context_.negotiatedALPN = alpn->protocols.front();
    const Bytes* transportParameters = extensions.quicTransportParameters();
    // QUIC requires this extension from the server, so its absence ends the handshake.
    if (!transportParameters) throw TLSHandshakeError(Kind::missingExtension, "quic_transport_parameters");
    context_.peerTransportParameters = *transportParameters;
    // The server accepts early data by sending the extension, whose mere presence is the answer.
    if (context_.earlyDataState.attemptingEarlyData)
        context_.earlyDataState.earlyDataAccepted = extensions.findExtension<EarlyDataExtension>() != nullptr;
    context_.transcriptHash.update(HandshakeCodec::encode(HandshakeType::encryptedExtensions, body));
    // With a PSK the server is authenticated by knowing it and sends no certificate, so a
    // Certificate arriving then fails its state check.
    handshakeState_ = context_.pskUsed ? ClientHandshakeState::waitFinished
                                       : ClientHandshakeState::waitCertificateOrCertificateRequest;
    return {};
}

// Only takes note of the request. The answer goes out with the client's Finished in
// processServerFinished, and it must repeat the request's context.
std::vector<TLSOutput> ClientStateMachine::processCertificateRequest(ByteSpan body) {
    if (handshakeState_ != ClientHandshakeState::waitCertificateOrCertificateRequest)
        throw TLSHandshakeError(Kind::unexpectedMessage,
                                "Unexpected CertificateRequest in state " + std::string(name(handshakeState_)));
    const CertificateRequest request = CertificateRequest::decode(body).value();
    context_.certificateRequestContext = request.certificateRequestContext;
    context_.clientCertificateRequested = true;
    context_.transcriptHash.update(HandshakeCodec::encode(HandshakeType::certificateRequest, body));
    // This state no longer admits a CertificateRequest, so a second one is refused.
    handshakeState_ = ClientHandshakeState::waitCertificate;
    return {};
}

std::vector<TLSOutput> ClientStateMachine::processCertificate(ByteSpan body) {
    // The request is optional, so a Certificate may arrive in either state.
    if (handshakeState_ != ClientHandshakeState::waitCertificateOrCertificateRequest &&
        handshakeState_ != ClientHandshakeState::waitCertificate)
        throw TLSHandshakeError(Kind::unexpectedMessage, "Unexpected Certificate");
    const Certificate certificate = Certificate::decode(body).value();
    context_.peerCertificates = certificate.certificates();
    // With an expected public key configured the chain is not examined; processCertificateVerify
    // checks the signature against that key instead.
    if (configuration_.verifyPeer && !configuration_.expectedPeerPublicKey) {
        const auto& der = *context_.peerCertificates;
        if (der.empty()) throw TLSHandshakeError(Kind::certificateVerificationFailed, "No certificate provided");
        // The lambda lets leaf be initialised from inside a try block and still be in scope for
        // the steps after it.
        x509::X509Certificate leaf = [&] {
            try {
                return x509::X509Certificate::parse(der.front());
            } catch (const std::exception& e) {
                throw TLSHandshakeError(Kind::certificateVerificationFailed,
                                        std::string("Failed to parse certificate: ") + e.what());
            }
        }();
        context_.peerCertificate = leaf;
        std::vector<x509::X509Certificate> intermediates;
        // TLS puts the end-entity certificate first, so the intermediates start at index 1. A
        // single certificate leaves the list empty.
        for (std::size_t i = 1; i < der.size(); ++i) intermediates.push_back(x509::X509Certificate::parse(der[i]));
        x509::X509ValidationOptions options;
        options.requiredEKU = x509::RequiredEKU::serverAuth;
        options.hostname = configuration_.serverName;
        options.validationTime = x509::currentTime();
        options.allowSelfSigned = configuration_.allowSelfSigned;
        options.maxChainDepth = 10;
        x509::X509Validator validator(configuration_.effectiveTrustedRoots(), options);
        try {
            context_.validatedChain = validator.buildValidatedChain(leaf, intermediates);
        } catch (const x509::X509Error& e) {
            throw TLSHandshakeError(Kind::certificateVerificationFailed, e.description());
        }
        try {
            // Extracted here for processCertificateVerify, and only after the chain has been
            // built, so a rejected chain leaves no key behind.
            context_.peerVerificationKey = x509::VerificationKey::fromCertificate(leaf);
        } catch (const std::exception& e) {
            throw TLSHandshakeError(Kind::certificateVerificationFailed,
                                    std::string("Failed to extract public key: ") + e.what());
        }
    }
    context_.transcriptHash.update(HandshakeCodec::encode(HandshakeType::certificate, body));
    handshakeState_ = ClientHandshakeState::waitCertificateVerify;
    return {};
}

std::vector<TLSOutput> ClientStateMachine::processCertificateVerify(ByteSpan body) {
    if (handshakeState_ != ClientHandshakeState::waitCertificateVerify)
        throw TLSHandshakeError(Kind::unexpectedMessage, "Unexpected CertificateVerify");
    const CertificateVerify verify = CertificateVerify::decode(body).value();
    // The signature covers the transcript through Certificate, so this has to be computed before
    // CertificateVerify itself is added. The flag true selects the server's form of the content;
    // the client signs with false.
    const Bytes content = CertificateVerify::constructSignatureContent(context_.transcriptHash.currentHash(), true);
    std::optional<x509::VerificationKey> key;
    if (configuration_.expectedPeerPublicKey)
        key.emplace(*configuration_.expectedPeerPublicKey, verify.algorithm);
    else
        key = context_.peerVerificationKey;
    // Reached without a key when the peer is not to be verified and no expected key is set; with
    // verifyPeer on, a missing key is an error.
    if (!key) {
        if (configuration_.verifyPeer)
            throw TLSHandshakeError(Kind::certificateVerificationFailed, "No public key available for verification");
    } else {
        // The message names its own algorithm, which must be the one that belongs to the key.
        if (key->scheme() != verify.algorithm) throw TLSHandshakeError(Kind::signatureVerificationFailed);
        if (!key->verify(verify.signature, content)) throw TLSHandshakeError(Kind::signatureVerificationFailed);
    }
    context_.transcriptHash.update(HandshakeCodec::encode(HandshakeType::certificateVerify, body));
    // Runs after the signature check, so a failed signature never gets this far. A handshake
    // resumed from a ticket has no CertificateVerify and therefore does not call it.
    if (configuration_.certificateValidator && context_.peerCertificates)
        context_.validatedPeerInfo = configuration_.certificateValidator(*context_.peerCertificates);
    handshakeState_ = ClientHandshakeState::waitFinished;
    return {};
}

// Checks the server's Finished, derives the application secrets and builds the client's last
// flight. That flight is a Certificate if one was requested, a CertificateVerify if there is a key
// to sign with, and always a Finished.
ClientStateMachine::FinishedResult ClientStateMachine::processServerFinished(ByteSpan body) {
    if (handshakeState_ != ClientHandshakeState::waitFinished)
        throw TLSHandshakeError(Kind::unexpectedMessage,
                                "Unexpected Finished in state " + std::string(name(handshakeState_)) +
                                    "; server must complete Certificate/CertificateVerify sequence first");
    const Finished finished = Finished::decode(body, context_.keySchedule.hashLength()).value();
    if (!context_.serverHandshakeSecret)
        throw TLSHandshakeError(Kind::internalError, "Missing server handshake secret");
    TLSKeySchedule& schedule = context_.keySchedule;
    const Bytes serverKey = schedule.finishedKey(*context_.serverHandshakeSecret);
    // The verify data covers everything before this message, so the update follows the check.
    if (!finished.verify(schedule.finishedVerifyData(serverKey, context_.transcriptHash.currentHash())))
        throw TLSHandshakeError(Kind::finishedVerificationFailed);
    context_.transcriptHash.update(HandshakeCodec::encode(HandshakeType::finished, body));
    // Captured now because the application and exporter secrets stop at the server's Finished; the
    // client messages added below must not enter them.
    const Bytes throughServerFinished = context_.transcriptHash.currentHash();
    auto [clientApp, serverApp] = schedule.deriveApplicationSecrets(throughServerFinished);
    context_.clientApplicationSecret = clientApp;
    context_.serverApplicationSecret = serverApp;
    context_.exporterMasterSecret = schedule.deriveExporterMasterSecret(throughServerFinished);

    Bytes flight;
    if (context_.clientCertificateRequested) {
        // Without a key or a chain the client still has to answer the request. It then sends an
        // empty certificate list and no CertificateVerify, since there is nothing to sign with.
        if (configuration_.signingKey && configuration_.certificateChain && !configuration_.certificateChain->empty()) {
            const Bytes certificate =
                Certificate::fromCertificates(context_.certificateRequestContext, *configuration_.certificateChain)
                    .encodeAsHandshake();
            // Each message enters the transcript before the next is computed: CertificateVerify
            // signs through Certificate, and Finished covers both.
            context_.transcriptHash.update(certificate);
            const Bytes content =
                CertificateVerify::constructSignatureContent(context_.transcriptHash.currentHash(), false);
            CertificateVerify verify{configuration_.signingKey->scheme(), configuration_.signingKey->sign(content)};
            const Bytes verifyMessage = verify.encodeAsHandshake();
            context_.transcriptHash.update(verifyMessage);
            flight.insert(flight.end(), certificate.begin(), certificate.end());
            flight.insert(flight.end(), verifyMessage.begin(), verifyMessage.end());
        } else {
            const Bytes certificate =
                Certificate(context_.certificateRequestContext, {}).encodeAsHandshake();
            context_.transcriptHash.update(certificate);
            flight.insert(flight.end(), certificate.begin(), certificate.end());
        }
    }
    if (!context_.clientHandshakeSecret)
        throw TLSHandshakeError(Kind::internalError, "Missing client handshake secret");
    const Bytes clientKey = schedule.finishedKey(*context_.clientHandshakeSecret);
    const Bytes clientFinished =
        Finished{schedule.finishedVerifyData(clientKey, context_.transcriptHash.currentHash())}.encodeAsHandshake();
    flight.insert(flight.end(), clientFinished.begin(), clientFinished.end());
    context_.transcriptHash.update(clientFinished);
    // Unlike the application secrets, this one also covers the client's Finished, so it has to
    // wait for the update above.
    context_.resumptionMasterSecret = schedule.deriveResumptionMasterSecret(context_.transcriptHash.currentHash());
    handshakeState_ = ClientHandshakeState::connected;

    std::vector<TLSOutput> outputs;
    outputs.push_back(TLSOutput::keysAvailable(KeysAvailableInfo{
        quic::EncryptionLevel::application, clientApp, serverApp,
        toQUICCipherSuite(context_.cipherSuite.value_or(CipherSuite::tls_aes_128_gcm_sha256))}));
    outputs.push_back(TLSOutput::handshakeComplete(
        HandshakeCompleteInfo{context_.negotiatedALPN, context_.earlyDataState.earlyDataAccepted, std::nullopt}));
    // The flight travels apart from the outputs because it belongs to the handshake level,
    // although the application keys are announced in the same step.
    return {std::move(outputs), std::move(flight)};
}

// Can be called for several tickets on one connection, since the state stays connected. The
// message does not enter the transcript, whose hash has already gone into the resumption master
// secret.
SessionTicketData ClientStateMachine::processNewSessionTicket(ByteSpan body) {
    if (handshakeState_ != ClientHandshakeState::connected)
        throw TLSHandshakeError(Kind::unexpectedMessage, "NewSessionTicket received before handshake complete");
    const NewSessionTicket ticket = NewSessionTicket::decode(body).value();
    if (!context_.resumptionMasterSecret || !context_.cipherSuite)
        throw TLSHandshakeError(Kind::internalError, "Missing resumption master secret or cipher suite");
    SessionTicketData data;
    data.ticket = ticket.ticket;
    // The ticket data holds the derived PSK itself, so a later startHandshake can use it without
    // this connection's master secret.
    data.resumptionPSK = context_.keySchedule.deriveResumptionPSK(*context_.resumptionMasterSecret, ticket.ticketNonce);
    for (const TLSExtension& extension : ticket.extensions)
        if (const auto* earlyData = extension.get<EarlyDataExtension>())
            data.maxEarlyDataSize = earlyData->maxEarlyDataSize().value_or(0);
    data.ticketAgeAdd = ticket.ticketAgeAdd;
    // The same kind of clock reading that ticketAge later subtracts from, so the two must share a
    // time base.
    data.receiveTime = clock_();
    data.lifetime = ticket.ticketLifetime;
    data.cipherSuite = *context_.cipherSuite;
    data.serverName = configuration_.serverName;
    data.alpn = context_.negotiatedALPN;
    // Kept with the ticket because early data on a later connection is sent before the server's
    // new parameters are known.
    data.transportParameters = context_.peerTransportParameters;
    return data;
}

ClientHandshakeState ClientStateMachine::handshakeState() const {
    return handshakeState_;
}
bool ClientStateMachine::isConnected() const {
    return handshakeState_ == ClientHandshakeState::connected;
}
// Empty until EncryptedExtensions has been processed.
std::optional<std::string> ClientStateMachine::negotiatedALPN() const {
    return context_.negotiatedALPN;
}
std::optional<Bytes> ClientStateMachine::peerTransportParameters() const {
    return context_.peerTransportParameters;
}
// Has a value only once the server's Finished has been verified.
std::optional<Bytes> ClientStateMachine::exporterMasterSecret() const {
    return context_.exporterMasterSecret;
}
bool ClientStateMachine::pskUsed() const {
    return context_.pskUsed;
}
bool ClientStateMachine::earlyDataAccepted() const {
    return context_.earlyDataState.earlyDataAccepted;
}
std::optional<Bytes> ClientStateMachine::resumptionMasterSecret() const {
    return context_.resumptionMasterSecret;
}
// Can have a value before any ServerHello: first the offered ticket's suite, then that of a
// HelloRetryRequest. It is final once the ServerHello has been accepted.
std::optional<CipherSuite> ClientStateMachine::cipherSuite() const {
    return context_.cipherSuite;
}
std::optional<std::vector<Bytes>> ClientStateMachine::peerCertificates() const {
    return context_.peerCertificates;
}
// Filled as soon as the leaf parses, before its chain is validated. It stays empty when an
// expected public key is configured or the peer is not verified.
std::optional<x509::X509Certificate> ClientStateMachine::peerCertificate() const {
    return context_.peerCertificate;
}
std::any ClientStateMachine::validatedPeerInfo() const {
    return context_.validatedPeerInfo;
}
std::optional<x509::ValidatedChain> ClientStateMachine::validatedChain() const {
    return context_.validatedChain;
}
// Hands the chain over once. The reset is needed because a moved-from optional still counts as
// holding a value; a second call then gives none.
std::optional<x509::ValidatedChain> ClientStateMachine::takeValidatedChain() {
    auto chain = std::move(context_.validatedChain);
    context_.validatedChain.reset();
    return chain;
}
// A snapshot of the messages added so far, so its value depends on when it is asked for.
Bytes ClientStateMachine::transcriptHash() const {
    return context_.transcriptHash.currentHash();
}

}  // namespace corvalis::tls
