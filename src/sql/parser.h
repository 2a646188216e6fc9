#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "sql/ast/ast.h"
#include "sql/lexer.h"
#include "sql/token.h"

namespace brevault::sql {

// Parses one SQL statement into its syntax tree: SELECT, INSERT, UPDATE, DELETE, TRUNCATE
// TABLE, ALTER TABLE, CREATE/DROP TABLE,
// CREATE/DROP DATABASE, USE, SHOW, EXPLAIN, the view statements (CREATE [MATERIALIZED|LIVE]
// VIEW, DROP [MATERIALIZED] VIEW, REFRESH MATERIALIZED VIEW) and CREATE/DROP FUNCTION.
//
// A statement must be whole: after it only an optional ";" may follow, anything else (a
// second statement, a clause out of order) fails with "unexpected token after statement:
// Token(...)". Errors are syntax errors with the messages clients see, e.g. "empty input",
// "unexpected keyword: GRANT", "lexer error at 1:8: unterminated string",
// "expected keyword BY, got Token(Identifier, \"a\", 1:23)",
// "unexpected token: Token(EOF, \"\", 0:0)", or the lexer's "lexer error at 1:8: ...".
// Nesting is bounded so that neither the parser nor anything walking the tree can run out
// of stack: a statement nested deeper than kMaxNestingDepth fails with "expression nesting
// too deep". Parentheses, calls, CAST, NOT, CASE and subqueries count as levels of the
// parse, and every node as a level of the tree (a chain a + b + c is two levels).
//
// The tree does not refer to `sql` after the call. Safe to call from many threads at once.
[[nodiscard]] Result<NodePtr> ParseSQL(std::string_view sql);

// ParseSQL for texts stored by earlier versions, which ended a statement where its grammar
// was complete and ignored the rest: the rest is ignored here too, and `rest_ignored` tells
// whether there was any.
[[nodiscard]] Result<NodePtr> ParseSQLIgnoringRest(std::string_view sql, bool& rest_ignored);

// The deepest a statement may be, in levels (see Parser::kCostSelect and the other costs).
// Consumers that recurse over a parsed tree may rely on it being at most this high.
inline constexpr int kMaxNestingDepth = 1000;

inline constexpr std::string_view kNestingTooDeep = "expression nesting too deep";

// A recursive-descent parser over the tokens of one statement; ParseSQL is the way in.
// `tokens` (and what their values view) must outlive the parser; the tree it returns does
// not refer to them. One Parse() per parser.
class Parser {
 public:
  explicit Parser(std::span<const Token> tokens);
  // Takes the tokens from `lexer` one at a time as parsing goes, so that a long statement's
  // tokens are never all held at once and a hopeless one (a million "(") is given up after
  // a few. `lexer` must outlive the parser.
  explicit Parser(Lexer& lexer);

  // The statement dispatcher. Fails with "empty input" for no tokens and
  // "unexpected keyword: %s" when the first token starts no statement.
  [[nodiscard]] Result<NodePtr> Parse();

  // Whether `value` is one of the 89 reserved words (exact, upper case). A bare identifier
  // after an expression or table becomes its alias only when it is not reserved.
  static bool IsReservedWord(std::string_view value);

  // With a lexer: scans the rest of the text, past where Parse() stopped, and fails with
  // the lexer's error if any character of the whole text starts no token; so a statement
  // fails on such a character wherever it is, as when all tokens are made first.
  [[nodiscard]] Status FinishLexing();

  // After Parse(): an optional ";", then the end of the text; else "unexpected token after
  // statement: %s" naming the first extra token.
  [[nodiscard]] Status ExpectEnd();

 private:
  // What one level of each kind counts towards kMaxNestingDepth, both as parser recursion
  // and as depth of the tree built. A kind costs roughly the stack its recursion uses, in
  // units of about 2.5 KB under AddressSanitizer (a parenthesis; a parenthesised operand of
  // a comparison or BETWEEN takes up to 4.5 KB) and under 1.5 KB in an optimized build. A
  // node also pays for the parentheses its rendering may add (NOT x is written (NOT x) as
  // an operand), so the rendering of every tree the parser accepts parses back within the
  // limit.
  static constexpr int kCostLevel = 1;  // parenthesis, and any node not listed below
  static constexpr int kCostCall = 2;   // function call, CAST
  static constexpr int kCostNot = 2;    // as a node; recursing through NOT costs 1
  static constexpr int kCostCase = 3;
  static constexpr int kCostSelect = 4;

