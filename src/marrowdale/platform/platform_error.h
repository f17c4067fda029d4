#pragma once

#include <stdexcept>
#include <string>

namespace marrowdale::platform {

enum class PlatformErrorCode {
    processStartFailed,
    processWaitFailed,
    fileWriteFailed,
    fileMoveFailed,
    fileLockFailed,
    randomFailed,
    homeUnknown,
};

// Failure of an operating-system call. what() is the fixed prefix of the
// case followed by the detail.
class PlatformError : public std::runtime_error {
public:
    PlatformError(PlatformErrorCode code, std::string detail);

    PlatformErrorCode code() const noexcept { return code_; }
    const std::string& detail() const noexcept { return detail_; }

private:
    PlatformErrorCode code_;
    std::string detail_;
};

// "<what>: <strerror(errnum)>"
std::string describeErrno(const std::string& what, int errnum);

} // namespace marrowdale::platform
