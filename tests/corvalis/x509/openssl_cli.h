#pragma once
// Test helpers: run the openssl command line (posix_spawn, bounded in time),
// temporary folders and small file utilities.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace corvalis::x509::testing {

struct ProcessResult {
    int exitCode = -1;
    bool timedOut = false;
    std::string out;
    std::string err;
};

/// Runs a program (PATH lookup) with arguments and optional standard input.
ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& input = {},
                         std::chrono::milliseconds limit = std::chrono::seconds(60));

/// Runs `openssl args...`; throws std::runtime_error with its stderr when it fails.
std::string openssl(const std::vector<std::string>& args, const std::string& input = {});

/// A program left running in the background (for example an OCSP responder).
class BackgroundProcess {
public:
    BackgroundProcess(const std::vector<std::string>& argv, const std::string& logPath);
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;
    void stop();
    [[nodiscard]] pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] const std::string& path() const { return path_; }
    [[nodiscard]] std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::vector<std::uint8_t> readBytes(const std::string& path);
std::string readText(const std::string& path);
void writeText(const std::string& path, const std::string& text);
void writeBytes(const std::string& path, const std::vector<std::uint8_t>& bytes);
std::string hex(const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> unhex(const std::string& text);

}  // namespace corvalis::x509::testing
