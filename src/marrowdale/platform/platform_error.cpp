/*
 * Turns an error code and a detail into one exception whose text joins both; the two parts are
 * also stored, so that a caller can read them without parsing the text.
 */
#include "marrowdale/platform/platform_error.h"

#include <cstring>

namespace marrowdale::platform {

namespace {

const char* prefixFor(PlatformErrorCode code) {
    switch (code) {
    case PlatformErrorCode::processStartFailed:
        return "could not start process: ";
    case PlatformErrorCode::processWaitFailed:
        return "could not wait for process: ";
    case PlatformErrorCode::fileWriteFailed:
        return "could not write file: ";
    case PlatformErrorCode::fileMoveFailed:
        return "could not move file: ";
    case PlatformErrorCode::fileLockFailed:
        return "could not lock file: ";
    case PlatformErrorCode::randomFailed:
        return "could not read random bytes: ";
    case PlatformErrorCode::homeUnknown:
        return "home folder unknown: ";
    }
    // Reached only by a value outside the enumerators; with no default label, compilers can warn
    // when a new enumerator lacks its case.
    return "platform error: ";
}

} // namespace

// The base is initialised before the members, so the text is built while `detail` is still whole;
// only then is it moved.
PlatformError::PlatformError(PlatformErrorCode code, std::string detail)
    : std::runtime_error(prefixFor(code) + detail), code_(code), detail_(std::move(detail)) {}

std::string describeErrno(const std::string& what, int errnum) {
    return what + ": " + std::strerror(errnum);
}

} // namespace marrowdale::platform
