#include "sql/lexer.h"

#include <algorithm>
#include <array>
#include <optional>

#include "common/text_form.h"
#include "common/unicode.h"

namespace brevault::sql {
namespace {

// Every word that lexes as a keyword, sorted for binary search. Many are used by no
// statement (type and table-engine names, UPDATE, UNION, ...); they still lex as keywords,
// so a column named date or key reads as the keyword DATE or KEY.
constexpr std::array<std::string_view, 133> kKeywords = {
    "ADD", "AGGREGATINGMERGETREE", "ALL", "ALTER", "ANALYZE", "AND", "ARGUMENTS", "ARRAY", "AS",
    "ASC", "AVG", "BETWEEN", "BOOL", "BY", "BY_PARTITION", "CASE", "CAST",
    "COLLAPSINGMERGETREE", "COLUMN", "COMMENT", "CONVERT", "COUNT", "CREATE", "CROSS",
    "DATABASE", "DATABASES", "DATE", "DATETIME", "DEFAULT", "DELETE", "DELETE_CASCADE", "DESC",
    "DESCRIBE", "DISTINCT", "DROP", "ELSE", "ENABLED", "END", "ENGINE", "EXECUTABLE", "EXISTS",
    "EXPLAIN", "FALSE", "FIXEDSTRING", "FLOAT32", "FLOAT64", "FOREIGN", "FROM", "FULL",
    "FUNCTION", "GET", "GRAPHITEMERGETREE", "GROUP", "HAVING", "HTTP", "IF", "IN", "INDEX",
    "INNER", "INSERT", "INT16", "INT32", "INT64", "INT8", "INTO", "IS", "JOIN", "KEY", "LEFT",
    "LIKE", "LIMIT", "LIVE", "LOWCARDINALITY", "MAP", "MATERIALIZED", "MAX", "MERGETREE",
    "METHOD", "MIN", "MULTI", "NATURAL", "NOT", "NULL", "NULLABLE", "OFFSET", "ON", "OR",
    "ORDER", "ORDER_BY", "OUTER", "PARTITION", "PERSISTED", "POST", "PRIMARY", "PRIMARY_KEY",
    "RECURSIVE", "REFERENCES", "REFRESH", "REPLACINGMERGETREE", "RETURNS", "RIGHT", "SAMPLE_BY",
    "SELECT", "SET", "SETTINGS", "SHOW", "SQL", "STRING", "SUM", "SUMMINGMERGETREE", "TABLE",
    "TABLES", "THEN", "TO", "TRUE", "TTL", "TUPLE", "UINT16", "UINT32", "UINT64", "UINT8",
    "UNION", "UNIQUE", "UPDATE", "USE", "USING", "UUID", "VALUES",
    "VERSIONEDCOLLAPSINGMERGETREE", "VIEW", "WHEN", "WHERE", "WITH",
};
static_assert(std::ranges::is_sorted(kKeywords));
static_assert(std::ranges::adjacent_find(kKeywords) == kKeywords.end());

constexpr std::size_t kLongestKeyword = std::ranges::max(kKeywords, {}, &std::string_view::size).size();

// The keyword table's own copy of `word`, so keyword tokens need no storage of their own.
std::optional<std::string_view> findKeyword(std::string_view word) {
  auto it = std::ranges::lower_bound(kKeywords, word);
  if (it == kKeywords.end() || *it != word) return std::nullopt;
  return *it;
}

constexpr std::array<std::string_view, 28> kTokenTypeNames = {
    "EOF",     "Error",   "Keyword",  "Identifier", "String",    "Number",       "Float",
    "Operator", "LeftParen", "RightParen", "Comma", "Semicolon", "Dot",          "Star",
    "Equal",   "NotEqual", "Less",     "LessEqual",  "Greater",   "GreaterEqual", "Plus",
    "Minus",   "Slash",   "Percent",  "Ampersand",  "Pipe",      "Caret",        "Tilde",
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAsciiWordChar(char c) {
  return isDigit(c) || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::optional<TokenType> singleCharToken(char c) {
  using enum TokenType;
  switch (c) {
    case '(': return TokenLeftParen;
    case ')': return TokenRightParen;
    case ',': return TokenComma;
    case ';': return TokenSemicolon;
    case '.': return TokenDot;
    case '*': return TokenStar;
    case '+': return TokenPlus;
    case '-': return TokenMinus;
    case '/': return TokenSlash;
    case '%': return TokenPercent;
    case '&': return TokenAmpersand;
    case '|': return TokenPipe;
    case '^': return TokenCaret;
    case '~': return TokenTilde;
    case '=': return TokenEqual;
    default: return std::nullopt;
  }
}

}  // namespace

std::string_view TokenTypeName(TokenType type) {
  auto index = static_cast<std::size_t>(type);
  return index < kTokenTypeNames.size() ? kTokenTypeNames[index] : "Unknown";
}

std::string Token::String() const {
  std::string out;
  out.reserve(Value.size() + 40);
  out.append("Token(").append(TokenTypeName(Type)).append(", ");
  AppendQuotedText(out, Value);
  out.append(", ").append(std::to_string(Line)).append(":").append(std::to_string(Column));
  out.append(")");
  return out;
}

bool IsLexerKeyword(std::string_view word) { return findKeyword(word).has_value(); }

Result<std::vector<Token>> Lexer::Tokenize() {
  std::vector<Token> tokens;
  tokens.reserve(input_.size() / 3 + 16);  // typical SQL has a token per 3 to 5 bytes
  while (true) {
    Token token = NextToken();
    if (token.Type == TokenType::TokenEOF) return tokens;
    if (token.Type == TokenType::TokenError) return SyntaxError(LexerErrorMessage(token));
    tokens.push_back(token);
  }
}

std::string LexerErrorMessage(const Token& error_token) {
  return "lexer error at " + std::to_string(error_token.Line) + ":" + std::to_string(error_token.Column) + ": " +
         std::string(error_token.Value);
}

Token Lexer::NextToken() {
  using enum TokenType;
  skipBlanks();
  if (pos_ + 1 < input_.size() && (input_[pos_] == '-' || input_[pos_] == '/')) {
    std::int64_t comment_line = 0;
    std::int64_t comment_column = 0;
    if (!skipComments(comment_line, comment_column)) {
      return Token{TokenError, "unterminated comment", comment_line, comment_column};
    }
  }
  std::int64_t line = line_;
  std::int64_t column = column_;
  if (pos_ >= input_.size()) return Token{TokenEOF, {}, line, column};

  char c = input_[pos_];
  char next = pos_ + 1 < input_.size() ? input_[pos_ + 1] : '\0';
  auto punct = [&](TokenType type, std::size_t length) {
    Token token{type, input_.substr(pos_, length), line, column};
    advanceBytes(length);
    return token;
  };
  if (std::optional<TokenType> type = singleCharToken(c)) return punct(*type, 1);
  switch (c) {
    case '!':
      if (next == '=') return punct(TokenNotEqual, 2);
      return unexpectedCharacter(line, column);
    case '<':
      if (next == '=') return punct(TokenLessEqual, 2);
      if (next == '>') return punct(TokenNotEqual, 2);
      return punct(TokenLess, 1);
    case '>':
      if (next == '=') return punct(TokenGreaterEqual, 2);
      return punct(TokenGreater, 1);
    case '\'':
    case '"':
    case '`':
      return scanString(line, column);
    default:
      break;
  }
  if (isDigit(c)) return scanNumber(line, column);
  if ((c == 'E' || c == 'e') && next == '\'') return scanEscapeString(line, column);
  if (isAsciiWordChar(c) || static_cast<unsigned char>(c) >= 0x80) return scanWord(line, column);
  return unexpectedCharacter(line, column);
}

void Lexer::advanceBytes(std::size_t count) {
  if (count == 1 && pos_ < input_.size()) {  // the common step: a blank or a punctuation mark
    if (input_[pos_++] == '\n') {
      ++line_;
      column_ = 1;
    } else {
      ++column_;
    }
    return;
  }
  const std::string_view passed = input_.substr(pos_, count);
  pos_ += passed.size();
  const std::size_t last_line_end = passed.rfind('\n');
  if (last_line_end == std::string_view::npos) {
    column_ += static_cast<std::int64_t>(passed.size());
    return;
  }
  line_ += std::count(passed.begin(), passed.end(), '\n');
  column_ = static_cast<std::int64_t>(passed.size() - last_line_end);
}

std::size_t Lexer::plainRunEnd(char quote) const {
  // A plain loop: find_first_of would search the two stop bytes once per byte of content.
  std::size_t end = pos_;
  while (end < input_.size() && input_[end] != quote && input_[end] != '\\') ++end;
  return end;
}

void Lexer::skipBlanks() {
  while (pos_ < input_.size() && isBlank(input_[pos_])) advanceBytes(1);
}

bool Lexer::skipComments(std::int64_t& line, std::int64_t& column) {
  while (pos_ + 1 < input_.size()) {
    if (input_[pos_] == '-' && input_[pos_ + 1] == '-') {
      // The line feed itself is left to skipBlanks, which counts the line.
      while (pos_ < input_.size() && input_[pos_] != '\n') advanceBytes(1);
    } else if (input_[pos_] == '/' && input_[pos_ + 1] == '*') {
      // Comments do not nest. One left open would swallow the rest of the statement: an
      // error at its opening.
      line = line_;
      column = column_;
      advanceBytes(2);
      while (pos_ < input_.size() && !(input_[pos_] == '*' && pos_ + 1 < input_.size() &&
                                       input_[pos_ + 1] == '/')) {
        advanceBytes(1);
      }
      if (pos_ >= input_.size()) return false;
      advanceBytes(2);
    } else {
      return true;
    }
    skipBlanks();
  }
  return true;
}

// The content between the quotes is a view into the input until the first backslash or
// doubled quote; from there it is copied into owned storage with the escape resolved. A
// backslash takes the next byte literally (\n is the letter n). A string left open is an
// error at its opening quote.
Token Lexer::scanString(std::int64_t line, std::int64_t column) {
  const char quote = input_[pos_];
  advanceBytes(1);
  const std::size_t start = pos_;
  std::string* resolved = nullptr;
  auto startResolving = [&] {
    if (resolved == nullptr) resolved = &owned_.emplace_front(input_.substr(start, pos_ - start));
  };
  auto finish = [&](std::size_t end) {
    std::string_view value = resolved != nullptr ? std::string_view(*resolved)
                                                 : input_.substr(start, end - start);
    return Token{TokenType::TokenString, value, line, column};
  };
  advanceBytes(plainRunEnd(quote) - pos_);
  while (pos_ < input_.size()) {
    char c = input_[pos_];
    if (c == quote) {
      if (pos_ + 1 < input_.size() && input_[pos_ + 1] == quote) {
        startResolving();
        resolved->push_back(quote);
        advanceBytes(2);
        continue;
      }
      Token token = finish(pos_);
      advanceBytes(1);
      return token;
    }
    if (c == '\\') {
      startResolving();
      advanceBytes(1);
      if (pos_ < input_.size()) {
        resolved->push_back(input_[pos_]);
        advanceBytes(1);
      }
      continue;
    }
    if (resolved != nullptr) resolved->push_back(c);
    advanceBytes(1);
  }
  return Token{TokenType::TokenError, "unterminated string", line, column};
}

// E'...': a string whose backslash escapes mean characters, so a statement on one line can
// carry any text: \n \r \t, \\ and \' for themselves, \uXXXX (four hex digits, no
// surrogate) for that character in UTF-8; a backslash before any other byte keeps that byte.
// A doubled quote is one quote, as in a plain string. A view into the input when the
// string holds neither; copied into owned storage otherwise.
Token Lexer::scanEscapeString(std::int64_t line, std::int64_t column) {
  advanceBytes(2);  // E and the quote
  const std::size_t start = pos_;
  advanceBytes(plainRunEnd('\'') - pos_);
  if (pos_ < input_.size() && input_[pos_] == '\'' && (pos_ + 1 == input_.size() || input_[pos_ + 1] != '\'')) {
    advanceBytes(1);
    return Token{TokenType::TokenString, input_.substr(start, pos_ - 1 - start), line, column};
  }
  std::string& value = owned_.emplace_front(input_.substr(start, pos_ - start));
  auto hexDigit = [](char h) -> int {
    if (h >= '0' && h <= '9') return h - '0';
    if (h >= 'a' && h <= 'f') return h - 'a' + 10;
    if (h >= 'A' && h <= 'F') return h - 'A' + 10;
    return -1;
  };
  while (pos_ < input_.size()) {
    char c = input_[pos_];
    if (c == '\'') {
      if (pos_ + 1 < input_.size() && input_[pos_ + 1] == '\'') {
        value.push_back('\'');
        advanceBytes(2);
        continue;
      }
      advanceBytes(1);
      return Token{TokenType::TokenString, value, line, column};
    }
    if (c != '\\') {
      value.push_back(c);
      advanceBytes(1);
      continue;
    }
    if (pos_ + 1 >= input_.size()) break;
    char escaped = input_[pos_ + 1];
    if (escaped == 'u') {
      char32_t code = 0;
      bool valid = pos_ + 6 <= input_.size();
      for (std::size_t i = 0; valid && i < 4; ++i) {
        int digit = hexDigit(input_[pos_ + 2 + i]);
        valid = digit >= 0;
        code = code * 16 + static_cast<char32_t>(digit);
      }
      if (!valid || (code >= 0xD800 && code <= 0xDFFF)) {
        return Token{TokenType::TokenError, "invalid \\u escape in string", line_, column_};
      }
      unicode::AppendUtf8(value, code);
      advanceBytes(6);
      continue;
    }
    switch (escaped) {
      case 'n': value.push_back('\n'); break;
      case 'r': value.push_back('\r'); break;
      case 't': value.push_back('\t'); break;
      default: value.push_back(escaped); break;
    }
    advanceBytes(2);
  }
  return Token{TokenType::TokenError, "unterminated string", line, column};
}

// Digits, then at most one fraction (a point followed by a digit) and at most one exponent
// (e or E and an optional sign; after a fraction a digit must follow, so that 1.5e3 is the
// number 1500 and not 1.5 named e3, while 1.5else stays 1.5 and a word). 2e is one float,
// and 1.2.3 is 1.2, a dot and 3. The text is kept unconverted.
Token Lexer::scanNumber(std::int64_t line, std::int64_t column) {
  const std::size_t start = pos_;
  std::size_t end = pos_;
  bool is_float = false;
  bool has_exponent = false;
  auto digitAt = [&](std::size_t at) { return at < input_.size() && isDigit(input_[at]); };
  while (end < input_.size()) {
    char c = input_[end];
    if (isDigit(c)) {
      ++end;
    } else if (c == '.' && !is_float && end + 1 < input_.size() && isDigit(input_[end + 1])) {
      is_float = true;
      ++end;
    } else if ((c == 'e' || c == 'E') && !is_float) {
      is_float = true;
      has_exponent = true;
      ++end;
      if (end < input_.size() && (input_[end] == '+' || input_[end] == '-')) ++end;
    } else if ((c == 'e' || c == 'E') && !has_exponent &&
               (digitAt(end + 1) || ((end + 1 < input_.size() && (input_[end + 1] == '+' || input_[end + 1] == '-')) &&
                                     digitAt(end + 2)))) {
      has_exponent = true;
      end += isDigit(input_[end + 1]) ? 1 : 2;
    } else {
      break;
    }
  }
  column_ += static_cast<std::int64_t>(end - start);  // no line feeds in a number
  pos_ = end;
  return Token{is_float ? TokenType::TokenFloat : TokenType::TokenNumber,
               input_.substr(start, end - start), line, column};
}

// The longest run of Unicode letters, decimal digits and underscores; an invalid UTF-8
// sequence ends it. While scanning, the upper-cased word is built in a small buffer as long
// as it can still be a keyword (keywords are ASCII and at most kLongestKeyword long; note
// that some non-ASCII letters upper-case to ASCII ones, as the dotless i does to I).
Token Lexer::scanWord(std::int64_t line, std::int64_t column) {
  const std::size_t start = pos_;
  std::array<char, kLongestKeyword> upper{};
  std::size_t upper_len = 0;
  bool may_be_keyword = true;
  auto addUpper = [&](char32_t code) {
    if (!may_be_keyword) return;
    if (code >= 0x80 || upper_len == upper.size()) {
      may_be_keyword = false;
      return;
    }
    upper[upper_len++] = static_cast<char>(code);
  };
  std::size_t chars = 0;
  while (pos_ < input_.size()) {
    char c = input_[pos_];
    if (static_cast<unsigned char>(c) < 0x80) {
      if (!isAsciiWordChar(c)) break;
      addUpper(c >= 'a' && c <= 'z' ? static_cast<char32_t>(c - 0x20) : static_cast<char32_t>(c));
      ++pos_;
    } else {
      unicode::DecodedChar ch = unicode::DecodeUtf8(input_, pos_);
      if (!ch.valid || !(unicode::IsLetter(ch.code) || unicode::IsDecimalDigit(ch.code))) break;
      addUpper(unicode::ToUpper(ch.code));
      pos_ += ch.size;
    }
    ++chars;
  }
  if (chars == 0) return unexpectedCharacter(line, column);
  column_ += static_cast<std::int64_t>(chars);
  if (may_be_keyword) {
    if (std::optional<std::string_view> keyword = findKeyword({upper.data(), upper_len})) {
      return Token{TokenType::TokenKeyword, *keyword, line, column};
    }
  }
  return Token{TokenType::TokenIdentifier, input_.substr(start, pos_ - start), line, column};
}

// The message shows the offending byte read as a Latin-1 character (written as UTF-8), so
// the first byte of a multi-byte character shows as its Latin-1 reading (0xE2 as â).
Token Lexer::unexpectedCharacter(std::int64_t line, std::int64_t column) {
  std::string message = "unexpected character: ";
  unicode::AppendUtf8(message, static_cast<unsigned char>(input_[pos_]));
  advanceBytes(1);
  return Token{TokenType::TokenError, keep(std::move(message)), line, column};
}

std::string_view Lexer::keep(std::string text) { return owned_.emplace_front(std::move(text)); }

}  // namespace brevault::sql
