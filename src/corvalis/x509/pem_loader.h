#pragma once
// PEM text to certificates (DER or parsed) and private keys (PKCS#8, SEC1).

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvalis/x509/signing_key.h"
#include "corvalis/x509/x509_certificate.h"

namespace corvalis::x509 {

namespace PEMLoader {

enum class PEMType { certificate, privateKey, ecPrivateKey, rsaPrivateKey, publicKey };

/// The label between the dashes ("CERTIFICATE", "PRIVATE KEY", ...).
std::string_view rawValue(PEMType type);
std::optional<PEMType> pemTypeFromRawValue(std::string_view raw);

class PEMError : public std::exception {
public:
    enum class Kind {
        fileNotFound,
        readError,
        invalidPEMFormat,
        noPEMBlockFound,
        unsupportedKeyType,
        invalidKeyFormat,
        asn1ParsingError,
        base64DecodingFailed,
    };

    static PEMError fileNotFound(std::string path);
    static PEMError readError(std::string message);
    static PEMError invalidPEMFormat(std::string message);
    static PEMError noPEMBlockFound(PEMType type);
    static PEMError unsupportedKeyType(std::string message);
    static PEMError invalidKeyFormat(std::string message);
    static PEMError asn1ParsingError(std::string message);
    static PEMError base64DecodingFailed();

    [[nodiscard]] Kind kind() const { return kind_; }
    /// The string payload (path or message); empty for the other cases.
    [[nodiscard]] const std::string& message() const { return message_; }
    [[nodiscard]] PEMType type() const { return type_; }
    [[nodiscard]] const char* what() const noexcept override { return text_.c_str(); }

private:
    PEMError(Kind kind, std::string message, PEMType type, std::string text)
        : kind_(kind), message_(std::move(message)), type_(type), text_(std::move(text)) {}
    Kind kind_;
    std::string message_;
    PEMType type_;
    std::string text_;
};

struct CertificateAndKey {
    std::vector<Bytes> certificateChain;
    SigningKey signingKey;
};

std::vector<Bytes> loadCertificates(const std::string& path);
Bytes loadCertificate(const std::string& path);
std::vector<Bytes> parseCertificates(std::string_view pem);
SigningKey loadPrivateKey(const std::string& path);
SigningKey parsePrivateKey(std::string_view pem);
CertificateAndKey loadCertificateAndKey(const std::string& certificatePath, const std::string& privateKeyPath);
std::vector<X509Certificate> loadCACertificates(const std::string& path);
std::vector<X509Certificate> parseCACertificates(std::string_view pem);
std::vector<X509Certificate> parseCACertificates(const std::vector<Bytes>& der);

/// The blocks of one label, in order (throws noPEMBlockFound, invalidPEMFormat, base64DecodingFailed).
std::vector<Bytes> parsePEMBlocks(std::string_view text, PEMType type);
/// A DER length at offset: the value and the size of the length field.
std::pair<std::int64_t, std::size_t> parseASN1Length(std::span<const std::uint8_t> data, std::size_t offset);
/// The whole file as UTF-8 text (fileNotFound, readError).
std::string readFile(const std::string& path);
/// Strict standard Base64 (with padding); nothing when the text is not Base64.
std::optional<Bytes> decodeBase64(std::string_view text);

}  // namespace PEMLoader

}  // namespace corvalis::x509
