#pragma once

#include <cstdint>
#include <span>

// Tables behind common/unicode.h, generated into unicode_tables.cpp by
// tools/gen_unicode_tables.py. Every table is sorted by code point and its entries do not
// overlap, so a lookup is a binary search.
namespace brevault::unicode_tables {

struct CodeRange {
  char32_t lo;
  char32_t hi;  // inclusive
};

// Every `stride`-th code point from `lo` to `hi` upper-cases to itself plus `delta`
// (stride 2 covers the alternating upper/lower pairs of the Latin and Cyrillic blocks).
struct UpperRun {
  char32_t lo;
  char32_t hi;
  std::int32_t delta;
  std::uint32_t stride;
};

std::span<const CodeRange> Letters();        // general category L*
std::span<const CodeRange> DecimalDigits();  // Nd
std::span<const CodeRange> Printable();      // L*, M*, N*, P*, S* and the ASCII space
std::span<const UpperRun> UpperRuns();       // simple upper-case mapping

}  // namespace brevault::unicode_tables
