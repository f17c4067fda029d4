#pragma once
// The TLS Certificate message (RFC 8446 section 4.4.2). The entries carry
// DER certificates as opaque bytes; this codec never looks inside them.

#include <vector>

#include "corvalis/tls/tls_bytes.h"
#include "corvalis/tls/tls_decode_error.h"
#include "corvalis/tls/tls_extension.h"
#include "corvalis/tls/tls_reader.h"

namespace corvalis::tls {

struct CertificateEntry {
    Bytes certData;  // one DER certificate
    std::vector<TLSExtension> extensions;

    [[nodiscard]] Bytes encode() const;
    /// Reads one entry and advances reader past it.
    static DecodeResult<CertificateEntry> decode(TLSReader& reader);

    friend bool operator==(const CertificateEntry&, const CertificateEntry&) = default;
};

struct Certificate {
    Bytes certificateRequestContext;                // 0 to 255 bytes
    std::vector<CertificateEntry> certificateList;  // leaf first

    Certificate() = default;
    Certificate(Bytes certificateRequestContext, std::vector<CertificateEntry> certificateList)
        : certificateRequestContext(std::move(certificateRequestContext)),
          certificateList(std::move(certificateList)) {}
    /// One entry per DER certificate, in order, each without extensions.
    static Certificate fromCertificates(Bytes certificateRequestContext, const std::vector<Bytes>& certificates);

    [[nodiscard]] Bytes encode() const;
    [[nodiscard]] Bytes encodeAsHandshake() const;
    /// Nothing may follow the certificate list.
    static DecodeResult<Certificate> decode(ByteSpan body);

    /// The first entry's certificate, or null for an empty list.
    [[nodiscard]] const Bytes* leafCertificate() const noexcept;
    [[nodiscard]] std::vector<Bytes> certificates() const;
    [[nodiscard]] bool isEmpty() const noexcept { return certificateList.empty(); }

    friend bool operator==(const Certificate&, const Certificate&) = default;
};

}  // namespace corvalis::tls
