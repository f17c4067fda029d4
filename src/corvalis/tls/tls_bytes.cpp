#include "corvalis/tls/tls_bytes.h"

#include <cstdio>
#include <cstdlib>

namespace corvalis::tls {

bool constantTimeEqual(ByteSpan a, ByteSpan b) noexcept {
    if (a.size() != b.size()) return false;
    volatile std::uint8_t accumulator = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        accumulator = static_cast<std::uint8_t>(accumulator | (a[i] ^ b[i]));
    }
    return accumulator == 0;
}

void tlsPreconditionFailure(const char* what) noexcept {
    std::fprintf(stderr, "corvalis::tls: precondition failed: %s\n", what);
    std::abort();
}

}  // namespace corvalis::tls
