/*
 * Converts key_share bodies to typed values and back. Each decoder reads through a TLSReader,
 * stops at the first failed read and rejects bytes left after the form it expects. The client and
 * server forms are built from KeyShareEntry, while the retry form is a bare group code.
 * KeyShareExtension holds one of the three in a variant: encode follows the held form, but decode
 * has to infer it, because the body carries no tag.
 */
#include "corvalis/tls/key_share_extension.h"

#include <string>

#include "corvalis/tls/tls_writer.h"

namespace corvalis::tls {

namespace {
TLSDecodeError unknownGroup(std::uint16_t code) {
    return TLSDecodeError::invalidFormat("Unknown named group: " + std::to_string(code));
}
}  // namespace

Bytes KeyShareEntry::encode() const {
    // Two bytes of group code and two of key length precede the key, so a 32-byte key makes a
    // 36-byte entry.
    TLSWriter writer(4 + keyExchange.size());
    writer.writeUInt16(codeOf(group));
    writer.writeVector16(keyExchange);
    return writer.finish();
}

DecodeResult<KeyShareEntry> KeyShareEntry::decode(TLSReader& reader) {
    CORVALIS_TLS_TRY(auto code, reader.readUInt16());
    const auto group = namedGroupFromCode(code);
    // This fails before the key is read, which leaves the reader in the middle of the entry; it
    // cannot go on to a next one.
    if (!group) return unknownGroup(code);
    CORVALIS_TLS_TRY(auto key, reader.readVector16());
    return KeyShareEntry{*group, std::move(key)};
}

DecodeResult<std::optional<KeyShareEntry>> KeyShareEntry::tryDecode(TLSReader& reader) {
    CORVALIS_TLS_TRY(auto code, reader.readUInt16());
    // The key is read before the group is looked up, so an unknown group still leaves the reader
    // at the next entry. Otherwise that key's length would be taken for a group code.
    CORVALIS_TLS_TRY(auto key, reader.readVector16());
    const auto group = namedGroupFromCode(code);
    if (!group) return std::optional<KeyShareEntry>{};
    return std::optional<KeyShareEntry>{KeyShareEntry{*group, std::move(key)}};
}

// The pointer refers into clientShares, so it is valid until that vector changes or is destroyed.
const KeyShareEntry* KeyShareClientHello::keyShare(NamedGroup group) const {
    for (const KeyShareEntry& entry : clientShares) {
        if (entry.group == group) return &entry;
    }
    return nullptr;
}

Bytes KeyShareClientHello::encode() const {
    TLSWriter list(128);
    for (const KeyShareEntry& entry : clientShares) list.writeBytes(entry.encode());
    TLSWriter writer(list.count() + 2);
    writer.writeVector16(list.data());
    return writer.finish();
}

DecodeResult<KeyShareClientHello> KeyShareClientHello::decode(ByteSpan body) {
    TLSReader reader(body);
    CORVALIS_TLS_TRY(auto listLength, reader.readUInt16());
    // The sub-reader ends with the list, so an entry whose key length runs past it fails. A list
    // length of 0 skips the loop and gives no shares without an error.
    CORVALIS_TLS_TRY(auto list, reader.subReader(listLength));
    KeyShareClientHello out;
    while (list.hasMore()) {
        CORVALIS_TLS_TRY(auto entry, KeyShareEntry::tryDecode(list));
        if (entry) out.clientShares.push_back(std::move(*entry));
    }
    if (reader.hasMore()) return trailingBytes("key_share", reader.remaining());
    return out;
}

DecodeResult<KeyShareServerHello> KeyShareServerHello::decode(ByteSpan body) {
    TLSReader reader(body);
    CORVALIS_TLS_TRY(auto entry, KeyShareEntry::decode(reader));
    // One entry is the whole body here; a second one counts as trailing bytes.
    if (reader.hasMore()) return trailingBytes("key_share", reader.remaining());
    return KeyShareServerHello{std::move(entry)};
}

Bytes KeyShareHelloRetryRequest::encode() const {
    TLSWriter writer(2);
    writer.writeUInt16(codeOf(selectedGroup));
    return writer.finish();
}

DecodeResult<KeyShareHelloRetryRequest> KeyShareHelloRetryRequest::decode(ByteSpan body) {
    TLSReader reader(body);
    CORVALIS_TLS_TRY(auto code, reader.readUInt16());
    const auto group = namedGroupFromCode(code);
    if (!group) return unknownGroup(code);
    if (reader.hasMore()) return trailingBytes("key_share", reader.remaining());
    return KeyShareHelloRetryRequest{*group};
}

Bytes KeyShareExtension::encode() const {
    return std::visit([](const auto& payload) { return payload.encode(); }, form);
}

DecodeResult<KeyShareExtension> KeyShareExtension::decodeClientHello(ByteSpan body) {
    CORVALIS_TLS_TRY(auto shares, KeyShareClientHello::decode(body));
    return KeyShareExtension{std::move(shares)};
}

DecodeResult<KeyShareExtension> KeyShareExtension::decodeServerHello(ByteSpan body) {
    // A two-byte retry body fails on this path, since it has no key length after the group.
    CORVALIS_TLS_TRY(auto share, KeyShareServerHello::decode(body));
    return KeyShareExtension{std::move(share)};
}

DecodeResult<KeyShareExtension> KeyShareExtension::decode(ByteSpan body) {
    // The size test comes first because it guards both the indexing and the subtraction. A 38-byte
    // body starting 00 24 matches, as 0x24 is 36. An x25519 server share starts 00 1d and has 36
    // bytes, and 29 is not 34, so it falls through. The body 00 00 is an empty client list, not a
    // retry.
    if (body.size() >= 2 && ((std::size_t{body[0]} << 8) | body[1]) == body.size() - 2) {
        return decodeClientHello(body);
    }
    if (body.size() == 2) {
        CORVALIS_TLS_TRY(auto selected, KeyShareHelloRetryRequest::decode(body));
        return KeyShareExtension{selected};
    }
    return decodeServerHello(body);
}

}  // namespace corvalis::tls
