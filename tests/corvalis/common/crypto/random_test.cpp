#include "corvalis/common/crypto/random.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

namespace corvalis::crypto {
namespace {

TEST(Random, GivesRequestedLengthAndFreshBytes) {
    EXPECT_TRUE(randomBytes(0).empty());
    const auto a = randomBytes(32);
    const auto b = randomBytes(32);
    ASSERT_EQ(a.size(), 32u);
    ASSERT_EQ(b.size(), 32u);
    EXPECT_NE(a, b);  // 2^-256 chance of a false failure
}

// Small values (connection IDs, tokens, challenges) of every size up to and past the largest
// that are drawn in advance, mixed, on several threads at once: no 8-byte-or-longer value
// repeats, and none is all zeros (bytes handed out are wiped from the store behind them).
TEST(Random, SmallValuesOfMixedSizesOnManyThreadsNeverRepeat) {
    std::vector<std::vector<std::vector<std::uint8_t>>> drawn(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < drawn.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3000; ++i) drawn[t].push_back(randomBytes(8 + static_cast<std::size_t>(i % 16)));
        });
    }
    for (auto& thread : threads) thread.join();
    std::set<std::vector<std::uint8_t>> seen;
    for (const auto& values : drawn) {
        for (const auto& value : values) {
            EXPECT_TRUE(seen.insert(value).second) << "a value came twice";
            EXPECT_NE(value, std::vector<std::uint8_t>(value.size(), 0));
        }
    }
    for (std::size_t size : {1u, 4u, 20u, 21u, 64u}) EXPECT_EQ(randomBytes(size).size(), size);
}

// A forked child never hands out the bytes its parent drew before the fork and will still
// hand out: after the fork both draw 16 bytes (in two pieces), and they differ.
TEST(Random, AForkedChildDrawsOtherBytesThanItsParent) {
    (void)randomBytes(8);  // the parent now holds bytes drawn in advance
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::vector<std::uint8_t> mine = randomBytes(8);
        const auto more = randomBytes(8);
        mine.insert(mine.end(), more.begin(), more.end());
        const bool written = ::write(fds[1], mine.data(), mine.size()) == static_cast<ssize_t>(mine.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(fds[1]);
    std::vector<std::uint8_t> parent = randomBytes(8);
    const auto more = randomBytes(8);
    parent.insert(parent.end(), more.begin(), more.end());
    std::vector<std::uint8_t> theirs(16);
    ASSERT_EQ(::read(fds[0], theirs.data(), theirs.size()), 16);
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(parent, theirs);
}

}  // namespace
}  // namespace corvalis::crypto
