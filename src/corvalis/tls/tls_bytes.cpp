/*
 * Reports the broken precondition on stderr and aborts, so encoders need no error return.
 */
#include "corvalis/tls/tls_bytes.h"

#include <cstdio>
#include <cstdlib>

namespace corvalis::tls {

void tlsPreconditionFailure(const char* what) noexcept {
    std::fprintf(stderr, "corvalis::tls: precondition failed: %s\n", what);
    std::abort();
}

}  // namespace corvalis::tls
