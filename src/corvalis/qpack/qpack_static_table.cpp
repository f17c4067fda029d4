/*
 * Holds the fixed QPACK table of 99 header fields and finds entries by index, by name, or by name
 * and value. Lookups by text lower-case the name first, then consult two maps that are filled from
 * the array on first use and shared from then on; a lookup by index reads the array directly. The
 * maps give back array positions, and those positions are what QPACK sends on the wire, so moving
 * an entry would change what an index means to the peer.
 */
#include "corvalis/qpack/qpack_static_table.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <utility>

namespace corvalis::qpack {

// Text for people, not for parsing: a value that really was "(empty)" would print the same as an
// empty one.
std::string QPACKStaticTableEntry::description() const {
    std::string out(name);
    out += ": ";
    if (value.empty()) {
        out += "(empty)";
    } else {
        out += value;
    }
    return out;
}

// Works byte by byte on a copy, so the length stays the same and the argument is untouched:
// "Content-Type" becomes "content-type".
std::string lowercasedFieldName(std::string_view name) {
    std::string out(name);
    for (char& c : out) {
        // A plain range test instead of std::tolower keeps the result independent of the locale,
        // and bytes outside ASCII, such as those of a UTF-8 sequence, pass through unchanged.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The result views either the caller's name or storage, so both must outlive it, and storage must
// not be changed while the view is in use. When the name has no capitals, storage keeps whatever
// it held before.
std::string_view lowercasedFieldName(std::string_view name, std::string& storage) {
    // An empty name takes this path too, since none_of is true for an empty range.
    if (std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) return name;
    storage = lowercasedFieldName(name);
    return storage;
}

namespace QPACKStaticTable {

// RFC 9204 Appendix A.
const std::array<QPACKStaticTableEntry, count> entries = {{
    {":authority", ""},                                                                    // 0
    {":path", "/"},                                                                        // 1
    {"age", "0"},                                                                          // 2
    {"content-disposition", ""},                                                           // 3
    {"content-length", "0"},                                                               // 4
    {"cookie", ""},                                                                        // 5
    {"date", ""},                                                                          // 6
    {"etag", ""},                                                                          // 7
    {"if-modified-since", ""},                                                             // 8
    {"if-none-match", ""},                                                                 // 9
    {"last-modified", ""},                                                                 // 10
    {"link", ""},                                                                          // 11
    {"location", ""},                                                                      // 12
    {"referer", ""},                                                                       // 13
    {"set-cookie", ""},                                                                    // 14
    {":method", "CONNECT"},                                                                // 15
    {":method", "DELETE"},                                                                 // 16
    {":method", "GET"},                                                                    // 17
    {":method", "HEAD"},                                                                   // 18
    {":method", "OPTIONS"},                                                                // 19
    {":method", "POST"},                                                                   // 20
    {":method", "PUT"},                                                                    // 21
    {":scheme", "http"},                                                                   // 22
    {":scheme", "https"},                                                                  // 23
    {":status", "103"},                                                                    // 24
    {":status", "200"},                                                                    // 25
    {":status", "304"},                                                                    // 26
    {":status", "404"},                                                                    // 27
    {":status", "503"},                                                                    // 28
    {"accept", "*/*"},                                                                     // 29
    {"accept", "application/dns-message"},                                                 // 30
    {"accept-encoding", "gzip, deflate, br"},                                              // 31
    {"accept-ranges", "bytes"},                                                            // 32
    {"access-control-allow-headers", "cache-control"},                                     // 33
    {"access-control-allow-headers", "content-type"},                                      // 34
    {"access-control-allow-origin", "*"},                                                  // 35
    {"cache-control", "max-age=0"},                                                        // 36
    {"cache-control", "max-age=2592000"},                                                  // 37
    {"cache-control", "max-age=604800"},                                                   // 38
    {"cache-control", "no-cache"},                                                         // 39
    {"cache-control", "no-store"},                                                         // 40
    {"cache-control", "public, max-age=31536000"},                                         // 41
    {"content-encoding", "br"},                                                            // 42
    {"content-encoding", "gzip"},                                                          // 43
    {"content-type", "application/dns-message"},                                           // 44
    {"content-type", "application/javascript"},                                            // 45
    {"content-type", "application/json"},                                                  // 46
    {"content-type", "application/x-www-form-urlencoded"},                                 // 47
    {"content-type", "image/gif"},                                                         // 48
    {"content-type", "image/jpeg"},                                                        // 49
    {"content-type", "image/png"},                                                         // 50
    {"content-type", "text/css"},                                                          // 51
    {"content-type", "text/html; charset=utf-8"},                                          // 52
    {"content-type", "text/plain"},                                                        // 53
    {"content-type", "text/plain;charset=utf-8"},                                          // 54
    {"range", "bytes=0-"},                                                                 // 55
    {"strict-transport-security", "max-age=31536000"},                                     // 56
    {"strict-transport-security", "max-age=31536000; includesubdomains"},                  // 57
    {"strict-transport-security", "max-age=31536000; includesubdomains; preload"},         // 58
    {"vary", "accept-encoding"},                                                           // 59
    {"vary", "origin"},                                                                    // 60
    {"x-content-type-options", "nosniff"},                                                 // 61
    {"x-xss-protection", "1; mode=block"},                                                 // 62
    {":status", "100"},                                                                    // 63
    {":status", "204"},                                                                    // 64
    {":status", "206"},                                                                    // 65
    {":status", "302"},                                                                    // 66
    {":status", "400"},                                                                    // 67
    {":status", "403"},                                                                    // 68
    {":status", "421"},                                                                    // 69
    {":status", "425"},                                                                    // 70
    {":status", "500"},                                                                    // 71
    {"accept-language", ""},                                                               // 72
    {"access-control-allow-credentials", "FALSE"},                                         // 73
    {"access-control-allow-credentials", "TRUE"},                                          // 74
    {"access-control-allow-headers", "*"},                                                 // 75
    {"access-control-allow-methods", "get"},                                               // 76
    {"access-control-allow-methods", "get, post, options"},                                // 77
    {"access-control-allow-methods", "options"},                                           // 78
    {"access-control-expose-headers", "content-length"},                                   // 79
    {"access-control-request-headers", "content-type"},                                    // 80
    {"access-control-request-method", "get"},                                              // 81
    {"access-control-request-method", "post"},                                             // 82
    {"alt-svc", "clear"},                                                                  // 83
    {"authorization", ""},                                                                 // 84
    {"content-security-policy", "script-src 'none'; object-src 'none'; base-uri 'none'"},  // 85
    {"early-data", "1"},                                                                   // 86
    {"expect-ct", ""},                                                                     // 87
    {"forwarded", ""},                                                                     // 88
    {"if-range", ""},                                                                      // 89
    {"origin", ""},                                                                        // 90
    {"purpose", "prefetch"},                                                               // 91
    {"server", ""},                                                                        // 92
    {"timing-allow-origin", "*"},                                                          // 93
    {"upgrade-insecure-requests", "1"},                                                    // 94
    {"user-agent", ""},                                                                    // 95
    {"x-forwarded-for", ""},                                                               // 96
    {"x-frame-options", "deny"},                                                           // 97
    {"x-frame-options", "sameorigin"},                                                     // 98
}};

namespace {

// The two indexes over the entries array. Their keys are views of string literals, which last for
// the whole program, so no text is copied and no key can dangle.
struct Maps {
    // Keyed by name and value together. A std::pair of views has an ordering but no standard hash,
    // which is why this one is an ordered map while the name index is hashed.
    std::map<std::pair<std::string_view, std::string_view>, std::size_t> exact;
    // Has fewer keys than the table has entries, because names repeat: ":method" alone fills
    // positions 15 to 21 and is one key here.
    std::unordered_map<std::string_view, std::size_t> names;

    Maps() {
        // The entry count is an upper bound for the distinct names, so the loop below never has to
        // rehash.
        names.reserve(count);
        // The ascending order matters: emplace leaves an existing key alone, so the first position
        // seen for a key is the one that stays.
        for (std::size_t i = 0; i < count; ++i) {
            exact.emplace(std::pair{entries[i].name, entries[i].value},
                          i);  // keeps the lowest index
            // ":status" appears at 24 to 28 and again at 63 to 71; the entry made for 24 survives.
            // Assigning with operator[] instead would leave 71 and break the lowest-index rule of
            // findName.
            names.emplace(entries[i].name, i);
        }
    }
};

// The first lookup by text pays for filling both maps. Later calls just read const containers, so
// concurrent lookups need no lock. If the construction throws for lack of memory, the static stays
// uninitialised and the next call tries again.
const Maps& maps() {
    // Built once, safe under concurrent first use. Never destroyed: an event loop may still read it while the program ends.
    static const Maps& instance = *new Maps();
    return instance;
}

}  // namespace

// Returns a copy of two views onto string literals, so the result stays valid for as long as the
// caller likes. It does not touch the maps, so it allocates nothing and can be noexcept, unlike
// the lookups by text.
std::optional<QPACKStaticTableEntry> entry(std::uint64_t index) noexcept {
    // Checked at the full 64 bits, before the cast: where size_t is narrower, a huge index from
    // the wire could otherwise be cut down to a valid position. 98 is the last index that yields
    // an entry; 99 yields nothing.
    if (index >= count) return std::nullopt;
    return entries[static_cast<std::size_t>(index)];
}

// The name is matched without regard to ASCII case, the value byte for byte: "Content-Type" with
// "text/css" gives 51, but with "Text/CSS" it gives nothing.
std::optional<std::size_t> findExact(std::string_view name, std::string_view value) {
    // Must live until the search is done, because lower may point into it. What is returned is a
    // number, so nothing refers to it afterwards.
    std::string storage;
    const std::string_view lower = lowercasedFieldName(name, storage);
    const auto& exact = maps().exact;
    // An empty value is an ordinary key, not a wildcard: "cookie" with "" finds 5, while "age"
    // with "" finds nothing, since the table has "0" there.
    if (auto it = exact.find(std::pair{lower, value}); it != exact.end())
        return it->second;
    return std::nullopt;
}

// Says nothing about the value of the entry found: "content-type" gives 44, whatever value the
// caller has in mind. A caller that uses the index for the name alone has to send its own value.
std::optional<std::size_t> findName(std::string_view name) {
    std::string storage;
    const std::string_view lower = lowercasedFieldName(name, storage);
    const auto& names = maps().names;
    // A name missing from the table gives an empty optional, which differs from index 0, the valid
    // position of ":authority".
    if (auto it = names.find(lower); it != names.end()) return it->second;
    return std::nullopt;
}

// Tries the better answer first, and isExactMatch tells the caller whether the index covers the
// value as well. For ":method", "GET" gives {17, true} and "PATCH" gives {15, false}; a name the
// table lacks gives nothing.
std::optional<Match> findBestMatch(std::string_view name, std::string_view value) {
    // Tests the optional, not the number in it, so a match at index 0 counts as found.
    if (auto i = findExact(name, value)) return Match{*i, true};
    // Reached when the pair is absent, so false here is certain: the entry at this index has a
    // different value from the one asked for.
    if (auto i = findName(name)) return Match{*i, false};
    return std::nullopt;
}

}  // namespace QPACKStaticTable

}  // namespace corvalis::qpack
