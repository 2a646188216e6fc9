/*
 * Renders query clauses as SQL text. SelectStatement::AppendSQL writes WITH, the select list,
 * FROM, joins, WHERE, GROUP BY, HAVING, a chained set operation, ORDER BY and LIMIT in that order,
 * and every clause appends into the same buffer. The clause records are plain structs rather than
 * Nodes. Their String() methods go through the local render template, and lists of them go through
 * appendRecords, while lists of NodePtr use AppendJoined. A window function writes its OVER clause
 * through OverClause, WindowDefinition and WindowFrame in turn.
 */
#include "sql/ast/select.h"

namespace brevault::sql {

namespace {

// Works for any record type with an AppendSQL member. An empty vector writes nothing, so a
// WithClause with no CTEs renders just "WITH ".
template <typename Record>
void appendRecords(std::string& out, const std::vector<Record>& records) {
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out.append(", ");
    records[i].AppendSQL(out);
  }
}

template <typename Record>
std::string render(const Record& record) {
  std::string out;
  record.AppendSQL(out);
  return out;
}

}  // namespace

std::string SelectItem::String() const { return render(*this); }

void SelectItem::AppendSQL(std::string& out) const {
  sql::AppendSQL(out, Expr);
  if (!Alias.empty()) {
    out.append(" AS ");
    out.append(Alias);
  }
}

// A subquery takes precedence over Database and Name. An alias is always written with AS, and
// column aliases follow it: "(SELECT ...) AS s(x, y)". When Joins is non-empty, the whole
// reference is wrapped: Name "a" with a CROSS join of "b" gives "(a CROSS JOIN b)".
void TableRef::AppendSQL(std::string& out) const {
  if (!Joins.empty()) out.push_back('(');
  if (Subquery != nullptr) {
    out.push_back('(');
    Subquery->AppendSQL(out);
    out.push_back(')');
  } else {
    if (!Database.empty()) {
      out.append(Database);
      out.push_back('.');
    }
    out.append(Name);
  }
  if (!Alias.empty()) {
    out.append(" AS ");
    out.append(Alias);
  }
  if (!ColumnAliases.empty()) {
    out.push_back('(');
    for (std::size_t i = 0; i < ColumnAliases.size(); ++i) out.append(i > 0 ? ", " : "").append(ColumnAliases[i]);
    out.push_back(')');
  }
  for (const JoinClause& join : Joins) {
    out.push_back(' ');
    join.AppendSQL(out);
  }
  if (!Joins.empty()) out.push_back(')');
}

std::string JoinClause::String() const { return render(*this); }

// Type is written as stored, and a null Table writes nothing. A BinaryExpr condition brings its
// own parentheses: "LEFT JOIN v ON (u.id = v.id)".
void JoinClause::AppendSQL(std::string& out) const {
  out.append(Type);
  out.append(" JOIN ");
  sql::AppendSQL(out, Table.get());
  if (Condition != nullptr) {
    out.append(" ON ");
    Condition->AppendSQL(out);
  }
}

std::string OrderByItem::String() const { return render(*this); }

// Order is written as stored after a blank, so "a DESC". When Order is empty, only the expression
// is written.
void OrderByItem::AppendSQL(std::string& out) const {
  sql::AppendSQL(out, Expr);
  if (!Order.empty()) {
    out.push_back(' ');
    out.append(Order);
  }
}

std::string LimitClause::String() const { return render(*this); }

void LimitClause::AppendSQL(std::string& out) const {
  out.append("LIMIT ");
  sql::AppendSQL(out, Limit);
  if (Offset != nullptr) {
    out.append(" OFFSET ");
    Offset->AppendSQL(out);
  }
}

std::string CTEDef::String() const { return render(*this); }

// Example: Name "c" with Columns [x, y] gives "c(x, y) AS (SELECT ...)".
void CTEDef::AppendSQL(std::string& out) const {
  out.append(Name);
  if (!Columns.empty()) {
    out.push_back('(');
    for (std::size_t i = 0; i < Columns.size(); ++i) out.append(i > 0 ? ", " : "").append(Columns[i]);
    out.push_back(')');
  }
  out.append(" AS (");
  sql::AppendSQL(out, Statement);
  out.push_back(')');
}

std::string WithClause::String() const { return render(*this); }

void WithClause::AppendSQL(std::string& out) const {
  out.append("WITH ");
  appendRecords(out, CTEs);
}

std::string UnionClause::String() const { return render(*this); }

