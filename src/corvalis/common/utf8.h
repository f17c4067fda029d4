#pragma once
// UTF-8 text from peer bytes.

#include <string>

#include "corvalis/common/bytes.h"

namespace corvalis {

/// The bytes as UTF-8 text, every ill-formed sequence (each maximal
/// subpart, as Unicode recommends) replaced by U+FFFD.
std::string decodeUTF8Lossy(ByteSpan bytes);

}  // namespace corvalis
