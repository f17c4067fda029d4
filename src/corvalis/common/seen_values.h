#pragma once
// The values met so far in a list from a peer, for finding a repeat: a short list (the usual
// case) is searched in place, with no allocation; a longer one goes to a hash set.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <unordered_set>

#include "corvalis/common/inline_vector.h"

namespace corvalis {

template <std::size_t N>
class SeenValues {
public:
    /// True the first time `value` comes, false for a repeat.
    bool insert(std::uint64_t value) {
        if (many_.empty()) {
            if (std::find(few_.begin(), few_.end(), value) != few_.end()) return false;
            if (few_.size() < N) {
                few_.push_back(value);
                return true;
            }
            many_.insert(few_.begin(), few_.end());
        }
        return many_.insert(value).second;
    }

private:
    InlineVector<std::uint64_t, N> few_;
    std::unordered_set<std::uint64_t> many_;
};

}  // namespace corvalis
