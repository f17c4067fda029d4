#pragma once
// Small text helpers of the client core.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marrowdale::client {

/// Bytes as UTF-8 text, every invalid sequence replaced by U+FFFD.
std::string decodeUTF8Lossy(std::string_view bytes);
/// True when the bytes are valid UTF-8.
bool isValidUTF8(std::string_view bytes);
/// Removes white space and line breaks (Unicode White_Space) from both ends.
std::string trimWhitespaceAndNewlines(std::string_view text);

/// The code points of the bytes, invalid sequences read as U+FFFD.
std::u32string decodeCodePoints(std::string_view utf8);
/// Appends one code point to `out` in UTF-8.
void appendUTF8(std::string& out, char32_t cp);
/// True for a letter or a number of any script (Unicode tables, not the locale).
bool isLetterOrNumber(char32_t cp);
/// The user-perceived characters of the bytes: each a base code point followed by its
/// marks (and zero-width joiners).
std::vector<std::u32string> characterClusters(std::string_view utf8);
/// A client id as the server takes it: trimmed, every character that is not a letter, a
/// number or one of ".:_@-" turned into "-", separators cut from both ends; nothing when
/// the result is not 8 to 128 characters long.
std::optional<std::string> cleanedClientID(std::string_view raw);

}  // namespace marrowdale::client
