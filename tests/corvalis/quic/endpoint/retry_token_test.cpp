// Retry tokens: accepted only from the address and for the Retry they were minted for, within
// their lifetime, and only when minted by the same endpoint; a token altered in any byte is refused.
#include "corvalis/quic/endpoint/retry_token.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace corvalis::quic {
namespace {

TEST(RetryTokenTest, ATokenIsAcceptedOnlyWhereAndWhileItWasMeantFor) {
    const RetryTokenMinter minter(10s);
    const SocketAddress client{"127.0.0.1", 40000};
    const ConnectionID odcid(bytesFromHex("0102030405060708"));
    const ConnectionID retrySCID(bytesFromHex("a1a2a3a4a5a6a7a8"));
    // Minting at five seconds rather than zero leaves room for the minted - 1s case below to stay
    // after the clock's epoch.
    const Instant minted(Duration(5'000'000'000));
    const Bytes token = minter.mint(client, odcid, retrySCID, minted);

    // validate() is never given odcid, so getting it back shows that the ID handed to mint() is
    // recovered, not merely that the token passes.
    EXPECT_EQ(minter.validate(token, client, retrySCID, minted), std::optional<ConnectionID>(odcid));
    // The lifetime includes its end: an age of exactly 10s passes, and the "stale" row one
    // nanosecond later does not.
    EXPECT_EQ(minter.validate(token, client, retrySCID, minted + 10s), std::optional<ConnectionID>(odcid));
    // Each row departs from the accepted call in one respect, so a refusal can be pinned on it;
    // the other minter has the same 10s lifetime for that reason.
    const struct {
        const char* name;
        std::optional<ConnectionID> result;
    } refused[] = {
        {"stale", minter.validate(token, client, retrySCID, minted + 10s + 1ns)},
        {"minted in the future", minter.validate(token, client, retrySCID, minted - 1s)},
        {"another port", minter.validate(token, {"127.0.0.1", 40001}, retrySCID, minted)},
        {"another address", minter.validate(token, {"127.0.0.2", 40000}, retrySCID, minted)},
        {"another Retry SCID", minter.validate(token, client, ConnectionID(bytesFromHex("a1a2a3a4a5a6a7a9")), minted)},
        {"another endpoint's key", RetryTokenMinter(10s).validate(token, client, retrySCID, minted)},
        {"empty", minter.validate({}, client, retrySCID, minted)},
        {"cut short", minter.validate(ByteSpan(token).first(token.size() - 1), client, retrySCID, minted)},
    };
    for (const auto& r : refused) EXPECT_FALSE(r.result.has_value()) << r.name;
    for (std::size_t i = 0; i < token.size(); ++i) {
        // A fresh copy each round keeps exactly one bit wrong, at every position in turn.
        Bytes altered = token;
        altered[i] ^= 0x01;
        EXPECT_FALSE(minter.validate(altered, client, retrySCID, minted).has_value()) << "byte " << i;
    }
    // The counterpart of "cut short": all the minted bytes are intact, and the extra one alone
    // must cause refusal.
    Bytes longer = token;
    longer.push_back(0);
    EXPECT_FALSE(minter.validate(longer, client, retrySCID, minted).has_value());
}

}  // namespace
}  // namespace corvalis::quic
