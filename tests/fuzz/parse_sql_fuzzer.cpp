// Fuzz target: ParseSQL on any bytes: a tree or a non-empty error, never a crash. A SELECT
// that parses must render as SQL that parses back to the same rendering (a view keeps its
// query as that text and must always load it again); other statements render in a display
// form that is not meant to be read back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "sql/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  brevault::Result<brevault::sql::NodePtr> parsed = brevault::sql::ParseSQL(text);
  if (!parsed) {
    if (parsed.error().Message().empty()) std::abort();
    return 0;
  }
  if (*parsed == nullptr) std::abort();
  const std::string rendered = (*parsed)->String();
  if (std::dynamic_pointer_cast<brevault::sql::SelectStatement>(*parsed) == nullptr) return 0;
  brevault::Result<brevault::sql::NodePtr> again = brevault::sql::ParseSQL(rendered);
  if (!again || (*again)->String() != rendered) {
    std::fprintf(stderr, "rendering does not read back:\n  input:    %.*s\n  rendered: %s\n  again:    %s\n",
                 static_cast<int>(size), text.data(), rendered.c_str(),
                 again ? (*again)->String().c_str() : again.error().Message().c_str());
    std::abort();
  }
  return 0;
}
