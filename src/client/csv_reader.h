#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace brevault::client {

// Reads RFC 4180 CSV from a text held whole: fields separated by ',', records by "\n" or
// "\r\n", a field in double quotes may hold commas, quotes (doubled) and line ends. An
// unquoted empty field is NULL (nullopt), a quoted one the empty text, so what
// sqlterm's CSV output writes reads back the same. `text` must outlive the reader.
class CsvReader {
 public:
  using Record = std::vector<std::optional<std::string>>;

  explicit CsvReader(std::string_view text) : text_(text) {}

  // The next record, nullopt at the end of the text. Fails with
  // "第 <n> 行: <problem>" for a quote left open or text after a closing quote.
  [[nodiscard]] Result<std::optional<Record>> Next();

  // The line the record last returned began on, from 1.
  std::size_t RecordLine() const { return record_line_; }
  // How far into the text the reader is, in bytes.
  std::size_t Offset() const { return pos_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t record_line_ = 0;
};

}  // namespace brevault::client
