#pragma once

#include <cstdint>
#include <forward_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "sql/token.h"

namespace brevault::sql {

// Turns the text of one SQL statement into tokens. The failures: a character that starts no
// token ("unexpected character: C"), a string without its closing quote ("unterminated
// string", at the opening quote), a bad \u in an E'...' string ("invalid \u escape in
// string", at the backslash) and a block comment without its */ ("unterminated
// comment", at the /*). Every NextToken() call either moves forward or ends the scan.
//
// Positions: lines count from 1 at each line feed; columns count bytes from 1, except that
// an identifier advances the column by one per character (so 名前 is two columns wide).
//
// `input` must outlive the lexer, and both must outlive the tokens it returns (see Token).
// Not thread-safe; one lexer per statement.
class Lexer {
 public:
  explicit Lexer(std::string_view input) : input_(input) {}
  Lexer(const Lexer&) = delete;
  Lexer& operator=(const Lexer&) = delete;

  // Scans the whole text. Returns every token but the end of input, or on the first
  // character that starts no token the error "lexer error at LINE:COLUMN: MESSAGE", e.g.
  // "lexer error at 1:8: unexpected character: #". Empty text (or only blanks and
  // comments) gives an empty list.
  [[nodiscard]] Result<std::vector<Token>> Tokenize();

  // The text being scanned.
  std::string_view Input() const { return input_; }

  // Skips blanks (space, tab, CR, LF) and comments (-- to the end of the line; /* to */)
  // and returns the next token: TokenEOF at the end, TokenError with the message
  // "unexpected character: C" (C the first byte read as Latin-1) for a character that
  // starts no token, after which the lexer has moved past that one byte; TokenError
  // "unterminated string" / "unterminated comment" when one runs to the end of the text.
  Token NextToken();

 private:
  void skipBlanks();
  // Skips comments (-- to the end of the line, /* to */) and the blanks after each; false
  // when a block comment runs to the end of the text, with its start in `line`, `column`.
  bool skipComments(std::int64_t& line, std::int64_t& column);
  void advanceBytes(std::size_t count);
  // Where the run of string content from the current position ends: at the next `quote` or
  // backslash, or at the end of the input.
  std::size_t plainRunEnd(char quote) const;
  Token scanString(std::int64_t line, std::int64_t column);
  Token scanEscapeString(std::int64_t line, std::int64_t column);
  Token scanNumber(std::int64_t line, std::int64_t column);
  Token scanWord(std::int64_t line, std::int64_t column);
  Token unexpectedCharacter(std::int64_t line, std::int64_t column);
  std::string_view keep(std::string text);

  std::string_view input_;
  std::size_t pos_ = 0;
  std::int64_t line_ = 1;
  std::int64_t column_ = 1;
  // Texts that are not slices of the input. A list, so that earlier views stay valid and an
  // input without escapes allocates nothing here.
  std::forward_list<std::string> owned_;
};

// The words that lex as keywords: 133 upper-case words (SELECT, FROM, ..., ENABLED).
// `word` must be upper case already. The table is a sorted constant; lookups allocate
// nothing.
bool IsLexerKeyword(std::string_view word);

// The message of the syntax error for a TokenError token: "lexer error at LINE:COLUMN: MESSAGE".
std::string LexerErrorMessage(const Token& error_token);

}  // namespace brevault::sql
