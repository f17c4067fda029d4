#pragma once
// HTTP/3 requests and response heads, and their conversion to and from the
// ordered field lists that QPACK carries, with the pseudo-header rules of
// RFC 9114 sections 4.1.2, 4.3 and 4.4 and of Extended CONNECT (RFC 9220).

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvalis/common/bytes.h"
#include "corvalis/common/result.h"
#include "corvalis/qpack/http_field.h"

namespace corvalis::http3 {

using qpack::HeaderList;

enum class HTTPMethod : std::uint8_t {
    get,
    post,
    put,
    delete_,
    head,
    options,
    patch,
    connect,
    trace
};

namespace HTTPMethods {
/// The nine methods in order.
extern const std::vector<HTTPMethod> allCases;
/// The method whose wire text matches exactly ("get" is none).
std::optional<HTTPMethod> fromRawValue(std::string_view text) noexcept;
/// "GET", "POST", ...
std::string_view rawValue(HTTPMethod method) noexcept;
}  // namespace HTTPMethods

/// A received field list that breaks the pseudo-header rules.
class HTTP3TypeError : public std::exception {
  public:
    enum class Kind : std::uint8_t {
        missingPseudoHeader,
        duplicatePseudoHeader,
        invalidPseudoHeaderValue,
        unknownPseudoHeader,
        pseudoHeaderAfterRegularHeader,
        pseudoHeaderInTrailers,
        protocolWithNonConnect,
        connectWithForbiddenPseudoHeader,
        uppercaseFieldName,
        invalidFieldCharacter,
    };

    static HTTP3TypeError missingPseudoHeader(std::string name);
    static HTTP3TypeError duplicatePseudoHeader(std::string name);
    static HTTP3TypeError invalidPseudoHeaderValue(std::string name, std::string value);
    static HTTP3TypeError unknownPseudoHeader(std::string name);
    static HTTP3TypeError pseudoHeaderAfterRegularHeader(std::string name);
    static HTTP3TypeError pseudoHeaderInTrailers(std::string name);
    static HTTP3TypeError protocolWithNonConnect(std::string protocol);
    static HTTP3TypeError connectWithForbiddenPseudoHeader(std::string name);
    static HTTP3TypeError uppercaseFieldName(std::string name);
    /// A field whose name or value carries CR, LF or NUL.
    static HTTP3TypeError invalidFieldCharacter(std::string name);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    /// The pseudo-header or field name (protocolWithNonConnect: the :protocol value).
    [[nodiscard]] const std::string& name() const noexcept { return name_; }
    /// invalidPseudoHeaderValue: the value.
    [[nodiscard]] const std::string& value() const noexcept { return value_; }
    [[nodiscard]] const std::string& description() const noexcept { return text_; }
    [[nodiscard]] const char* what() const noexcept override { return text_.c_str(); }

    friend bool operator==(const HTTP3TypeError& a, const HTTP3TypeError& b) noexcept {
        return a.kind_ == b.kind_ && a.name_ == b.name_ && a.value_ == b.value_;
    }

  private:
    HTTP3TypeError(Kind kind, std::string name, std::string value, std::string text)
        : kind_(kind), name_(std::move(name)), value_(std::move(value)), text_(std::move(text)) {}

    Kind kind_;
    std::string name_;
    std::string value_;
    std::string text_;
};

struct HTTP3Request {
    HTTPMethod method = HTTPMethod::get;
    std::string scheme;
    std::string authority;
    std::string path;
    /// The :protocol pseudo-header of Extended CONNECT.
    std::optional<std::string> connectProtocol;
    HeaderList headers;
    std::optional<Bytes> body;
    std::optional<HeaderList> trailers;

    HTTP3Request() = default;
    HTTP3Request(HTTPMethod method, std::string scheme, std::string authority, std::string path,
                 std::optional<std::string> connectProtocol = std::nullopt, HeaderList headers = {},
                 std::optional<Bytes> body = std::nullopt,
                 std::optional<HeaderList> trailers = std::nullopt);
    /// Splits the URL: scheme before "://" (else "https"), authority up to
    /// the next "/", path from it (else "/"). No query, fragment or port
    /// handling.
    static HTTP3Request fromURL(HTTPMethod method, std::string_view url,
                                std::optional<std::string> connectProtocol = std::nullopt,
                                HeaderList headers = {}, std::optional<Bytes> body = std::nullopt);
    /// The Extended CONNECT that opens a WebTransport session.
    static HTTP3Request webTransportConnect(std::string scheme, std::string authority,
                                            std::string path, HeaderList headers = {});

    [[nodiscard]] bool isExtendedConnect() const noexcept {
        return method == HTTPMethod::connect && connectProtocol.has_value();
    }
    [[nodiscard]] bool isRegularConnect() const noexcept {
        return method == HTTPMethod::connect && !connectProtocol.has_value();
    }
    [[nodiscard]] bool isWebTransportConnect() const noexcept {
        return method == HTTPMethod::connect && connectProtocol == "webtransport";
    }
    /// "GET https://example.com/x", with " [protocol=p]" for Extended CONNECT.
    [[nodiscard]] std::string description() const;

    /// The pseudo-header fields first, then headers.
    [[nodiscard]] HeaderList toHeaderList() const;
    /// A request from a received field list (no body, no trailers).
    static Result<HTTP3Request, HTTP3TypeError> fromHeaderList(const HeaderList& fields);

    friend bool operator==(const HTTP3Request&, const HTTP3Request&) = default;
};

struct HTTP3ResponseHead {
    std::int64_t status = 200;
    HeaderList headers;
    std::optional<HeaderList> trailers;

    [[nodiscard]] bool isSuccess() const noexcept { return status >= 200 && status <= 299; }
    [[nodiscard]] std::string_view statusText() const noexcept;
    /// (":status", the status) followed by headers.
    [[nodiscard]] HeaderList toHeaderList() const;
    /// Status (100 to 599) and regular fields of a received field list.
    static Result<HTTP3ResponseHead, HTTP3TypeError> fromHeaderList(const HeaderList& fields);

    friend bool operator==(const HTTP3ResponseHead&, const HTTP3ResponseHead&) = default;
};

/// The characters a received field section may hold: no name with an upper-case
/// letter, no CR, LF or NUL in a name or a value (pseudo-headers included).
/// fromHeaderList() and validateTrailers() check it first.
Result<void, HTTP3TypeError> validateFieldCharacters(const HeaderList& fields);

/// The list unchanged when its characters are valid and no name begins with ":".
Result<HeaderList, HTTP3TypeError> validateTrailers(const HeaderList& trailers);

/// The reason phrase of a status code, "Unknown" for codes without one.
std::string_view statusText(std::int64_t status) noexcept;

}  // namespace corvalis::http3
