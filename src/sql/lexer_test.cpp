/*
 * Checks the lexer through Tokenize() and NextToken(). Each case lexes one text and compares the
 * String() form of every token, one per line, or the error message when the scan fails. The groups
 * cover words and keyword case folding, punctuation, numbers, plain and E'...' strings, comments,
 * and characters that start no token, each also checking the line:column where every token starts.
 * The last two tests drive NextToken() by hand past an error to the end of input, then check type
 * names and the keyword table.
 */
#include "sql/lexer.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace brevault::sql {
namespace {

using namespace std::string_literals;

// The tokens of `text` as their String() forms, one per line, or "error: MESSAGE".
std::string Lex(std::string_view text) {
  // The tokens are turned into strings while the lexer is still in scope, since a token may refer
  // to texts the lexer owns.
  Lexer lexer(text);
  Result<std::vector<Token>> tokens = lexer.Tokenize();
  // A failure becomes a single "error: MESSAGE" string and no tokens are printed, so success and
  // failure compare the same way.
  if (!tokens) return "error: " + tokens.error().Message();
  std::string out;
  // Every token line ends in a newline, so empty input or input with only blanks and comments
  // gives the empty string, as the Comments cases expect.
  for (const Token& token : *tokens) out += token.String() + "\n";
  return out;
}

// `text` is a std::string so that a case can hold an embedded NUL byte through the s suffix;
// `tokens` views a string literal.
struct LexCase {
  std::string text;
  std::string_view tokens;
};

void ExpectTokens(std::initializer_list<LexCase> cases) {
  for (const LexCase& c : cases) {
    // One test runs many cases, so the trace names the input text of any case that fails.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Lex(c.text), c.tokens);
  }
}

TEST(LexerTest, WordsKeywordsAndPositions) {
  ExpectTokens({
      {"select Name from T",
       "Token(Keyword, \"SELECT\", 1:1)\nToken(Identifier, \"Name\", 1:8)\n"
       "Token(Keyword, \"FROM\", 1:13)\nToken(Identifier, \"T\", 1:18)\n"},
      {"order_by Primary_Key _x a1",
       "Token(Keyword, \"ORDER_BY\", 1:1)\nToken(Keyword, \"PRIMARY_KEY\", 1:10)\n"
       "Token(Identifier, \"_x\", 1:22)\nToken(Identifier, \"a1\", 1:25)\n"},
      {"naïve 名前 x", "Token(Identifier, \"naïve\", 1:1)\nToken(Identifier, \"名前\", 1:7)\n"
                       "Token(Identifier, \"x\", 1:10)\n"},
      // Simple upper-case mapping: the long s upper-cases to S, the dotless i to I.
      {"\xc5\xbf" "elect d\xc4\xb1stinct",
       "Token(Keyword, \"SELECT\", 1:1)\nToken(Keyword, \"DISTINCT\", 1:8)\n"},
      {"Versionedcollapsingmergetree versionedcollapsingmergetreex",
       "Token(Keyword, \"VERSIONEDCOLLAPSINGMERGETREE\", 1:1)\n"
       "Token(Identifier, \"versionedcollapsingmergetreex\", 1:30)\n"},
      {"a\n  b\r\n\tc", "Token(Identifier, \"a\", 1:1)\nToken(Identifier, \"b\", 2:3)\n"
                        "Token(Identifier, \"c\", 3:2)\n"},
      {"SELECT 1\r", "Token(Keyword, \"SELECT\", 1:1)\nToken(Number, \"1\", 1:8)\n"},
  });
}

// Two-character operators win over one-character ones, so "<=<>=>==" splits as <=, <>, =, >=, =,
// while a space between < and > keeps them two tokens.
TEST(LexerTest, Punctuation) {
  ExpectTokens({
      {"a<>b a!=b",
       "Token(Identifier, \"a\", 1:1)\nToken(NotEqual, \"<>\", 1:2)\nToken(Identifier, \"b\", 1:4)\n"
       "Token(Identifier, \"a\", 1:6)\nToken(NotEqual, \"!=\", 1:7)\nToken(Identifier, \"b\", 1:9)\n"},
      {"(),;.*+-/%&|^~", "Token(LeftParen, \"(\", 1:1)\nToken(RightParen, \")\", 1:2)\n"
                         "Token(Comma, \",\", 1:3)\nToken(Semicolon, \";\", 1:4)\n"
                         "Token(Dot, \".\", 1:5)\nToken(Star, \"*\", 1:6)\n"
                         "Token(Plus, \"+\", 1:7)\nToken(Minus, \"-\", 1:8)\n"
                         "Token(Slash, \"/\", 1:9)\nToken(Percent, \"%\", 1:10)\n"
                         "Token(Ampersand, \"&\", 1:11)\nToken(Pipe, \"|\", 1:12)\n"
                         "Token(Caret, \"^\", 1:13)\nToken(Tilde, \"~\", 1:14)\n"},
      {"<=<>=>==", "Token(LessEqual, \"<=\", 1:1)\nToken(NotEqual, \"<>\", 1:3)\n"
                   "Token(Equal, \"=\", 1:5)\nToken(GreaterEqual, \">=\", 1:6)\n"
                   "Token(Equal, \"=\", 1:8)\n"},
      {"< >", "Token(Less, \"<\", 1:1)\nToken(Greater, \">\", 1:3)\n"},
  });
}

// A leading or trailing dot is its own Dot token and a second dot ends the number. Letters right
// after digits start a new token, and "1.5else" leaves "else" to lex as ELSE, yet "2e" and "1E+"
// alone still give Float tokens. A minus sign is never part of the number.
TEST(LexerTest, Numbers) {
  ExpectTokens({
      {"42 4.2 1e-3", "Token(Number, \"42\", 1:1)\nToken(Float, \"4.2\", 1:4)\n"
                      "Token(Float, \"1e-3\", 1:8)\n"},
      {"1.5e3 2.5E-2 1.5else", "Token(Float, \"1.5e3\", 1:1)\nToken(Float, \"2.5E-2\", 1:7)\n"
                               "Token(Float, \"1.5\", 1:14)\nToken(Keyword, \"ELSE\", 1:17)\n"},
      {"2e 1E+", "Token(Float, \"2e\", 1:1)\nToken(Float, \"1E+\", 1:4)\n"},
      {"1.2.3", "Token(Float, \"1.2\", 1:1)\nToken(Dot, \".\", 1:4)\nToken(Number, \"3\", 1:5)\n"},
      {".5 3.", "Token(Dot, \".\", 1:1)\nToken(Number, \"5\", 1:2)\nToken(Number, \"3\", 1:4)\n"
                "Token(Dot, \".\", 1:5)\n"},
      {"12abc 1.50", "Token(Number, \"12\", 1:1)\nToken(Identifier, \"abc\", 1:3)\n"
                     "Token(Float, \"1.50\", 1:7)\n"},
      {"-7", "Token(Minus, \"-\", 1:1)\nToken(Number, \"7\", 1:2)\n"},
  });
}

// Plain strings take ', " or ` as the quote, and a doubled quote stands for one. A backslash keeps
// the next character as it is, so '\n' is just n, and a trailing backslash takes away the closing
// quote. An unterminated string reports the position of its opening quote, and a newline inside a
// string moves the line count for the tokens after it.
TEST(LexerTest, Strings) {
  ExpectTokens({
      {"'it''s'", "Token(String, \"it's\", 1:1)\n"},
      {R"('a\'b' 'c\\d' '\n')", "Token(String, \"a'b\", 1:1)\nToken(String, \"c\\\\d\", 1:8)\n"
                                 "Token(String, \"n\", 1:15)\n"},
      {"\"col\" `col` \"a\"\"b\"", "Token(String, \"col\", 1:1)\nToken(String, \"col\", 1:7)\n"
                                   "Token(String, \"a\\\"b\", 1:13)\n"},
      {"'a\"b`c' \"it's\"", "Token(String, \"a\\\"b`c\", 1:1)\nToken(String, \"it's\", 1:9)\n"},
      {"'abc", "error: lexer error at 1:1: unterminated string"},
      {"'ab\\", "error: lexer error at 1:1: unterminated string"},  // the backslash takes no quote
      {"SELECT 'unterminated FROM t", "error: lexer error at 1:8: unterminated string"},
      {"x\n  \"a'", "error: lexer error at 2:3: unterminated string"},
      {"''", "Token(String, \"\", 1:1)\n"},
      {"'two\nlines' x", "Token(String, \"two\\nlines\", 1:1)\nToken(Identifier, \"x\", 2:8)\n"},
      {"'caf\xc3\xa9' x", "Token(String, \"caf\xc3\xa9\", 1:1)\nToken(Identifier, \"x\", 1:9)\n"},
      {"'\xff\x01'", "Token(String, \"\\xff\\x01\", 1:1)\n"},
  });
}

TEST(LexerTest, EscapeStrings) {
  ExpectTokens({
      {R"(E'a\nb\r\t' e'\\\'x''y')", "Token(String, \"a\\nb\\r\\t\", 1:1)\nToken(String, \"\\\\'x'y\", 1:13)\n"},
      {R"(E'\u4e2d\u00e9\q')", "Token(String, \"\xe4\xb8\xad\xc3\xa9q\", 1:1)\n"},
      {"E 'x' Ex", "Token(Identifier, \"E\", 1:1)\nToken(String, \"x\", 1:3)\nToken(Identifier, \"Ex\", 1:7)\n"},
      {R"(E'\u12')", "error: lexer error at 1:3: invalid \\u escape in string"},
      {R"(E'\ud800')", "error: lexer error at 1:3: invalid \\u escape in string"},
      {R"(E'ab\')", "error: lexer error at 1:1: unterminated string"},
      // Content before the first escape or doubled quote, and strings with neither.
      {R"(E'ab''c' E'pre\tx' E'' E'x')", "Token(String, \"ab'c\", 1:1)\nToken(String, \"pre\\tx\", 1:10)\n"
                                      "Token(String, \"\", 1:20)\nToken(String, \"x\", 1:24)\n"},
      {"E'two\nlines' x E'a\n\nb\\n' y", "Token(String, \"two\\nlines\", 1:1)\nToken(Identifier, \"x\", 2:8)\n"
                                        "Token(String, \"a\\n\\nb\\n\", 2:10)\nToken(Identifier, \"y\", 4:6)\n"},
      {"E'open", "error: lexer error at 1:1: unterminated string"},
  });
}

TEST(LexerTest, Comments) {
  ExpectTokens({
      {"", ""},
      {"  \t\r\n ", ""},
      {"-- only a comment", ""},
      {"/* a */ -- b\n /* c", "error: lexer error at 2:2: unterminated comment"},
      {"5--3", "Token(Number, \"5\", 1:1)\n"},
      {"SELECT 1 /* note", "error: lexer error at 1:10: unterminated comment"},
      {"SELECT 1 /* note */", "Token(Keyword, \"SELECT\", 1:1)\nToken(Number, \"1\", 1:8)\n"},
      {"a /* x\ny */ b -- c\nd", "Token(Identifier, \"a\", 1:1)\nToken(Identifier, \"b\", 2:6)\n"
                                 "Token(Identifier, \"d\", 3:1)\n"},
      {"a/**/b /*/ c */d", "Token(Identifier, \"a\", 1:1)\nToken(Identifier, \"b\", 1:6)\n"
                           "Token(Identifier, \"d\", 1:16)\n"},
      {"/* /* */ x */", "Token(Identifier, \"x\", 1:10)\nToken(Star, \"*\", 1:12)\n"
                        "Token(Slash, \"/\", 1:13)\n"},
      {"- -", "Token(Minus, \"-\", 1:1)\nToken(Minus, \"-\", 1:3)\n"},
  });
}

// The first character that starts no token stops Tokenize() with the position of that byte. The
// message shows only that one byte read as Latin-1, so a multibyte character reports just its
// first byte, and a NUL byte appears as itself.
TEST(LexerTest, UnexpectedCharacterEndsTheScan) {
  ExpectTokens({
      {"SELECT #", "error: lexer error at 1:8: unexpected character: #"},
      {"a ! b", "error: lexer error at 1:3: unexpected character: !"},
      {"x\n  $y", "error: lexer error at 2:3: unexpected character: $"},
      {"\xe9", "error: lexer error at 1:1: unexpected character: \xc3\xa9"},  // Latin-1 é
      {"a \xe2\x82\xac", "error: lexer error at 1:3: unexpected character: \xc3\xa2"},  // €
      {"a\xcc\x81", "error: lexer error at 1:2: unexpected character: \xc3\x8c"},  // a mark
      {"\x80", "error: lexer error at 1:1: unexpected character: \xc2\x80"},
      {"a\0b"s, "error: lexer error at 1:2: unexpected character: \0"s},
      {"\\", "error: lexer error at 1:1: unexpected character: \\"},
      {"?", "error: lexer error at 1:1: unexpected character: ?"},
  });
}

// After an error token NextToken() resumes one byte later, and at the end of input it keeps
// returning EOF at the same position.
TEST(LexerTest, NextTokenAfterAnErrorMovesOneByte) {
  Lexer lexer("\xe9x");
  Token error = lexer.NextToken();
  EXPECT_EQ(error.String(), "Token(Error, \"unexpected character: \xc3\xa9\", 1:1)");
  EXPECT_EQ(lexer.NextToken().String(), "Token(Identifier, \"x\", 1:2)");
  EXPECT_EQ(lexer.NextToken().String(), "Token(EOF, \"\", 1:3)");
  EXPECT_EQ(lexer.NextToken().String(), "Token(EOF, \"\", 1:3)");
}

// IsLexerKeyword expects upper case, so lower-case "select" is not found.
TEST(LexerTest, TokenTypeNames) {
  EXPECT_EQ(TokenTypeName(TokenType::TokenEOF), "EOF");
  EXPECT_EQ(TokenTypeName(TokenType::TokenOperator), "Operator");
  EXPECT_EQ(TokenTypeName(TokenType::TokenTilde), "Tilde");
  EXPECT_EQ(TokenTypeName(static_cast<TokenType>(28)), "Unknown");
  EXPECT_TRUE(IsLexerKeyword("DELETE_CASCADE"));
  EXPECT_FALSE(IsLexerKeyword("select"));
}

}  // namespace
}  // namespace brevault::sql
