#pragma once
// The handshake error that a call throws, for tests that check which refusal it is.
#include <gtest/gtest.h>

#include "corvalis/tls/tls_handshake_error.h"

namespace corvalis::tls::testing {

/// The TLSHandshakeError the call throws; a test failure (and internalError) when it throws none.
template <typename F>
TLSHandshakeError handshakeFailure(F&& call) {
    try {
        call();
    } catch (const TLSHandshakeError& e) {
        return e;
    }
    ADD_FAILURE() << "no handshake error";
    return TLSHandshakeError(TLSHandshakeError::Kind::internalError, "none");
}

}  // namespace corvalis::tls::testing
