#pragma once

#include <string>
#include <string_view>

namespace marrowdale::contracts {

// `bytes` as UTF-8 text: every valid sequence is kept, every maximal invalid
// subpart is replaced by U+FFFD.
std::string decodeUTF8Lossy(std::string_view bytes);

} // namespace marrowdale::contracts
