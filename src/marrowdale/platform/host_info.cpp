/*
 * Asks the system for facts about the host: its name, machine type, system version and memory
 * size. No function throws on a failed query; each reports it by its return value: nothing,
 * "unknown" or 0.
 */
#include "marrowdale/platform/host_info.h"

#include <sys/utsname.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <sys/sysctl.h>
#include <sys/types.h>
#endif

namespace marrowdale::platform {

std::optional<std::string> hostName() {
    char buffer[256] = {};
    // The last byte is kept out of the call and stays zero, because a truncated name may come back
    // without a terminator.
    if (::gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0') {
        return std::nullopt;
    }
    return std::string(buffer);
}

std::string machineName() {
    utsname names{};
    if (::uname(&names) != 0 || names.machine[0] == '\0') {
        return "unknown";
    }
    return names.machine;
}

std::string operatingSystemVersionText() {
    utsname names{};
    if (::uname(&names) != 0) {
        return "unknown";
    }
    std::string text = names.sysname;
    text += ' ';
    text += names.release;
    if (names.version[0] != '\0') {
        text += ' ';
        text += names.version;
    }
    return text;
}

std::uint64_t physicalMemoryBytes() {
#if defined(__APPLE__)
    std::uint64_t bytes = 0;
    size_t size = sizeof bytes;
    int mib[2] = {CTL_HW, HW_MEMSIZE};
    if (::sysctl(mib, 2, &bytes, &size, nullptr, 0) != 0) {
        return 0;
    }
    return bytes;
#else
    long pages = ::sysconf(_SC_PHYS_PAGES);
    long pageSize = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pageSize <= 0) {
        return 0;
    }
    // Both are widened before multiplying: 2,000,000 pages of 4096 bytes make 8,192,000,000, too
    // much for a 32-bit long.
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
#endif
}

} // namespace marrowdale::platform
