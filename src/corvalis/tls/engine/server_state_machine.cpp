/*
 * Runs the server side of a TLS 1.3 handshake for QUIC as a state machine over handshakeState_ and
 * context_. processClientHello either asks for a retry and waits for a second ClientHello, or
 * negotiates, derives the keys and builds the whole server flight. Client Certificate and
 * CertificateVerify follow if requested, then Finished, after which tickets can be issued. Each
 * step checks the state first and throws TLSHandshakeError when called out of turn. The running
 * transcript hash links the steps: secrets, signatures and MACs depend on exactly which messages
 * were added before them.
 */
#include "corvalis/tls/engine/server_state_machine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "corvalis/common/crypto/random.h"
#include "corvalis/tls/certificate.h"
#include "corvalis/tls/certificate_request.h"
#include "corvalis/tls/certificate_verify.h"
#include "corvalis/tls/client_hello.h"
#include "corvalis/tls/encrypted_extensions.h"
#include "corvalis/tls/finished.h"
#include "corvalis/tls/handshake_codec.h"
#include "corvalis/tls/psk_binder_helper.h"
#include "corvalis/tls/server_hello.h"
#include "corvalis/quic/crypto/transport_parameter_codec.h"
#include "corvalis/tls/engine/replay_protection.h"
#include "corvalis/tls/tls_writer.h"
#include "corvalis/x509/x509_error.h"

