/*
 * Implements UTF-8 decoding and encoding, the character-class tests and the upper-case mapping.
 * ASCII is answered inline, and every other code point by a binary search in the sorted,
 * non-overlapping generated tables.
 */
#include "common/unicode.h"

#include <algorithm>
#include <span>

#include "common/unicode_tables.h"

namespace brevault::unicode {
namespace {

using unicode_tables::CodeRange;

// upper_bound finds the first range starting above `code`, and only the range before it can hold
// `code`. With ranges {0x41,0x5A},{0x61,0x7A}, code 0x62 falls after the second range and is
// inside it, while 0x5F falls after the first and exceeds 0x5A.
bool inRanges(std::span<const CodeRange> ranges, char32_t code) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), code,
                             [](char32_t c, const CodeRange& r) { return c < r.lo; });
  return it != ranges.begin() && code <= std::prev(it)->hi;
}

// Continuation bytes have the pattern 10xxxxxx, 0x80 to 0xBF.
bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

DecodedChar DecodeUtf8(std::string_view text, std::size_t pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  std::size_t left = text.size() - pos;
  // Reads p[0] with no length check, so the precondition pos < text.size() matters here.
  unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true};
  constexpr DecodedChar kInvalid{0xFFFD, 1, false};
  // 0xC0 and 0xC1 could only start overlong two-byte forms, and a lead above 0xF4 would start a
  // code point above U+10FFFF.
  if (b0 < 0xC2 || b0 > 0xF4) return kInvalid;  // continuation byte, overlong lead, or too big
  if (b0 < 0xE0) {
    if (left < 2 || !isContinuation(p[1])) return kInvalid;
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (p[1] & 0x3F)), 2, true};
  }
  // The second byte of a three- or four-byte sequence has a narrower range: it rules out
  // overlong forms, surrogates and code points above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  // E0 needs A0..BF (else below U+0800), ED needs 80..9F (else a surrogate D800..DFFF), F0 needs
  // 90..BF (else below U+10000), and F4 needs 80..8F (else above U+10FFFF).
  if (b0 == 0xE0) lo = 0xA0;
  if (b0 == 0xED) hi = 0x9F;
  if (b0 == 0xF0) lo = 0x90;
  if (b0 == 0xF4) hi = 0x8F;
  if (left < 2 || p[1] < lo || p[1] > hi) return kInvalid;
  if (b0 < 0xF0) {
    if (left < 3 || !isContinuation(p[2])) return kInvalid;
    // E2 82 AC gives (0x2<<12)|(0x02<<6)|0x2C = 0x20AC.
    return {static_cast<char32_t>(((b0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F)), 3,
            true};
  }
  if (left < 4 || !isContinuation(p[2]) || !isContinuation(p[3])) return kInvalid;
  return {static_cast<char32_t>(((b0 & 0x07) << 18) | ((p[1] & 0x3F) << 12) |
                                ((p[2] & 0x3F) << 6) | (p[3] & 0x3F)),
          4, true};
}

void AppendUtf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    // The lead byte carries the top bits and each continuation byte six more, so U+00E9 becomes C3
    // A9.
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

bool IsLetter(char32_t code) {
  // OR-ing 0x20 folds A-Z onto a-z, so one range test covers both cases.
  if (code < 0x80) return (code | 0x20) >= 'a' && (code | 0x20) <= 'z';
  return inRanges(unicode_tables::Letters(), code);
}

bool IsDecimalDigit(char32_t code) {
  if (code < 0x80) return code >= '0' && code <= '9';
  return inRanges(unicode_tables::DecimalDigits(), code);
}

bool IsPrintable(char32_t code) {
  if (code < 0x80) return code >= 0x20 && code < 0x7F;
  return inRanges(unicode_tables::Printable(), code);
}

char32_t ToUpper(char32_t code) {
  if (code < 0x80) return code >= 'a' && code <= 'z' ? code - 0x20 : code;
  std::span<const unicode_tables::UpperRun> runs = unicode_tables::UpperRuns();
  auto it = std::upper_bound(runs.begin(), runs.end(), code,
                             [](char32_t c, const unicode_tables::UpperRun& r) { return c < r.lo; });
  if (it == runs.begin()) return code;
  const unicode_tables::UpperRun& run = *std::prev(it);
  // A code before every run, past its run's end or off the stride keeps its value. With a run from
  // 0x101, stride 2 and delta -1, code 0x103 gives 0x102 and code 0x102 is unchanged.
  if (code > run.hi || (code - run.lo) % run.stride != 0) return code;
  // Done in signed arithmetic because delta is negative when the upper case lies below.
  return static_cast<char32_t>(static_cast<std::int32_t>(code) + run.delta);
}

}  // namespace brevault::unicode
