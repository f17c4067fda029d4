/*
 * Encodes and decodes both forms of pre_shared_key: the client's identities with their binders,
 * and the server's selected index. The client form is two length-prefixed lists matched by
 * position, identities first. Unlike key_share, there is no decoder that guesses the form, so the
 * caller picks one by the message it is reading.
 */
#include "corvalis/tls/pre_shared_key_extension.h"

#include <string>

#include "corvalis/tls/tls_writer.h"

namespace corvalis::tls {

Bytes PskIdentity::encode() const {
    // The six extra bytes are the 2-byte identity length and the 4-byte ticket age.
    TLSWriter writer(identity.size() + 6);
    writer.writeVector16(identity);
    writer.writeUInt32(obfuscatedTicketAge);
    return writer.finish();
}

DecodeResult<PskIdentity> PskIdentity::decode(TLSReader& reader) {
    CORVALIS_TLS_TRY(auto identity, reader.readVector16());
    CORVALIS_TLS_TRY(auto age, reader.readUInt32());
    return PskIdentity{std::move(identity), age};
}

Bytes OfferedPsks::encodedIdentities() const {
    TLSWriter list(64);
    for (const PskIdentity& identity : identities) list.writeBytes(identity.encode());
    TLSWriter writer(list.count() + 2);
    writer.writeVector16(list.data());
    return writer.finish();
}

// This has to match the layout encode writes: a 2-byte list length, then a 1-byte length before
// each binder. Two 32-byte binders give 2 + 33 + 33 = 68.
std::size_t OfferedPsks::bindersSize() const {
    std::size_t size = 2;
    for (const Bytes& binder : binders) size += 1 + binder.size();
    return size;
}

Bytes OfferedPsks::encode() const {
    TLSWriter writer(64 + bindersSize());
    // The identities go first so that the binders form the tail, and dropping bindersSize() bytes
    // from the end leaves the part before them.
    writer.writeBytes(encodedIdentities());
    TLSWriter list(bindersSize());
    for (const Bytes& binder : binders) list.writeVector8(binder);
    writer.writeVector16(list.data());
    return writer.finish();
}

DecodeResult<OfferedPsks> OfferedPsks::decode(ByteSpan body) {
    TLSReader reader(body);
    OfferedPsks out;
    CORVALIS_TLS_TRY(auto identitiesLength, reader.readUInt16());
    // Each list gets its own sub-reader, so an entry cannot run over into the bytes that follow
    // its list.
    CORVALIS_TLS_TRY(auto identities, reader.subReader(identitiesLength));
    while (identities.hasMore()) {
        CORVALIS_TLS_TRY(auto identity, PskIdentity::decode(identities));
        out.identities.push_back(std::move(identity));
    }
    // Checked before the binders are read. Together with the count comparison below, it also rules
    // out an empty binder list.
    if (out.identities.empty()) return TLSDecodeError::invalidFormat("PreSharedKey: no identities");
    CORVALIS_TLS_TRY(auto bindersLength, reader.readUInt16());
    CORVALIS_TLS_TRY(auto binders, reader.subReader(bindersLength));
    while (binders.hasMore()) {
        CORVALIS_TLS_TRY(auto binder, binders.readVector8());
        out.binders.push_back(std::move(binder));
    }
    // A binder belongs to the identity at the same index, so unequal counts would leave one
    // without its partner.
    if (out.identities.size() != out.binders.size()) {
        return TLSDecodeError::invalidFormat("PreSharedKey: identities count (" +
                                             std::to_string(out.identities.size()) + ") != binders count (" +
                                             std::to_string(out.binders.size()) + ")");
    }
    if (reader.hasMore()) return trailingBytes("pre_shared_key", reader.remaining());
    return out;
}

Bytes SelectedPsk::encode() const {
    TLSWriter writer(2);
    writer.writeUInt16(selectedIdentity);
    return writer.finish();
}

DecodeResult<SelectedPsk> SelectedPsk::decode(ByteSpan body) {
    TLSReader reader(body);
    CORVALIS_TLS_TRY(auto index, reader.readUInt16());
    if (reader.hasMore()) return trailingBytes("pre_shared_key", reader.remaining());
    // The body shows just the index. Whether it lies within the client's offer has to be checked
    // where that offer is known.
    return SelectedPsk{index};
}

Bytes PreSharedKeyExtension::encode() const {
    return std::visit([](const auto& payload) { return payload.encode(); }, form);
}

DecodeResult<PreSharedKeyExtension> PreSharedKeyExtension::decodeClientHello(ByteSpan body) {
    CORVALIS_TLS_TRY(auto offered, OfferedPsks::decode(body));
    return PreSharedKeyExtension{std::move(offered)};
}

DecodeResult<PreSharedKeyExtension> PreSharedKeyExtension::decodeServerHello(ByteSpan body) {
    CORVALIS_TLS_TRY(auto selected, SelectedPsk::decode(body));
    return PreSharedKeyExtension{selected};
}

}  // namespace corvalis::tls
