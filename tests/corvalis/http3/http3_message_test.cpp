// Requests and response heads to and from field lists.
#include "corvalis/http3/http3_message.h"

#include <gtest/gtest.h>

namespace corvalis::http3 {
namespace {

using K = HTTP3TypeError::Kind;

// The wire text is matched byte for byte, so "get" and "Get" name no method, and an empty string
// gives no value either.
TEST(HTTPMethod, WireTextsAreCaseSensitive) {
    EXPECT_FALSE(HTTPMethods::fromRawValue("get"));
    EXPECT_FALSE(HTTPMethods::fromRawValue("Get"));
    EXPECT_FALSE(HTTPMethods::fromRawValue(""));
    EXPECT_EQ(HTTPMethods::fromRawValue("CONNECT"), HTTPMethod::connect);
    // This must stop the test on failure, because the loop below reads allCases at indexes 0 to 8.
    ASSERT_EQ(HTTPMethods::allCases.size(), 9u);
    const char* texts[] = {"GET",     "POST",  "PUT",     "DELETE", "HEAD",
                           "OPTIONS", "PATCH", "CONNECT", "TRACE"};
    // Both directions are checked at the same index, so texts has to keep the order of allCases. A
    // further method needs a new entry there, a new size above and a new loop bound.
    for (std::size_t i = 0; i < 9; ++i) {
        EXPECT_EQ(HTTPMethods::rawValue(HTTPMethods::allCases[i]), texts[i]);
        EXPECT_EQ(HTTPMethods::fromRawValue(texts[i]), HTTPMethods::allCases[i]);
    }
}

// A URL is cut at "://" first and then at the next slash. Without "://" no cut is made at all:
// "example.com:4433/x" becomes the authority as a whole, slash included, with scheme "https" and
// path "/". The scheme keeps the case it was written in, and the query stays part of the path.
TEST(HTTP3Request, SplitsURLs) {
    const struct {
        const char* url;
        const char* scheme;
        const char* authority;
        const char* path;
    } cases[] = {
        {"https://example.com:4433/a/b?x=1", "https", "example.com:4433", "/a/b?x=1"},
        {"example.com:4433/x", "https", "example.com:4433/x", "/"},
        {"http://example.com", "http", "example.com", "/"},
        {"HTTPS://h/", "HTTPS", "h", "/"},
    };
    for (const auto& c : cases) {
        const auto r = HTTP3Request::fromURL(HTTPMethod::get, c.url);
        EXPECT_EQ(r.scheme, c.scheme) << c.url;
        EXPECT_EQ(r.authority, c.authority) << c.url;
        EXPECT_EQ(r.path, c.path) << c.url;
        EXPECT_FALSE(r.trailers);
    }
    // The description joins method, scheme, authority and path into one line, and adds the
    // protocol in brackets only when there is one.
    EXPECT_EQ(HTTP3Request::fromURL(HTTPMethod::get, "https://example.com/x").description(),
              "GET https://example.com/x");
    EXPECT_EQ(HTTP3Request::webTransportConnect("https", "h:1", "/wt").description(),
              "CONNECT https://h:1/wt [protocol=webtransport]");
}

// The method and the protocol together choose which pseudo-headers are written. CONNECT without a
// protocol gives :method and :authority, CONNECT with one gives five pseudo-headers, and another
// method gives four. Pseudo-headers come first, in a fixed order, and the request's own fields
// follow. HeaderList comparison depends on that order.
TEST(HTTP3Request, HeaderListsOfTheThreeForms) {
    const HeaderList extra = {{"user-agent", "t"}};
    // The scheme "https" and path "/" are set on the object and yet must not show up in the list,
    // as a regular CONNECT carries only its target authority.
    const HTTP3Request regular(HTTPMethod::connect, "https", "proxy:443", "/", std::nullopt, extra);
    EXPECT_EQ(
        regular.toHeaderList(),
        (HeaderList{{":method", "CONNECT"}, {":authority", "proxy:443"}, {"user-agent", "t"}}));
    EXPECT_TRUE(regular.isRegularConnect());

    // Here :protocol comes directly after :method, and :scheme and :path are sent again because
    // the request is an Extended CONNECT.
    const auto wt = HTTP3Request::webTransportConnect("https", "h", "/wt", extra);
    EXPECT_EQ(wt.toHeaderList(), (HeaderList{{":method", "CONNECT"},
                                             {":protocol", "webtransport"},
                                             {":scheme", "https"},
                                             {":authority", "h"},
                                             {":path", "/wt"},
                                             {"user-agent", "t"}}));
    EXPECT_TRUE(wt.isExtendedConnect());
    EXPECT_TRUE(wt.isWebTransportConnect());

    // A protocol on a GET is dropped when the list is built. Writing it out would give a list that
    // fromHeaderList refuses with protocolWithNonConnect.
    const HTTP3Request getWithProtocol(HTTPMethod::get, "https", "h", "/",
                                       std::string("webtransport"));
    EXPECT_EQ(getWithProtocol.toHeaderList(),
              (HeaderList{
                  {":method", "GET"}, {":scheme", "https"}, {":authority", "h"}, {":path", "/"}}));
    EXPECT_FALSE(getWithProtocol.isExtendedConnect());
    // The protocol is compared with its case, so "WebTransport" makes an Extended CONNECT that is
    // not a WebTransport one.
    EXPECT_FALSE(HTTP3Request(HTTPMethod::connect, "https", "h", "/", std::string("WebTransport"))
                     .isWebTransportConnect());
}

// Building a list and parsing it again must give an equal request. That holds only where the list
// carries each value that was set, which is why the regular CONNECT is checked apart from the
// table.
TEST(HTTP3Request, RoundTripsThroughItsHeaderList) {
    // The second request has an empty authority and an empty path, and both must come back empty
    // rather than as an error or a default. Its two "a" fields must come back as two fields in the
    // same order, not merged.
    const HTTP3Request requests[] = {
        HTTP3Request(HTTPMethod::get, "https", "example.com", "/index.html", std::nullopt,
                     {{"accept", "*/*"}}),
        HTTP3Request(HTTPMethod::post, "http", "", "", std::nullopt, {{"a", "1"}, {"a", "2"}}),
        HTTP3Request::webTransportConnect("https", "h:4433", "/control",
                                          {{"authorization", "Bearer x"}}),
        HTTP3Request(HTTPMethod::connect, "https", "h", "/", std::string("connect-udp")),
    };
    for (const auto& r : requests) {
        auto back = HTTP3Request::fromHeaderList(r.toHeaderList());
        // The message is evaluated only when the assertion fails, so error() is not called on a
        // successful result. The assertion also guards the dereference below.
        ASSERT_TRUE(back) << back.error().what();
        EXPECT_EQ(*back, r) << r.description();
    }
    // A regular CONNECT comes back with scheme "https" and path "/".
    const HTTP3Request regular(HTTPMethod::connect, "http", "proxy:80", "/ignored");
    auto back = HTTP3Request::fromHeaderList(regular.toHeaderList());
    ASSERT_TRUE(back);
    // The list held only :method and :authority, so the "http" and "/ignored" of the sent request
    // are lost, and the parser fills in its own values. Code that compares a parsed regular
    // CONNECT with the one sent has to allow for this.
    EXPECT_EQ(*back, HTTP3Request(HTTPMethod::connect, "https", "proxy:80", "/"));
}

// One row of the refusal table. Both the kind and the exact message are checked, so rewording an
// error means changing the rows that quote it.
struct RequestFailure {
    const char* name;
    // The order of the fields matters in rows with more than one fault, because just one error is
    // reported.
    HeaderList fields;
    K kind;
    const char* text;
};

// Besides the single faults, the rows fix which error wins when a list has several. An invalid
// second :method is reported as an invalid value, not as a duplicate, so the value is checked
// first. A regular CONNECT with both :scheme and :path names :scheme. An Extended CONNECT lacking
// both :authority and :scheme names :authority.
TEST(HTTP3Request, RefusesTheTableOfBadHeaderLists) {
    // The row with :status after a regular field expects the unknown pseudo-header error, not one
    // about order. The row with :protocol on GET has no :authority, and that absence is not what
    // gets reported.
    const RequestFailure cases[] = {
        {"empty", {}, K::missingPseudoHeader, "Missing required pseudo-header: :method"},
        {"unknown method",
         {{":method", "get"}},
         K::invalidPseudoHeaderValue,
         "Invalid value for pseudo-header :method: get"},
        {"second method invalid",
         {{":method", "GET"}, {":method", "FOO"}},
         K::invalidPseudoHeaderValue,
         "Invalid value for pseudo-header :method: FOO"},
        {"second method",
         {{":method", "GET"}, {":method", "GET"}},
         K::duplicatePseudoHeader,
         "Duplicate pseudo-header: :method"},
        {"second path",
         {{":method", "GET"}, {":path", "/"}, {":path", "/"}},
         K::duplicatePseudoHeader,
         "Duplicate pseudo-header: :path"},
        {"unknown pseudo-header after regular fields",
         {{":method", "GET"}, {"a", "b"}, {":status", "200"}},
         K::unknownPseudoHeader,
         "Unknown pseudo-header: :status"},
        {"protocol with GET",
         {{":method", "GET"}, {":protocol", "webtransport"}, {":scheme", "https"}, {":path", "/"}},
         K::protocolWithNonConnect,
         ":protocol pseudo-header ('webtransport') is only allowed with :method=CONNECT (RFC 9220 "
         "§4)"},
        {"regular CONNECT with scheme and path",
         {{":method", "CONNECT"}, {":authority", "h"}, {":scheme", "https"}, {":path", "/"}},
         K::connectWithForbiddenPseudoHeader,
         "Regular CONNECT MUST NOT include :scheme (RFC 9114 §4.4). Use Extended CONNECT with "
         ":protocol instead."},
        {"regular CONNECT with path",
         {{":method", "CONNECT"}, {":authority", "h"}, {":path", "/"}},
         K::connectWithForbiddenPseudoHeader,
         "Regular CONNECT MUST NOT include :path (RFC 9114 §4.4). Use Extended CONNECT with "
         ":protocol instead."},
        {"regular CONNECT without authority",
         {{":method", "CONNECT"}},
         K::missingPseudoHeader,
         "Missing required pseudo-header: :authority"},
        {"Extended CONNECT without authority or scheme",
         {{":method", "CONNECT"}, {":protocol", "webtransport"}, {":path", "/"}},
         K::missingPseudoHeader,
         "Missing required pseudo-header: :authority"},
        {"Extended CONNECT without scheme",
         {{":method", "CONNECT"}, {":protocol", "webtransport"}, {":authority", "h"}},
         K::missingPseudoHeader,
         "Missing required pseudo-header: :scheme"},
        {"Extended CONNECT without path",
         {{":method", "CONNECT"},
          {":protocol", "webtransport"},
          {":authority", "h"},
          {":scheme", "https"}},
         K::missingPseudoHeader,
         "Missing required pseudo-header: :path"},
        {"GET without scheme",
         {{":method", "GET"}, {":path", "/"}},
         K::missingPseudoHeader,
         "Missing required pseudo-header: :scheme"},
        {"GET without path",
         {{":method", "GET"}, {":scheme", "https"}},
         K::missingPseudoHeader,
         "Missing required pseudo-header: :path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = HTTP3Request::fromHeaderList(c.fields);
        // A result that unexpectedly succeeds has no error to read, so the test has to stop here
        // before error() is called.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), c.kind);
        // what() returns a C string, so the characters have to be compared. EXPECT_EQ would
        // compare the two pointers.
        EXPECT_STREQ(r.error().what(), c.text);
    }
}

// The parser accepts pseudo-headers in any position, here after "accept". A missing :authority
// becomes an empty string for a GET. An empty :path passes too, because the check for required
// pseudo-headers asks whether the field was present, not whether it has text.
TEST(HTTP3Request, AcceptsPseudoHeadersAfterRegularFieldsAndAMissingAuthority) {
    auto r = HTTP3Request::fromHeaderList(
        {{"accept", "*/*"}, {":method", "GET"}, {":path", ""}, {":scheme", "https"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->authority, "");
    EXPECT_EQ(r->path, "");
    // Pseudo-headers are moved into their own members, so only the regular field is left in
    // headers.
    EXPECT_EQ(r->headers, (HeaderList{{"accept", "*/*"}}));
    // A field list can supply neither a body nor trailers, so both stay unset after a parse.
    EXPECT_FALSE(r->body);
    EXPECT_FALSE(r->trailers);
}

// The status text is parsed as a whole integer and then held to 100 to 599. A leading plus sign
// and leading zeros are allowed, so "+200" and "0200" both give 200. A space, a trailing letter, a
// lone sign or an empty value is refused.
TEST(HTTP3ResponseHead, StatusValues) {
    const struct {
        const char* value;
        // No value means that the text must be refused.
        std::optional<std::int64_t> status;
    } cases[] = {
        {"200", 200},
        {"599", 599},
        {"+200", 200},
        {"100", 100},
        {"99", std::nullopt},
        {"600", std::nullopt},
        {"2 00", std::nullopt},
        {"20a", std::nullopt},
        {"", std::nullopt},
        {"-200", std::nullopt},
        {"+", std::nullopt},
        {" 200", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"0200", 200},
    };
    // The row with twenty nines is larger than a 64-bit integer can hold. It must end as an
    // invalid value and not wrap round to some number that might fall into the allowed range.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto r = HTTP3ResponseHead::fromHeaderList({{":status", c.value}, {"server", "x"}});
        if (c.status) {
            ASSERT_TRUE(r) << r.error().what();
            EXPECT_EQ(r->status, *c.status);
            // The :status field is taken out of the list, and the regular field is kept.
            EXPECT_EQ(r->headers, (HeaderList{{"server", "x"}}));
            EXPECT_FALSE(r->trailers);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), K::invalidPseudoHeaderValue);
            // The message ends with the refused text exactly as received, so for the empty value
            // it ends right after the colon and space.
            EXPECT_EQ(r.error().description(),
                      std::string("Invalid value for pseudo-header :status: ") + c.value);
        }
    }
}

// A response list needs exactly one :status and may have no other pseudo-header. The second half
// takes a valid head through toHeaderList and back.
TEST(HTTP3ResponseHead, RefusesDuplicateUnknownAndMissingStatus) {
    // Both values are valid and differ, so this fails for the repetition alone. Neither the first
    // nor the last value is picked.
    auto dup = HTTP3ResponseHead::fromHeaderList({{":status", "200"}, {":status", "204"}});
    ASSERT_FALSE(dup);
    EXPECT_STREQ(dup.error().what(), "Duplicate pseudo-header: :status");
    // The :path field is known in requests, but in a response it counts as unknown.
    auto unknown = HTTP3ResponseHead::fromHeaderList({{":status", "200"}, {":path", "/"}});
    ASSERT_FALSE(unknown);
    EXPECT_STREQ(unknown.error().what(), "Unknown pseudo-header: :path");
    auto missing = HTTP3ResponseHead::fromHeaderList({{"server", "x"}});
    ASSERT_FALSE(missing);
    EXPECT_STREQ(missing.error().what(), "Missing required pseudo-header: :status");
    // An empty list is an ordinary case of a missing :status, not an error of its own.
    auto empty = HTTP3ResponseHead::fromHeaderList({});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind(), K::missingPseudoHeader);