  // A subtree with its depth in levels.
  template <typename T>
  struct Parsed {
    std::shared_ptr<T> node;
    int depth = kCostLevel;
  };
  using ParsedExpr = Parsed<Node>;
  using ParsedSelect = Parsed<SelectStatement>;

  // Counts `cost` levels of parser recursion for as long as it lives; see enterNesting().
  class NestingLevel {
   public:
    NestingLevel(int& depth, int cost) : depth_(depth), cost_(cost) { depth_ += cost_; }
    NestingLevel(const NestingLevel&) = delete;
    NestingLevel& operator=(const NestingLevel&) = delete;
    ~NestingLevel() { depth_ -= cost_; }

   private:
    int& depth_;
    int cost_;
  };

  static constexpr Token kEndToken{TokenType::TokenEOF, {}, 0, 0};

  // Token cursor. Past the end, current() is the end token: EOF, empty, at 0:0. current()
  // and step() are defined here: a bulk INSERT takes them for each of its tokens.
  const Token& current() const {
    if (lexer_ != nullptr) return current_;
    return pos_ < tokens_.size() ? tokens_[pos_] : kEndToken;
  }
  // The token after the current one (the end token past the end).
  const Token& peek();
  Token advance();
  // advance() without a copy of the token.
  void step() {
    if (lexer_ != nullptr) {
      pullToken();
    } else if (pos_ < tokens_.size()) {
      ++pos_;
    }
  }
  // Undoes the advance() that returned `token`. REQUIRES: no peek() since.
  void stepBack(const Token& token);
  bool match(TokenType type);
  bool matchKeyword(std::string_view keyword);
  bool atKeyword(std::string_view keyword) const;
  [[nodiscard]] Status expect(TokenType type);
  [[nodiscard]] Status expectKeyword(std::string_view keyword);
  std::string expectIdentifier();
  std::string parseAlias();
  std::pair<std::string, std::string> parseQualifiedName();
  // Fails when recursing `cost` levels deeper would pass kMaxNestingDepth.
  [[nodiscard]] Status enterNesting(int cost) const;
  // Fails when a subtree `depth` levels deep is too deep.
  [[nodiscard]] Status checkDepth(int depth) const;

  // parse_select.cpp
  Result<ParsedSelect> parseSelect();
  Result<WithClause> parseWith(int& depth);
  Result<ParsedSelect> parseSelectCore();
  Status parseSelectList(SelectStatement& select, int& depth);
  Result<Parsed<TableRef>> parseTableRef();
  // Whether the current token is "(" and a query (SELECT or WITH) follows it.
  bool atKeywordAfterParen();
  Status parseJoins(std::vector<JoinClause>& joins, int& depth);
  Status parseOrderByList(std::vector<OrderByItem>& items, int& depth);
  Result<NodePtr> parseInsert();
  Status parseValues(InsertStatement& insert);
  // Makes room in LiteralRows for the rows the rest of the statement holds if they are as
  // long as the first one, which began at `row_begin` and ends at the current token.
  void reserveLiteralRows(InsertStatement& insert, const char* row_begin) const;
  // Takes the current token into insert's LiteralRows when it is a literal that is a whole
  // value of a VALUES tuple (a comma or ")" follows it) and its text fits a cell; false,
  // with the cursor where it was, otherwise.
  bool takeLoneLiteral(InsertStatement& insert);

  // parse_dml.cpp
  Result<NodePtr> parseUpdate();
  Result<NodePtr> parseDelete();
  Result<NodePtr> parseTruncate();
  Result<NodePtr> parseAlter();

