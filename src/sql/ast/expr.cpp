/*
 * Turns expression nodes back into SQL text, with every node appending into one shared buffer.
 * Each AppendSQL writes its own keywords and hands each child to AppendOperand along with the
 * precedence level the grammar reads that position at. AppendOperand asks BindingLevel how loosely
 * the child binds, and adds parentheses only when the child binds more loosely than that level. A
 * BinaryExpr always writes its own parentheses, so it counts as a primary operand and is never
 * wrapped twice. The New*Literal factories build Literal records tagged with the parser's DataType
 * texts.
 */
#include "sql/ast/expr.h"

#include "sql/ast/render.h"

namespace brevault::sql {

namespace {

// Writes "NOT " just before the BETWEEN, IN or LIKE keyword, giving "x NOT LIKE p".
void appendNegated(std::string& out, bool negate) {
  if (negate) out.append("NOT ");
}

}  // namespace

// How tightly a rendering binds, in the parser's precedence levels. A BinaryExpr carries
// its own parentheses and binds like an operand; the forms without parentheses bind as
// loosely as the grammar level that produces them.
int BindingLevel(const Node& node) {
  // Examples: a UnaryExpr "NOT" gives 3, a unary "-" gives 7, and IS NULL, IN, BETWEEN and LIKE
  // give 4. Every other node, including BinaryExpr, ColumnRef and Literal, gives 8.
  switch (node.Type()) {
    using enum NodeType;
    case NodeUnaryExpr:
      // A unary minus binds at 7, below primary. So in "-(-a)" the outer "-" asks for 8, and the
      // inner one is parenthesised.
      return static_cast<const UnaryExpr&>(node).Operator == "NOT" ? kLevelNot : kLevelUnary;
    case NodeIsNullExpr:
    case NodeInExpr:
    case NodeBetweenExpr:
    case NodeLikeExpr:
      return kLevelComparison;
    default:
      return kLevelPrimary;
  }
}

void AppendOperand(std::string& out, const NodePtr& node, int min_level) {
  // A null node skips the parentheses and goes through AppendSQL, which writes nothing. Example:
  // an IsNullExpr (4) as the left side of "=" (which asks for 5) becomes "((x IS NULL) = true)".
  if (node != nullptr && BindingLevel(*node) < min_level) {
    out.push_back('(');
    node->AppendSQL(out);
    out.push_back(')');
    return;
  }
  AppendSQL(out, node);
}

// An empty vector writes nothing. A null item writes nothing but still gets its separator.
void AppendJoined(std::string& out, const std::vector<NodePtr>& items) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(", ");
    AppendSQL(out, items[i]);
  }
}

void AppendQuoted(std::string& out, std::string_view text) {
  out.push_back('\'');
  for (char c : text) {
    if (c == '\'' || c == '\\') out.push_back(c);
    out.push_back(c);
  }
  out.push_back('\'');
}

// Identifiers are written exactly as stored, with no quoting: "t.c" or "c".
void ColumnRef::AppendSQL(std::string& out) const {
  if (!Table.empty()) {
    out.append(Table);
    out.push_back('.');
  }
  out.append(Name);
}

void Literal::AppendSQL(std::string& out) const {
  // The null test comes first, so a null Value renders NULL whatever its DataType. A string-typed
  // literal holding a non-text Value is converted with ToText and then quoted. Bool, number and
  // float literals are written unquoted through AppendText, so the token text "1.50" comes back as
  // 1.50.
  if (Value.IsNull()) {
    out.append("NULL");
  } else if (DataType == kLiteralString) {
    if (Value.IsText()) {
      AppendQuoted(out, Value.AsText());
    } else {
      AppendQuoted(out, Value.ToText());
    }
  } else {
    Value.AppendText(out);
  }
}

// Each factory pairs a Value with the matching kLiteral* tag. NewNumberLiteral("007") keeps "007"
// as text, so it renders back exactly as written.
std::shared_ptr<Literal> NewNullLiteral() {
  return std::make_shared<Literal>(Value::Null(), std::string(kLiteralNull));
}
std::shared_ptr<Literal> NewBoolLiteral(bool value) {
  return std::make_shared<Literal>(Value::Bool(value), std::string(kLiteralBool));
}
std::shared_ptr<Literal> NewStringLiteral(std::string text) {
  return std::make_shared<Literal>(Value::Text(std::move(text)), std::string(kLiteralString));
}
std::shared_ptr<Literal> NewNumberLiteral(std::string token_text) {
  return std::make_shared<Literal>(Value::Text(std::move(token_text)), std::string(kLiteralNumber));
}
std::shared_ptr<Literal> NewFloatLiteral(std::string token_text) {
  return std::make_shared<Literal>(Value::Text(std::move(token_text)), std::string(kLiteralFloat));
}

