/*
 * Converts the supported_versions body to and from its two shapes, a length-prefixed list and a
 * bare 16-bit version. The wrapper type holds either one in a variant: its decode picks the shape
 * from the body size, and its encode calls whichever payload is held.
 */
#include "corvalis/tls/supported_versions_extension.h"

#include <algorithm>

#include "corvalis/tls/tls_reader.h"
#include "corvalis/tls/tls_writer.h"

namespace corvalis::tls {

bool SupportedVersionsClientHello::supportsTLS13() const {
    return std::find(versions.begin(), versions.end(), TLSConstants::version13) != versions.end();
}

Bytes SupportedVersionsClientHello::encode() const {
    // The length prefix is one byte: 127 versions take 254 bytes, while 128 would need 256.
    if (versions.size() > 127) tlsPreconditionFailure("more than 127 supported versions");
    TLSWriter writer(1 + 2 * versions.size());
    writer.writeUInt8(static_cast<std::uint8_t>(2 * versions.size()));
    for (const std::uint16_t version : versions) writer.writeUInt16(version);
    return writer.finish();
}

DecodeResult<SupportedVersionsClientHello> SupportedVersionsClientHello::decode(ByteSpan body) {
    TLSReader reader(body);
    CORVALIS_TLS_TRY(auto list, reader.readVector8());
    // Refuses empty and odd-sized lists, so list[i + 1] below stays in bounds.
    if (list.size() < 2 || list.size() % 2 != 0) {
        return TLSDecodeError::invalidFormat("Invalid supported versions length");
    }
    if (reader.hasMore()) return trailingBytes("supported_versions", reader.remaining());
    SupportedVersionsClientHello out;
    out.versions.reserve(list.size() / 2);
    for (std::size_t i = 0; i < list.size(); i += 2) {
        out.versions.push_back(static_cast<std::uint16_t>((list[i] << 8) | list[i + 1]));
    }
    return out;
}

Bytes SupportedVersionsServerHello::encode() const {
    TLSWriter writer(2);
    writer.writeUInt16(selectedVersion);
    return writer.finish();
}

DecodeResult<SupportedVersionsServerHello> SupportedVersionsServerHello::decode(ByteSpan body) {
    TLSReader reader(body);
    CORVALIS_TLS_TRY(auto version, reader.readUInt16());
    if (reader.hasMore()) return trailingBytes("supported_versions", reader.remaining());
    return SupportedVersionsServerHello{version};
}

Bytes SupportedVersionsExtension::encode() const {
    return std::visit([](const auto& payload) { return payload.encode(); }, form);
}

DecodeResult<SupportedVersionsExtension> SupportedVersionsExtension::decode(ByteSpan body) {
    // Size alone tells the shapes apart: the shortest valid list takes 3 bytes, one for the length
    // and two for a version, as in 02 03 04, while 03 04 is a selected version.
    if (body.size() == 2) {
        CORVALIS_TLS_TRY(auto selected, SupportedVersionsServerHello::decode(body));
        return SupportedVersionsExtension{selected};
    }
    CORVALIS_TLS_TRY(auto list, SupportedVersionsClientHello::decode(body));
    return SupportedVersionsExtension{std::move(list)};
}

}  // namespace corvalis::tls
