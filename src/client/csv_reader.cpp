/*
 * Splits CSV held in a string_view into records, one per Next call: pos_ is the read position,
 * line_ counts every newline passed, quoted ones included, and record_line_ keeps where the
 * current record began for errors and RecordLine.
 */
#include "client/csv_reader.h"

namespace brevault::client {

Result<std::optional<CsvReader::Record>> CsvReader::Next() {
  // Checked first, so a text ending in a newline yields no trailing empty record.
  if (pos_ >= text_.size()) return std::optional<Record>();
  record_line_ = line_;
  auto problem = [&](std::string_view what) {
    return InvalidArgumentError("第 " + std::to_string(record_line_) + " 行: " + std::string(what));
  };
  Record record;
  for (;;) {
    std::optional<std::string> field;
    if (pos_ < text_.size() && text_[pos_] == '"') {
      ++pos_;
      std::string value;
      for (;;) {
        if (pos_ >= text_.size()) return problem("引号没有结束");
        std::size_t quote = text_.find('"', pos_);
        if (quote == std::string_view::npos) return problem("引号没有结束");
        std::string_view part = text_.substr(pos_, quote - pos_);
        for (char c : part) line_ += c == '\n' ? 1 : 0;
        value.append(part);
        pos_ = quote + 1;
        // A doubled quote adds one quote to the value and scanning resumes; a single one closes
        // the field.
        if (pos_ < text_.size() && text_[pos_] == '"') {
          value.push_back('"');
          ++pos_;
          continue;
        }
        break;
      }
      if (pos_ < text_.size() && text_[pos_] != ',' && text_[pos_] != '\n' && text_[pos_] != '\r') {
        return problem("引号后面有多余的字符");
      }
      field = std::move(value);
    } else {
      std::size_t end = text_.find_first_of(",\n", pos_);
      if (end == std::string_view::npos) end = text_.size();
      std::string_view raw = text_.substr(pos_, end - pos_);
      // A '\r' is dropped only before a newline or at the end, so in "a\rb" it stays part of the
      // field.
      if (raw.ends_with('\r') && (end == text_.size() || text_[end] == '\n')) raw.remove_suffix(1);
      // An empty unquoted field stays nullopt, the NULL; a blank line is one record of one such
      // field.
      if (!raw.empty()) field = std::string(raw);
      pos_ = end;
    }
    record.push_back(std::move(field));
    if (pos_ < text_.size() && text_[pos_] == ',') {
      ++pos_;
      continue;
    }
    if (pos_ < text_.size() && text_[pos_] == '\r') ++pos_;
    if (pos_ < text_.size() && text_[pos_] == '\n') {
      ++pos_;
      ++line_;
    }
    return std::optional<Record>(std::move(record));
  }
}

}  // namespace brevault::client
