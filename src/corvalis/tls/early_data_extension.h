#pragma once
// early_data (RFC 8446 section 4.2.10) and the handshake's early-data
// bookkeeping.

#include <cstdint>
#include <optional>

#include "corvalis/tls/tls_bytes.h"
#include "corvalis/tls/tls_code_points.h"
#include "corvalis/tls/tls_decode_error.h"

namespace corvalis::tls {

/// Empty in a ClientHello and in EncryptedExtensions; max_early_data_size in
/// a NewSessionTicket. An empty payload always decodes as the ClientHello
/// form, whichever message carried it: both forms mean "early data indicated".
class EarlyDataExtension {
public:
    enum class Form { newSessionTicket, clientHello, encryptedExtensions };

    static constexpr TLSExtensionType extensionType = TLSExtensionType::earlyData;
    /// The max_early_data_size that QUIC session tickets carry (RFC 9001 section 4.6.1).
    static constexpr std::uint32_t quicMaxEarlyDataSize = 0xFFFFFFFF;

    static EarlyDataExtension clientHello() { return EarlyDataExtension(Form::clientHello, 0); }
    static EarlyDataExtension encryptedExtensions() { return EarlyDataExtension(Form::encryptedExtensions, 0); }
    static EarlyDataExtension newSessionTicket(std::uint32_t maxEarlyDataSize) {
        return EarlyDataExtension(Form::newSessionTicket, maxEarlyDataSize);
    }

    [[nodiscard]] Form form() const noexcept { return form_; }
    /// The size of the NewSessionTicket form; none for the empty forms.
    [[nodiscard]] std::optional<std::uint32_t> maxEarlyDataSize() const noexcept {
        if (form_ != Form::newSessionTicket) return std::nullopt;
        return maxEarlyDataSize_;
    }

    [[nodiscard]] Bytes encode() const;
    /// ClientHello and EncryptedExtensions payloads: must be empty.
    static DecodeResult<EarlyDataExtension> decodeEmpty(ByteSpan body);
    /// NewSessionTicket payloads: exactly 4 bytes.
    static DecodeResult<EarlyDataExtension> decodeNewSessionTicket(ByteSpan body);

    friend bool operator==(const EarlyDataExtension&, const EarlyDataExtension&) = default;

private:
    EarlyDataExtension(Form form, std::uint32_t size) : form_(form), maxEarlyDataSize_(size) {}

    Form form_;
    std::uint32_t maxEarlyDataSize_;
};

/// What one handshake knows about its early data.
struct EarlyDataState {
    bool attemptingEarlyData = false;
    bool earlyDataAccepted = false;
    std::uint32_t maxEarlyDataSize = 0;
    std::uint32_t earlyDataSent = 0;
    std::optional<Bytes> clientEarlyTrafficSecret;

    [[nodiscard]] bool canSendMoreEarlyData() const noexcept {
        return attemptingEarlyData && maxEarlyDataSize > 0 && earlyDataSent < maxEarlyDataSize;
    }
    /// Adds size to earlyDataSent, modulo 2^32.
    void recordEarlyData(std::uint32_t size) noexcept { earlyDataSent += size; }
};

}  // namespace corvalis::tls