    const HTTP3ResponseHead head{204, {{"a", "b"}}, std::nullopt};
    // The number 204 is written as decimal text, and :status goes ahead of the regular fields.
    EXPECT_EQ(head.toHeaderList(), (HeaderList{{":status", "204"}, {"a", "b"}}));
    EXPECT_TRUE(head.isSuccess());
    EXPECT_EQ(head.statusText(), "No Content");
    auto back = HTTP3ResponseHead::fromHeaderList(head.toHeaderList());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, head);
}

// On success the given list comes back unchanged, and an empty one is valid. One pseudo-header
// makes the whole list fail, so no partial result is returned.
TEST(HTTP3Trailers, PseudoHeadersAreRefused) {
    auto empty = validateTrailers({});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    auto ok = validateTrailers({{"grpc-status", "0"}});
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, (HeaderList{{"grpc-status", "0"}}));
    // The pseudo-header stands second here, which shows that the check goes on past a valid first
    // field.
    auto bad = validateTrailers({{"x", "1"}, {":status", "200"}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), K::pseudoHeaderInTrailers);
    EXPECT_STREQ(bad.error().what(),
                 "Pseudo-header :status is not allowed in trailers (RFC 9114 §4.1.2)");
    // This error is made directly through its factory, since parsing a request accepts
    // pseudo-headers after regular fields and so gives no such error to look at.
    EXPECT_STREQ(HTTP3TypeError::pseudoHeaderAfterRegularHeader(":path").what(),
                 "Pseudo-header :path appeared after regular headers");
}

