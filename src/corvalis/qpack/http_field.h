#pragma once
// A header field and the ordered field lists that QPACK encodes.

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace corvalis::qpack {

struct HTTPField {
    std::string name;
    std::string value;

    /// "name: value".
    [[nodiscard]] std::string description() const { return name + ": " + value; }
    friend bool operator==(const HTTPField&, const HTTPField&) = default;
};

/// An ordered list of (name, value) pairs; duplicates allowed.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

}  // namespace corvalis::qpack

template <>
struct std::hash<corvalis::qpack::HTTPField> {
    std::size_t operator()(const corvalis::qpack::HTTPField& f) const noexcept {
        const std::size_t h = std::hash<std::string>{}(f.name);
        return h ^
               (std::hash<std::string>{}(f.value) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
    }
};
