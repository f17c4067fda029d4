#pragma once

#include <array>
#include <cstddef>
#include <string>

namespace marrowdale::platform {

// Fills `buffer` from the operating system's random source (getrandom on
// Linux, arc4random_buf on macOS). Throws PlatformError(randomFailed).
void fillRandomBytes(void* buffer, std::size_t size);

// A random (version 4, variant 1) UUID as 36 upper-case characters, e.g.
// "3F2504E0-4F89-41D3-9A0C-0305E82C3301".
std::string makeUUIDv4();

} // namespace marrowdale::platform
