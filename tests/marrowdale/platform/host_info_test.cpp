/*
 * Compares the reported host facts with what uname prints, found through env on the PATH, and on
 * Linux with the kernel's own memory figure.
 */
#include "marrowdale/platform/host_info.h"

#include "marrowdale/platform/process.h"

#include <gtest/gtest.h>

#include <fstream>

namespace marrowdale::platform {
namespace {

// Strips trailing newlines and spaces only, since commands end their output with a newline that
// the reported values lack.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

TEST(HostInfoTest, MachineNameMatchesUname) {
    auto uname = runProcess("/usr/bin/env", {"uname", "-m"});
    ASSERT_TRUE(uname.succeeded());
    EXPECT_EQ(machineName(), trimmed(uname.output));
}

TEST(HostInfoTest, HostNameMatchesHostnameCommand) {
    auto hostname = runProcess("/usr/bin/env", {"uname", "-n"});
    ASSERT_TRUE(hostname.succeeded());
    ASSERT_TRUE(hostName().has_value());
    EXPECT_EQ(*hostName(), trimmed(hostname.output));
}

TEST(HostInfoTest, OperatingSystemTextNamesSystemAndRelease) {
    auto uname = runProcess("/usr/bin/env", {"uname", "-s", "-r"});
    ASSERT_TRUE(uname.succeeded());
    // Only the start must match, so further text may follow the system name and release.
    EXPECT_EQ(operatingSystemVersionText().rfind(trimmed(uname.output), 0), 0u) << operatingSystemVersionText();
}

TEST(HostInfoTest, PhysicalMemoryMatchesTheKernelsTotal) {
    const auto bytes = physicalMemoryBytes();
    EXPECT_GE(bytes, 256ull * 1024 * 1024);
#if defined(__linux__)
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    std::uint64_t kilobytes = 0;
    // Reads the first label and number and leaves the unit unread; 16384000 kB would mean
    // 16777216000 bytes.
    ASSERT_TRUE(meminfo >> key >> kilobytes);
    ASSERT_EQ(key, "MemTotal:");
    EXPECT_EQ(bytes, kilobytes * 1024);
#endif
}

} // namespace
} // namespace marrowdale::platform
