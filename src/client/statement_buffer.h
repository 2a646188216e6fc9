#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brevault::client {

// Gathers typed or scripted lines into statements. A statement ends with the line that ends
// in ';' outside quotes and comments; its lines are joined with one blank, since a request
// is one line. Each line's "--" comment is dropped (it would swallow the lines joined after
// it), and a line holding nothing but comments and blanks adds nothing.
//
// Quotes follow the lexer: '...', "..." and `...` with a doubled quote or a backslash
// taking the next byte; a /* */ comment may span lines.
class StatementBuffer {
 public:
  // Adds one line (its line end removed) numbered `line_number`. Returns the whole
  // statement when this line ends it.
  std::optional<std::string> AddLine(std::string_view line, std::size_t line_number = 0);

  // Whether nothing is gathered: the next line starts a statement.
  bool Empty() const { return text_.empty(); }
  // The number of the line the gathered statement began on.
  std::size_t FirstLine() const { return first_line_; }
  // What is gathered (a statement without its ';'), emptying the buffer.
  std::string TakeRest();

 private:
  std::string text_;
  std::size_t first_line_ = 0;
  char quote_ = 0;  // the open quote, 0 outside quotes
  bool in_block_comment_ = false;
};

}  // namespace brevault::client
