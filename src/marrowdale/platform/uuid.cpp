/*
 * Reads random bytes from the operating system and formats sixteen of them as a UUID, which relies
 * on the buffer being filled completely or an exception leaving.
 */
#include "marrowdale/platform/uuid.h"

#include "marrowdale/platform/platform_error.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#if defined(__linux__)
#include <sys/random.h>
#endif

namespace marrowdale::platform {

void fillRandomBytes(void* buffer, std::size_t size) {
#if defined(__APPLE__)
    ::arc4random_buf(buffer, size);
#else
    auto* out = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        ssize_t n = ::getrandom(out, size, 0);
        if (n < 0) {
            // Interrupted by a signal before any byte was delivered: the same request is repeated.
            if (errno == EINTR) {
                continue;
            }
            throw PlatformError(PlatformErrorCode::randomFailed, describeErrno("getrandom", errno));
        }
        // A call may deliver fewer bytes than asked, so the next one continues behind them.
        out += n;
        size -= static_cast<std::size_t>(n);
    }
#endif
}

std::string makeUUIDv4() {
    std::array<std::uint8_t, 16> bytes{};
    fillRandomBytes(bytes.data(), bytes.size());
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    // Keeps six random bits under the fixed top two: 0xFF becomes 0xBF, so this digit is 8, 9, A
    // or B.
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text += '-';
        }
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

} // namespace marrowdale::platform
