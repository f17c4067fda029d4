#pragma once
// Small text helpers of the client core.

#include <string>
#include <string_view>

namespace marrowdale::client {

/// Bytes as UTF-8 text, every invalid sequence replaced by U+FFFD.
std::string decodeUTF8Lossy(std::string_view bytes);
/// True when the bytes are valid UTF-8.
bool isValidUTF8(std::string_view bytes);
/// Removes white space and line breaks (ASCII and the common Unicode ones) from both ends.
std::string trimWhitespaceAndNewlines(std::string_view text);

}  // namespace marrowdale::client
