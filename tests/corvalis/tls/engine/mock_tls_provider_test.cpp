/*
 * Checks that constructing the mock provider kills the process with a message on stderr that sends
 * the user to a real provider. The expected text is a regular expression, hence the escaped dots
 * and parentheses.
 */
#include "corvalis/tls/engine/mock_tls_provider.h"

#include <gtest/gtest.h>

namespace corvalis::tls {
namespace {

TEST(MockTLSProviderDeathTest, ConstructionEndsTheProgramWithItsMessage) {
    // The threadsafe style runs the test binary again for the death check instead of continuing in
    // a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        { MockTLSProvider provider; },
        "QUICCrypto/MockTLSProvider: Fatal error: MockTLSProvider is not available in release builds\\. "
        "Configure a real TLS provider using QUICConfiguration\\.production\\(\\) or "
        "QUICConfiguration\\.development\\(\\)\\.");
}

}  // namespace
}  // namespace corvalis::tls