// The statement renders its own Union in turn, so a chain flattens into "SELECT ... UNION SELECT
// ... INTERSECT SELECT ...".
void UnionClause::AppendSQL(std::string& out) const {
  out.append(Type);
  out.push_back(' ');
  sql::AppendSQL(out, Statement);
}

// Union is written after HAVING and before ORDER BY and LIMIT. So a first SELECT holding ORDER BY
// a and a UNION renders as "SELECT a FROM t UNION SELECT a FROM u ORDER BY a". The ordering then
// applies to the whole compound when it is read back. The statement-level Joins follow FROM
// directly. Without a FROM, the output is just "SELECT 1".
void SelectStatement::AppendSQL(std::string& out) const {
  if (With.has_value()) {
    With->AppendSQL(out);
    out.push_back(' ');
  }
  out.append("SELECT ");
  if (Distinct) out.append("DISTINCT ");
  appendRecords(out, SelectList);
  if (From != nullptr) {
    out.append(" FROM ");
    From->AppendSQL(out);
  }
  for (const JoinClause& join : Joins) {
    out.push_back(' ');
    join.AppendSQL(out);
  }
  if (Where != nullptr) {
    out.append(" WHERE ");
    Where->AppendSQL(out);
  }
  if (!GroupBy.empty()) {
    out.append(" GROUP BY ");
    AppendJoined(out, GroupBy);
  }
  if (Having != nullptr) {
    out.append(" HAVING ");
    Having->AppendSQL(out);
  }
  if (Union.has_value()) {
    out.push_back(' ');
    Union->AppendSQL(out);
  }
  if (!OrderBy.empty()) {
    out.append(" ORDER BY ");
    appendRecords(out, OrderBy);
  }
  if (Limit.has_value()) {
    out.push_back(' ');
    Limit->AppendSQL(out);
  }
}

// Select is always wrapped in parentheses, and EXISTS is prefixed when Exists is set.
void SubqueryExpr::AppendSQL(std::string& out) const {
  if (Exists) out.append("EXISTS ");
  out.push_back('(');
  sql::AppendSQL(out, Select.get());
  out.push_back(')');
}

std::string WindowFrame::String() const { return render(*this); }

namespace {

// Produces "2 PRECEDING" when an offset is present, and "CURRENT ROW" when it is absent.
void appendBound(std::string& out, const NodePtr& offset, const std::string& bound) {
  if (offset != nullptr) {
    offset->AppendSQL(out);
    out.push_back(' ');
  }
  out.append(bound);
}

}  // namespace

// With an empty EndBound, the short form is written and EndOffset is never read.
void WindowFrame::AppendSQL(std::string& out) const {
  out.append(FrameType);
  if (EndBound.empty()) {
    out.push_back(' ');
    appendBound(out, StartOffset, StartBound);
    return;
  }
  out.append(" BETWEEN ");
  appendBound(out, StartOffset, StartBound);
  out.append(" AND ");
  appendBound(out, EndOffset, EndBound);
}

std::string WindowDefinition::String() const { return render(*this); }

void WindowDefinition::AppendSQL(std::string& out) const {
  // separate compares against the buffer length at entry, not against zero. This way the first
  // part written gets no leading blank even when out already holds text. With only a frame set,
  // the output is "ROWS UNBOUNDED PRECEDING". With nothing set, nothing is written.
  const std::size_t start = out.size();
  auto separate = [&] {
    if (out.size() > start) out.push_back(' ');
  };
  if (!PartitionBy.empty()) {
    out.append("PARTITION BY ");
    AppendJoined(out, PartitionBy);
  }
  if (!OrderBy.empty()) {
    separate();
    out.append("ORDER BY ");
    appendRecords(out, OrderBy);
  }
  if (Frame.has_value()) {
    separate();
    Frame->AppendSQL(out);
  }
}

std::string OverClause::String() const { return render(*this); }

void OverClause::AppendSQL(std::string& out) const {
  // A window name takes precedence and is written without parentheses. Without a name, an absent
  // or empty Window yields "()".
  if (!WindowName.empty()) {
    out.append(WindowName);
    return;
  }
  out.push_back('(');
  if (Window.has_value()) Window->AppendSQL(out);
  out.push_back(')');
}

// Example: "RANK() OVER (ORDER BY a)". An empty argument list still writes "()".
void WindowFunction::AppendSQL(std::string& out) const {
  out.append(FunctionName);
  out.push_back('(');
  AppendJoined(out, Arguments);
  out.append(") OVER ");
  Over.AppendSQL(out);
}

}  // namespace brevault::sql
