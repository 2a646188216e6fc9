#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "sql/ast/ast.h"
#include "sql/token.h"

namespace brevault::sql {

// Parses one SQL statement into its syntax tree: SELECT, INSERT, CREATE/DROP TABLE,
// CREATE/DROP DATABASE, USE, SHOW, EXPLAIN, the view statements (CREATE [MATERIALIZED|LIVE]
// VIEW, DROP [MATERIALIZED] VIEW, REFRESH MATERIALIZED VIEW) and CREATE/DROP FUNCTION.
//
// Parsing stops where the statement's grammar is complete; whatever follows (a semicolon,
// a second statement) is ignored. Errors are syntax errors with the messages clients see,
// e.g. "empty input", "unexpected keyword: UPDATE",
// "expected keyword BY, got Token(Identifier, \"a\", 1:23)",
// "unexpected token: Token(EOF, \"\", 0:0)", or the lexer's "lexer error at 1:8: ...".
// Nesting is bounded so that neither the parser nor anything walking the tree can run out
// of stack: more than kMaxNestingDepth levels of parentheses, calls, CASE, CAST, NOT and
// subqueries inside one another, or a tree higher than kMaxTreeHeight (a chain
// a + b + c ... is one level per operator), fail with "expression nesting too deep".
//
// The tree does not refer to `sql` after the call. Safe to call from many threads at once.
[[nodiscard]] Result<NodePtr> ParseSQL(std::string_view sql);

// How deeply the parser may recurse. Each level costs a few parser frames (about 1 KB in
// an optimized build, up to 10 KB under AddressSanitizer for nested subqueries).
inline constexpr int kMaxNestingDepth = 256;
// How high a parsed tree may be; consumers that recurse over a tree may rely on it.
inline constexpr int kMaxTreeHeight = 1000;

inline constexpr std::string_view kNestingTooDeep = "expression nesting too deep";

// A recursive-descent parser over the tokens of one statement; ParseSQL is the way in.
// `tokens` (and what their values view) must outlive the parser; the tree it returns does
// not refer to them. One Parse() per parser.
class Parser {
 public:
  explicit Parser(std::span<const Token> tokens) : tokens_(tokens) {}

  // The statement dispatcher. Fails with "empty input" for no tokens and
  // "unexpected keyword: %s" when the first token starts no statement.
  [[nodiscard]] Result<NodePtr> Parse();

  // Whether `value` is one of the 89 reserved words (exact, upper case). A bare identifier
  // after an expression or table becomes its alias only when it is not reserved.
  static bool IsReservedWord(std::string_view value);

 private:
  // A subtree with its height, so that no chain of operators can build a tree deeper than
  // kMaxNestingDepth (its destructor and every walk over it recurse once per level).
  template <typename T>
  struct Parsed {
    std::shared_ptr<T> node;
    int height = 1;
  };
  using ParsedExpr = Parsed<Node>;
  using ParsedSelect = Parsed<SelectStatement>;

  // Counts one level of parser recursion for as long as it lives; see enterNesting().
  class NestingLevel {
   public:
    explicit NestingLevel(int& depth) : depth_(depth) { ++depth_; }
    NestingLevel(const NestingLevel&) = delete;
    NestingLevel& operator=(const NestingLevel&) = delete;
    ~NestingLevel() { --depth_; }

   private:
    int& depth_;
  };

  // Token cursor. Past the end, current() is the end token: EOF, empty, at 0:0.
  const Token& current() const;
  Token advance();
  bool match(TokenType type);
  bool matchKeyword(std::string_view keyword);
  bool atKeyword(std::string_view keyword) const;
  [[nodiscard]] Status expect(TokenType type);
  [[nodiscard]] Status expectKeyword(std::string_view keyword);
  std::string expectIdentifier();
  std::string parseAlias();
  std::pair<std::string, std::string> parseQualifiedName();
  [[nodiscard]] Status enterNesting() const;
  [[nodiscard]] Status checkHeight(int height) const;

  // parse_select.cpp
  Result<ParsedSelect> parseSelect();
  Status parseSelectList(SelectStatement& select, int& height);
  Result<Parsed<TableRef>> parseTableRef();
  Status parseJoins(SelectStatement& select, int& height);
  Status parseOrderByList(std::vector<OrderByItem>& items, int& height);
  Result<NodePtr> parseInsert();

  // parse_ddl.cpp
  Result<NodePtr> parseCreate();
  Result<NodePtr> parseCreateTable();
  Result<std::shared_ptr<ColumnDef>> parseColumnDef();
  Result<NodePtr> parseCreateDatabase();
  Result<NodePtr> parseDrop();
  Result<NodePtr> parseDropTable();
  Result<NodePtr> parseDropDatabase();
  Result<NodePtr> parseUse();
  Result<NodePtr> parseShow();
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
  Result<ParsedExpr> parseInExpr(ParsedExpr left, bool negate);
  Result<ParsedExpr> parseBetweenExpr(ParsedExpr left, bool negate);
  Result<ParsedExpr> parseAddition();
  Result<ParsedExpr> parseMultiplication();
  Result<ParsedExpr> parseUnary();
  Result<ParsedExpr> parseSignedOperand();
  Result<ParsedExpr> parsePrimary();
  Result<ParsedExpr> parseOperand();
  Result<ParsedExpr> parseFunction();
  Result<ParsedExpr> parseFunctionCall(std::string name);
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
  Status parseExpressionList(std::vector<NodePtr>& items, int& height);

  std::span<const Token> tokens_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace brevault::sql
