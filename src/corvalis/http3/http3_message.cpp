/*
 * Converts HTTP/3 requests and response heads to and from ordered field lists, and builds the
 * errors that describe a bad list. Receiving runs in two passes: validateFieldCharacters() checks
 * the whole list, then one loop sorts pseudo-headers into optionals and copies the other fields,
 * so presence rules are judged after the loop, when the full set is known. Sending does the
 * reverse, writing pseudo-headers ahead of regular fields without validating them. Failures come
 * back as Result values holding an HTTP3TypeError, and the first problem found ends the parse.
 * Bodies and trailers take no part in these lists; validateTrailers() checks a trailer list by
 * itself.
 */
#include "corvalis/http3/http3_message.h"

#include <array>
#include <charconv>
#include <utility>

#include "corvalis/common/utf8.h"

namespace corvalis::http3 {

namespace HTTPMethods {

namespace {
// rawValue() indexes this table by the enum's numeric value, so the rows must stay in the
// declaration order of HTTPMethod. For example, HTTPMethod::delete_ has the value 3 and row 3
// holds "DELETE". A new method needs a row at the matching position and a larger array size.
constexpr std::array<std::pair<HTTPMethod, std::string_view>, 9> kMethods = {{
    {HTTPMethod::get, "GET"},
    {HTTPMethod::post, "POST"},
    {HTTPMethod::put, "PUT"},
    {HTTPMethod::delete_, "DELETE"},
    {HTTPMethod::head, "HEAD"},
    {HTTPMethod::options, "OPTIONS"},
    {HTTPMethod::patch, "PATCH"},
    {HTTPMethod::connect, "CONNECT"},
    {HTTPMethod::trace, "TRACE"},
}};
}  // namespace

// Filled at run time during static initialisation, so initialisers of statics in other source
// files cannot count on its contents. kMethods is constexpr and has no such limit.
const std::vector<HTTPMethod> allCases = {
    HTTPMethod::get,     HTTPMethod::post,    HTTPMethod::put,
    HTTPMethod::delete_, HTTPMethod::head,    HTTPMethod::options,
    HTTPMethod::patch,   HTTPMethod::connect, HTTPMethod::trace};

std::optional<HTTPMethod> fromRawValue(std::string_view text) noexcept {
    for (const auto& [method, name] : kMethods) {
        if (name == text) return method;
    }
    return std::nullopt;
}

std::string_view rawValue(HTTPMethod method) noexcept {
    // The index is not range-checked, so the argument must be one of the declared enumerators.
    return kMethods[static_cast<std::size_t>(method)].second;
}

}  // namespace HTTPMethods

HTTP3TypeError HTTP3TypeError::missingPseudoHeader(std::string name) {
    // The text is built before the return because the return moves name away. The other factories
    // keep the same order.
    std::string text = "Missing required pseudo-header: " + name;
    return {Kind::missingPseudoHeader, std::move(name), {}, std::move(text)};
}

HTTP3TypeError HTTP3TypeError::duplicatePseudoHeader(std::string name) {
    std::string text = "Duplicate pseudo-header: " + name;
    return {Kind::duplicatePseudoHeader, std::move(name), {}, std::move(text)};
}

HTTP3TypeError HTTP3TypeError::invalidPseudoHeaderValue(std::string name, std::string value) {
    // fromHeaderList() gets here only after validateFieldCharacters() has passed, so a value
    // quoted from there holds no CR, LF or NUL.
    std::string text = "Invalid value for pseudo-header " + name + ": " + value;
    return {Kind::invalidPseudoHeaderValue, std::move(name), std::move(value), std::move(text)};
}

HTTP3TypeError HTTP3TypeError::unknownPseudoHeader(std::string name) {
    std::string text = "Unknown pseudo-header: " + name;
    return {Kind::unknownPseudoHeader, std::move(name), {}, std::move(text)};
}

HTTP3TypeError HTTP3TypeError::pseudoHeaderAfterRegularHeader(std::string name) {
    std::string text = "Pseudo-header " + name + " appeared after regular headers";
    return {Kind::pseudoHeaderAfterRegularHeader, std::move(name), {}, std::move(text)};
}

HTTP3TypeError HTTP3TypeError::pseudoHeaderInTrailers(std::string name) {
    std::string text = "Pseudo-header " + name + " is not allowed in trailers (RFC 9114 §4.1.2)";
    return {Kind::pseudoHeaderInTrailers, std::move(name), {}, std::move(text)};
}

HTTP3TypeError HTTP3TypeError::protocolWithNonConnect(std::string protocol) {
    std::string text = ":protocol pseudo-header ('" + protocol +
                       "') is only allowed with :method=CONNECT (RFC 9220 §4)";
    return {Kind::protocolWithNonConnect, std::move(protocol), {}, std::move(text)};
}

HTTP3TypeError HTTP3TypeError::connectWithForbiddenPseudoHeader(std::string name) {
    std::string text = "Regular CONNECT MUST NOT include " + name +
                       " (RFC 9114 §4.4). Use Extended CONNECT with :protocol instead.";
    return {Kind::connectWithForbiddenPseudoHeader, std::move(name), {}, std::move(text)};
}

HTTP3TypeError HTTP3TypeError::uppercaseFieldName(std::string name) {
    // Only the message goes through escapeControlCharacters(); name() still returns the field name
    // exactly as received.
    std::string text = "Field name with upper-case characters (RFC 9114 §4.2): " + escapeControlCharacters(name);
    return {Kind::uppercaseFieldName, std::move(name), {}, std::move(text)};
}

HTTP3TypeError HTTP3TypeError::invalidFieldCharacter(std::string name) {
    // The message gives the field's name but not its value, even when the bad character was in the
    // value.
    std::string text = "Field with CR, LF or NUL in its name or value (RFC 9114 §10.3): " + escapeControlCharacters(name);
    return {Kind::invalidFieldCharacter, std::move(name), {}, std::move(text)};
}

// Fields are checked in list order and the first bad one decides the error. Within one field the
// forbidden characters come before the case check, so a name "A\n" reports invalidFieldCharacter,
// not uppercaseFieldName. An empty list passes.
Result<void, HTTP3TypeError> validateFieldCharacters(const HeaderList& fields) {
    // The explicit length keeps the NUL in the set. Without it the view would end at the NUL and
    // hold only CR and LF.
    constexpr std::string_view forbidden("\r\n\0", 3);
    for (const auto& [name, value] : fields) {
        if (name.find_first_of(forbidden) != std::string::npos || value.find_first_of(forbidden) != std::string::npos)
            return fail(HTTP3TypeError::invalidFieldCharacter(name));
        // Only names are checked for case; values may hold upper-case letters.
        for (const char c : name)
            if (c >= 'A' && c <= 'Z') return fail(HTTP3TypeError::uppercaseFieldName(name));
    }
    return {};
}

HTTP3Request::HTTP3Request(HTTPMethod method, std::string scheme, std::string authority,
                           std::string path, std::optional<std::string> connectProtocol,
                           HeaderList headers, std::optional<Bytes> body,
                           std::optional<HeaderList> trailers)
    : method(method),
      scheme(std::move(scheme)),
      authority(std::move(authority)),
      path(std::move(path)),
      connectProtocol(std::move(connectProtocol)),
      headers(std::move(headers)),
      body(std::move(body)),
      trailers(std::move(trailers)) {}

HTTP3Request HTTP3Request::fromURL(HTTPMethod method, std::string_view url,
                                   std::optional<std::string> connectProtocol, HeaderList headers,
                                   std::optional<Bytes> body) {
    std::string scheme = "https";
    std::string authority;
    std::string path = "/";
    const std::size_t sep = url.find("://");
    if (sep == std::string_view::npos) {
        authority = std::string(url);
    } else {
        scheme = std::string(url.substr(0, sep));
        const std::string_view rest = url.substr(sep + 3);
        const std::size_t slash = rest.find('/');
        if (slash == std::string_view::npos) {
            authority = std::string(rest);
        } else {
            authority = std::string(rest.substr(0, slash));
            path = std::string(rest.substr(slash));
        }
    }
    return HTTP3Request(method, std::move(scheme), std::move(authority), std::move(path),
                        std::move(connectProtocol), std::move(headers), std::move(body));
}

HTTP3Request HTTP3Request::webTransportConnect(std::string scheme, std::string authority,
                                               std::string path, HeaderList headers) {
    // This text must stay equal to the one isWebTransportConnect() compares with, or requests
    // built here would not be recognised.
    return HTTP3Request(HTTPMethod::connect, std::move(scheme), std::move(authority),
                        std::move(path), std::string("webtransport"), std::move(headers));
}

std::string HTTP3Request::description() const {
    // Authority and path are joined with nothing between them, so the output reads as a URL only
    // when path begins with "/".
    std::string out =
        std::string(HTTPMethods::rawValue(method)) + " " + scheme + "://" + authority + path;
    if (connectProtocol) out += " [protocol=" + *connectProtocol + "]";
    return out;
}

// Writes one of three pseudo-header sets, chosen by the method and by whether connectProtocol is
// set. The body and trailers are not represented in the result.
HeaderList HTTP3Request::toHeaderList() const {
    HeaderList out;
    // Five is the largest pseudo-header set, that of Extended CONNECT, so the list is filled
    // without reallocating.
    out.reserve(headers.size() + 5);
    const std::string methodText(HTTPMethods::rawValue(method));
    // A regular CONNECT carries only :method and :authority. The scheme and path members are left
    // out whatever they hold, because fromHeaderList() rejects a regular CONNECT that has either.
    if (method == HTTPMethod::connect && !connectProtocol) {
        out.emplace_back(":method", methodText);
        out.emplace_back(":authority", authority);
    } else if (method == HTTPMethod::connect) {
        out.emplace_back(":method", methodText);
        // connectProtocol is known to be set here, since the branch above took each CONNECT
        // without it.
        out.emplace_back(":protocol", *connectProtocol);
        out.emplace_back(":scheme", scheme);
        out.emplace_back(":authority", authority);
        out.emplace_back(":path", path);
    } else {
        out.emplace_back(":method", methodText);
        out.emplace_back(":scheme", scheme);
        out.emplace_back(":authority", authority);
        out.emplace_back(":path", path);
    }
    out.insert(out.end(), headers.begin(), headers.end());
    return out;
}

// The loop collects fields and rejects duplicates, unknown pseudo-headers and unknown methods. The
// checks after it then choose between Extended CONNECT, regular CONNECT and other methods. A
// CONNECT with :protocol needs all of :authority, :scheme and :path, while one without it needs
// :authority and must have neither of the other two.
Result<HTTP3Request, HTTP3TypeError> HTTP3Request::fromHeaderList(const HeaderList& fields) {
    if (auto valid = validateFieldCharacters(fields); !valid) return fail(std::move(valid).error());
    // Empty optionals mean "not seen yet", which keeps a missing pseudo-header apart from one that
    // came with an empty value.
    std::optional<HTTPMethod> method;
    std::optional<std::string> scheme;
    std::optional<std::string> authority;
    std::optional<std::string> path;
    std::optional<std::string> protocol;
    HeaderList headers;
    for (const auto& [name, value] : fields) {
        if (name == ":method") {
            const auto m = HTTPMethods::fromRawValue(value);
            // The value is checked before the duplicate test, so a second :method with an unknown
            // value reports the invalid value rather than the duplicate.
            if (!m) return fail(HTTP3TypeError::invalidPseudoHeaderValue(name, value));
            if (method) return fail(HTTP3TypeError::duplicatePseudoHeader(name));
            method = m;
        } else if (name == ":scheme" || name == ":authority" || name == ":path" ||
                   name == ":protocol") {
            // All four operands are lvalues of the same type, so the conditional yields a
            // reference to the chosen optional. Assigning through slot therefore sets scheme,
            // authority, path or protocol itself.
            auto& slot = name == ":scheme"      ? scheme
                         : name == ":authority" ? authority
                         : name == ":path"      ? path
                                                : protocol;
            if (slot) return fail(HTTP3TypeError::duplicatePseudoHeader(name));
            slot = value;
        } else if (!name.empty() && name.front() == ':') {
            return fail(HTTP3TypeError::unknownPseudoHeader(name));
        } else {
            headers.emplace_back(name, value);
        }
    }
    if (!method) return fail(HTTP3TypeError::missingPseudoHeader(":method"));
    // The presence of :protocol is tested first, so a GET that carries it reports
    // protocolWithNonConnect even if :scheme or :path is missing too.
    if (protocol) {
        if (*method != HTTPMethod::connect)
            return fail(HTTP3TypeError::protocolWithNonConnect(*protocol));
        if (!authority) return fail(HTTP3TypeError::missingPseudoHeader(":authority"));
        if (!scheme) return fail(HTTP3TypeError::missingPseudoHeader(":scheme"));
        if (!path) return fail(HTTP3TypeError::missingPseudoHeader(":path"));
        return HTTP3Request(*method, std::move(*scheme), std::move(*authority), std::move(*path),
                            std::move(protocol), std::move(headers));
    }
    if (*method == HTTPMethod::connect) {
        if (!authority) return fail(HTTP3TypeError::missingPseudoHeader(":authority"));
        if (scheme) return fail(HTTP3TypeError::connectWithForbiddenPseudoHeader(":scheme"));
        if (path) return fail(HTTP3TypeError::connectWithForbiddenPseudoHeader(":path"));
        // The scheme and path were absent from the list, so "https" and "/" are placeholders.
        // toHeaderList() drops them again for a regular CONNECT, which keeps them off the wire.
        return HTTP3Request(*method, "https", std::move(*authority), "/", std::nullopt,
                            std::move(headers));
    }
    if (!scheme) return fail(HTTP3TypeError::missingPseudoHeader(":scheme"));
    if (!path) return fail(HTTP3TypeError::missingPseudoHeader(":path"));
    // :authority is optional for these methods. Its absence is stored as an empty string, so the
    // request no longer tells a missing :authority from an empty one.
    return HTTP3Request(*method, std::move(*scheme), authority.value_or(""), std::move(*path),
                        std::nullopt, std::move(headers));
}

namespace {

/// A decimal integer with an optional sign and nothing else.
std::optional<std::int64_t> parseStatus(std::string_view text) noexcept {
    if (text.empty()) return std::nullopt;
    bool negative = false;
    // The sign is taken off by hand because std::from_chars accepts no plus sign, and no minus
    // sign for an unsigned type. A second sign, as in "+-5", therefore fails in the parse below.
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Catches a sign with no digits after it.
    if (text.empty()) return std::nullopt;
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    // from_chars stops at the first non-digit, so the end must be checked as well: "200x" parses
    // as 200 but leaves end at the "x". A number too large for 64 bits is refused through ec.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // The negative range reaches one further than the positive one: a magnitude of 2^63 is valid
    // only with a minus sign, where it is INT64_MIN.
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + (negative ? 1 : 0)) return std::nullopt;
    // Subtracting while still unsigned wraps instead of overflowing. For "-5" it gives 2^64 - 5,
    // which converts to -5, and INT64_MIN works the same way.
    if (negative) return static_cast<std::int64_t>(0 - magnitude);
    return static_cast<std::int64_t>(magnitude);
}

}  // namespace

