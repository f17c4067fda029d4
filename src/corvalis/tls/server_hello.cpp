/*
 * Builds, encodes and decodes ServerHello, which also carries HelloRetryRequest: the two share one
 * layout and differ in the random value. Decoding validates the fixed fields in wire order, passes
 * the extension block to TLSExtension and rejects trailing bytes. The lookup methods then scan the
 * decoded extensions for the form they need, so they work alike on built and received messages.
 */
#include "corvalis/tls/server_hello.h"

#include <string>

#include "corvalis/common/crypto/random.h"
#include "corvalis/tls/handshake_codec.h"
#include "corvalis/tls/tls_reader.h"
#include "corvalis/tls/tls_writer.h"

namespace corvalis::tls {

ServerHello::ServerHello(const Random& random, Bytes legacySessionIDEcho, CipherSuite cipherSuite,
                         std::vector<TLSExtension> extensions)
    : random(random),
      legacySessionIDEcho(std::move(legacySessionIDEcho)),
      cipherSuite(cipherSuite),
      extensions(std::move(extensions)) {}

ServerHello::ServerHello(Bytes legacySessionIDEcho, CipherSuite cipherSuite, std::vector<TLSExtension> extensions)
    : legacySessionIDEcho(std::move(legacySessionIDEcho)), cipherSuite(cipherSuite), extensions(std::move(extensions)) {
    // No parameter is called random in this constructor, so the name means the member, which gets
    // fresh random bytes.
    crypto::fillRandom(random);
}

ServerHello ServerHello::helloRetryRequest(Bytes legacySessionIDEcho, CipherSuite cipherSuite,
                                           std::vector<TLSExtension> extensions) {
    // The fixed random is what tells the peer this is a retry, so the constructor that generates
    // one must not be used here.
    return ServerHello(TLSConstants::helloRetryRequestRandom, std::move(legacySessionIDEcho), cipherSuite,
                       std::move(extensions));
}

Bytes ServerHello::encode() const {
    TLSWriter writer(128);
    writer.writeUInt16(TLSConstants::legacyVersion);
    // The random has a fixed length and is written without a prefix, while the session ID echo
    // after it carries a one-byte length.
    writer.writeBytes(random);
    writer.writeVector8(legacySessionIDEcho);
    writer.writeUInt16(codeOf(cipherSuite));
    // This is the compression method; decode rejects a value other than 0.
    writer.writeUInt8(0);
    writer.writeVector16(TLSExtension::encodeExtensions(extensions, 64));
    return writer.finish();
}

Bytes ServerHello::encodeAsHandshake() const { return HandshakeCodec::encode(HandshakeType::serverHello, encode()); }

DecodeResult<ServerHello> ServerHello::decode(ByteSpan body) {
    TLSReader reader(body);
    CORVALIS_TLS_TRY(auto version, reader.readUInt16());
    // TLS 1.3 keeps this field at the legacy value and negotiates the real version in
    // supported_versions, so a different value here is refused outright.
    if (version != TLSConstants::legacyVersion) return TLSDecodeError::unsupportedVersion(version);
    CORVALIS_TLS_TRY(auto randomBytes, reader.readSpan(TLSConstants::randomLength));
    CORVALIS_TLS_TRY(auto echo, reader.readVector8());
    CORVALIS_TLS_TRY(auto suiteCode, reader.readUInt16());
    const auto suite = cipherSuiteFromCode(suiteCode);
    if (!suite) return TLSDecodeError::invalidFormat("Unknown cipher suite: " + std::to_string(suiteCode));
    CORVALIS_TLS_TRY(auto compression, reader.readUInt8());
    if (compression != 0) {
        return TLSDecodeError::invalidFormat("Invalid compression method: " + std::to_string(compression));
    }
    CORVALIS_TLS_TRY(auto block, reader.readUInt16());
    // Limiting the span to the announced length keeps bytes after the block out of the extension
    // decoder.
    CORVALIS_TLS_TRY(auto blockBytes, reader.readSpan(block));
    CORVALIS_TLS_TRY(auto extensions, TLSExtension::decodeExtensions(blockBytes, ExtensionContext::serverHello));
    if (reader.hasMore()) return trailingBytes("ServerHello", reader.remaining());
    Random random{};
    std::copy(randomBytes.begin(), randomBytes.end(), random.begin());
    // Passing the received random selects the constructor that stores it; the other would replace
    // it with new bytes.
    return ServerHello(random, std::move(echo), *suite, std::move(extensions));
}

// Returns the first key_share held in server form, or null; one in another form is passed over.
// The pointer refers into extensions and lasts until that vector changes.
const KeyShareServerHello* ServerHello::keyShare() const noexcept {
    for (const TLSExtension& extension : extensions) {
        if (const auto* keyShare = extension.get<KeyShareExtension>()) {
            if (const auto* form = keyShare->serverHello()) return form;
        }
    }
    return nullptr;
}

const SupportedVersionsServerHello* ServerHello::supportedVersions() const noexcept {
    for (const TLSExtension& extension : extensions) {
        if (const auto* versions = extension.get<SupportedVersionsExtension>()) {
            if (const auto* form = versions->serverHello()) return form;
        }
    }
    return nullptr;
}

std::optional<NamedGroup> ServerHello::helloRetryRequestSelectedGroup() const noexcept {
    // An ordinary ServerHello gives no value here even when it has a key share.
    if (!isHelloRetryRequest()) return std::nullopt;
    for (const TLSExtension& extension : extensions) {
        if (const auto* keyShare = extension.get<KeyShareExtension>()) {
            if (const auto* retry = keyShare->helloRetryRequest()) return retry->selectedGroup;
            // In a retry, a key_share held in server form also yields its group, and the key
            // itself is ignored.
            if (const auto* share = keyShare->serverHello()) return share->serverShare.group;
        }
    }
    return std::nullopt;
}

}  // namespace corvalis::tls
