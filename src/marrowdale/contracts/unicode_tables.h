#pragma once
// Code point ranges of Unicode general categories (generated tables; see
// scripts/gen_unicode_tables.py), sorted and disjoint.

#include <span>

namespace marrowdale::contracts::unicode_tables {

struct CodePointRange {
    char32_t first;
    char32_t last;
};

/// Letters (L*) and numbers (N*).
extern const std::span<const CodePointRange> lettersAndNumbers;
/// Marks (M*): the combining characters that extend a user-perceived character.
extern const std::span<const CodePointRange> marks;

}  // namespace marrowdale::contracts::unicode_tables
