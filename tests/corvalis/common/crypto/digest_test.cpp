#include "corvalis/common/crypto/digest.h"

#include <gtest/gtest.h>

#include <string>

namespace corvalis::crypto {
namespace {

// FIPS 180-2 example messages.
TEST(Digest, Sha256KnownAnswers) {
    EXPECT_EQ(toHex(sha256(std::string_view(""))),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(toHex(sha256(std::string_view("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Digest, Sha384KnownAnswer) {
    const std::string abc = "abc";
    EXPECT_EQ(toHex(sha384({reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()})),
              "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
              "8086072ba1e7cc2358baeca134c825a7");
}

TEST(Digest, StreamingEqualsOneShotAndCloneKeepsState) {
    std::string data(100000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
    Hasher h(DigestAlgorithm::sha256);
    h.update(std::string_view(data).substr(0, 12345));
    Hasher mid = h.clone();
    h.update(std::string_view(data).substr(12345));
    Sha256Digest whole{};
    h.finish(whole);
    EXPECT_EQ(whole, sha256(std::string_view(data)));

    Sha256Digest prefix{};
    mid.finish(prefix);
    EXPECT_EQ(prefix, sha256(std::string_view(data).substr(0, 12345)));
}

}  // namespace
}  // namespace corvalis::crypto
