#include "sql/parser.h"

#include <algorithm>
#include <array>

#include "common/ascii.h"
#include "sql/lexer.h"

namespace brevault::sql {
namespace {

// Words that never become an alias without AS (select a count FROM t ends the select list
// at COUNT). Every one is also a lexer keyword.
constexpr std::array<std::string_view, 89> kReservedWords = {
    "ADD", "ALL", "ALTER", "ANALYZE", "AND", "ARGUMENTS", "AS", "ASC", "AVG", "BETWEEN", "BY",
    "CASE", "CAST", "COLUMN", "COMMENT", "CONVERT", "COUNT", "CREATE", "CROSS", "DATABASE",
    "DATABASES", "DEFAULT", "DELETE", "DESC", "DISTINCT", "DROP", "ELSE", "END", "EXECUTABLE",
    "EXISTS", "EXPLAIN", "FALSE", "FOREIGN", "FROM", "FULL", "FUNCTION", "GET", "GROUP",
    "HAVING", "HTTP", "IF", "IN", "INDEX", "INNER", "INSERT", "INTO", "IS", "JOIN", "KEY",
    "LEFT", "LIKE", "LIMIT", "MAX", "METHOD", "MIN", "NATURAL", "NOT", "NULL", "OFFSET", "ON",
    "OR", "ORDER", "OUTER", "PERSISTED", "POST", "PRIMARY", "RECURSIVE", "REFERENCES",
    "RETURNS", "RIGHT", "SELECT", "SET", "SHOW", "SQL", "SUM", "TABLE", "TABLES", "THEN",
    "TRUE", "UNION", "UNIQUE", "UPDATE", "USE", "USING", "VALUES", "VIEW", "WHEN", "WHERE",
    "WITH",
};
static_assert(std::ranges::is_sorted(kReservedWords));

// Tokens are made as the parser asks for them: a 16 MiB request of "(((" would otherwise
// need some 40 bytes of token per byte before the nesting limit refuses it.
Result<NodePtr> parseStatement(std::string_view sql, bool ignore_rest, bool& rest_ignored) {
  Lexer lexer(sql);
  Parser parser(lexer);
  Result<NodePtr> parsed = parser.Parse();
  if (parsed) {
    Status whole = parser.ExpectEnd();
    if (!whole) {
      if (!ignore_rest) return std::unexpected<Error>(whole.error());
      rest_ignored = true;
    }
  }
  BV_TRY(parser.FinishLexing());
  return parsed;
}

}  // namespace

Result<NodePtr> ParseSQL(std::string_view sql) {
  bool rest_ignored = false;
  return parseStatement(sql, false, rest_ignored);
}

Result<NodePtr> ParseSQLIgnoringRest(std::string_view sql, bool& rest_ignored) {
  return parseStatement(sql, true, rest_ignored);
}

Parser::Parser(std::span<const Token> tokens) : tokens_(tokens), current_(kEndToken) {}

Parser::Parser(Lexer& lexer) : lexer_(&lexer), current_(kEndToken) { pullToken(); }

void Parser::pullToken() {
  if (next_) [[unlikely]] {
    current_ = *next_;
    next_.reset();
    return;
  }
  if (lexer_done_) return;  // current_ is the end token already
  current_ = lexer_->NextToken();
  if (current_.Type == TokenType::TokenEOF || current_.Type == TokenType::TokenError) [[unlikely]] {
    lexer_done_ = true;
    if (current_.Type == TokenType::TokenError) lexer_error_ = current_;
    current_ = kEndToken;
  }
}

// The lexer's next token; at its end or an error (kept in lexer_error_), the end token.
Token Parser::lexNext() {
  if (lexer_done_) return kEndToken;
  Token next = lexer_->NextToken();
  if (next.Type == TokenType::TokenEOF || next.Type == TokenType::TokenError) {
    lexer_done_ = true;
    if (next.Type == TokenType::TokenError) lexer_error_ = next;
    return kEndToken;
  }
  return next;
}

const Token& Parser::peek() {
  if (lexer_ == nullptr) return pos_ + 1 < tokens_.size() ? tokens_[pos_ + 1] : kEndToken;
  if (!next_ && current_.Type != TokenType::TokenEOF) next_ = lexNext();
  return next_ ? *next_ : kEndToken;
}

Status Parser::FinishLexing() {
  if (lexer_ == nullptr) return OkStatus();
  while (!lexer_done_) lexNext();
  if (lexer_error_) return SyntaxError(LexerErrorMessage(*lexer_error_));
  return OkStatus();
}

Status Parser::ExpectEnd() {
  match(TokenType::TokenSemicolon);
  if (current().Type == TokenType::TokenEOF) return OkStatus();
  return SyntaxError("unexpected token after statement: " + current().String());
}

bool Parser::IsReservedWord(std::string_view value) {
  return std::ranges::binary_search(kReservedWords, value);
}

Result<NodePtr> Parser::Parse() {
  if (current().Type == TokenType::TokenEOF) return SyntaxError("empty input");
  if (matchKeyword("SELECT") || atKeyword("WITH")) {
    BV_ASSIGN_OR_RETURN(ParsedSelect select, parseSelect());
    return select.node;
  }
  if (matchKeyword("INSERT")) return parseInsert();
  if (matchKeyword("UPDATE")) return parseUpdate();
  if (matchKeyword("DELETE")) return parseDelete();
  if (matchWord("TRUNCATE")) return parseTruncate();
  if (matchKeyword("ALTER")) return parseAlter();
  if (matchKeyword("CREATE")) return parseCreate();
  if (matchKeyword("DROP")) return parseDrop();
  if (matchKeyword("USE")) return parseUse();
  if (matchKeyword("SHOW")) return parseShow();
  if (matchKeyword("EXPLAIN")) return parseExplain();
  if (matchKeyword("DESCRIBE")) return parseDescribe();
  if (matchKeyword("REFRESH")) return parseRefreshMaterializedView();
  return SyntaxError("unexpected keyword: " + std::string(current().Value));
}

Token Parser::advance() {
  Token token = current();
  step();
  return token;
}

void Parser::stepBack(const Token& token) {
  if (lexer_ == nullptr) {
    if (pos_ > 0) --pos_;
    return;
  }
  next_ = current_;
  current_ = token;
}

bool Parser::match(TokenType type) {
  if (current().Type != type) return false;
  advance();
  return true;
}

bool Parser::atKeyword(std::string_view keyword) const {
  const Token& token = current();
  return token.Type == TokenType::TokenKeyword && token.Value == keyword;
}

bool Parser::matchKeyword(std::string_view keyword) {
  if (!atKeyword(keyword)) return false;
  advance();
  return true;
}

Status Parser::expect(TokenType type) {
  if (match(type)) return OkStatus();
  return SyntaxError("expected " + std::string(TokenTypeName(type)) + ", got " + current().String());
}

Status Parser::expectKeyword(std::string_view keyword) {
  if (matchKeyword(keyword)) return OkStatus();
  return SyntaxError("expected keyword " + std::string(keyword) + ", got " + current().String());
}

// A missing name is no error here: the statement gets an empty name, and the engine decides
// whether that is acceptable.
std::string Parser::expectIdentifier() {
  const Token& token = current();
  if (token.Type != TokenType::TokenIdentifier && token.Type != TokenType::TokenKeyword) return {};
  return std::string(advance().Value);
}

// AS name (a keyword in upper case), or a bare identifier that is not a reserved word;
// empty when neither follows.
std::string Parser::parseAlias() {
  if (matchKeyword("AS")) return expectIdentifier();
  const Token& token = current();
  // INTERSECT and EXCEPT are no keywords but join two queries: never an alias.
  if (token.Type == TokenType::TokenIdentifier && !IsReservedWord(token.Value) &&
      !EqualsIgnoringAsciiCase(token.Value, "INTERSECT") && !EqualsIgnoringAsciiCase(token.Value, "EXCEPT")) {
    return std::string(advance().Value);
  }
  return {};
}

// name or database.name (one dot at most): {database, name}. The keyword DEFAULT names the
// database "default".
std::pair<std::string, std::string> Parser::parseQualifiedName() {
  const bool default_keyword = atKeyword("DEFAULT");
  std::string first = expectIdentifier();
  if (!match(TokenType::TokenDot)) return std::pair{std::string(), std::move(first)};
  if (default_keyword) first = "default";
  return std::pair{std::move(first), expectIdentifier()};
}

Status Parser::enterNesting(int cost) const {
  if (depth_ + cost > kMaxNestingDepth) return SyntaxError(std::string(kNestingTooDeep));
  return OkStatus();
}

Status Parser::checkDepth(int depth) const {
  if (depth > kMaxNestingDepth) return SyntaxError(std::string(kNestingTooDeep));
  return OkStatus();
}

}  // namespace brevault::sql
