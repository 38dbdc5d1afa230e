// Unicode case-mapping and display-width tables, sorted by code point. The tables themselves are
// generated into base/generated/ by tools/gen_unicode_tables.py.
#pragma once

#include <cstddef>

namespace vardune::unicode::detail {

/// One code point and what it maps to: up to three code points, unused slots zero.
struct CaseMapping {
  char32_t from;
  char32_t to[3];
};

extern const CaseMapping kUpper[];
extern const std::size_t kUpper_size;
extern const CaseMapping kLower[];
extern const std::size_t kLower_size;

/// An inclusive range of code points, sorted and disjoint within a table.
struct CodeRange {
  char32_t first;
  char32_t last;
};

extern const CodeRange kWide[];
extern const std::size_t kWide_size;
extern const CodeRange kZeroWidth[];
extern const std::size_t kZeroWidth_size;

}  // namespace vardune::unicode::detail
