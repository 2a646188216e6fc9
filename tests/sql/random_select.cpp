/*
 * Generates random SELECT syntax trees by recursive descent: select builds each clause and calls
 * tableRef and expr, expr recurses with a smaller depth until it returns leaf, and leaf falls back
 * to literal for constants. Every random choice goes through the one mt19937 in the class via
 * below, chance and pick, so the order of draws in these methods fixes the sequence for a seed,
 * and adding or moving a single draw changes every later statement. The fixed lists below supply
 * identifiers, keyword names, operators and token texts. Depth bounds the recursion: expr returns
 * a leaf at depth 0 or below, and tableRef nests a subquery only while depth is positive.
 */
#include "random_select.h"

#include <memory>
#include <utility>

namespace brevault::sql::testing {

namespace {

// Identifiers that are no keyword in any letter case.
const std::vector<std::string> kNames = {"a", "b", "c", "price", "qty", "Name", "city",
                                         "dept", "x1", "_tmp", "MixedCase", "naïve", "名前"};
// Table names serve as FROM targets and also as qualifiers in column references and in t.* stars.
const std::vector<std::string> kTables = {"t", "u", "s", "orders", "Users"};
// Keywords a *name* accepts: after a dot, after AS, as a type.
const std::vector<std::string> kKeywordNames = {"DATE", "KEY", "COMMENT", "COUNT", "MAP", "STRING"};
const std::vector<std::string> kFunctions = {"lower", "upper", "abs", "coalesce", "f_1",
                                             "COUNT", "SUM", "AVG", "MIN", "MAX"};
const std::vector<std::string> kTypes = {"INT64", "STRING", "FLOAT64", "Text", "DATE", "myType"};
const std::vector<std::string> kBinaryOps = {"OR", "AND", "=", "<>", "<", "<=", ">",
                                             ">=", "+", "-", "*", "/", "%"};
const std::vector<std::string> kUnaryOps = {"NOT", "-", "~"};
// Texts with quotes, backslashes, comment markers, a newline and a tab, which the rendering has to
// keep inside one string literal.
const std::vector<std::string> kStrings = {
    "", "x", "it's", "a\\b", "\\'", "''", "--not a comment", "/* nor this */", "line\nfeed",
    "tab\there", "\"double\"", "`back`", "100%", "名前", "a_b%"};
const std::vector<std::string> kJoinTypes = {"INNER", "LEFT", "RIGHT", "FULL", "CROSS"};
// The empty entry means no direction keyword after the ORDER BY key.
const std::vector<std::string> kOrders = {"", "ASC", "DESC"};

}  // namespace

// Each call continues the one random stream, so successive statements differ while the whole
// sequence repeats for the same seed.
SelectPtr RandomSelect::Next(int depth) { return select(depth); }

SelectPtr RandomSelect::select(int depth) {
  auto s = std::make_shared<SelectStatement>();
  // WHERE gets depth + 1 below, so at depth 0 the select items are leaves but the WHERE may be one
  // operator deep.
  s->Distinct = chance(20);
  const std::uint32_t items = 1 + below(4);
  for (std::uint32_t i = 0; i < items; ++i) {
    // A bare star is never given an alias.
    if (chance(10)) {
      s->SelectList.push_back({std::make_shared<StarExpr>(), ""});
    } else {
      s->SelectList.push_back({expr(depth), chance(30) ? word() : ""});
    }
  }
  // About 15% of statements have no FROM; WHERE and the later clauses are still drawn, giving
  // forms such as SELECT 1 WHERE TRUE.
  if (chance(85)) {
    s->From = tableRef(depth);
    const std::uint32_t joins = chance(40) ? 1 + below(2) : 0;
    for (std::uint32_t i = 0; i < joins; ++i) {
      JoinClause join{pick(kJoinTypes), tableRef(depth), nullptr};
      // CROSS joins never get a condition; other joins go without one 20% of the time, as in t1
      // JOIN t2.
      if (join.Type != "CROSS" && chance(80)) join.Condition = expr(depth);
      s->Joins.push_back(std::move(join));
    }
  }
  if (chance(60)) s->Where = expr(depth + 1);
  if (chance(25)) {
    const std::uint32_t keys = 1 + below(3);
    // Grouping and ordering keys are one level shallower than the select items.
    for (std::uint32_t i = 0; i < keys; ++i) s->GroupBy.push_back(expr(depth - 1));
    if (chance(50)) s->Having = expr(depth);
  }
  if (chance(30)) {
    const std::uint32_t keys = 1 + below(3);
    for (std::uint32_t i = 0; i < keys; ++i) s->OrderBy.push_back({expr(depth - 1), pick(kOrders)});
  }
  if (chance(25)) {
    // LIMIT is usually a number literal; otherwise expr(1), which is a leaf or one operator over
    // leaves.
    s->Limit = LimitClause{chance(80) ? NewNumberLiteral(numberText()) : expr(1), nullptr};
    if (chance(50)) s->Limit->Offset = chance(80) ? NewNumberLiteral(numberText()) : expr(1);
  }
  return s;
}

std::shared_ptr<TableRef> RandomSelect::tableRef(int depth) {
  // A subquery in FROM has an empty table name and one less depth, so nesting ends when depth
  // reaches 0.
  if (depth > 0 && chance(15)) {
    return std::make_shared<TableRef>("", chance(70) ? word() : "", select(depth - 1));
  }
  // One table in ten is named by a keyword, as in FROM date.
  return std::make_shared<TableRef>(chance(90) ? pick(kTables) : pick(kKeywordNames),
                                    chance(40) ? word() : "");
}

NodePtr RandomSelect::expr(int depth) {
  // Even with depth left, a quarter of expressions stop at a leaf; otherwise cases 0 to 2 make
  // binary operators three times as likely as each other form.
  if (depth <= 0 || chance(25)) return leaf();
  switch (below(11)) {
    case 0:
    case 1:
    case 2:
      return std::make_shared<BinaryExpr>(expr(depth - 1), pick(kBinaryOps), expr(depth - 1));
    case 3:
      return std::make_shared<UnaryExpr>(pick(kUnaryOps), expr(depth - 1));
    case 4: {
      std::vector<NodePtr> args;
      // Zero arguments is allowed, giving calls such as COUNT().
      const std::uint32_t count = below(4);
      for (std::uint32_t i = 0; i < count; ++i) args.push_back(expr(depth - 1));
      return std::make_shared<FunctionCall>(pick(kFunctions), std::move(args), chance(15));
    }
    case 5:
      return std::make_shared<BetweenExpr>(expr(depth - 1), expr(depth - 1), expr(depth - 1),
                                           chance(50));
    case 6: {
      auto in = std::make_shared<InExpr>();
      in->Expr = expr(depth - 1);
      in->Negate = chance(50);
      // The IN subquery is two levels shallower, and depth > 1 keeps that depth at 0 or above.
      if (depth > 1 && chance(25)) {
        in->Select = select(depth - 2);
      } else {
        const std::uint32_t count = 1 + below(4);
        for (std::uint32_t i = 0; i < count; ++i) in->Values.push_back(expr(depth - 1));
      }
      return in;
    }
    case 7:
      return std::make_shared<IsNullExpr>(expr(depth - 1), chance(50));
    case 8:
      return std::make_shared<LikeExpr>(expr(depth - 1),
                                        chance(70) ? NewStringLiteral(pick(kStrings)) : expr(depth - 1),
                                        chance(50));
    case 9:
      return std::make_shared<CastExpr>(expr(depth - 1), pick(kTypes));
    default: {
      auto c = std::make_shared<CaseExpr>();
      if (chance(40)) c->Operand = expr(depth - 1);
      // Without an operand, CASE must open with WHEN.
      const std::uint32_t whens = (c->Operand == nullptr ? 1 : 0) + below(3);
      for (std::uint32_t i = 0; i < whens; ++i) c->Whens.push_back({expr(depth - 1), expr(depth - 1)});
      if (chance(50)) c->Else = expr(depth - 1);
      return c;
    }
  }
}

NodePtr RandomSelect::leaf() {
  // Of ten outcomes: three unqualified columns, one qualified column, one COUNT(*), one t.* and
  // four literals.
  switch (below(10)) {
    case 0:
    case 1:
    case 2:
      return std::make_shared<ColumnRef>("", pick(kNames));
    case 3:
      return std::make_shared<ColumnRef>(pick(kTables), chance(70) ? pick(kNames) : pick(kKeywordNames));
    case 4:
      // The only place a bare star is made as a call argument.
      return std::make_shared<FunctionCall>("COUNT", std::vector<NodePtr>{std::make_shared<StarExpr>()});
    case 5:
      return std::make_shared<StarExpr>(pick(kTables));
    default:
      return literal();
  }
}

NodePtr RandomSelect::literal() {
  // Number literals come twice as often as each other kind.
  switch (below(6)) {
    case 0:
      return NewNullLiteral();
    case 1:
      return NewBoolLiteral(chance(50));
    case 2:
    case 3:
      return NewNumberLiteral(numberText());
    case 4:
      return NewFloatLiteral(floatText());
    default:
      return NewStringLiteral(pick(kStrings));
  }
}

std::string RandomSelect::word() { return chance(85) ? pick(kNames) : pick(kKeywordNames); }

std::string RandomSelect::numberText() {
  // Includes a leading-zero form and 2^64, one past the 64-bit unsigned range, so the text must
  // read back exactly as written.
  static const std::vector<std::string> kNumbers = {"0", "1", "2", "10", "42", "007",
                                                    "18446744073709551616"};
  return pick(kNumbers);
}

std::string RandomSelect::floatText() {
  // Float tokens as the lexer reads them: digits with a point and digits, or digits with
  // an exponent (the exponent's digits are optional).
  static const std::vector<std::string> kFloats = {"1.5", "1.50", "0.001", "3e5", "2e", "1e-3",
                                                   "7E+2", "123.456"};
  return pick(kFloats);
}

}  // namespace brevault::sql::testing
