/*
 * Stubs out a TLS provider: the constructor and the member functions end in unavailable(), which
 * prints one line to stderr and aborts the process. No state is read or written and no parameter
 * is used, so the order of calls makes no difference. The constructor itself never returns, so the
 * member bodies serve to give the declared virtual functions the definitions that the class needs
 * to link.
 */
#include "corvalis/tls/engine/mock_tls_provider.h"

#include <cstdio>
#include <cstdlib>

namespace corvalis::tls {
namespace {

// The noreturn attribute lets members with a return type consist of this call alone, with no dummy
// return value. Dropping it would leave them flowing off their end in the compiler's eyes.
[[noreturn]] void unavailable(const char* message) {
    std::fprintf(stderr, "QUICCrypto/MockTLSProvider: Fatal error: %s\n", message);
    // abort() is not required to flush open streams, so the message is pushed out first.
    std::fflush(stderr);
    // Ends the process without unwinding: no destructor runs and no catch block can intercept it,
    // unlike a thrown exception.
    std::abort();
}

constexpr const char* kMemberMessage = "MockTLSProvider is not available in release builds";

}  // namespace

// The base class is constructed before this body runs. The message is longer than kMemberMessage
// because this is where a wrong configuration shows up, so it names the settings to change.
MockTLSProvider::MockTLSProvider(const TLSConfiguration&, bool, std::optional<std::chrono::nanoseconds>) {
    unavailable(
        "MockTLSProvider is not available in release builds. Configure a real TLS provider using "
        "QUICConfiguration.production() or QUICConfiguration.development().");
}

std::vector<TLSOutput> MockTLSProvider::startHandshake(bool) { unavailable(kMemberMessage); }
std::vector<TLSOutput> MockTLSProvider::processHandshakeData(ByteSpan, quic::EncryptionLevel) {
    unavailable(kMemberMessage);
}
Bytes MockTLSProvider::getLocalTransportParameters() const { unavailable(kMemberMessage); }
void MockTLSProvider::setLocalTransportParameters(const Bytes&) { unavailable(kMemberMessage); }
std::optional<Bytes> MockTLSProvider::getPeerTransportParameters() const { unavailable(kMemberMessage); }
bool MockTLSProvider::isHandshakeComplete() const { unavailable(kMemberMessage); }
bool MockTLSProvider::isClient() const { unavailable(kMemberMessage); }
std::optional<std::string> MockTLSProvider::negotiatedALPN() const { unavailable(kMemberMessage); }
std::vector<TLSOutput> MockTLSProvider::requestKeyUpdate() { unavailable(kMemberMessage); }
Bytes MockTLSProvider::exportKeyingMaterial(const std::string&, const std::optional<Bytes>&, std::size_t) const {
    unavailable(kMemberMessage);
}
void MockTLSProvider::configureResumption(const SessionTicketData&, bool) { unavailable(kMemberMessage); }
bool MockTLSProvider::is0RTTAccepted() const { unavailable(kMemberMessage); }
bool MockTLSProvider::is0RTTAttempted() const { unavailable(kMemberMessage); }
std::vector<TLSOutput> MockTLSProvider::processHandshakeData(ByteSpan, quic::EncryptionLevel, Instant) {
    unavailable(kMemberMessage);
}
std::vector<TLSOutput> MockTLSProvider::provideRevocationStatus(const x509::RevocationStatus&, Instant) {
    unavailable(kMemberMessage);
}
std::vector<TLSOutput> MockTLSProvider::handleTimeout(Instant) { unavailable(kMemberMessage); }
std::optional<Instant> MockTLSProvider::nextTimeout() const { unavailable(kMemberMessage); }
void MockTLSProvider::confirmHandshake() { unavailable(kMemberMessage); }
void MockTLSProvider::setQUICVersion(quic::QUICVersion) { unavailable(kMemberMessage); }
void MockTLSProvider::setPeerTransportParameters(const Bytes&) { unavailable(kMemberMessage); }
void MockTLSProvider::forceComplete() { unavailable(kMemberMessage); }
void MockTLSProvider::reset() { unavailable(kMemberMessage); }

}  // namespace corvalis::tls
