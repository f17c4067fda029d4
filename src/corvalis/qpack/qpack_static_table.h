#pragma once
// The QPACK static table (RFC 9204 Appendix A).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvalis::qpack {

struct QPACKStaticTableEntry {
    std::string_view name;
    std::string_view value;

    /// "name: value", or "name: (empty)" for an empty value.
    [[nodiscard]] std::string description() const;
    friend bool operator==(const QPACKStaticTableEntry&, const QPACKStaticTableEntry&) = default;
};

/// The lower-case form of a field name (ASCII letters only).
std::string lowercasedFieldName(std::string_view name);
/// `name` in lower case without a copy when it has no capital letter (as HTTP/3 field names
/// never have); otherwise the lowercased copy, kept in `storage`.
std::string_view lowercasedFieldName(std::string_view name, std::string& storage);

namespace QPACKStaticTable {

inline constexpr std::size_t count = 99;
extern const std::array<QPACKStaticTableEntry, count> entries;

struct Match {
    std::size_t index;
    bool isExactMatch;
    friend bool operator==(const Match&, const Match&) = default;
};

/// Every lookup lower-cases the name it is given; values compare exactly.
std::optional<QPACKStaticTableEntry> entry(std::uint64_t index) noexcept;
std::optional<std::size_t> findExact(std::string_view name, std::string_view value);
/// The lowest index of an entry with that name.
std::optional<std::size_t> findName(std::string_view name);
/// The exact index, else the name index, else nothing.
std::optional<Match> findBestMatch(std::string_view name, std::string_view value);

}  // namespace QPACKStaticTable

}  // namespace corvalis::qpack
