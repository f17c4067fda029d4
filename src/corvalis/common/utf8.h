#pragma once
// UTF-8 text from peer bytes.

#include <string>

#include "corvalis/common/bytes.h"

namespace corvalis {

/// The bytes as UTF-8 text, every ill-formed sequence (each maximal
/// subpart, as Unicode recommends) replaced by U+FFFD.
std::string decodeUTF8Lossy(ByteSpan bytes);

/// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or
/// code points above U+10FFFF).
bool isValidUTF8(ByteSpan bytes) noexcept;

}  // namespace corvalis
