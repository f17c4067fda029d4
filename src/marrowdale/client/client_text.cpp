/*
 * Forwards decoding, trimming and letter tests to the shared contract rules, and builds on them
 * the splitting of text into user-perceived characters and the cleaning of client ids. A raw id is
 * trimmed, split into clusters, has its disallowed clusters replaced, loses separators at both
 * ends and is then measured. Lengths count clusters, not bytes or code points.
 */
#include "marrowdale/client/client_text.h"

#include "marrowdale/contracts/utf8_text.h"

namespace marrowdale::client {

// One set of text rules for the client and the contracts: these forward to them.

std::string decodeUTF8Lossy(std::string_view bytes) { return contracts::decodeUTF8Lossy(bytes); }

bool isValidUTF8(std::string_view bytes) { return contracts::isValidUTF8(bytes); }

std::string trimWhitespaceAndNewlines(std::string_view text) {
    return std::string(contracts::trimWhitespaceAndNewlines(text));
}

std::u32string decodeCodePoints(std::string_view utf8) { return contracts::decodeCodePoints(utf8); }

void appendUTF8(std::string& out, char32_t cp) { contracts::appendUTF8(out, cp); }

bool isLetterOrNumber(char32_t cp) { return contracts::isLetterOrNumber(cp); }

std::vector<std::u32string> characterClusters(std::string_view utf8) {
    std::vector<std::u32string> out;
    // A mark at the very start has nothing to extend and opens its own cluster, so no cluster is
    // empty and cleanedClientID may read cluster[0]. "e" followed by U+0301 gives one cluster of
    // two code points.
    for (char32_t cp : decodeCodePoints(utf8)) {
        // Marks and the zero-width joiner extend the character before them.
        if (!out.empty() && (contracts::isMark(cp) || cp == 0x200D)) {
            out.back().push_back(cp);
        } else {
            out.emplace_back(1, cp);
        }
    }
    return out;
}

namespace {

bool isIDSeparator(const std::u32string& cluster) {
    return cluster.size() == 1 && (cluster[0] == U'.' || cluster[0] == U':' || cluster[0] == U'_' ||
                                   cluster[0] == U'@' || cluster[0] == U'-');
}

}  // namespace

std::optional<std::string> cleanedClientID(std::string_view raw) {
    std::vector<std::u32string> chars = characterClusters(trimWhitespaceAndNewlines(raw));
    for (auto& cluster : chars) {
        const char32_t base = cluster[0];
        const bool keep = isLetterOrNumber(base) || base == U'.' || base == U'_' || base == U':' || base == U'@' ||
                          base == U'-';
        // The whole cluster is replaced, marks included, so the number of characters stays the
        // same.
        if (!keep) {
            cluster.assign(1, U'-');
        }
    }
    // Trimming must follow the replacement: "!player-one!" becomes "-player-one-" and then
    // "player-one", 10 characters. Text of separators alone ends with begin equal to end and is
    // refused as length 0.
    size_t begin = 0;
    size_t end = chars.size();
    while (begin < end && isIDSeparator(chars[begin])) {
        ++begin;
    }
    while (end > begin && isIDSeparator(chars[end - 1])) {
        --end;
    }
    const size_t length = end - begin;
    if (length < 8 || length > 128) {
        return std::nullopt;
    }
    std::string out;
    for (size_t i = begin; i < end; ++i) {
        for (char32_t cp : chars[i]) {
            appendUTF8(out, cp);
        }
    }
    return out;
}

}  // namespace marrowdale::client