  // parse_ddl.cpp
  Result<NodePtr> parseCreate();
  Result<NodePtr> parseCreateTable();
  Result<std::shared_ptr<ColumnDef>> parseColumnDef();
  Result<std::vector<std::string>> parseNameList();
  Result<NodePtr> parseCreateIndex(bool unique);
  Result<NodePtr> parseDropIndex();
  Result<NodePtr> parseCreateDatabase();
  Result<NodePtr> parseDrop();
  Result<NodePtr> parseDropTable();
  Result<NodePtr> parseDropDatabase();
  Result<NodePtr> parseUse();
  Result<NodePtr> parseShow();
  Result<NodePtr> parseDescribe();
  bool matchWord(std::string_view upper_word);
  Result<NodePtr> parseExplain();
  Result<NodePtr> parseCreateView();
  Result<NodePtr> parseCreateMaterializedView();
  Result<NodePtr> parseCreateLiveView();
  Result<NodePtr> parseDropView();
  Result<NodePtr> parseRefreshMaterializedView();
  Result<NodePtr> parseCreateFunction();
  Result<NodePtr> parseDropFunction();
  Status skipIfNotExists(bool& present);
  Status skipIfExists(bool& present);
  Result<SelectPtr> parseViewQuery(std::string& query_text, bool& is_persisted);

  // parse_expr.cpp
  Result<ParsedExpr> parseExpression();
  Result<ParsedExpr> parseOr();
  Result<ParsedExpr> parseAnd();
  Result<ParsedExpr> parseNot();
  Result<ParsedExpr> parseNegation();
  Result<ParsedExpr> parseComparison();
  Result<ParsedExpr> parseComparisonTail(ParsedExpr left);
  std::string_view comparisonOperator() const;
  Result<ParsedExpr> parseComparisonRight(ParsedExpr left, std::string_view op);
  Result<ParsedExpr> parseNegatedPredicate(ParsedExpr left);
  Result<ParsedExpr> parseIsNull(ParsedExpr left);
  Result<ParsedExpr> parseLike(ParsedExpr left, bool negate);
  Result<ParsedExpr> parseInExpr(ParsedExpr left, bool negate);
  Result<ParsedExpr> parseBetweenExpr(ParsedExpr left, bool negate);
  Result<ParsedExpr> parseAddition();
  Result<ParsedExpr> parseMultiplication();
  Result<ParsedExpr> parseUnary();
  Result<ParsedExpr> parseSignedOperand();
  Result<ParsedExpr> parsePrimary();
  Result<ParsedExpr> parseParenthesized();
  Result<ParsedExpr> parseOperand();
  Result<ParsedExpr> parseKeywordOperand();
  Result<ParsedExpr> parseNamedOperand();
  Result<ParsedExpr> parseLiteralOperand();
  // The literal of the current token (a string, number or float, NULL, TRUE or FALSE),
  // and advances past it.
  Literal takeLiteral();
  Result<ParsedExpr> parseFunction();
  Result<ParsedExpr> parseFunctionCall(std::string name);
  Result<ParsedExpr> parseOver(std::shared_ptr<FunctionCall> call, int depth);
  Result<WindowFrame> parseWindowFrame(int& depth);
  Result<ParsedExpr> parseSubqueryOperand(bool exists);
  Result<ParsedExpr> parseCast();
  Result<ParsedExpr> parseCase();
  // The four left-grouping chains of binary operators, loosest first.
  enum class ChainLevel : std::uint8_t {
    ChainLevelOr,
    ChainLevelAnd,
    ChainLevelAdditive,
    ChainLevelMultiplicative,
  };
  std::string_view chainOperator(ChainLevel level) const;
  Result<ParsedExpr> continueChain(ChainLevel level, ParsedExpr left);
  Result<ParsedExpr> binary(ParsedExpr left, std::string_view op, ParsedExpr right) const;
  Status parseExpressionList(std::vector<NodePtr>& items, int& depth);

  // Moves current_ to the next token of lexer_; at its end (or error) to the end token.
  void pullToken();
  Token lexNext();

  std::span<const Token> tokens_;
  std::size_t pos_ = 0;
  Lexer* lexer_ = nullptr;
  Token current_;                       // with lexer_: the token at the cursor
  std::optional<Token> next_;           // with lexer_: the token after it, once peeked
  bool lexer_done_ = false;             // lexer_ has given its end or an error
  std::optional<Token> lexer_error_;    // that error
  int depth_ = 0;
};

}  // namespace brevault::sql
