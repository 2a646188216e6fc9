#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/value.h"
#include "sql/ast/node.h"

namespace brevault::sql {

// Expression nodes. Each is a plain record: public fields named as in the SQL front end's
// vocabulary, a default constructor, and a constructor taking every field in order.
//
// Rendering: BinaryExpr is always written in parentheses, "(a + 1)"; no other node adds
// grouping parentheses, except where an operand would otherwise read back differently:
// a NOT, IS NULL, IN, BETWEEN or LIKE expression (or a unary minus under another unary
// operator) standing where the grammar wants a tighter operand is written in parentheses,
// as in "((x IS NULL) = true)" and "-(-a)". The parser only builds such trees from
// parenthesised input, so every other rendering is unaffected.

// A column reference: `Name`, or `Table`.`Name` when qualified.
class ColumnRef : public Node {
 public:
  ColumnRef() = default;
  ColumnRef(std::string table, std::string name) : Table(std::move(table)), Name(std::move(name)) {}

  NodeType Type() const override { return NodeType::NodeColumnRef; }
  void AppendSQL(std::string& out) const override;

  std::string Table;  // empty when unqualified
  std::string Name;
};

// The DataType texts of literals made by the parser.
inline constexpr std::string_view kLiteralNull = "null";
inline constexpr std::string_view kLiteralBool = "bool";
inline constexpr std::string_view kLiteralString = "string";
inline constexpr std::string_view kLiteralNumber = "number";
inline constexpr std::string_view kLiteralFloat = "float";

// A constant. Number and float literals keep the token text unconverted (a text Value with
// DataType "number" or "float"); turning them into numbers is the evaluator's job.
// Renders NULL, a string between single quotes with ' and \ doubled, anything else as the
// value's text form ("true", "1.50").
class Literal : public Node {
 public:
  Literal() = default;
  Literal(::brevault::Value value, std::string data_type)
      : Value(std::move(value)), DataType(std::move(data_type)) {}

  NodeType Type() const override { return NodeType::NodeLiteral; }
  void AppendSQL(std::string& out) const override;

  ::brevault::Value Value;  // null for NULL
  std::string DataType;
};

std::shared_ptr<Literal> NewNullLiteral();
std::shared_ptr<Literal> NewBoolLiteral(bool value);
std::shared_ptr<Literal> NewStringLiteral(std::string text);
std::shared_ptr<Literal> NewNumberLiteral(std::string token_text);
std::shared_ptr<Literal> NewFloatLiteral(std::string token_text);

// `Left` `Operator` `Right`; operators "OR", "AND", "=", "<>", "<", "<=", ">", ">=", "+",
// "-", "*", "/", "%". Renders "(left op right)".
class BinaryExpr : public Node {
 public:
  BinaryExpr() = default;
  BinaryExpr(NodePtr left, std::string op, NodePtr right)
      : Left(std::move(left)), Operator(std::move(op)), Right(std::move(right)) {}

  NodeType Type() const override { return NodeType::NodeBinaryExpr; }
  void AppendSQL(std::string& out) const override;

  NodePtr Left;
  std::string Operator;
  NodePtr Right;
};

// Prefix operator "NOT", "-" or "~". Renders "NOT x", "-x", "~x".
class UnaryExpr : public Node {
 public:
  UnaryExpr() = default;
  UnaryExpr(std::string op, NodePtr operand) : Operator(std::move(op)), Operand(std::move(operand)) {}

  NodeType Type() const override { return NodeType::NodeUnaryExpr; }
  void AppendSQL(std::string& out) const override;

  std::string Operator;
  NodePtr Operand;
};

// A call of a scalar or aggregate function. Renders "NAME(DISTINCT a, b)".
class FunctionCall : public Node {
 public:
  FunctionCall() = default;
  FunctionCall(std::string name, std::vector<NodePtr> arguments, bool distinct = false)
      : Name(std::move(name)), Arguments(std::move(arguments)), Distinct(distinct) {}

  NodeType Type() const override { return NodeType::NodeFunctionCall; }
  void AppendSQL(std::string& out) const override;

