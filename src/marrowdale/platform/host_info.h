#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace marrowdale::platform {

// The host's name (gethostname), or none when it is not known or empty.
std::optional<std::string> hostName();

// The hardware name as `uname -m` prints it (uname(2)), or "unknown".
std::string machineName();

// The operating system's name, release and version as one line of text.
std::string operatingSystemVersionText();

// The installed physical memory in bytes; 0 when it cannot be read.
std::uint64_t physicalMemoryBytes();

} // namespace marrowdale::platform
