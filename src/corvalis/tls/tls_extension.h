#pragma once
// One TLS 1.3 extension (RFC 8446 section 4.2) with its decoded payload, and
// the codec of extension blocks.

#include <concepts>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "corvalis/tls/early_data_extension.h"
#include "corvalis/tls/key_share_extension.h"
#include "corvalis/tls/pre_shared_key_extension.h"
#include "corvalis/tls/psk_key_exchange_modes_extension.h"
#include "corvalis/tls/simple_extensions.h"
#include "corvalis/tls/supported_versions_extension.h"
#include "corvalis/tls/tls_bytes.h"
#include "corvalis/tls/tls_code_points.h"
#include "corvalis/tls/tls_decode_error.h"
#include "corvalis/tls/tls_reader.h"

namespace corvalis::tls {

/// An extension payload: it encodes its own body. Payloads that belong to a
/// known code point also name it as a static extensionType; UnknownExtension
/// has none, so asking it for one does not compile.
template <typename T>
concept TLSExtensionValue = requires(const T& value) {
    { value.encode() } -> std::same_as<Bytes>;
};

/// quic_transport_parameters (RFC 9001 section 8.2): the body, carried
/// unchanged; the transport-parameter codec reads it.
struct QUICTransportParametersExtension {
    static constexpr TLSExtensionType extensionType = TLSExtensionType::quicTransportParameters;
    Bytes data;
    [[nodiscard]] Bytes encode() const { return data; }
    friend bool operator==(const QUICTransportParametersExtension&, const QUICTransportParametersExtension&) = default;
};

/// Any code point this stack does not interpret, kept with its body.
struct UnknownExtension {
    std::uint16_t type = 0;
    Bytes data;
    [[nodiscard]] Bytes encode() const { return data; }
    friend bool operator==(const UnknownExtension&, const UnknownExtension&) = default;
};

/// Which message an extension block comes from; it decides the payload form
/// of pre_shared_key (ServerHello: the selected index) and early_data
/// (NewSessionTicket: max_early_data_size).
enum class ExtensionContext { general, serverHello, newSessionTicket };

class TLSExtension {
public:
    using Payload = std::variant<ServerNameExtension, SupportedGroupsExtension, SignatureAlgorithmsExtension,
                                 ALPNExtension, PreSharedKeyExtension, EarlyDataExtension,
                                 SupportedVersionsExtension, PskKeyExchangeModesExtension, KeyShareExtension,
                                 QUICTransportParametersExtension, UnknownExtension>;

    template <typename T>
        requires std::constructible_from<Payload, T&&>
    TLSExtension(T&& payload) : payload_(std::forward<T>(payload)) {}  // NOLINT: a payload is an extension

    /// The code point's case; none for an unknown extension.
    [[nodiscard]] std::optional<TLSExtensionType> extensionType() const;
    /// The 16-bit code on the wire.
    [[nodiscard]] std::uint16_t rawType() const;
    [[nodiscard]] const Payload& value() const noexcept { return payload_; }
    /// The payload if it is a T, else null.
    template <typename T>
    [[nodiscard]] const T* get() const noexcept {
        return std::get_if<T>(&payload_);
    }

    /// Type (2 bytes), body length (2 bytes), body.
    [[nodiscard]] Bytes encode() const;

    /// Reads one extension (type, length, body) and advances reader past it.
    static DecodeResult<TLSExtension> decode(TLSReader& reader,
                                             ExtensionContext context = ExtensionContext::general);
    static DecodeResult<TLSExtension> decodeForNewSessionTicket(TLSReader& reader) {
        return decode(reader, ExtensionContext::newSessionTicket);
    }
    /// An extension block without its own length prefix, in wire order.
    /// Duplicates are all kept; unknown code points are kept as UnknownExtension.
    static DecodeResult<std::vector<TLSExtension>> decodeExtensions(
        ByteSpan block, ExtensionContext context = ExtensionContext::general);
    /// The block of extensions, each encoded, in list order (no length prefix).
    static Bytes encodeExtensions(const std::vector<TLSExtension>& extensions, std::size_t capacity = 256);

    static TLSExtension supportedVersionsClient(std::vector<std::uint16_t> versions);
    static TLSExtension supportedVersionsServer(std::uint16_t version);
    static TLSExtension keyShareClient(std::vector<KeyShareEntry> entries);
    static TLSExtension keyShareServer(KeyShareEntry entry);
    static TLSExtension alpnProtocols(std::vector<std::string> protocols);
    static TLSExtension supportedGroupsList(std::vector<NamedGroup> groups);
    static TLSExtension signatureAlgorithmsList(std::vector<SignatureScheme> schemes);
    static TLSExtension pskKeyExchangeModesList(std::vector<PskKeyExchangeMode> modes);
    static TLSExtension earlyDataClient();
    static TLSExtension earlyDataServer();
    static TLSExtension preSharedKeyClient(OfferedPsks offered);
    static TLSExtension preSharedKeyServer(std::uint16_t selectedIdentity);

    friend bool operator==(const TLSExtension&, const TLSExtension&) = default;

private:
    Payload payload_;
};

/// The payload of the first extension, in list order, whose payload is a T.
template <typename T>
const T* findExtension(const std::vector<TLSExtension>& extensions) noexcept {
    for (const TLSExtension& extension : extensions) {
        if (const T* payload = extension.get<T>()) return payload;
    }
    return nullptr;
}

}  // namespace corvalis::tls