  std::string Name;  // aggregate keywords upper case, other names as written
  std::vector<NodePtr> Arguments;
  bool Distinct = false;
};

// `*` or `t.*`.
class StarExpr : public Node {
 public:
  StarExpr() = default;
  explicit StarExpr(std::string table) : Table(std::move(table)) {}

  NodeType Type() const override { return NodeType::NodeStarExpr; }
  void AppendSQL(std::string& out) const override;

  std::string Table;  // empty for a bare *
};

// `Expr` [NOT] BETWEEN `Low` AND `High`.
class BetweenExpr : public Node {
 public:
  BetweenExpr() = default;
  BetweenExpr(NodePtr expr, NodePtr low, NodePtr high, bool negate)
      : Expr(std::move(expr)), Low(std::move(low)), High(std::move(high)), Negate(negate) {}

  NodeType Type() const override { return NodeType::NodeBetweenExpr; }
  void AppendSQL(std::string& out) const override;

  NodePtr Expr;
  NodePtr Low;
  NodePtr High;
  bool Negate = false;
};

// `Expr` [NOT] IN (values...) or `Expr` [NOT] IN (SELECT ...). Exactly one of `Values` and
// `Select` is used; `Select` is a SelectStatement when set.
class InExpr : public Node {
 public:
  InExpr() = default;
  InExpr(NodePtr expr, std::vector<NodePtr> values, NodePtr select, bool negate)
      : Expr(std::move(expr)), Values(std::move(values)), Select(std::move(select)), Negate(negate) {}

  NodeType Type() const override { return NodeType::NodeInExpr; }
  void AppendSQL(std::string& out) const override;

  NodePtr Expr;
  std::vector<NodePtr> Values;
  NodePtr Select;
  bool Negate = false;
};

// `Expr` IS [NOT] NULL; `Negate` for IS NOT NULL.
class IsNullExpr : public Node {
 public:
  IsNullExpr() = default;
  IsNullExpr(NodePtr expr, bool negate) : Expr(std::move(expr)), Negate(negate) {}

  NodeType Type() const override { return NodeType::NodeIsNullExpr; }
  void AppendSQL(std::string& out) const override;

  NodePtr Expr;
  bool Negate = false;
};

// `Expr` [NOT] LIKE `Pattern`.
class LikeExpr : public Node {
 public:
  LikeExpr() = default;
  LikeExpr(NodePtr expr, NodePtr pattern, bool negate)
      : Expr(std::move(expr)), Pattern(std::move(pattern)), Negate(negate) {}

  NodeType Type() const override { return NodeType::NodeLikeExpr; }
  void AppendSQL(std::string& out) const override;

  NodePtr Expr;
  NodePtr Pattern;
  bool Negate = false;
};

// CAST(`Expr` AS `CastType`).
class CastExpr : public Node {
 public:
  CastExpr() = default;
  CastExpr(NodePtr expr, std::string cast_type) : Expr(std::move(expr)), CastType(std::move(cast_type)) {}

  NodeType Type() const override { return NodeType::NodeCastExpr; }
  void AppendSQL(std::string& out) const override;

  NodePtr Expr;
  std::string CastType;
};

// One branch of a CASE: WHEN `Condition` THEN `Result`. A clause record, not a node.
struct WhenClause {
  NodePtr Condition;
  NodePtr Result;

  std::string String() const;
  void AppendSQL(std::string& out) const;
};

// CASE [operand] WHEN ... THEN ... [ELSE ...] END. `Operand` is absent in the searched
// form.
class CaseExpr : public Node {
 public:
  CaseExpr() = default;
  CaseExpr(NodePtr operand, std::vector<WhenClause> whens, NodePtr else_result)
      : Operand(std::move(operand)), Whens(std::move(whens)), Else(std::move(else_result)) {}

  NodeType Type() const override { return NodeType::NodeCaseExpr; }
  void AppendSQL(std::string& out) const override;

  NodePtr Operand;
  std::vector<WhenClause> Whens;
  NodePtr Else;
};

// Appends `items` rendered and separated by ", ".
void AppendJoined(std::string& out, const std::vector<NodePtr>& items);

// Appends `text` as a single-quoted SQL string: every ' and \ written twice.
void AppendQuoted(std::string& out, std::string_view text);

}  // namespace brevault::sql
