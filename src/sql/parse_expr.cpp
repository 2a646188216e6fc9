// Expressions, one method per precedence level, loosest first:
//   OR, AND, prefix NOT, one comparison (= <> < <= > >=, IS [NOT] NULL, [NOT] IN,
//   [NOT] BETWEEN, [NOT] LIKE), + -, * / %, prefix - ~, operands.
// Chains of one level group to the left: 1 - 2 - 3 is ((1 - 2) - 3). Comparisons do not
// chain: in a = b = c the second = is left to the caller.
#include "sql/parser.h"

#include <algorithm>

namespace brevault::sql {

Result<Parser::ParsedExpr> Parser::parseExpression() { return parseOr(); }

Result<Parser::ParsedExpr> Parser::binary(ParsedExpr left, std::string_view op,
                                          ParsedExpr right) const {
  int height = std::max(left.height, right.height) + 1;
  BV_TRY(checkHeight(height));
  return ParsedExpr{std::make_shared<BinaryExpr>(std::move(left.node), std::string(op),
                                                 std::move(right.node)),
                    height};
}

// *expr*, and again *expr* after each comma, appended to `items`; `height` grows to hold
// each item one level down.
Status Parser::parseExpressionList(std::vector<NodePtr>& items, int& height) {
  do {
    BV_ASSIGN_OR_RETURN(ParsedExpr item, parseExpression());
    height = std::max(height, item.height + 1);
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
  BV_TRY(enterNesting());
  NestingLevel level(depth_);
  BV_ASSIGN_OR_RETURN(ParsedExpr operand, parseNot());
  BV_TRY(checkHeight(operand.height + 1));
  return ParsedExpr{std::make_shared<UnaryExpr>("NOT", std::move(operand.node)), operand.height + 1};
}

// The recursion of nested expressions passes through this method, so the work after the
// left operand lives in parseComparisonTail and keeps this frame small.
Result<Parser::ParsedExpr> Parser::parseComparison() {
  BV_ASSIGN_OR_RETURN(ParsedExpr left, parseAddition());
  return parseComparisonTail(std::move(left));
}

Result<Parser::ParsedExpr> Parser::parseComparisonTail(ParsedExpr left) {
  std::string_view op;
  switch (current().Type) {
    using enum TokenType;
    case TokenEqual: op = "="; break;
    case TokenNotEqual: op = "<>"; break;  // != and <> alike
    case TokenLess: op = "<"; break;
    case TokenLessEqual: op = "<="; break;
    case TokenGreater: op = ">"; break;
    case TokenGreaterEqual: op = ">="; break;
    default: break;
  }
  if (!op.empty()) {
    advance();
    BV_ASSIGN_OR_RETURN(ParsedExpr right, parseAddition());
    return binary(std::move(left), op, std::move(right));
  }
  if (matchKeyword("IS")) {
    bool negate = matchKeyword("NOT");
    BV_TRY(expectKeyword("NULL"));
    BV_TRY(checkHeight(left.height + 1));
    return ParsedExpr{std::make_shared<IsNullExpr>(std::move(left.node), negate), left.height + 1};
  }
  // NOT may only precede IN, BETWEEN or LIKE; any other NOT is dropped, so a NOT b is just
  // a, with b left over.
  bool negate = matchKeyword("NOT");
  if (matchKeyword("IN")) return parseInExpr(std::move(left), negate);
  if (matchKeyword("BETWEEN")) return parseBetweenExpr(std::move(left), negate);
  if (matchKeyword("LIKE")) {
    BV_ASSIGN_OR_RETURN(ParsedExpr pattern, parseAddition());
    int height = std::max(left.height, pattern.height) + 1;
    BV_TRY(checkHeight(height));
    return ParsedExpr{std::make_shared<LikeExpr>(std::move(left.node), std::move(pattern.node), negate),
                      height};
  }
  return left;
}

// After IN: ( SELECT ... ) or ( expr, ... ).
Result<Parser::ParsedExpr> Parser::parseInExpr(ParsedExpr left, bool negate) {
  BV_TRY(expect(TokenType::TokenLeftParen));
  int height = left.height + 1;
  NodePtr select;
  std::vector<NodePtr> values;
  if (atKeyword("SELECT")) {
    BV_ASSIGN_OR_RETURN(ParsedSelect query, parseSelect());
    height = std::max(height, query.height + 1);
    select = std::move(query.node);
  } else {
    BV_TRY(parseExpressionList(values, height));
  }
  BV_TRY(expect(TokenType::TokenRightParen));
  BV_TRY(checkHeight(height));
  return ParsedExpr{
      std::make_shared<InExpr>(std::move(left.node), std::move(values), std::move(select), negate),
      height};
}

// The bounds are additive operands, so in a BETWEEN 1 AND 2 AND b the second AND belongs
// to the AND level: (a BETWEEN 1 AND 2) AND b.
Result<Parser::ParsedExpr> Parser::parseBetweenExpr(ParsedExpr left, bool negate) {
  BV_ASSIGN_OR_RETURN(ParsedExpr low, parseAddition());
  BV_TRY(expectKeyword("AND"));
  BV_ASSIGN_OR_RETURN(ParsedExpr high, parseAddition());
  int height = std::max({left.height, low.height, high.height}) + 1;
  BV_TRY(checkHeight(height));
  return ParsedExpr{std::make_shared<BetweenExpr>(std::move(left.node), std::move(low.node),
                                                  std::move(high.node), negate),
                    height};
}

// The operand of - and ~ is an operand, not another unary: - -1 fails, -a * b is (-a) * b,
// and a negative number is always "-" over a literal. There is no unary plus.
Result<Parser::ParsedExpr> Parser::parseUnary() {
  TokenType type = current().Type;
  if (type != TokenType::TokenMinus && type != TokenType::TokenTilde) return parsePrimary();
  return parseSignedOperand();
}

Result<Parser::ParsedExpr> Parser::parseSignedOperand() {
  std::string op(advance().Value);  // "-" or "~"
  BV_ASSIGN_OR_RETURN(ParsedExpr operand, parsePrimary());
  BV_TRY(checkHeight(operand.height + 1));
  return ParsedExpr{std::make_shared<UnaryExpr>(std::move(op), std::move(operand.node)), operand.height + 1};
}

// Operands. Parentheses recurse into a whole expression, so this frame holds only what
// that path needs; every other operand is built in parseOperand.
Result<Parser::ParsedExpr> Parser::parsePrimary() {
  if (current().Type != TokenType::TokenLeftParen) return parseOperand();
  // Grouping adds no node. A query is no expression here: (SELECT 1) fails at SELECT.
  BV_TRY(enterNesting());
  NestingLevel level(depth_);
  advance();
  BV_ASSIGN_OR_RETURN(ParsedExpr inner, parseExpression());
  BV_TRY(expect(TokenType::TokenRightParen));
  return inner;
}

Result<Parser::ParsedExpr> Parser::parseOperand() {
  const Token& token = current();
  switch (token.Type) {
    case TokenType::TokenKeyword: {
      std::string_view word = token.Value;
      if (word == "AVG" || word == "MAX" || word == "MIN" || word == "SUM" || word == "COUNT") {
        return parseFunction();
      }
      if (word == "NULL") {
        advance();
        return ParsedExpr{NewNullLiteral(), 1};
      }
      if (word == "TRUE" || word == "FALSE") {
        advance();
        return ParsedExpr{NewBoolLiteral(word == "TRUE"), 1};
      }
      if (word == "CASE") return parseCase();
      if (word == "CAST") return parseCast();
      // Any other keyword, including words such as DATE or KEY: such a column can only be
      // named qualified (t.date).
      break;
    }
    case TokenType::TokenIdentifier: {
      std::string name(advance().Value);
      if (match(TokenType::TokenLeftParen)) return parseFunctionCall(std::move(name));
      if (match(TokenType::TokenDot)) {
        if (match(TokenType::TokenStar)) return ParsedExpr{std::make_shared<StarExpr>(std::move(name)), 1};
        return ParsedExpr{std::make_shared<ColumnRef>(std::move(name), expectIdentifier()), 1};
      }
      return ParsedExpr{std::make_shared<ColumnRef>("", std::move(name)), 1};
    }
    case TokenType::TokenString:
      return ParsedExpr{NewStringLiteral(std::string(advance().Value)), 1};
    case TokenType::TokenNumber:
      return ParsedExpr{NewNumberLiteral(std::string(advance().Value)), 1};
    case TokenType::TokenFloat:
      return ParsedExpr{NewFloatLiteral(std::string(advance().Value)), 1};
    case TokenType::TokenStar:
      advance();
      return ParsedExpr{std::make_shared<StarExpr>(), 1};
    default:
      break;
  }
  return SyntaxError("unexpected token: " + token.String());
}

// COUNT(...), SUM(...) and the other aggregates, named by their keyword.
Result<Parser::ParsedExpr> Parser::parseFunction() {
  std::string name(advance().Value);
  BV_TRY(expect(TokenType::TokenLeftParen));
  return parseFunctionCall(std::move(name));
}

// After the "(": [DISTINCT] [expr, ...] ")". Names are not checked here.
Result<Parser::ParsedExpr> Parser::parseFunctionCall(std::string name) {
  BV_TRY(enterNesting());
  NestingLevel level(depth_);
  auto call = std::make_shared<FunctionCall>();
  call->Name = std::move(name);
  call->Distinct = matchKeyword("DISTINCT");
  int height = 1;
  if (!match(TokenType::TokenRightParen)) {
    BV_TRY(parseExpressionList(call->Arguments, height));
    BV_TRY(expect(TokenType::TokenRightParen));
  }
  BV_TRY(checkHeight(height));
  return ParsedExpr{std::move(call), height};
}

// CAST ( expr AS type ): the type is one word, a keyword upper-cased (int64 is INT64),
// another word as written.
Result<Parser::ParsedExpr> Parser::parseCast() {
  advance();  // CAST
  BV_TRY(enterNesting());
  NestingLevel level(depth_);
  BV_TRY(expect(TokenType::TokenLeftParen));
  BV_ASSIGN_OR_RETURN(ParsedExpr expr, parseExpression());
  BV_TRY(expectKeyword("AS"));
  std::string type = expectIdentifier();
  BV_TRY(expect(TokenType::TokenRightParen));
  BV_TRY(checkHeight(expr.height + 1));
  return ParsedExpr{std::make_shared<CastExpr>(std::move(expr.node), std::move(type)), expr.height + 1};
}

// CASE [operand] {WHEN cond THEN result} [ELSE result] END. Without an operand (WHEN right
// after CASE) it is the searched form. A CASE with no branch is accepted.
Result<Parser::ParsedExpr> Parser::parseCase() {
  advance();  // CASE
  BV_TRY(enterNesting());
  NestingLevel level(depth_);
  auto node = std::make_shared<CaseExpr>();
  int height = 1;
  auto take = [&height](ParsedExpr parsed) {
    height = std::max(height, parsed.height + 1);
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
  BV_TRY(checkHeight(height));
  return ParsedExpr{std::move(node), height};
}

}  // namespace brevault::sql
