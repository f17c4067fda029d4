#pragma once
// The one set of text rules of the client and the contracts: UTF-8 decoding, white-space
// trimming, ASCII lower-casing and Unicode letter/number classes. Nothing here depends
// on the machine's locale.

#include <cstddef>
#include <string>
#include <string_view>

namespace marrowdale::contracts {

// `bytes` as UTF-8 text: every valid sequence is kept, every maximal invalid
// subpart is replaced by U+FFFD.
std::string decodeUTF8Lossy(std::string_view bytes);

// True when the bytes are valid UTF-8.
bool isValidUTF8(std::string_view bytes);

// The code points of the bytes, invalid subparts read as U+FFFD (as decodeUTF8Lossy).
std::u32string decodeCodePoints(std::string_view bytes);

// Appends one code point to `out` in UTF-8.
void appendUTF8(std::string& out, char32_t cp);

// Unicode White_Space: the horizontal spaces below, line feed, vertical tab, form feed,
// carriage return, next line, line separator and paragraph separator.
bool isWhitespaceOrNewline(char32_t cp);

// Horizontal white space: tab and the space separators (general category Zs).
bool isHorizontalWhitespace(char32_t cp);

// `text` without white space and line breaks (isWhitespaceOrNewline) at both ends.
std::string_view trimWhitespaceAndNewlines(std::string_view text);

// The length in bytes of the run of horizontal white space that begins `text`.
std::size_t leadingHorizontalWhitespace(std::string_view text);

// `text` without horizontal white space at both ends; line breaks stay.
std::string_view trimHorizontalWhitespace(std::string_view text);

// ASCII letters A-Z lower-cased; every other byte unchanged.
std::string asciiLowercased(std::string_view text);

// A letter (L*) or a number (N*) by the Unicode tables.
bool isLetterOrNumber(char32_t cp);

// A mark (M*): it extends the user-perceived character before it.
bool isMark(char32_t cp);

} // namespace marrowdale::contracts
