/*
 * Fills buffers from OpenSSL's generator, throwing CryptoError on failure.
 */
#include "corvalis/common/crypto/random.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "corvalis/common/crypto/digest.h"

namespace corvalis::crypto {

void fillRandom(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // RAND_bytes takes an int length, so larger requests are split; an empty span skips the
        // loop. A throw may leave earlier chunks written.
        const std::size_t chunk = std::min<std::size_t>(out.size() - done, INT_MAX);
        if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) {
            throw CryptoError("random generator failed");
        }
        done += chunk;
    }
}

std::vector<std::uint8_t> randomBytes(std::size_t count) {
    std::vector<std::uint8_t> out(count);
    fillRandom(out);
    return out;
}

}  // namespace corvalis::crypto
