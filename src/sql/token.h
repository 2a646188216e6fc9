#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brevault::sql {

// The kinds of token. The numbering is fixed (TokenEOF 0 ... TokenTilde 27); the lexer never
// produces TokenOperator.
enum class TokenType : std::uint8_t {
  TokenEOF,
  TokenError,
  TokenKeyword,
  TokenIdentifier,
  TokenString,
  TokenNumber,
  TokenFloat,
  TokenOperator,
  TokenLeftParen,
  TokenRightParen,
  TokenComma,
  TokenSemicolon,
  TokenDot,
  TokenStar,
  TokenEqual,
  TokenNotEqual,
  TokenLess,
  TokenLessEqual,
  TokenGreater,
  TokenGreaterEqual,
  TokenPlus,
  TokenMinus,
  TokenSlash,
  TokenPercent,
  TokenAmpersand,
  TokenPipe,
  TokenCaret,
  TokenTilde,
};

// "EOF", "Error", "Keyword", ..., "Tilde"; "Unknown" for a value outside the enumeration.
std::string_view TokenTypeName(TokenType type);

// One token. `Value` is a view: into the statement text for identifiers, numbers,
// punctuation and strings without escapes; into the static keyword table for keywords
// (the upper-cased word); into the lexer's own storage for strings whose escapes or
// doubled quotes were resolved, and for error messages. A token is therefore valid while
// both the text and the Lexer that made it live.
//
//   Value per kind: keyword "FROM"; identifier and number as written; string the content
//   without quotes, escapes resolved; punctuation the characters ("!=" or "<>"); error
//   the message; end of input empty.
struct Token {
  TokenType Type = TokenType::TokenEOF;
  std::string_view Value;
  std::int64_t Line = 0;    // of the first character, from 1 (0 for the parser's end token)
  std::int64_t Column = 0;  // of the first character, from 1; for a string, the opening quote

  // "Token(Keyword, \"FROM\", 1:10)": kind, quoted value, line:column. Parse errors
  // quote tokens this way.
  std::string String() const;
};

}  // namespace brevault::sql
