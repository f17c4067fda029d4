/*
 * Converts the Certificate message to and from its wire form by nesting length-prefixed vectors: a
 * message holds a context and a list, and each list entry holds a certificate and its extension
 * block. Encoding works from the inside out, because a length prefix can be written only once its
 * content is complete. Decoding works from the outside in and stops at the first read that fails.
 */
#include "corvalis/tls/certificate.h"

#include "corvalis/tls/handshake_codec.h"
#include "corvalis/tls/tls_writer.h"

namespace corvalis::tls {

Bytes CertificateEntry::encode() const {
    const Bytes block = TLSExtension::encodeExtensions(extensions, 16);
    // The 5 extra bytes are the two length prefixes: 3 for the certificate and 2 for the extension
    // block.
    TLSWriter writer(certData.size() + block.size() + 5);
    writer.writeVector24(certData);
    writer.writeVector16(block);
    return writer.finish();
}

DecodeResult<CertificateEntry> CertificateEntry::decode(TLSReader& reader) {
    CORVALIS_TLS_TRY(auto certData, reader.readVector24());
    CORVALIS_TLS_TRY(auto length, reader.readUInt16());
    CORVALIS_TLS_TRY(auto block, reader.readSpan(length));
    CORVALIS_TLS_TRY(auto extensions, TLSExtension::decodeExtensions(block));
    return CertificateEntry{std::move(certData), std::move(extensions)};
}

Certificate Certificate::fromCertificates(Bytes certificateRequestContext, const std::vector<Bytes>& certificates) {
    std::vector<CertificateEntry> entries;
    entries.reserve(certificates.size());
    for (const Bytes& der : certificates) entries.push_back(CertificateEntry{der, {}});
    return Certificate(std::move(certificateRequestContext), std::move(entries));
}

Bytes Certificate::encode() const {
    TLSWriter list(1024);
    for (const CertificateEntry& entry : certificateList) list.writeBytes(entry.encode());
    // The 4 extra bytes are the context's 1-byte length and the list's 3-byte length.
    TLSWriter writer(certificateRequestContext.size() + list.count() + 4);
    writer.writeVector8(certificateRequestContext);
    writer.writeVector24(list.data());
    return writer.finish();
}

Bytes Certificate::encodeAsHandshake() const { return HandshakeCodec::encode(HandshakeType::certificate, encode()); }

DecodeResult<Certificate> Certificate::decode(ByteSpan body) {
    TLSReader reader(body);
    CORVALIS_TLS_TRY(auto context, reader.readVector8());
    CORVALIS_TLS_TRY(auto listLength, reader.readUInt24());
    // Entries are read through a reader limited to the list, so an entry whose lengths overrun the
    // list fails instead of consuming bytes after it.
    CORVALIS_TLS_TRY(auto list, reader.subReader(listLength));
    std::vector<CertificateEntry> entries;
    // A list length of 0 skips the loop and decodes to a message without entries.
    while (list.hasMore()) {
        CORVALIS_TLS_TRY(auto entry, CertificateEntry::decode(list));
        entries.push_back(std::move(entry));
    }
    if (reader.hasMore()) return trailingBytes("Certificate", reader.remaining());
    return Certificate(std::move(context), std::move(entries));
}

// The pointer refers into certificateList, so it is valid only while that list is neither changed
// nor destroyed.
const Bytes* Certificate::leafCertificate() const noexcept {
    return certificateList.empty() ? nullptr : &certificateList.front().certData;
}

std::vector<Bytes> Certificate::certificates() const {
    std::vector<Bytes> out;
    out.reserve(certificateList.size());
    for (const CertificateEntry& entry : certificateList) out.push_back(entry.certData);
    return out;
}

}  // namespace corvalis::tls
