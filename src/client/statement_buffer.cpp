#include "client/statement_buffer.h"

#include "client/repl.h"

namespace brevault::client {

std::optional<std::string> StatementBuffer::AddLine(std::string_view line, std::size_t line_number) {
  std::string kept;  // the line without its "--" comment
  bool ends_statement = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    const char next = i + 1 < line.size() ? line[i + 1] : '\0';
    if (in_block_comment_) {
      kept.push_back(c);
      if (c == '*' && next == '/') {
        kept.push_back(next);
        ++i;
        in_block_comment_ = false;
      }
      continue;
    }
    if (quote_ != 0) {
      kept.push_back(c);
      if (c == '\\' && i + 1 < line.size()) {
        kept.push_back(next);
        ++i;
      } else if (c == quote_ && next == quote_) {
        kept.push_back(next);
        ++i;
      } else if (c == quote_) {
        quote_ = 0;
      }
      continue;
    }
    if (c == '-' && next == '-') break;
    kept.push_back(c);
    if (c == '/' && next == '*') {
      kept.push_back(next);
      ++i;
      in_block_comment_ = true;
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') quote_ = c;
    if (c == ';') {
      ends_statement = true;
    } else if (c != ' ' && c != '\t' && c != '\r') {
      ends_statement = false;
    }
  }
  if (quote_ != 0) ends_statement = false;
  std::string_view piece = quote_ != 0 ? std::string_view(kept) : TrimSpace(kept);
  // Inside a quote the line end is part of the value, which a one-line request cannot
  // carry: the lines join with a blank like any others.
  // A line that is one whole /* */ comment adds nothing either.
  const bool only_comment = piece.starts_with("/*") && piece.ends_with("*/") && piece.find("*/") == piece.size() - 2;
  if (!piece.empty() && !only_comment) {
    if (text_.empty()) {
      first_line_ = line_number;
    } else {
      text_.push_back(' ');
    }
    text_.append(piece);
  }
  if (!ends_statement || text_.empty()) return std::nullopt;
  std::string statement = std::move(text_);
  text_.clear();
  return statement;
}

std::string StatementBuffer::TakeRest() {
  quote_ = 0;
  in_block_comment_ = false;
  std::string rest = std::move(text_);
  text_.clear();
  return rest;
}

}  // namespace brevault::client
