#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sql/ast/expr.h"
#include "sql/ast/node.h"

namespace brevault::sql {

class SelectStatement;
class TableRef;

// One entry of the select list: `Expr`, or `Expr` AS `Alias`.
struct SelectItem {
  NodePtr Expr;
  std::string Alias;  // empty when none

  std::string String() const;
  void AppendSQL(std::string& out) const;
};

// `Type` JOIN `Table` [ON `Condition`]; Type is "INNER", "LEFT", "RIGHT", "FULL" or
// "CROSS".
struct JoinClause {
  std::string Type;
  std::shared_ptr<TableRef> Table;
  NodePtr Condition;  // absent for CROSS and for a join written without ON

  std::string String() const;
  void AppendSQL(std::string& out) const;
};

// A table in FROM or JOIN: a named table, or a parenthesised SELECT (then `Name` is empty
// and `Subquery` is a SelectStatement). Renders "t", "t AS u", "(SELECT ...) AS s". With
// `Joins`, the reference is a parenthesised join of that table with the tables joined to
// it: "(a CROSS JOIN b)".
class TableRef : public Node {
 public:
  TableRef() = default;
  TableRef(std::string name, std::string alias, NodePtr subquery = nullptr)
      : Name(std::move(name)), Alias(std::move(alias)), Subquery(std::move(subquery)) {}

  NodeType Type() const override { return NodeType::NodeTableRef; }
  void AppendSQL(std::string& out) const override;

  std::string Database;  // empty unless written db.table ("db.t AS u")
  std::string Name;
  std::string Alias;
  NodePtr Subquery;
  std::vector<JoinClause> Joins;  // a parenthesised join: this table, then these
  // Names for the subquery's columns, in order (a common table expression's column list).
  std::vector<std::string> ColumnAliases;
};

// `Expr` [ASC|DESC]; `Order` is empty when neither was written.
struct OrderByItem {
  NodePtr Expr;
  std::string Order;

  std::string String() const;
  void AppendSQL(std::string& out) const;
};

// LIMIT `Limit` [OFFSET `Offset`].
struct LimitClause {
  NodePtr Limit;
  NodePtr Offset;  // absent when not written

  std::string String() const;
  void AppendSQL(std::string& out) const;
};

// `Name` [(`Columns`)] AS (`Statement`): one common table expression.
struct CTEDef {
  std::string Name;
  NodePtr Statement;
  std::vector<std::string> Columns;  // empty: the query's own column names

  std::string String() const;
  void AppendSQL(std::string& out) const;
};

// WITH cte, cte, ...
struct WithClause {
  std::vector<CTEDef> CTEs;

  std::string String() const;
  void AppendSQL(std::string& out) const;
};

// `Type` `Statement`, e.g. "UNION ALL SELECT ..."; Type is "UNION", "UNION ALL",
// "INTERSECT" or "EXCEPT".
struct UnionClause {
  std::string Type;
  NodePtr Statement;

  std::string String() const;
  void AppendSQL(std::string& out) const;
};

// A query. The clauses render in SQL order.
//
// A compound query (a UNION b INTERSECT c ...) is a chain: the first SELECT holds `Union`
// with the second, which holds `Union` with the third, and so on; the operators apply
// from left to right, all with the same precedence. The ORDER BY and LIMIT of the first
// SELECT then apply to the whole compound; the later ones have none.
//
//   SELECT DISTINCT a AS x, COUNT(*) FROM t u LEFT OUTER JOIN v ON u.id = v.id
//     WHERE a > 1 AND NOT b GROUP BY a HAVING COUNT(*) > 2 ORDER BY a DESC, x
//     LIMIT 10 OFFSET 5
// renders as
//   SELECT DISTINCT a AS x, COUNT(*) FROM t AS u LEFT JOIN v ON (u.id = v.id)
//     WHERE ((a > 1) AND NOT b) GROUP BY a HAVING (COUNT(*) > 2) ORDER BY a DESC, x
//     LIMIT 10 OFFSET 5
class SelectStatement : public Node {
 public:
  NodeType Type() const override { return NodeType::NodeSelect; }
  void AppendSQL(std::string& out) const override;

  std::optional<WithClause> With;
  bool Distinct = false;
  std::vector<SelectItem> SelectList;
  std::shared_ptr<TableRef> From;
  std::vector<JoinClause> Joins;
  NodePtr Where;
  std::vector<NodePtr> GroupBy;
  NodePtr Having;
  std::vector<OrderByItem> OrderBy;
  std::optional<LimitClause> Limit;
  std::optional<UnionClause> Union;
};

using SelectPtr = std::shared_ptr<SelectStatement>;

// A SELECT standing for a value: "(SELECT ...)", the one value of its one row (null for no
// row), or with `Exists` "EXISTS (SELECT ...)", whether it has a row.
class SubqueryExpr : public Node {
 public:
  SubqueryExpr() = default;
  explicit SubqueryExpr(SelectPtr select, bool exists = false) : Select(std::move(select)), Exists(exists) {}

  NodeType Type() const override { return NodeType::NodeSubquery; }
  void AppendSQL(std::string& out) const override;

  SelectPtr Select;
  bool Exists = false;
};

// `FrameType` ("ROWS" or "RANGE") BETWEEN start AND end. A bound is `StartBound`
// ("UNBOUNDED PRECEDING", "PRECEDING", "CURRENT ROW", "FOLLOWING", "UNBOUNDED FOLLOWING")
// preceded by its offset when it has one: "ROWS BETWEEN 2 PRECEDING AND CURRENT ROW". An
// empty `EndBound` renders the short form "ROWS 2 PRECEDING".
struct WindowFrame {
  std::string FrameType;
  std::string StartBound;
  NodePtr StartOffset;
  std::string EndBound;
  NodePtr EndOffset;

  std::string String() const;
  void AppendSQL(std::string& out) const;
};

// PARTITION BY ... ORDER BY ... frame; renders its parts separated by blanks.
struct WindowDefinition {
  std::vector<NodePtr> PartitionBy;
  std::vector<OrderByItem> OrderBy;
  std::optional<WindowFrame> Frame;

  std::string String() const;
  void AppendSQL(std::string& out) const;
};

// OVER name, or OVER (window definition). Renders without the OVER keyword: "w" or "(PARTITION BY a)".
struct OverClause {
  std::string WindowName;
  std::optional<sql::WindowDefinition> Window;

  std::string String() const;
  void AppendSQL(std::string& out) const;
};

// `FunctionName`(args) OVER ..., e.g. "ROW_NUMBER() OVER (PARTITION BY a ORDER BY b)".
class WindowFunction : public Node {
 public:
  NodeType Type() const override { return NodeType::NodeWindowFunction; }
  void AppendSQL(std::string& out) const override;

  std::string FunctionName;
  std::vector<NodePtr> Arguments;
  OverClause Over;
};

}  // namespace brevault::sql
