#pragma once
// The order of the byte-string keys the engine keeps (ticket identities): the order of
// std::less<Bytes>, byte by byte with a shorter prefix first.
//
// std::less<Bytes> goes through the vector's three-way comparison, which compares the
// common length with memcmp after taking it as the smaller of two signed distances. After
// link-time inlining, g++ 12 follows a path on which that length is negative and reports a
// memcmp of more than half the address space (-Wstringop-overread) for every map keyed by
// Bytes. Here the common length is the smaller of two unsigned sizes.
#include <algorithm>
#include <cstring>

#include "corvalis/common/bytes.h"

namespace corvalis::tls {

struct BytesLess {
    bool operator()(ByteSpan a, ByteSpan b) const noexcept {
        const std::size_t common = std::min(a.size(), b.size());
        const int order = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
        return order != 0 ? order < 0 : a.size() < b.size();
    }
};

}  // namespace corvalis::tls
