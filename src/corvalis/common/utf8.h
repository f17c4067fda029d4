#pragma once
// UTF-8 text from peer bytes.

#include <string>
#include <string_view>

#include "corvalis/common/bytes.h"

namespace corvalis {

/// The bytes as UTF-8 text, every ill-formed sequence (each maximal
/// subpart, as Unicode recommends) replaced by U+FFFD.
std::string decodeUTF8Lossy(ByteSpan bytes);

/// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or
/// code points above U+10FFFF).
bool isValidUTF8(ByteSpan bytes) noexcept;

/// Text that a peer chose (a reason phrase, a header value, a path, a server
/// name), made safe for one log or printed line: line feed, carriage return
/// and tab become "\\n", "\\r" and "\\t"; every other C0 control, DEL and every
/// byte outside a well-formed UTF-8 sequence becomes "\\xNN"; C1 controls and
/// the line and paragraph separators (U+2028, U+2029) become "\\uNNNN". Other
/// text, backslashes included, is kept, so escaping escaped text changes
/// nothing.
std::string escapeControlCharacters(std::string_view text);
/// Appends escapeControlCharacters(text) to `out`.
void appendEscapingControlCharacters(std::string& out, std::string_view text);

}  // namespace corvalis
