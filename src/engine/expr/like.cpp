#include "engine/expr/like.h"

#include <cstddef>

namespace brevault::engine {
namespace {

// Length of the UTF-8 sequence that starts at `pos`; 1 for a stray or truncated byte.
std::size_t charLength(std::string_view s, std::size_t pos) {
  auto lead = static_cast<unsigned char>(s[pos]);
  std::size_t len = 1;
  if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
  } else if (lead >= 0xE0) {
    len = lead <= 0xEF ? 3 : 1;
  } else if (lead >= 0xC2) {
    len = 2;
  }
  if (pos + len > s.size()) return 1;
  for (std::size_t i = 1; i < len; ++i) {
    if ((static_cast<unsigned char>(s[pos + i]) & 0xC0) != 0x80) return 1;
  }
  return len;
}

}  // namespace

// Greedy matching with one backtrack point: on a mismatch after a "%", retry with that "%"
// swallowing one more character. Earlier "%"s never need revisiting, which keeps the worst
// case polynomial (no exponential blow-up on patterns like "%a%a%a%b").
bool MatchLike(std::string_view text, std::string_view pattern) {
  std::size_t t = 0;
  std::size_t p = 0;
  std::size_t star_p = std::string_view::npos;
  std::size_t star_t = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '%') {
      star_p = ++p;
      star_t = t;
      continue;
    }
    if (p < pattern.size()) {
      std::size_t tlen = charLength(text, t);
      if (pattern[p] == '_') {
        t += tlen;
        ++p;
        continue;
      }
      std::size_t plen = charLength(pattern, p);
      if (plen == tlen && text.substr(t, tlen) == pattern.substr(p, plen)) {
        t += tlen;
        p += plen;
        continue;
      }
    }
    if (star_p == std::string_view::npos) return false;
    star_t += charLength(text, star_t);
    t = star_t;
    p = star_p;
  }
  while (p < pattern.size() && pattern[p] == '%') ++p;
  return p == pattern.size();
}

}  // namespace brevault::engine
