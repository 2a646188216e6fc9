// Fuzz target: the connection's line framer. The input is split into reads at places the
// first bytes choose; the requests that come out must be exactly the newline-separated
// pieces of the input, with the ones longer than the limit refused, however it was split.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/line_framer.h"

namespace {

constexpr std::size_t kLimit = 64;

// What the framer must produce for `text`: each line, or nullopt for a refused one; and the
// rest after the last newline (nullopt when none, or when that rest was refused).
struct Expected {
  std::vector<std::optional<std::string>> requests;
  std::optional<std::string> rest;
};

Expected expectedFor(std::string_view text) {
  Expected out;
  std::size_t start = 0;
  for (std::size_t newline; (newline = text.find('\n', start)) != std::string_view::npos; start = newline + 1) {
    std::string_view line = text.substr(start, newline - start);
    if (line.size() > kLimit) {
      out.requests.push_back(std::nullopt);
    } else {
      out.requests.emplace_back(line);
    }
  }
  std::string_view rest = text.substr(start);
  if (rest.size() > kLimit) {
    out.requests.push_back(std::nullopt);
  } else if (!rest.empty()) {
    out.rest = std::string(rest);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes seed the read sizes.
  std::uint32_t state = data[0] | (data[1] << 8);
  std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
  const Expected expected = expectedFor(text);

  brevault::server::LineFramer framer(kLimit);
  std::vector<std::optional<std::string>> got;
  std::size_t at = 0;
  while (at < text.size()) {
    state = state * 1103515245u + 12345u;
    std::size_t length = 1 + (state >> 16) % 100;
    framer.Append(text.substr(at, length));
    at += length;
    for (;;) {
      brevault::Result<std::optional<std::string>> next = framer.Next();
      if (!next) {
        got.push_back(std::nullopt);
        continue;
      }
      if (!next->has_value()) break;
      got.push_back(std::move(**next));
    }
  }
  // A refused request that never reached its newline is reported once, as it passes the limit.
  if (got != expected.requests) std::abort();
  if (framer.TakeRest() != expected.rest) std::abort();
  return 0;
}