std::string_view HTTP3ResponseHead::statusText() const noexcept {
    // The qualification is needed because a plain statusText would find this member function,
    // which takes no argument.
    return http3::statusText(status);
}

HeaderList HTTP3ResponseHead::toHeaderList() const {
    HeaderList out;
    out.reserve(headers.size() + 1);
    // The status is written as it stands; fromHeaderList() would refuse one outside 100 to 599.
    out.emplace_back(":status", std::to_string(status));
    out.insert(out.end(), headers.begin(), headers.end());
    return out;
}

Result<HTTP3ResponseHead, HTTP3TypeError> HTTP3ResponseHead::fromHeaderList(
    const HeaderList& fields) {
    if (auto valid = validateFieldCharacters(fields); !valid) return fail(std::move(valid).error());
    std::optional<std::int64_t> status;
    HeaderList headers;
    for (const auto& [name, value] : fields) {
        if (name == ":status") {
            // Unlike :method in a request, the duplicate test comes before the value check, so a
            // second :status is reported as a duplicate whatever it holds.
            if (status) return fail(HTTP3TypeError::duplicatePseudoHeader(name));
            const auto parsed = parseStatus(value);
            // parseStatus() accepts any 64-bit integer, so this is where values such as 99, 600 or
            // -200 are refused.
            if (!parsed || *parsed < 100 || *parsed > 599) {
                return fail(HTTP3TypeError::invalidPseudoHeaderValue(name, value));
            }
            status = parsed;
        } else if (!name.empty() && name.front() == ':') {
            return fail(HTTP3TypeError::unknownPseudoHeader(name));
        } else {
            headers.emplace_back(name, value);
        }
    }
    if (!status) return fail(HTTP3TypeError::missingPseudoHeader(":status"));
    // Trailers stay unset because they are not part of this list; a caller that has them must add
    // them afterwards.
    return HTTP3ResponseHead{*status, std::move(headers), std::nullopt};
}

// Character errors anywhere in the list win over a pseudo-header, even one that stands earlier,
// because the character check covers the whole list first.
Result<HeaderList, HTTP3TypeError> validateTrailers(const HeaderList& trailers) {
    if (auto valid = validateFieldCharacters(trailers); !valid) return fail(std::move(valid).error());
    for (const auto& [name, value] : trailers) {
        if (!name.empty() && name.front() == ':')
            return fail(HTTP3TypeError::pseudoHeaderInTrailers(name));
    }
    // The result is a copy, so it does not depend on the lifetime of the argument.
    return trailers;
}

// The views refer to string literals and stay valid for the life of the program. A code without a
// case, such as 299, gets "Unknown", so the result is never empty.
std::string_view statusText(std::int64_t status) noexcept {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 413:
            return "Content Too Large";
        case 415:
            return "Unsupported Media Type";
        case 421:
            return "Misdirected Request";
        case 425:
            return "Too Early";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "Unknown";
    }
}

}  // namespace corvalis::http3