// The character rules are the same for requests, response heads and trailers, so each bad field is
// sent through the three parsers and must give the same kind of error.
TEST(HTTP3FieldCharacters, CRLFNULAndUpperCaseNamesMakeEveryKindOfSectionMalformed) {
    using namespace std::string_literals;
    // The :path entry has to stay last, because the loop below replaces request.back() with the
    // bad path.
    const HeaderList get = {{":method", "GET"}, {":scheme", "https"}, {":authority", "h"}, {":path", "/big.bin"}};
    struct Case {
        const char* name;
        // Regular fields only: they are also passed to validateTrailers, where a pseudo-header
        // would fail for another reason.
        HeaderList extra;
        HeaderList path;  // replaces :path when not empty
        K kind;
        const char* text;
    };
    // The path with a NUL needs the s suffix. As a plain literal it would be read up to the NUL
    // and become "/big.bin", which is valid. In the row with LF in a name, the expected message
    // shows the line feed as a backslash and an n, so the raw control character does not reach the
    // text.
    const Case cases[] = {
        {"CR in a value", {{"x-a", "1\r2"}}, {}, K::invalidFieldCharacter,
         "Field with CR, LF or NUL in its name or value (RFC 9114 §10.3): x-a"},
        {"LF in a value", {{"x-a", "1\nx-b: 2"}}, {}, K::invalidFieldCharacter,
         "Field with CR, LF or NUL in its name or value (RFC 9114 §10.3): x-a"},
        {"NUL in :path", {}, {{":path", "/big.bin\0.txt"s}}, K::invalidFieldCharacter,
         "Field with CR, LF or NUL in its name or value (RFC 9114 §10.3): :path"},
        {"LF in :path", {}, {{":path", "/a\nb"}}, K::invalidFieldCharacter,
         "Field with CR, LF or NUL in its name or value (RFC 9114 §10.3): :path"},
        {"LF in a name", {{"x-\na", "1"}}, {}, K::invalidFieldCharacter,
         "Field with CR, LF or NUL in its name or value (RFC 9114 §10.3): x-\\na"},
        {"upper-case name", {{"X-Forwarded", "1"}}, {}, K::uppercaseFieldName,
         "Field name with upper-case characters (RFC 9114 §4.2): X-Forwarded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeaderList request = get;
        if (!c.path.empty()) request.back() = c.path.front();
        request.insert(request.end(), c.extra.begin(), c.extra.end());
        auto r = HTTP3Request::fromHeaderList(request);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), c.kind);
        EXPECT_STREQ(r.error().what(), c.text);
        // Rows that change only :path have no field to put into a response or a trailer list, so
        // those two checks are left out for them.
        if (!c.extra.empty()) {
            HeaderList response = {{":status", "200"}};
            response.insert(response.end(), c.extra.begin(), c.extra.end());
            auto head = HTTP3ResponseHead::fromHeaderList(response);
            ASSERT_FALSE(head);
            EXPECT_EQ(head.error().kind(), c.kind);
            // The extra fields go in alone, so the error can come only from their names or values.
            auto trailers = validateTrailers(c.extra);
            ASSERT_FALSE(trailers);
            EXPECT_EQ(trailers.error().kind(), c.kind);
        }
    }
    // Tabs, other controls and high bytes in values stay the peer's business.
    HeaderList fine = get;
    // The value holds a tab, the byte 0x01 and the byte 0xff. Only CR, LF and NUL are refused in
    // values, so this list must parse.
    fine.emplace_back("x-a", "a\tb\x01\xff");
    EXPECT_TRUE(HTTP3Request::fromHeaderList(fine));
}

// The last three rows show the fallback: a code without a phrase, such as 418, 102 or even -1,
// gives "Unknown" and is no error.
TEST(HTTP3StatusText, ReasonPhrases) {
    const std::pair<std::int64_t, const char*> table[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {103, "Early Hints"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {204, "No Content"},
        {206, "Partial Content"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {413, "Content Too Large"},
        {415, "Unsupported Media Type"},
        {421, "Misdirected Request"},
        {425, "Too Early"},
        {429, "Too Many Requests"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {418, "Unknown"},
        {102, "Unknown"},
        {-1, "Unknown"},
    };
    for (const auto& [status, text] : table) EXPECT_EQ(statusText(status), text) << status;
}

}  // namespace
}  // namespace corvalis::http3