namespace {

// The grammar level each side of a binary operator is parsed at: OR takes AND-level
// operands, AND takes NOT-level ones, comparisons take additive ones, + and - take
// multiplicative ones, *, / and % take unary ones.
int operandLevel(std::string_view op) {
  // Examples: OR accepts a bare "NOT x" operand (3 is not below 3), but "=" parenthesises a LIKE
  // operand (4 is below 5). An operator missing from this list gets primary, so every operand that
  // is not primary is parenthesised.
  if (op == "OR" || op == "AND") return kLevelNot;
  if (op == "=" || op == "<>" || op == "<" || op == "<=" || op == ">" || op == ">=") {
    return kLevelAdditive;
  }
  if (op == "+" || op == "-") return kLevelMultiplicative;
  if (op == "*" || op == "/" || op == "%") return kLevelUnary;
  return kLevelPrimary;
}

}  // namespace

void BinaryExpr::AppendSQL(std::string& out) const {
  // Both sides use the same minimum level. Nested binaries are already parenthesised, so "((a + 1)
  // * b)" keeps exactly one pair per operator.
  const int level = operandLevel(Operator);
  out.push_back('(');
  AppendOperand(out, Left, level);
  out.push_back(' ');
  out.append(Operator);
  out.push_back(' ');
  AppendOperand(out, Right, level);
  out.push_back(')');
}

// Only NOT is followed by a space. It accepts an operand at NOT level, so "NOT NOT x" stays bare,
// while the symbol operators require a primary.
void UnaryExpr::AppendSQL(std::string& out) const {
  out.append(Operator);
  if (Operator == "NOT") {
    out.push_back(' ');
    AppendOperand(out, Operand, kLevelNot);
  } else {
    // "-" and "~" take a primary; "--" would also start a comment.
    AppendOperand(out, Operand, kLevelPrimary);
  }
}

// DISTINCT goes before the first argument. A call with no arguments renders "NAME()", and a
// StarExpr argument gives "COUNT(*)".
void FunctionCall::AppendSQL(std::string& out) const {
  out.append(Name);
  out.push_back('(');
  if (Distinct) out.append("DISTINCT ");
  AppendJoined(out, Arguments);
  out.push_back(')');
}

void StarExpr::AppendSQL(std::string& out) const {
  if (!Table.empty()) {
    out.append(Table);
    out.push_back('.');
  }
  out.push_back('*');
}

// All three operands are read at additive level. The AND written here is plain keyword text, not a
// BinaryExpr.
void BetweenExpr::AppendSQL(std::string& out) const {
  AppendOperand(out, Expr, kLevelAdditive);
  out.push_back(' ');
  appendNegated(out, Negate);
  out.append("BETWEEN ");
  AppendOperand(out, Low, kLevelAdditive);
  out.append(" AND ");
  AppendOperand(out, High, kLevelAdditive);
}

// A non-null Select is used and Values is ignored. Either way the content sits inside IN's own
// parentheses, with no extra pair.
void InExpr::AppendSQL(std::string& out) const {
  AppendOperand(out, Expr, kLevelAdditive);
  out.push_back(' ');
  appendNegated(out, Negate);
  out.append("IN (");
  if (Select != nullptr) {
    Select->AppendSQL(out);
  } else {
    AppendJoined(out, Values);
  }
  out.push_back(')');
}

void IsNullExpr::AppendSQL(std::string& out) const {
  AppendOperand(out, Expr, kLevelAdditive);
  out.append(Negate ? " IS NOT NULL" : " IS NULL");
}

void LikeExpr::AppendSQL(std::string& out) const {
  AppendOperand(out, Expr, kLevelAdditive);
  out.push_back(' ');
  appendNegated(out, Negate);
  out.append("LIKE ");
  AppendOperand(out, Pattern, kLevelAdditive);
}

// The operand is written bare, because CAST's own parentheses and the AS keyword mark where it
// ends.
void CastExpr::AppendSQL(std::string& out) const {
  out.append("CAST(");
  sql::AppendSQL(out, Expr);
  out.append(" AS ");
  out.append(CastType);
  out.push_back(')');
}

std::string WhenClause::String() const {
  std::string out;
  AppendSQL(out);
  return out;
}

void WhenClause::AppendSQL(std::string& out) const {
  out.append("WHEN ");
  sql::AppendSQL(out, Condition);
  out.append(" THEN ");
  sql::AppendSQL(out, Result);
}

// Each part is followed by a space, so the text always ends in " END". With no WHEN clauses and no
// ELSE it is "CASE END". Operand, conditions and ELSE are not parenthesised, because keywords mark
// where each one ends.
void CaseExpr::AppendSQL(std::string& out) const {
  out.append("CASE ");
  if (Operand != nullptr) {
    Operand->AppendSQL(out);
    out.push_back(' ');
  }
  for (const WhenClause& when : Whens) {
    when.AppendSQL(out);
    out.push_back(' ');
  }
  if (Else != nullptr) {
    out.append("ELSE ");
    Else->AppendSQL(out);
    out.push_back(' ');
  }
  out.append("END");
}

}  // namespace brevault::sql
