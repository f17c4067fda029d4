/*
 * Declares a TLS13Provider implementation whose interface matches that of a working provider, so
 * code written against the base class compiles with it unchanged. Construction comes first and
 * already ends the program, so no caller gets an object on which to call the rest. The parameters
 * shape the signatures and have no effect on behaviour.
 */
#pragma once
// A provider that stands in where a QUIC configuration has no real TLS engine. It is never
// usable: constructing it, or calling any member, ends the program with a clear message.
#include <chrono>
#include <optional>

#include "corvalis/tls/engine/tls13_provider.h"
#include "corvalis/tls/engine/tls_configuration.h"

namespace corvalis::tls {

class MockTLSProvider final : public TLS13Provider {
public:
    // Each parameter has a default, so a plain MockTLSProvider() compiles and reaches the same
    // abort as a call with arguments. explicit keeps a TLSConfiguration from converting silently
    // into a provider.
    explicit MockTLSProvider(const TLSConfiguration& configuration = TLSConfiguration(),
                             bool immediateCompletion = true,
                             std::optional<std::chrono::nanoseconds> simulatedDelay = std::nullopt);

    std::vector<TLSOutput> startHandshake(bool isClient) override;
    std::vector<TLSOutput> processHandshakeData(ByteSpan data, quic::EncryptionLevel level) override;
    [[nodiscard]] Bytes getLocalTransportParameters() const override;
    void setLocalTransportParameters(const Bytes& parameters) override;
    [[nodiscard]] std::optional<Bytes> getPeerTransportParameters() const override;
    [[nodiscard]] bool isHandshakeComplete() const override;
    [[nodiscard]] bool isClient() const override;
    [[nodiscard]] std::optional<std::string> negotiatedALPN() const override;
    std::vector<TLSOutput> requestKeyUpdate() override;
    [[nodiscard]] Bytes exportKeyingMaterial(const std::string& label, const std::optional<Bytes>& context,
                                             std::size_t length) const override;
    void configureResumption(const SessionTicketData& ticket, bool attemptEarlyData) override;
    [[nodiscard]] bool is0RTTAccepted() const override;
    [[nodiscard]] bool is0RTTAttempted() const override;
    std::vector<TLSOutput> processHandshakeData(ByteSpan data, quic::EncryptionLevel level, Instant now) override;
    std::vector<TLSOutput> provideRevocationStatus(const x509::RevocationStatus& status, Instant now) override;
    std::vector<TLSOutput> handleTimeout(Instant now) override;
    [[nodiscard]] std::optional<Instant> nextTimeout() const override;
    void confirmHandshake() override;
    void setQUICVersion(quic::QUICVersion version) override;

    // These three are not overrides: they can be named through the concrete type, not through a
    // TLS13Provider pointer or reference.
    void setPeerTransportParameters(const Bytes& parameters);
    void forceComplete();
    void reset();
};

}  // namespace corvalis::tls
