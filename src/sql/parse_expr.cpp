// Expressions, one method per precedence level, loosest first:
//   OR, AND, prefix NOT, one comparison (= <> < <= > >=, IS [NOT] NULL, [NOT] IN,
//   [NOT] BETWEEN, [NOT] LIKE), + -, * / %, prefix - ~, operands.
// Chains of one level group to the left: 1 - 2 - 3 is ((1 - 2) - 3). Comparisons do not
// chain: in a = b = c the second = is left to the caller.
#include "sql/parser.h"

#include "common/ascii.h"

#include <algorithm>

namespace brevault::sql {

Result<Parser::ParsedExpr> Parser::parseExpression() { return parseOr(); }

Result<Parser::ParsedExpr> Parser::binary(ParsedExpr left, std::string_view op,
                                          ParsedExpr right) const {
  int depth = std::max(left.depth, right.depth) + kCostLevel;
  BV_TRY(checkDepth(depth));
  return ParsedExpr{std::make_shared<BinaryExpr>(std::move(left.node), std::string(op),
                                                 std::move(right.node)),
                    depth};
}

// *expr*, and again *expr* after each comma, appended to `items`; `depth` is raised to that
// of the deepest item.
Status Parser::parseExpressionList(std::vector<NodePtr>& items, int& depth) {
  do {
    BV_ASSIGN_OR_RETURN(ParsedExpr item, parseExpression());
    depth = std::max(depth, item.depth);
    items.push_back(std::move(item.node));
  } while (match(TokenType::TokenComma));
  return OkStatus();
}

// Each level of nesting passes through every method from parseOr down to parsePrimary, so
// these keep their frames small: the common case (no operator follows) returns the operand
// as it is, and a chain of operators is built in continueChain.
Result<Parser::ParsedExpr> Parser::parseOr() {
  Result<ParsedExpr> left = parseAnd();
  if (!left || chainOperator(ChainLevel::ChainLevelOr).empty()) return left;
  return continueChain(ChainLevel::ChainLevelOr, std::move(*left));
}

Result<Parser::ParsedExpr> Parser::parseAnd() {
  Result<ParsedExpr> left = parseNot();
  if (!left || chainOperator(ChainLevel::ChainLevelAnd).empty()) return left;
  return continueChain(ChainLevel::ChainLevelAnd, std::move(*left));
}

Result<Parser::ParsedExpr> Parser::parseAddition() {
  Result<ParsedExpr> left = parseMultiplication();
  if (!left || chainOperator(ChainLevel::ChainLevelAdditive).empty()) return left;
  return continueChain(ChainLevel::ChainLevelAdditive, std::move(*left));
}

Result<Parser::ParsedExpr> Parser::parseMultiplication() {
  Result<ParsedExpr> left = parseUnary();
  if (!left || chainOperator(ChainLevel::ChainLevelMultiplicative).empty()) return left;
  return continueChain(ChainLevel::ChainLevelMultiplicative, std::move(*left));
}

// The operator at the cursor that continues a chain at `level` ("OR"; "AND"; "+", "-";
// "*", "/", "%"), or empty.
std::string_view Parser::chainOperator(ChainLevel level) const {
  const Token& token = current();
  switch (level) {
    using enum ChainLevel;
    case ChainLevelOr:
      return token.Type == TokenType::TokenKeyword && token.Value == "OR" ? "OR" : "";
    case ChainLevelAnd:
      return token.Type == TokenType::TokenKeyword && token.Value == "AND" ? "AND" : "";
    case ChainLevelAdditive:
      if (token.Type == TokenType::TokenPlus) return "+";
      return token.Type == TokenType::TokenMinus ? "-" : "";
    case ChainLevelMultiplicative:
      if (token.Type == TokenType::TokenStar) return "*";
      if (token.Type == TokenType::TokenSlash) return "/";
      return token.Type == TokenType::TokenPercent ? "%" : "";
  }
  return "";
}

// While an operator of `level` follows: consume it, parse the next operand one level
// tighter, and group to the left.
Result<Parser::ParsedExpr> Parser::continueChain(ChainLevel level, ParsedExpr left) {
  for (std::string_view op = chainOperator(level); !op.empty(); op = chainOperator(level)) {
    advance();
    Result<ParsedExpr> right = [&] {
      switch (level) {
        using enum ChainLevel;
        case ChainLevelOr: return parseAnd();
        case ChainLevelAnd: return parseNot();
        case ChainLevelAdditive: return parseMultiplication();
        case ChainLevelMultiplicative: break;
      }
      return parseUnary();
    }();
    if (!right) return right;
    BV_ASSIGN_OR_RETURN(left, binary(std::move(left), op, std::move(*right)));
  }
  return left;
}

// NOT binds looser than a comparison: NOT a = b is NOT (a = b).
Result<Parser::ParsedExpr> Parser::parseNot() {
  if (!atKeyword("NOT")) return parseComparison();
  return parseNegation();
}

Result<Parser::ParsedExpr> Parser::parseNegation() {
  advance();  // NOT
  // Recursing costs one level; the node costs two, as its rendering may be wrapped in
  // parentheses (see kCostNot).
  BV_TRY(enterNesting(kCostLevel));
  NestingLevel level(depth_, kCostLevel);
  BV_ASSIGN_OR_RETURN(ParsedExpr operand, parseNot());
  BV_TRY(checkDepth(operand.depth + kCostNot));
  return ParsedExpr{std::make_shared<UnaryExpr>("NOT", std::move(operand.node)), operand.depth + kCostNot};
}

// The recursion of nested expressions passes through this method, so the work after the
// left operand lives in parseComparisonTail and keeps this frame small.
Result<Parser::ParsedExpr> Parser::parseComparison() {
  BV_ASSIGN_OR_RETURN(ParsedExpr left, parseAddition());
  return parseComparisonTail(std::move(left));
}

Result<Parser::ParsedExpr> Parser::parseComparisonTail(ParsedExpr left) {
  std::string_view op = comparisonOperator();
  if (!op.empty()) {
    advance();
    return parseComparisonRight(std::move(left), op);
  }
  // What follows an operand is most often no keyword at all (a comma, a parenthesis).
  if (current().Type != TokenType::TokenKeyword) return left;
  if (matchKeyword("IS")) return parseIsNull(std::move(left));
  if (matchKeyword("IN")) return parseInExpr(std::move(left), false);
  if (matchKeyword("BETWEEN")) return parseBetweenExpr(std::move(left), false);
  if (matchKeyword("LIKE")) return parseLike(std::move(left), false);
  return parseNegatedPredicate(std::move(left));
}

// NOT IN, NOT BETWEEN, NOT LIKE. Any other NOT is left where it is, so a NOT b fails as a
// statement with a token after its end.
Result<Parser::ParsedExpr> Parser::parseNegatedPredicate(ParsedExpr left) {
  if (!atKeyword("NOT")) return left;
  const Token& next = peek();
  if (next.Type != TokenType::TokenKeyword || (next.Value != "IN" && next.Value != "BETWEEN" && next.Value != "LIKE")) {
    return left;
  }
  advance();  // NOT
  if (matchKeyword("IN")) return parseInExpr(std::move(left), true);
  if (matchKeyword("BETWEEN")) return parseBetweenExpr(std::move(left), true);
  advance();  // LIKE
  return parseLike(std::move(left), true);
}

// The comparison operator at the cursor, != and <> alike as "<>"; empty if none.
std::string_view Parser::comparisonOperator() const {
  switch (current().Type) {
    using enum TokenType;
    case TokenEqual: return "=";
    case TokenNotEqual: return "<>";
    case TokenLess: return "<";
    case TokenLessEqual: return "<=";
    case TokenGreater: return ">";
    case TokenGreaterEqual: return ">=";
    default: return "";
  }
}

Result<Parser::ParsedExpr> Parser::parseComparisonRight(ParsedExpr left, std::string_view op) {
  BV_ASSIGN_OR_RETURN(ParsedExpr right, parseAddition());
  return binary(std::move(left), op, std::move(right));
}

// After IS: [NOT] NULL.
Result<Parser::ParsedExpr> Parser::parseIsNull(ParsedExpr left) {
  bool negate = matchKeyword("NOT");
  BV_TRY(expectKeyword("NULL"));
  BV_TRY(checkDepth(left.depth + kCostLevel));
  return ParsedExpr{std::make_shared<IsNullExpr>(std::move(left.node), negate), left.depth + kCostLevel};
}

Result<Parser::ParsedExpr> Parser::parseLike(ParsedExpr left, bool negate) {
  BV_ASSIGN_OR_RETURN(ParsedExpr pattern, parseAddition());
  int depth = std::max(left.depth, pattern.depth) + kCostLevel;
  BV_TRY(checkDepth(depth));
  return ParsedExpr{std::make_shared<LikeExpr>(std::move(left.node), std::move(pattern.node), negate),
                    depth};
}

// After IN: ( SELECT ... ) or ( expr, ... ).
Result<Parser::ParsedExpr> Parser::parseInExpr(ParsedExpr left, bool negate) {
  // The list (or subquery) recurses into whole expressions: a level of parsing of its own,
  // or "1 IN (1 IN (1 IN (..." would run the stack out before any depth is checked.
  BV_TRY(enterNesting(kCostLevel));
  NestingLevel level(depth_, kCostLevel);
  BV_TRY(expect(TokenType::TokenLeftParen));
  int depth = left.depth;
  NodePtr select;
  std::vector<NodePtr> values;
  if (atKeyword("SELECT") || atKeyword("WITH")) {
    BV_ASSIGN_OR_RETURN(ParsedSelect query, parseSelect());
    depth = std::max(depth, query.depth);
    select = std::move(query.node);
  } else {
    BV_TRY(parseExpressionList(values, depth));
  }
  BV_TRY(expect(TokenType::TokenRightParen));
  depth += kCostLevel;
  BV_TRY(checkDepth(depth));
  return ParsedExpr{
      std::make_shared<InExpr>(std::move(left.node), std::move(values), std::move(select), negate),
      depth};
}

// The bounds are additive operands, so in a BETWEEN 1 AND 2 AND b the second AND belongs
// to the AND level: (a BETWEEN 1 AND 2) AND b.
Result<Parser::ParsedExpr> Parser::parseBetweenExpr(ParsedExpr left, bool negate) {
  BV_ASSIGN_OR_RETURN(ParsedExpr low, parseAddition());
  BV_TRY(expectKeyword("AND"));
  BV_ASSIGN_OR_RETURN(ParsedExpr high, parseAddition());
  int depth = std::max({left.depth, low.depth, high.depth}) + kCostLevel;
  BV_TRY(checkDepth(depth));
  return ParsedExpr{std::make_shared<BetweenExpr>(std::move(left.node), std::move(low.node),
                                                  std::move(high.node), negate),
                    depth};
}

// Prefix -, + and ~, which may repeat (- -9, - +3); -a * b is (-a) * b, and a negative
// number is "-" over a literal. A unary plus adds no node: +a is a.
Result<Parser::ParsedExpr> Parser::parseUnary() {
  TokenType type = current().Type;
  if (type != TokenType::TokenMinus && type != TokenType::TokenTilde && type != TokenType::TokenPlus) {
    return parsePrimary();
  }
  return parseSignedOperand();
}

Result<Parser::ParsedExpr> Parser::parseSignedOperand() {
  std::string op(advance().Value);  // "-", "+" or "~"
  // A sign after a sign recurses here without passing a parenthesis, which would count
  // the level: count it.
  TokenType next = current().Type;
  const int cost = next == TokenType::TokenMinus || next == TokenType::TokenPlus || next == TokenType::TokenTilde
                       ? kCostLevel
                       : 0;
  BV_TRY(enterNesting(cost));
  NestingLevel level(depth_, cost);
  BV_ASSIGN_OR_RETURN(ParsedExpr operand, parseUnary());
  if (op == "+") return operand;
  BV_TRY(checkDepth(operand.depth + kCostLevel));
  return ParsedExpr{std::make_shared<UnaryExpr>(std::move(op), std::move(operand.node)),
                    operand.depth + kCostLevel};
}

// Operands. Every level of nesting passes through here, so each kind of operand is built in
// a method of its own and this frame stays small.
Result<Parser::ParsedExpr> Parser::parsePrimary() {
  if (current().Type != TokenType::TokenLeftParen) return parseOperand();
  return parseParenthesized();
}

// Grouping adds no node; a query in parentheses is a scalar subquery.
Result<Parser::ParsedExpr> Parser::parseParenthesized() {
  if (atKeywordAfterParen()) return parseSubqueryOperand(false);
  BV_TRY(enterNesting(kCostLevel));
  NestingLevel level(depth_, kCostLevel);
  advance();
  BV_ASSIGN_OR_RETURN(ParsedExpr inner, parseExpression());
  BV_TRY(expect(TokenType::TokenRightParen));
  return inner;
}

Result<Parser::ParsedExpr> Parser::parseOperand() {
  switch (current().Type) {
    case TokenType::TokenKeyword: return parseKeywordOperand();
    case TokenType::TokenIdentifier: return parseNamedOperand();
    case TokenType::TokenString:
    case TokenType::TokenNumber:
    case TokenType::TokenFloat:
    case TokenType::TokenStar:
      return parseLiteralOperand();
    default:
      return SyntaxError("unexpected token: " + current().String());
  }
}

// Aggregate calls, NULL, TRUE, FALSE, CASE and CAST. Any other keyword, including words such
// as DATE or KEY, is no operand: such a column can only be named qualified (t.date).
Result<Parser::ParsedExpr> Parser::parseKeywordOperand() {
  if (atKeyword("AVG") || atKeyword("MAX") || atKeyword("MIN") || atKeyword("SUM") || atKeyword("COUNT")) {
    return parseFunction();
  }
  if (atKeyword("CASE")) return parseCase();
  if (atKeyword("CAST")) return parseCast();
  if (matchKeyword("EXISTS")) {
    if (!atKeywordAfterParen()) return SyntaxError("expected a query after EXISTS, got " + current().String());
    return parseSubqueryOperand(true);
  }
  if (atKeyword("NULL") || atKeyword("TRUE") || atKeyword("FALSE")) return parseLiteralOperand();
  return SyntaxError("unexpected token: " + current().String());
}

// name, name(args), table.column, table.* (a keyword after the dot is upper case).
Result<Parser::ParsedExpr> Parser::parseNamedOperand() {
  std::string name(advance().Value);
  if (match(TokenType::TokenLeftParen)) return parseFunctionCall(std::move(name));
  if (match(TokenType::TokenDot)) {
    if (match(TokenType::TokenStar)) return ParsedExpr{std::make_shared<StarExpr>(std::move(name))};
    return ParsedExpr{std::make_shared<ColumnRef>(std::move(name), expectIdentifier())};
  }
  return ParsedExpr{std::make_shared<ColumnRef>("", std::move(name))};
}

// NULL, TRUE, FALSE, a string, number or float literal (number texts stay unconverted), or
// a bare * as in COUNT(*).
Result<Parser::ParsedExpr> Parser::parseLiteralOperand() {
  if (current().Type == TokenType::TokenStar) {
    advance();
    return ParsedExpr{std::make_shared<StarExpr>()};
  }
  return ParsedExpr{std::make_shared<Literal>(takeLiteral())};
}

Literal Parser::takeLiteral() {
  Token token = advance();
  switch (token.Type) {
    case TokenType::TokenString: return Literal(Value::Text(std::string(token.Value)), std::string(kLiteralString));
    case TokenType::TokenNumber: return Literal(Value::Text(std::string(token.Value)), std::string(kLiteralNumber));
    case TokenType::TokenFloat: return Literal(Value::Text(std::string(token.Value)), std::string(kLiteralFloat));
    default: break;
  }
  if (token.Value == "NULL") return Literal(Value::Null(), std::string(kLiteralNull));
  return Literal(Value::Bool(token.Value == "TRUE"), std::string(kLiteralBool));
}

// COUNT(...), SUM(...) and the other aggregates, named by their keyword.
Result<Parser::ParsedExpr> Parser::parseFunction() {
  std::string name(advance().Value);
  BV_TRY(expect(TokenType::TokenLeftParen));
  return parseFunctionCall(std::move(name));
}

// After the "(": [DISTINCT] [expr, ...] ")". Names are not checked here.
Result<Parser::ParsedExpr> Parser::parseFunctionCall(std::string name) {
  BV_TRY(enterNesting(kCostCall));
  NestingLevel level(depth_, kCostCall);
  auto call = std::make_shared<FunctionCall>();
  call->Name = std::move(name);
  call->Distinct = matchKeyword("DISTINCT");
  int depth = 0;
  if (!match(TokenType::TokenRightParen)) {
    BV_TRY(parseExpressionList(call->Arguments, depth));
    BV_TRY(expect(TokenType::TokenRightParen));
  }
  // OVER is no keyword: only OVER followed by "(" makes a window function.
  if (current().Type == TokenType::TokenIdentifier && EqualsIgnoringAsciiCase(current().Value, "OVER") &&
      peek().Type == TokenType::TokenLeftParen) {
    return parseOver(std::move(call), depth);
  }
  depth += kCostCall;
  BV_TRY(checkDepth(depth));
  return ParsedExpr{std::move(call), depth};
}

// "(" query ")", after EXISTS when `exists`.
Result<Parser::ParsedExpr> Parser::parseSubqueryOperand(bool exists) {
  advance();  // (
  BV_ASSIGN_OR_RETURN(ParsedSelect select, parseSelect());
  BV_TRY(expect(TokenType::TokenRightParen));
  return ParsedExpr{std::make_shared<SubqueryExpr>(std::move(select.node), exists), select.depth + kCostLevel};
}

// OVER ([PARTITION BY e, ...] [ORDER BY e [ASC|DESC], ...] [frame]) after a call, which
// becomes a window function.
Result<Parser::ParsedExpr> Parser::parseOver(std::shared_ptr<FunctionCall> call, int depth) {
  if (call->Distinct) return SyntaxError("DISTINCT is not supported in window functions");
  advance();  // OVER
  BV_TRY(expect(TokenType::TokenLeftParen));
  auto window = std::make_shared<WindowFunction>();
  window->FunctionName = std::move(call->Name);
  window->Arguments = std::move(call->Arguments);
  WindowDefinition definition;
  if (matchKeyword("PARTITION")) {
    BV_TRY(expectKeyword("BY"));
    BV_TRY(parseExpressionList(definition.PartitionBy, depth));
  }
  if (matchKeyword("ORDER")) {
    BV_TRY(expectKeyword("BY"));
    BV_TRY(parseOrderByList(definition.OrderBy, depth));
  }
  if (current().Type != TokenType::TokenRightParen) {
    BV_ASSIGN_OR_RETURN(definition.Frame, parseWindowFrame(depth));
  }
  BV_TRY(expect(TokenType::TokenRightParen));
  window->Over.Window = std::move(definition);
  depth += kCostCall;
  BV_TRY(checkDepth(depth));
  return ParsedExpr{std::move(window), depth};
}

// ROWS|RANGE BETWEEN bound AND bound, or ROWS|RANGE bound (from it to the current row).
// A bound is UNBOUNDED PRECEDING|FOLLOWING, CURRENT ROW, or e PRECEDING|FOLLOWING.
Result<WindowFrame> Parser::parseWindowFrame(int& depth) {
  WindowFrame frame;
  if (matchWord("ROWS")) {
    frame.FrameType = "ROWS";
  } else if (matchWord("RANGE")) {
    frame.FrameType = "RANGE";
  } else {
    return SyntaxError("expected ROWS or RANGE, got " + current().String());
  }
  auto bound = [&](std::string& name, NodePtr& offset) -> Status {
    if (matchWord("UNBOUNDED")) {
      if (matchWord("PRECEDING")) {
        name = "UNBOUNDED PRECEDING";
      } else if (matchWord("FOLLOWING")) {
        name = "UNBOUNDED FOLLOWING";
      } else {
        return SyntaxError("expected PRECEDING or FOLLOWING, got " + current().String());
      }
      return OkStatus();
    }
    if (matchWord("CURRENT")) {
      if (!matchWord("ROW")) return SyntaxError("expected ROW, got " + current().String());
      name = "CURRENT ROW";
      return OkStatus();
    }
    BV_ASSIGN_OR_RETURN(ParsedExpr value, parseAddition());
    depth = std::max(depth, value.depth);
    offset = std::move(value.node);
    if (matchWord("PRECEDING")) {
      name = "PRECEDING";
    } else if (matchWord("FOLLOWING")) {
      name = "FOLLOWING";
    } else {
      return SyntaxError("expected PRECEDING or FOLLOWING, got " + current().String());
    }
    return OkStatus();
  };
  if (matchKeyword("BETWEEN")) {
    BV_TRY(bound(frame.StartBound, frame.StartOffset));
    BV_TRY(expectKeyword("AND"));
    BV_TRY(bound(frame.EndBound, frame.EndOffset));
  } else {
    BV_TRY(bound(frame.StartBound, frame.StartOffset));
  }
  return frame;
}

// CAST ( expr AS type ): the type is one word, a keyword upper-cased (int64 is INT64),
// another word as written.
Result<Parser::ParsedExpr> Parser::parseCast() {
  advance();  // CAST
  BV_TRY(enterNesting(kCostCall));
  NestingLevel level(depth_, kCostCall);
  BV_TRY(expect(TokenType::TokenLeftParen));
  BV_ASSIGN_OR_RETURN(ParsedExpr expr, parseExpression());
  BV_TRY(expectKeyword("AS"));
  std::string type = expectIdentifier();
  BV_TRY(expect(TokenType::TokenRightParen));
  BV_TRY(checkDepth(expr.depth + kCostCall));
  return ParsedExpr{std::make_shared<CastExpr>(std::move(expr.node), std::move(type)),
                    expr.depth + kCostCall};
}

// CASE [operand] {WHEN cond THEN result} [ELSE result] END. Without an operand (WHEN right
// after CASE) it is the searched form. A CASE with no branch is accepted.
Result<Parser::ParsedExpr> Parser::parseCase() {
  advance();  // CASE
  BV_TRY(enterNesting(kCostCase));
  NestingLevel level(depth_, kCostCase);
  auto node = std::make_shared<CaseExpr>();
  int depth = 0;  // of the deepest part so far
  auto take = [&depth](ParsedExpr parsed) {
    depth = std::max(depth, parsed.depth);
    return std::move(parsed.node);
  };
  if (!atKeyword("WHEN")) {
    BV_ASSIGN_OR_RETURN(ParsedExpr operand, parseExpression());
    node->Operand = take(std::move(operand));
  }
  while (matchKeyword("WHEN")) {
    WhenClause when;
    BV_ASSIGN_OR_RETURN(ParsedExpr condition, parseExpression());
    when.Condition = take(std::move(condition));
    BV_TRY(expectKeyword("THEN"));
    BV_ASSIGN_OR_RETURN(ParsedExpr result, parseExpression());
    when.Result = take(std::move(result));
    node->Whens.push_back(std::move(when));
  }
  if (matchKeyword("ELSE")) {
    BV_ASSIGN_OR_RETURN(ParsedExpr else_result, parseExpression());
    node->Else = take(std::move(else_result));
  }
  BV_TRY(expectKeyword("END"));
  depth += kCostCase;
  BV_TRY(checkDepth(depth));
  return ParsedExpr{std::move(node), depth};
}

}  // namespace brevault::sql