namespace corvalis::tls {

namespace {
using Kind = TLSHandshakeError::Kind;
// Used by generateNewSessionTicket as a fallback when the context holds no suite; it plays no part
// in negotiation.
constexpr auto kDefaultSuite = CipherSuite::tls_aes_128_gcm_sha256;
/// cookie (RFC 8446 section 4.2.2); the codec keeps its body as an unknown extension.
constexpr std::uint16_t cookieExtensionType = 44;
// Random bytes in the cookie, not counting the two-byte length written before them.
constexpr std::size_t helloRetryCookieLength = 32;

/// RFC 9000 section 7.4.1: 0-RTT is accepted only when none of the limits the client remembers
/// from the ticket's connection has shrunk. Parameters that do not decode refuse 0-RTT.
bool transportLimitsKept(const std::optional<Bytes>& remembered, const Bytes& current) {
    // With nothing remembered there is nothing to compare. Identical bytes cannot have shrunk, so
    // the common case of an unchanged configuration skips decoding.
    if (!remembered || bytesEqual(*remembered, current)) return true;
    auto before = quic::TransportParameterCodec::decode(*remembered);
    auto now = quic::TransportParameterCodec::decode(current);
    if (!before || !now) return false;
    const quic::TransportParameters& b = before.value();
    const quic::TransportParameters& n = now.value();
    // One smaller value is enough to refuse, while larger ones are fine. With a remembered
    // initialMaxData of 1000, a current value of 900 returns false, and 1200 goes on to the
    // remaining comparisons.
    if (n.activeConnectionIDLimit < b.activeConnectionIDLimit || n.initialMaxData < b.initialMaxData ||
        n.initialMaxStreamDataBidiLocal < b.initialMaxStreamDataBidiLocal ||
        n.initialMaxStreamDataBidiRemote < b.initialMaxStreamDataBidiRemote ||
        n.initialMaxStreamDataUni < b.initialMaxStreamDataUni || n.initialMaxStreamsBidi < b.initialMaxStreamsBidi ||
        n.initialMaxStreamsUni < b.initialMaxStreamsUni)
        return false;
    // This limit is optional. If the old connection had none, any current value passes; if it had
    // one, its absence now counts as a reduction.
    if (b.maxDatagramFrameSize && (!n.maxDatagramFrameSize || *n.maxDatagramFrameSize < *b.maxDatagramFrameSize))
        return false;
    return true;
}
}  // namespace

// clock_ supplies wall-clock time for issuing tickets and judging their age. It is separate from
// the Instant given to processClientHello, which goes to the replay check. The store may be null:
// offered tickets are then ignored and generateNewSessionTicket throws.
ServerStateMachine::ServerStateMachine(const TLSConfiguration& configuration,
                                       std::shared_ptr<SessionTicketStore> sessionTicketStore, WallClock clock)
    : configuration_(configuration),
      sessionTicketStore_(std::move(sessionTicketStore)),
      clock_(std::move(clock)) {}

// Called once, or twice when the first call answers with a HelloRetryRequest; the second call
// finds the chosen suite, group, cookie and transcript in context_. body is the message without
// its handshake header. The returned messages carry their encryption levels and must go out in
// order, while the outputs hand the new keys to the QUIC layer.
std::pair<ClientHelloResponse, std::vector<TLSOutput>> ServerStateMachine::processClientHello(
    ByteSpan body, const Bytes& transportParameters, Instant now) {
    if (handshakeState_ != ServerHandshakeState::start && handshakeState_ != ServerHandshakeState::sentHelloRetryRequest)
        throw TLSHandshakeError(Kind::unexpectedMessage, "Unexpected ClientHello");
    const ClientHello hello = ClientHello::decode(body).value();
    // The transcript covers the handshake header as well as the body, so the header is put back
    // before hashing. The binder check further down cuts its truncated ClientHello from these same
    // bytes.
    const Bytes framed = HandshakeCodec::encode(HandshakeType::clientHello, body);
    const auto* versions = hello.supportedVersions();
    if (!versions || std::find(versions->versions.begin(), versions->versions.end(), TLSConstants::version13) ==
                         versions->versions.end())
        throw TLSHandshakeError(Kind::unsupportedVersion);
    // The suite: this server's first preference that the client offers. After a HelloRetryRequest
    // it stays the one that message named (RFC 8446 section 4.1.4).
    const auto clientOffers = [&](CipherSuite suite) {
        return std::find(hello.cipherSuites.begin(), hello.cipherSuites.end(), suite) != hello.cipherSuites.end();
    };
    const auto serverAllows = [&](CipherSuite suite) {
        return std::find(configuration_.cipherSuites.begin(), configuration_.cipherSuites.end(), suite) !=
               configuration_.cipherSuites.end();
    };
    // Taken once, before handshakeState_ changes, because suite choice, key share choice,
    // resumption, transcript setup and 0-RTT each behave differently after a retry.
    const bool afterRetry = handshakeState_ == ServerHandshakeState::sentHelloRetryRequest;
    std::optional<CipherSuite> chosenSuite;
    if (afterRetry) {
        // A second ClientHello that no longer offers the named suite leaves chosenSuite empty and
        // fails below, instead of moving to another suite.
        if (context_.cipherSuite && clientOffers(*context_.cipherSuite)) chosenSuite = context_.cipherSuite;
    } else {
        // The server's order decides, not the client's: if the server lists A then B and the
        // client offers B then A, the result is A.
        for (CipherSuite suite : configuration_.cipherSuites) {
            if (clientOffers(suite)) {
                chosenSuite = suite;
                break;
            }
        }
    }
    if (!chosenSuite) throw TLSHandshakeError(Kind::noCipherSuiteMatch);
    const CipherSuite suiteByPreference = *chosenSuite;
    // Provisional: accepting a ticket further down may replace it with the ticket's own suite.
    context_.cipherSuite = suiteByPreference;
    const KeyShareClientHello* shares = hello.keyShare();
    if (!shares) throw TLSHandshakeError(Kind::noKeyShareMatch);

    const KeyShareEntry* selected = nullptr;
    if (afterRetry) {
        // Only a share for the group named in the HelloRetryRequest will do. A client that sends
        // other groups again fails here, so there is never a second retry.
        if (context_.helloRetryRequestGroup) selected = shares->keyShare(*context_.helloRetryRequestGroup);
        if (!selected) throw TLSHandshakeError(Kind::noKeyShareMatch);
        if (context_.helloRetryRequestCookie) {
            const UnknownExtension* echoed = nullptr;
            for (const TLSExtension& extension : hello.extensions) {
                const auto* unknown = extension.get<UnknownExtension>();
                if (unknown && unknown->type == cookieExtensionType) {
                    echoed = unknown;
                    break;
                }
            }
            if (!echoed) throw TLSHandshakeError(Kind::missingExtension, "cookie");
            // The comparison covers the whole extension body, length prefix included, which is the
            // form in which the cookie was stored.
            if (!PSKBinderHelper::constantTimeCompare(echoed->data, *context_.helloRetryRequestCookie))
                throw TLSHandshakeError(Kind::invalidExtension,
                                        "Cookie in second ClientHello does not match HelloRetryRequest");
        }
    } else {
        // Takes the first server group for which the client already sent a share, which saves a
        // round trip. If the server prefers A over B and the client supports both but sent a share
        // for B alone, B is used and no retry follows.
        for (NamedGroup group : configuration_.supportedGroups) {
            if ((selected = shares->keyShare(group))) break;
        }
        if (!selected) {
            // HelloRetryRequest for the first server group the client supports.
            const SupportedGroupsExtension* clientGroups = hello.supportedGroups();
            std::optional<NamedGroup> chosen;
            for (NamedGroup group : configuration_.supportedGroups) {
                if (clientGroups && clientGroups->supports(group)) {
                    chosen = group;
                    break;
                }
            }
            if (!chosen) throw TLSHandshakeError(Kind::noKeyShareMatch);
            context_.sentHelloRetryRequest = true;
            context_.helloRetryRequestGroup = chosen;
            // A cookie the second ClientHello must echo (RFC 8446 section 4.2.2): it ties the two
            // ClientHellos to this connection.
            TLSWriter cookie(2 + helloRetryCookieLength);
            // Writes a two-byte length and then the random bytes, 2 + 32 = 34 in total. That is
            // the complete cookie extension body, so it can be sent as an UnknownExtension and
            // later compared with the echoed data as it stands.
            cookie.writeVector16(crypto::randomBytes(helloRetryCookieLength));
            context_.helloRetryRequestCookie = cookie.finish();
            // After a retry, TLS 1.3 replaces the first ClientHello in the transcript with a
            // message holding its hash. That hash must use the suite named in the retry, because
            // the rest of the transcript continues with it.
            const Bytes clientHello1Hash = transcriptHashOf(suiteByPreference, framed);
            context_.transcriptHash = TranscriptHash::fromMessageHash(clientHello1Hash, suiteByPreference);
            const Bytes retry = ServerHello::helloRetryRequest(hello.legacySessionID, suiteByPreference,
                                                               {TLSExtension::supportedVersionsServer(TLSConstants::version13),
                                                                TLSExtension(KeyShareExtension{KeyShareHelloRetryRequest{*chosen}}),
                                                                TLSExtension(UnknownExtension{cookieExtensionType,
                                                                                              *context_.helloRetryRequestCookie})})
                                    .encodeAsHandshake();
            // The retry message joins the transcript before the second ClientHello arrives; both
            // sides must hash them in this order or the binders and Finished values will not
            // match.
            context_.transcriptHash.update(retry);
            context_.cipherSuite = suiteByPreference;
            handshakeState_ = ServerHandshakeState::sentHelloRetryRequest;
            ClientHelloResponse response;
            response.messages.emplace_back(retry, quic::EncryptionLevel::initial);
            // No keys exist yet, so the output list is empty. Peer parameters, ALPN and PSKs have
            // not been looked at; they are taken from the second ClientHello.
            return {std::move(response), {}};
        }
    }

    const Bytes* peerParameters = hello.quicTransportParameters();
    if (!peerParameters) throw TLSHandshakeError(Kind::missingExtension, "quic_transport_parameters");
    // The optional hook runs before the parameters are stored, so if it throws, context_ does not
    // take them over.
    if (peerTransportParametersCheck) peerTransportParametersCheck(*peerParameters);
    context_.peerTransportParameters = *peerParameters;
    // Kept so that a ticket issued later can record the limits it was issued under, for the 0-RTT
    // comparison on resumption.
    context_.localTransportParameters = transportParameters;
    context_.clientRandom = Bytes(hello.random.begin(), hello.random.end());
    context_.sessionID = hello.legacySessionID;

    // Pre-shared keys from tickets this server issued.
    std::optional<StoredSession> pskSession;
    Bytes psk;
    std::uint16_t pskIndex = 0;
    const OfferedPsks* offered = hello.preSharedKey();
    if (offered) {
        // RFC 8446 section 4.2.9: a PSK offer without psk_key_exchange_modes is refused, and a
        // PSK is used only in a mode the client lists (this server does psk_dhe_ke only).
        const auto* modes = hello.findExtension<PskKeyExchangeModesExtension>();
        if (!modes) throw TLSHandshakeError(Kind::missingExtension, "psk_key_exchange_modes");
        // Without a usable mode the offer is ignored rather than refused, and the handshake
        // continues with certificates.
        if (!modes->supportsPskDheKe()) offered = nullptr;
    }
    if (offered && sessionTicketStore_) {
        const std::size_t bindersSize = offered->bindersSize();
        // Guards the subtraction on the next line against wrapping around. The binders close the
        // ClientHello, so with 300 framed bytes and 35 bytes of binders the truncated part is the
        // first 265. An impossible size means the offer is skipped.
        if (bindersSize <= framed.size()) {
            const ByteSpan truncated(framed.data(), framed.size() - bindersSize);
            // Identities are tried in the client's order. An unknown, wrongly aged or incompatible
            // one is passed over for the next, and if none fits the handshake uses certificates.
            // The index bound exists because the chosen position is sent as a 16-bit number.
            for (std::size_t i = 0; i < offered->identities.size() && i <= 0xFFFF; ++i) {
                const PskIdentity& identity = offered->identities[i];
                auto session = sessionTicketStore_->lookupSession(identity.identity);
                if (!session) continue;
                if (!session->isValidAge(identity.obfuscatedTicketAge, clock_(), ticketAgeTolerance)) continue;
                // The handshake resumes in the ticket's own suite when the client offers it and
                // this server allows it (so that early data stays possible), except after a
                // HelloRetryRequest, which fixed the suite. Either way the PSK is only usable with
                // a suite of its hash (RFC 8446 section 4.2.11).
                const CipherSuite resumeSuite =
                    !afterRetry && clientOffers(session->cipherSuite) && serverAllows(session->cipherSuite)
                        ? session->cipherSuite
                        : suiteByPreference;
                if (hashAlgorithm(session->cipherSuite) != hashAlgorithm(resumeSuite)) continue;
                // The identity is chosen: its binder must verify, over the transcript so far
                // (message_hash and HelloRetryRequest after a retry) and the truncated ClientHello
                // (RFC 8446 section 4.2.11.2). A binder that does not is fatal.
                Bytes candidate;
                Bytes expected;
                try {
                    // The PSK and binder key are derived with the ticket's suite, since the
                    // resumption secret belongs to its hash. The check above has already made sure
                    // the resuming suite shares that hash.
                    TLSKeySchedule schedule(session->cipherSuite);
                    candidate = schedule.deriveResumptionPSK(session->resumptionMasterSecret, session->ticketNonce);
                    schedule.deriveEarlySecret(candidate);
                    const Bytes binderKey = schedule.deriveBinderKey(true);
                    const PSKBinderHelper helper(session->cipherSuite);
                    const Bytes finishedKey = helper.hkdfExpandLabel(binderKey, "finished", {}, schedule.hashLength());
                    Bytes hash;
                    if (afterRetry) {
                        // Works on a copy, because the real transcript must later take the
                        // complete ClientHello and not the truncated one. After a retry that
                        // transcript uses suiteByPreference, whose hash was matched with the
                        // ticket's above.
                        TranscriptHash transcript = context_.transcriptHash.copy();
                        transcript.updateRaw(truncated);
                        hash = transcript.currentHash();
                    } else {
                        hash = SessionTicketStore::computeTranscriptHash(truncated, session->cipherSuite);
                    }
                    expected = helper.hmac(finishedKey, hash);
                } catch (const TLSKeyScheduleError&) {
                    // A key derivation failure disqualifies this ticket alone; the next identity
                    // still gets its turn.
                    continue;
                }
                // The index test comes first so that a list with fewer binders than identities
                // fails as a bad binder instead of being read past its end.
                if (i >= offered->binders.size() || !PSKBinderHelper::constantTimeCompare(expected, offered->binders[i]))
                    throw TLSHandshakeError(Kind::decryptionFailed);
                psk = std::move(candidate);
                pskSession = session;
                pskIndex = static_cast<std::uint16_t>(i);
                context_.pskUsed = true;
                context_.selectedPskIdentity = pskIndex;
                // Must be set before the transcript and key schedule are created below, as both
                // take their hash from this suite.
                context_.cipherSuite = resumeSuite;
                break;
            }
        }
    }
    // Without a HelloRetryRequest the transcript starts here, in the negotiated suite's hash.
    if (!afterRetry) context_.transcriptHash = TranscriptHash(*context_.cipherSuite);
    // The complete ClientHello goes in, binders included, unlike the truncated form used for the
    // binder check.
    context_.transcriptHash.update(framed);

    const ALPNExtension* clientALPN = hello.alpn();
    if (!clientALPN) throw TLSHandshakeError(Kind::noALPNMatch);
    std::optional<std::string> alpn;
    // With protocols configured, one must be common to both sides. With none configured, the
    // client's first protocol is accepted, and an empty client list still fails.
    if (!configuration_.alpnProtocols.empty()) {
        alpn = clientALPN->negotiate(ALPNExtension{configuration_.alpnProtocols});
    } else if (!clientALPN->protocols.empty()) {
        alpn = clientALPN->protocols.front();
    }
    if (!alpn) throw TLSHandshakeError(Kind::noALPNMatch);
    context_.negotiatedALPN = alpn;

    bool earlyDataAccepted = false;
    if (pskSession) {
        // The early secret must come first in either branch, because the handshake and application
        // secrets are derived from it in turn. Without a PSK the schedule is started with no input
        // key.
        context_.keySchedule = TLSKeySchedule(*context_.cipherSuite);
        context_.keySchedule.deriveEarlySecret(psk);
        // 0-RTT (RFC 8446 section 4.2.10, RFC 9000 section 7.4.1): only with the first identity,
        // never after a HelloRetryRequest, only with the ticket's ALPN and suite and transport
        // limits no smaller than those the ticket was issued under; the replay window is asked
        // last so that a refused attempt does not use up the ticket's slot.
        if (hello.earlyData() && !afterRetry && pskIndex == 0 && pskSession->maxEarlyDataSize != 0 &&
            pskSession->alpn == alpn && pskSession->cipherSuite == *context_.cipherSuite &&
            transportLimitsKept(pskSession->transportParameters, transportParameters) &&
            (!configuration_.replayProtection ||
             configuration_.replayProtection->shouldAcceptEarlyData(
                 ReplayProtection::createIdentifier(pskSession->ticketNonce), now))) {
            earlyDataAccepted = true;
            context_.earlyDataState.attemptingEarlyData = true;
            context_.earlyDataState.earlyDataAccepted = true;
            context_.earlyDataState.maxEarlyDataSize = pskSession->maxEarlyDataSize;
            // The early traffic secret covers the transcript up to the ClientHello and nothing
            // later, so it has to be derived before ServerHello is added.
            const Bytes secret = context_.keySchedule.deriveClientEarlyTrafficSecret(context_.transcriptHash.currentHash());
            context_.clientEarlyTrafficSecret = secret;
            context_.earlyDataState.clientEarlyTrafficSecret = secret;
        }
    } else {
        context_.keySchedule = TLSKeySchedule(*context_.cipherSuite);
        context_.keySchedule.deriveEarlySecret(std::nullopt);
    }

    // A fresh key pair is generated for every handshake in the group of the client's share,
    // including when a ticket is resumed; this gives the psk_dhe_ke mode its key exchange.
    auto keyExchange = std::make_shared<const x509::KeyExchange>(x509::KeyExchange::generate(selected->group));
    context_.keyExchange = keyExchange;
    context_.sharedSecret = keyExchange->sharedSecret(selected->keyExchange);

    ClientHelloResponse response;
    std::vector<TLSOutput> outputs;
    // Read after PSK selection, which may have changed the suite.
    const CipherSuite suite = *context_.cipherSuite;
    const auto quicSuite = toQUICCipherSuite(suite);

    std::vector<TLSExtension> serverHelloExtensions{
        TLSExtension::supportedVersionsServer(TLSConstants::version13),
        TLSExtension::keyShareServer(KeyShareEntry{selected->group, keyExchange->publicKeyBytes()})};
    // Tells the client which of its identities was taken, by position in its list. Without this
    // extension the client must treat the handshake as not resumed.
    if (pskSession) serverHelloExtensions.push_back(TLSExtension::preSharedKeyServer(pskIndex));
    const Bytes serverHello = ServerHello(hello.legacySessionID, suite, std::move(serverHelloExtensions)).encodeAsHandshake();
    context_.transcriptHash.update(serverHello);
    response.messages.emplace_back(serverHello, quic::EncryptionLevel::initial);

    // The handshake secrets cover the transcript from ClientHello through ServerHello, so this
    // must stay after the ServerHello update and before EncryptedExtensions is added.
    auto [clientHs, serverHs] = context_.keySchedule.deriveHandshakeSecrets(context_.sharedSecret->rawRepresentation(),
                                                                           context_.transcriptHash.currentHash());
    context_.clientHandshakeSecret = clientHs;
    context_.serverHandshakeSecret = serverHs;
    outputs.push_back(
        TLSOutput::keysAvailable(KeysAvailableInfo{quic::EncryptionLevel::handshake, clientHs, serverHs, quicSuite}));

    std::vector<TLSExtension> encrypted{TLSExtension::alpnProtocols({*alpn}),
                                        TLSExtension(QUICTransportParametersExtension{transportParameters})};
    // Early data acceptance is signalled to the client in EncryptedExtensions. The matching 0-RTT
    // key output has a client secret and no server secret, since early data flows one way.
    if (earlyDataAccepted) {
        encrypted.emplace_back(EarlyDataExtension::encryptedExtensions());
        if (context_.clientEarlyTrafficSecret)
            outputs.push_back(TLSOutput::keysAvailable(KeysAvailableInfo{
                quic::EncryptionLevel::zeroRTT, context_.clientEarlyTrafficSecret, std::nullopt, quicSuite}));
    }
    const Bytes encryptedExtensions = EncryptedExtensions{std::move(encrypted)}.encodeAsHandshake();
    context_.transcriptHash.update(encryptedExtensions);
    response.messages.emplace_back(encryptedExtensions, quic::EncryptionLevel::handshake);

    // With a PSK the flight goes from EncryptedExtensions straight to Finished, with no
    // certificate messages. A server without a signing key or chain can therefore still resume
    // tickets, but fails a full handshake below.
    if (!pskSession) {
        if (configuration_.requireClientCertificate) {
            const Bytes request = CertificateRequest::withDefaultSignatureAlgorithms({}).encodeAsHandshake();
            context_.transcriptHash.update(request);
            response.messages.emplace_back(request, quic::EncryptionLevel::handshake);
            // Selects the state set at the end of this method: the client's Certificate is then
            // expected before its Finished.
            context_.expectingClientCertificate = true;
        }
        if (!configuration_.signingKey || !configuration_.certificateChain || configuration_.certificateChain->empty())
            throw TLSHandshakeError(Kind::certificateRequired);
        const Bytes certificate = Certificate::fromCertificates({}, *configuration_.certificateChain).encodeAsHandshake();
        context_.transcriptHash.update(certificate);
        response.messages.emplace_back(certificate, quic::EncryptionLevel::handshake);
        // The signature covers the transcript through Certificate, so the hash is taken after that
        // message is added and before CertificateVerify itself. The flag selects the server's
        // signature context; the client's messages are checked with false.
        const Bytes content = CertificateVerify::constructSignatureContent(context_.transcriptHash.currentHash(), true);
        const Bytes verify =
            CertificateVerify{configuration_.signingKey->scheme(), configuration_.signingKey->sign(content)}
                .encodeAsHandshake();
        context_.transcriptHash.update(verify);
        response.messages.emplace_back(verify, quic::EncryptionLevel::handshake);
    }

    const Bytes finishedKey = context_.keySchedule.finishedKey(serverHs);
    // The MAC covers everything sent so far but not Finished itself, so the message is added to
    // the transcript only after its verify data has been computed.
    const Bytes finished =
        Finished{context_.keySchedule.finishedVerifyData(finishedKey, context_.transcriptHash.currentHash())}
            .encodeAsHandshake();
    context_.transcriptHash.update(finished);
    response.messages.emplace_back(finished, quic::EncryptionLevel::handshake);

    // One hash, taken through the server's Finished, feeds both the application and the exporter
    // secrets. No later client message enters it, which is why application keys can be handed out
    // before the client has answered.
    const Bytes throughFinished = context_.transcriptHash.currentHash();
    auto [clientApp, serverApp] = context_.keySchedule.deriveApplicationSecrets(throughFinished);
    context_.clientApplicationSecret = clientApp;
    context_.serverApplicationSecret = serverApp;
    context_.exporterMasterSecret = context_.keySchedule.deriveExporterMasterSecret(throughFinished);
    outputs.push_back(TLSOutput::keysAvailable(
        KeysAvailableInfo{quic::EncryptionLevel::application, clientApp, serverApp, quicSuite}));
    handshakeState_ = context_.expectingClientCertificate ? ServerHandshakeState::waitClientCertificate
                                                          : ServerHandshakeState::waitFinished;
    return {std::move(response), std::move(outputs)};
}

// Parses the client's certificate, validates its chain if verifyPeer is set, and keeps its public
// key for the CertificateVerify step. The transcript and state change at the very end, so a
// certificate that fails on the way does not advance the handshake. An empty certificate list is
// refused, because this state is reached only when a certificate was required.
std::vector<TLSOutput> ServerStateMachine::processClientCertificate(ByteSpan body) {
    if (handshakeState_ != ServerHandshakeState::waitClientCertificate)
        throw TLSHandshakeError(Kind::unexpectedMessage, "Unexpected client Certificate");
    const Certificate certificate = Certificate::decode(body).value();
    if (certificate.isEmpty()) throw TLSHandshakeError(Kind::certificateRequired);
    context_.clientCertificates = certificate.certificates();
    const auto& der = *context_.clientCertificates;
    // The lambda turns a parsing exception into the handshake's own error type while still
    // initialising leaf directly.
    x509::X509Certificate leaf = [&] {
        try {
            return x509::X509Certificate::parse(der.front());
        } catch (const std::exception& e) {
            throw TLSHandshakeError(Kind::certificateVerificationFailed,
                                    std::string("Failed to parse client certificate: ") + e.what());
        }
    }();
    context_.clientCertificate = leaf;
    // The first certificate is the leaf and the rest serve as intermediates: with three sent,
    // entries 1 and 2 are offered for path building. The leaf must be usable for client
    // authentication, and no hostname is compared. Without verifyPeer validatedChain stays unset,
    // though the signature check in the next step still takes place.
    if (configuration_.verifyPeer) {
        std::vector<x509::X509Certificate> intermediates;
        for (std::size_t i = 1; i < der.size(); ++i) intermediates.push_back(x509::X509Certificate::parse(der[i]));
        x509::X509ValidationOptions options;
        options.requiredEKU = x509::RequiredEKU::clientAuth;
        options.hostname = std::nullopt;
        options.validationTime = x509::currentTime();
        options.allowSelfSigned = configuration_.allowSelfSigned;
        options.maxChainDepth = 10;
        try {
            context_.validatedChain =
                x509::X509Validator(configuration_.effectiveTrustedRoots(), options).buildValidatedChain(leaf, intermediates);
        } catch (const x509::X509Error& e) {
            throw TLSHandshakeError(Kind::certificateVerificationFailed,
                                    "Client certificate validation failed: " + e.description());
        }
    }
    try {
        context_.clientVerificationKey = x509::VerificationKey::fromCertificate(leaf);
    } catch (const std::exception& e) {
        throw TLSHandshakeError(Kind::certificateVerificationFailed,
                                std::string("Failed to extract public key from client certificate: ") + e.what());
    }
    context_.transcriptHash.update(HandshakeCodec::encode(HandshakeType::certificate, body));
    handshakeState_ = ServerHandshakeState::waitClientCertificateVerify;
    return {};
}

// Proves that the client holds the private key of the certificate it sent. The signed content uses
// the transcript through the client's Certificate, so this message is added only after the
// signature has been verified.
std::vector<TLSOutput> ServerStateMachine::processClientCertificateVerify(ByteSpan body) {
    if (handshakeState_ != ServerHandshakeState::waitClientCertificateVerify)
        throw TLSHandshakeError(Kind::unexpectedMessage, "Unexpected client CertificateVerify");
    const CertificateVerify verify = CertificateVerify::decode(body).value();
    if (!context_.clientVerificationKey) throw TLSHandshakeError(Kind::internalError, "Missing client verification key");
    // The algorithm named in the message must be the one that belongs to the certificate's key;
    // the client cannot pick another.
    if (context_.clientVerificationKey->scheme() != verify.algorithm)
        throw TLSHandshakeError(Kind::signatureVerificationFailed);
    const Bytes content = CertificateVerify::constructSignatureContent(context_.transcriptHash.currentHash(), false);
    if (!context_.clientVerificationKey->verify(verify.signature, content))
        throw TLSHandshakeError(Kind::signatureVerificationFailed);
    context_.transcriptHash.update(HandshakeCodec::encode(HandshakeType::certificateVerify, body));
    // The application's validator runs after proof of key possession, and receives the raw DER
    // certificates. Whatever it returns is kept for validatedPeerInfo().
    if (configuration_.certificateValidator && context_.clientCertificates)
        context_.validatedPeerInfo = configuration_.certificateValidator(*context_.clientCertificates);
    handshakeState_ = ServerHandshakeState::waitFinished;
    return {};
}

// Checks the client's MAC, made with the client handshake secret over the transcript before this
// message. That transcript ends with the server's Finished, or with the client's CertificateVerify
// when a certificate was requested. Success is what moves the server to connected.
std::vector<TLSOutput> ServerStateMachine::processClientFinished(ByteSpan body) {
    if (handshakeState_ != ServerHandshakeState::waitFinished)
        throw TLSHandshakeError(Kind::unexpectedMessage, "Unexpected client Finished");
    const Finished finished = Finished::decode(body, context_.keySchedule.hashLength()).value();
    if (!context_.clientHandshakeSecret) throw TLSHandshakeError(Kind::internalError, "Missing client handshake secret");
    const Bytes key = context_.keySchedule.finishedKey(*context_.clientHandshakeSecret);
    if (!finished.verify(context_.keySchedule.finishedVerifyData(key, context_.transcriptHash.currentHash())))
        throw TLSHandshakeError(Kind::finishedVerificationFailed);
    context_.transcriptHash.update(HandshakeCodec::encode(HandshakeType::finished, body));
    // The resumption secret must cover the client's Finished as well, so it is derived after the
    // update above; swapping the two would yield tickets whose binders do not match the client's.
    context_.resumptionMasterSecret =
        context_.keySchedule.deriveResumptionMasterSecret(context_.transcriptHash.currentHash());
    handshakeState_ = ServerHandshakeState::connected;
    return {TLSOutput::handshakeComplete(
        HandshakeCompleteInfo{context_.negotiatedALPN, context_.earlyDataState.earlyDataAccepted, std::nullopt})};
}

// Builds a ticket for the client and returns it together with its framed handshake message, ready
// to send. It needs the resumption secret, which exists only once the client's Finished has been
// verified. Each call draws a new random age offset and takes the current wall-clock time as the
// issue time.
std::pair<NewSessionTicket, Bytes> ServerStateMachine::generateNewSessionTicket(std::uint32_t maxEarlyDataSize,
                                                                                std::uint32_t lifetime) {
    if (handshakeState_ != ServerHandshakeState::connected)
        throw TLSHandshakeError(Kind::internalError, "Cannot generate ticket before handshake completion");
    if (!sessionTicketStore_) throw TLSHandshakeError(Kind::internalError, "No session ticket store configured");
    if (!context_.resumptionMasterSecret) throw TLSHandshakeError(Kind::internalError, "Missing resumption master secret");
    std::uint32_t ticketAgeAdd = 0;
    const Bytes random = crypto::randomBytes(4);
    // Byte order does not matter here, since the four bytes are random and are used as one number
    // from now on.
    std::memcpy(&ticketAgeAdd, random.data(), 4);
    // Suite, ALPN and local transport parameters are stored because a later 0-RTT attempt is
    // checked against them. A maxEarlyDataSize of 0 gives a ticket that can resume but never carry
    // early data.
    StoredSession session{*context_.resumptionMasterSecret,
                          context_.cipherSuite.value_or(kDefaultSuite),
                          clock_(),
                          lifetime,
                          ticketAgeAdd,
                          context_.negotiatedALPN,
                          maxEarlyDataSize,
                          {},
                          context_.localTransportParameters};
    NewSessionTicket ticket = sessionTicketStore_->generateTicket(session);
    Bytes data = HandshakeCodec::encode(HandshakeType::newSessionTicket, ticket.encode());
    return {std::move(ticket), std::move(data)};
}

ServerHandshakeState ServerStateMachine::handshakeState() const {
    return handshakeState_;
}
std::optional<std::string> ServerStateMachine::negotiatedALPN() const {
    return context_.negotiatedALPN;
}
// Filled while the ClientHello is processed, so it is available before the client's Finished has
// been verified; after a retry it comes from the second ClientHello.
std::optional<Bytes> ServerStateMachine::peerTransportParameters() const {
    return context_.peerTransportParameters;
}
bool ServerStateMachine::isConnected() const {
    return handshakeState_ == ServerHandshakeState::connected;
}
// Available as soon as the server flight is built, which is earlier than isConnected() turning
// true.
std::optional<Bytes> ServerStateMachine::exporterMasterSecret() const {
    return context_.exporterMasterSecret;
}
bool ServerStateMachine::pskUsed() const {
    return context_.pskUsed;
}
bool ServerStateMachine::earlyDataAccepted() const {
    return context_.earlyDataState.earlyDataAccepted;
}
std::optional<Bytes> ServerStateMachine::resumptionMasterSecret() const {
    return context_.resumptionMasterSecret;
}
std::optional<std::vector<Bytes>> ServerStateMachine::peerCertificates() const {
    return context_.peerCertificates;
}
std::optional<x509::X509Certificate> ServerStateMachine::peerCertificate() const {
    return context_.peerCertificate;
}
std::optional<std::vector<Bytes>> ServerStateMachine::clientCertificates() const {
    return context_.clientCertificates;
}
std::optional<x509::X509Certificate> ServerStateMachine::clientCertificate() const {
    return context_.clientCertificate;
}
std::any ServerStateMachine::validatedPeerInfo() const {
    return context_.validatedPeerInfo;
}
std::optional<x509::ValidatedChain> ServerStateMachine::validatedChain() const {
    return context_.validatedChain;
}
// Hands the chain over once. A moved-from optional still counts as holding a value, so the reset
// is needed for later calls, and validatedChain(), to report nothing.
std::optional<x509::ValidatedChain> ServerStateMachine::takeValidatedChain() {
    auto chain = std::move(context_.validatedChain);
    context_.validatedChain.reset();
    return chain;
}
// Before the ClientHello has been fully processed this may hold the provisional choice, which
// resumption can still replace.
std::optional<CipherSuite> ServerStateMachine::cipherSuite() const {
    return context_.cipherSuite;
}
// A snapshot of the messages added so far; the value changes with each further handshake message.
Bytes ServerStateMachine::transcriptHash() const {
    return context_.transcriptHash.currentHash();
}

}  // namespace corvalis::tls
