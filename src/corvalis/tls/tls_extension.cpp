/*
 * Converts between extension blocks on the wire and typed TLSExtension values. Decoding reads
 * type, length and body from a TLSReader, then picks a payload decoder by code point and, for two
 * types, by the message the block came from. Encoding runs the other way: the payload writes its
 * body and TLSExtension puts the header in front. Unrecognised codes pass through with their bytes
 * unchanged, and the first error ends the decode of a whole block.
 */
#include "corvalis/tls/tls_extension.h"

#include "corvalis/tls/tls_writer.h"

namespace corvalis::tls {

namespace {

// Lifts a payload decoder's result into a TLSExtension result. The payload's static type selects
// the variant alternative, and an error passes through unchanged.
template <typename T>
DecodeResult<TLSExtension> wrap(DecodeResult<T> result) {
    if (!result.ok()) return std::move(result).error();
    return TLSExtension(*std::move(result));
}

// Body is only a view of the caller's input, so the payloads built directly here copy it into
// their own Bytes and can outlive that input.
DecodeResult<TLSExtension> decodePayload(std::uint16_t code, ByteSpan body, ExtensionContext context) {
    const auto type = extensionTypeFromCode(code);
    // An unknown code is not an error: code and body are kept, so encoding the extension again
    // gives the same bytes.
    if (!type) return TLSExtension(UnknownExtension{code, Bytes(body.begin(), body.end())});
    switch (*type) {
        case TLSExtensionType::serverName:
            return wrap(ServerNameExtension::decode(body));
        case TLSExtensionType::supportedGroups:
            return wrap(SupportedGroupsExtension::decode(body));
        case TLSExtensionType::signatureAlgorithms:
            return wrap(SignatureAlgorithmsExtension::decode(body));
        case TLSExtensionType::alpn:
            return wrap(ALPNExtension::decode(body));
        // Only a ServerHello carries the selected index. Every other context, newSessionTicket
        // included, is decoded as the client's offer, so a caller that leaves the context at
        // general gets the wrong form for a ServerHello.
        case TLSExtensionType::preSharedKey:
            return wrap(context == ExtensionContext::serverHello ? PreSharedKeyExtension::decodeServerHello(body)
                                                                 : PreSharedKeyExtension::decodeClientHello(body));
        // Only the ticket form has content; in the other contexts the body goes to the decoder for
        // the empty form.
        case TLSExtensionType::earlyData:
            return wrap(context == ExtensionContext::newSessionTicket
                            ? EarlyDataExtension::decodeNewSessionTicket(body)
                            : EarlyDataExtension::decodeEmpty(body));
        case TLSExtensionType::supportedVersions:
            return wrap(SupportedVersionsExtension::decode(body));
        case TLSExtensionType::pskKeyExchangeModes:
            return wrap(PskKeyExchangeModesExtension::decode(body));
        case TLSExtensionType::keyShare:
            return wrap(KeyShareExtension::decode(body));
        case TLSExtensionType::quicTransportParameters:
            return TLSExtension(QUICTransportParametersExtension{Bytes(body.begin(), body.end())});
    }
    // Reached only if extensionTypeFromCode yields a type that has no case above. A type added to
    // the enum without a case is therefore carried as unknown rather than rejected.
    return TLSExtension(UnknownExtension{code, Bytes(body.begin(), body.end())});
}

}  // namespace

std::optional<TLSExtensionType> TLSExtension::extensionType() const {
    return std::visit(
        [](const auto& payload) -> std::optional<TLSExtensionType> {
            using T = std::decay_t<decltype(payload)>;
            // The branch must be resolved at compile time, because UnknownExtension has no static
            // extensionType and the other branch would not compile for it.
            if constexpr (std::is_same_v<T, UnknownExtension>) {
                return std::nullopt;
            } else {
                return T::extensionType;
            }
        },
        payload_);
}

std::uint16_t TLSExtension::rawType() const {
    // Unknown payloads have to be handled first: extensionType() is empty for them, and the
    // dereference below relies on it holding a value.
    if (const auto* unknown = get<UnknownExtension>()) return unknown->type;
    return codeOf(*extensionType());
}

Bytes TLSExtension::encode() const {
    // The body is encoded before the header because its length precedes it on the wire. The extra
    // 4 covers two bytes of type and two of length, so a 3-byte body makes a 7-byte extension.
    const Bytes body = std::visit([](const auto& payload) { return payload.encode(); }, payload_);
    TLSWriter writer(body.size() + 4);
    writer.writeUInt16(rawType());
    writer.writeVector16(body);
    return writer.finish();
}

// The reader moves past the whole extension before the payload is interpreted. The payload decoder
// sees exactly length bytes and cannot run into the next extension, and a payload error leaves the
// reader after the extension, not at its start.
DecodeResult<TLSExtension> TLSExtension::decode(TLSReader& reader, ExtensionContext context) {
    CORVALIS_TLS_TRY(auto code, reader.readUInt16());
    CORVALIS_TLS_TRY(auto length, reader.readUInt16());
    CORVALIS_TLS_TRY(auto body, reader.readSpan(length));
    return decodePayload(code, body, context);
}

DecodeResult<std::vector<TLSExtension>> TLSExtension::decodeExtensions(ByteSpan block, ExtensionContext context) {
    TLSReader reader(block);
    std::vector<TLSExtension> out;
    // Each successful pass consumes at least the 4 header bytes, so the loop ends. An empty block
    // gives an empty list. A stray tail fails: with 3 bytes left, the type takes two and the
    // length read reports 2 expected, 1 left. On failure, the extensions decoded so far are
    // discarded.
    while (reader.hasMore()) {
        CORVALIS_TLS_TRY(auto extension, decode(reader, context));
        out.push_back(std::move(extension));
    }
    return out;
}

Bytes TLSExtension::encodeExtensions(const std::vector<TLSExtension>& extensions, std::size_t capacity) {
    TLSWriter writer(capacity);
    for (const TLSExtension& extension : extensions) writer.writeBytes(extension.encode());
    return writer.finish();
}

TLSExtension TLSExtension::supportedVersionsClient(std::vector<std::uint16_t> versions) {
    return SupportedVersionsExtension{SupportedVersionsClientHello{std::move(versions)}};
}

TLSExtension TLSExtension::supportedVersionsServer(std::uint16_t version) {
    return SupportedVersionsExtension{SupportedVersionsServerHello{version}};
}

TLSExtension TLSExtension::keyShareClient(std::vector<KeyShareEntry> entries) {
    return KeyShareExtension{KeyShareClientHello{std::move(entries)}};
}

TLSExtension TLSExtension::keyShareServer(KeyShareEntry entry) {
    return KeyShareExtension{KeyShareServerHello{std::move(entry)}};
}

TLSExtension TLSExtension::alpnProtocols(std::vector<std::string> protocols) {
    return ALPNExtension{std::move(protocols)};
}

TLSExtension TLSExtension::supportedGroupsList(std::vector<NamedGroup> groups) {
    return SupportedGroupsExtension{std::move(groups)};
}

TLSExtension TLSExtension::signatureAlgorithmsList(std::vector<SignatureScheme> schemes) {
    return SignatureAlgorithmsExtension{std::move(schemes)};
}

TLSExtension TLSExtension::pskKeyExchangeModesList(std::vector<PskKeyExchangeMode> modes) {
    return PskKeyExchangeModesExtension{std::move(modes)};
}

TLSExtension TLSExtension::earlyDataClient() { return EarlyDataExtension::clientHello(); }

TLSExtension TLSExtension::earlyDataServer() { return EarlyDataExtension::encryptedExtensions(); }

TLSExtension TLSExtension::preSharedKeyClient(OfferedPsks offered) {
    return PreSharedKeyExtension{std::move(offered)};
}

// The client and server forms share one extension type; what tells them apart is the alternative
// stored inside, here a single index instead of the offered list.
TLSExtension TLSExtension::preSharedKeyServer(std::uint16_t selectedIdentity) {
    return PreSharedKeyExtension{SelectedPsk{selectedIdentity}};
}

}  // namespace corvalis::tls
