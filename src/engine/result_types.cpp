/*
 * Works out a SELECT's result column types from the statement alone, before any row exists.
 * ResultColumnTypes first builds a scope from the FROM table and each JOIN table, using the lookup
 * and normalising every stored type with canonicalType. A TypeInference over that scope then walks
 * each select item's expression tree recursively. Star items expand to the scope's columns in
 * FROM-then-JOIN order. A UNION, a WITH, a star over a table whose columns are unknown, or an item
 * count that differs from column_count turns every column into Any.
 */
#include "engine/result_types.h"

#include <array>
#include <string_view>
#include <utility>

#include "common/ascii.h"
#include "engine/expr/cast.h"
#include "sql/ast/expr.h"

namespace brevault::engine {
namespace {

// The names inference gives literals and operators; they use canonicalType's spellings, so
// isIntType and isFloatType recognise them when they feed an outer expression.
constexpr std::string_view kInt = "Int64";
constexpr std::string_view kFloat = "Float64";
constexpr std::string_view kText = "String";
constexpr std::string_view kBool = "Bool";

// A column of a table the query reads, under the name the query may qualify it with.
struct ScopeColumn {
  std::string qualifier;
  std::string name;
  std::string type;
};

// Membership ignoring ASCII case, so it serves both type names and SQL names: "count" matches
// "COUNT" and "and" matches "AND".
bool isOneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  for (std::string_view candidate : names) {
    if (EqualsIgnoringAsciiCase(name, candidate)) return true;
  }
  return false;
}

// A stored type in the one spelling the types line uses: STRING, TEXT and VARCHAR are
// "String", INT64 "Int64" and so on; a name the column files do not know stays as written.
std::string canonicalType(std::string_view stored) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kNames = {{
      {"INT8", "Int8"}, {"INT16", "Int16"}, {"INT32", "Int32"}, {"INT64", "Int64"}, {"FLOAT32", "Float32"},
      {"FLOAT64", "Float64"}, {"STRING", "String"}, {"TEXT", "String"}, {"VARCHAR", "String"}, {"BOOL", "Bool"},
  }};
  for (const auto& [name, canonical] : kNames) {
    if (EqualsIgnoringAsciiCase(stored, name)) return std::string(canonical);
  }
  if (EqualsIgnoringAsciiCase(stored, "BOOLEAN")) return std::string(kBool);
  // A name outside the list passes through as written, e.g. "DATE" stays "DATE"; isIntType and
  // isFloatType then reject it, so arithmetic over such a column gives Any.
  return std::string(stored);
}

// Any integer width counts, and arithmetic then widens to Int64: an Int32 column plus an Int8
// column gives Int64, and Float32 times Int64 gives Float64.
bool isIntType(std::string_view type) { return isOneOf(type, {"Int8", "Int16", "Int32", "Int64"}); }
bool isFloatType(std::string_view type) { return isOneOf(type, {"Float32", "Float64"}); }

class TypeInference {
 public:
  explicit TypeInference(std::vector<ScopeColumn> scope) : scope_(std::move(scope)) {}

  std::string Of(const sql::Node* node) const {
    using enum sql::NodeType;
    // An absent expression has no type to report.
    if (node == nullptr) return std::string(kAnyType);
    switch (node->Type()) {
      case NodeColumnRef: {
        const auto& ref = static_cast<const sql::ColumnRef&>(*node);
        const ScopeColumn* found = nullptr;
        for (const ScopeColumn& column : scope_) {
          // A column matches on its exact name, and on its qualifier only when the reference
          // carries one.
          if (column.name != ref.Name || (!ref.Table.empty() && column.qualifier != ref.Table)) continue;
          // A second match means an unqualified name lives in two tables (id in both t and u); the
          // type is left as Any rather than picking one.
          if (found != nullptr) return std::string(kAnyType);  // ambiguous
          found = &column;
        }
        return found != nullptr ? found->type : std::string(kAnyType);
      }
      case NodeLiteral: {
        const auto& literal = static_cast<const sql::Literal&>(*node);
        if (literal.DataType == sql::kLiteralString) return std::string(kText);
        // Any other literal kind, NULL among them, falls through to Any.
        if (literal.DataType == sql::kLiteralNumber) return std::string(kInt);
        if (literal.DataType == sql::kLiteralFloat) return std::string(kFloat);
        if (literal.DataType == sql::kLiteralBool) return std::string(kBool);
        return std::string(kAnyType);
      }
      case NodeBinaryExpr: {
        const auto& binary = static_cast<const sql::BinaryExpr&>(*node);
        const std::string_view op = binary.Operator;
        // Division is Float64 even between integers: id / 2 gives Float64.
        if (op == "/") return std::string(kFloat);
        if (op == "+" || op == "-" || op == "*" || op == "%") {
          // Integers stay integers (an overflow gives a float cell, written as its own kind).
          std::string left = Of(binary.Left.get());
          std::string right = Of(binary.Right.get());
          if (isIntType(left) && isIntType(right)) return std::string(kInt);
          // Mixed numeric operands give Float64; if either side is not numeric (String, Any, an
          // unknown stored name), the result is Any.
          if ((isIntType(left) || isFloatType(left)) && (isIntType(right) || isFloatType(right))) {
            return std::string(kFloat);
          }
          return std::string(kAnyType);
        }
        // Comparisons and AND/OR give Bool whatever their operands are.
        if (isOneOf(op, {"=", "==", "!=", "<>", "<", "<=", ">", ">=", "AND", "OR"})) return std::string(kBool);
        return std::string(kAnyType);
      }
      case NodeUnaryExpr: {
        const auto& unary = static_cast<const sql::UnaryExpr&>(*node);
        if (EqualsIgnoringAsciiCase(unary.Operator, "NOT")) return std::string(kBool);
        std::string operand = Of(unary.Operand.get());
        // Unary minus keeps the operand's own width (Int32 stays Int32), while unary plus passes
        // any type through, even String or Any.
        if (unary.Operator == "-" && (isIntType(operand) || isFloatType(operand))) return operand;
        if (unary.Operator == "+") return operand;
        return std::string(kAnyType);
      }
      case NodeFunctionCall: return ofFunction(static_cast<const sql::FunctionCall&>(*node));
      case NodeBetweenExpr:
      case NodeInExpr:
      case NodeIsNullExpr:
      case NodeLikeExpr:
        return std::string(kBool);
      case NodeCastExpr: {
        // The type MapType names for the CAST target is collapsed to Int64 or Float64 when
        // numeric; any other type is normalised, so CAST(id AS TEXT) gives String.
        std::string type = MapType(static_cast<const sql::CastExpr&>(*node).CastType);
        if (isIntType(type)) return std::string(kInt);
        if (isFloatType(type)) return std::string(kFloat);
        return canonicalType(type);
      }
      case NodeCaseExpr: {
        const auto& cases = static_cast<const sql::CaseExpr&>(*node);
        std::optional<std::string> common;
        // The first branch sets the common type, and any differing branch makes it Any for good:
        // THEN 1 ELSE 'x' is Int64 against String, so Any. With no branches at all the result is
        // Any.
        auto join = [&](const sql::Node* result) {
          std::string type = Of(result);
          if (!common) common = type;
          if (*common != type) common = std::string(kAnyType);
        };
        for (const sql::WhenClause& when : cases.Whens) join(when.Result.get());
        if (cases.Else != nullptr) join(cases.Else.get());
        return common.value_or(std::string(kAnyType));
      }
      default:
        return std::string(kAnyType);
    }
  }

  // The types of the columns a * (or t.*) stands for.
  std::vector<std::string> Star(std::string_view table) const {
    std::vector<std::string> types;
    for (const ScopeColumn& column : scope_) {
      // An empty table means a bare *, which covers every scope column; t.* keeps only the columns
      // whose qualifier (the alias when one was given) equals it exactly.
      if (table.empty() || column.qualifier == table) types.push_back(column.type);
    }
    return types;
  }

 private:
  std::string ofFunction(const sql::FunctionCall& call) const {
    const std::string_view name = call.Name;
    // The first argument's type is computed up front for MIN, MAX, SUM and ABS; a call with no
    // arguments has Any there.
    std::string first = call.Arguments.empty() ? std::string(kAnyType) : Of(call.Arguments.front().get());
    if (isOneOf(name, {"COUNT", "LENGTH"})) return std::string(kInt);
    if (isOneOf(name, {"AVG", "SQRT", "POWER"})) return std::string(kFloat);
    if (isOneOf(name, {"LOWER", "UPPER", "TRIM", "LTRIM", "RTRIM", "SUBSTR", "SUBSTRING", "REPLACE", "CONCAT",
                       "TYPEOF"})) {
      return std::string(kText);
    }
    // MIN and MAX keep their argument's type, so MIN(name) gives String.
    if (isOneOf(name, {"MIN", "MAX"})) return first;
    // SUM over a non-numeric argument matches no later rule and ends as Any.
    if (isOneOf(name, {"SUM"})) {
      if (isIntType(first)) return std::string(kInt);
      if (isFloatType(first)) return std::string(kFloat);
    }
    // These give Float64 only for a float argument; over an integer they give Any.
    if (isOneOf(name, {"ABS", "CEIL", "CEILING", "FLOOR"}) && isFloatType(first)) return std::string(kFloat);
    return std::string(kAnyType);
  }

  std::vector<ScopeColumn> scope_;
};

}  // namespace

std::vector<std::string> ResultColumnTypes(const sql::SelectStatement& stmt, const TypedColumnsLookup& lookup,
                                           std::size_t column_count) {
  std::vector<std::string> unknown(column_count, std::string(kAnyType));
  // A UNION or WITH adds columns or tables this scope cannot see, so every column is Any.
  if (stmt.Union.has_value() || stmt.With.has_value()) return unknown;
  std::vector<ScopeColumn> scope;
  bool scope_known = true;
  auto addTable = [&](const sql::TableRef* table) {
    if (table == nullptr) return;
    std::optional<TypedColumns> columns;
    // A subquery in FROM is never looked up; its columns stay unknown, like those of a view.
    if (table->Subquery == nullptr) columns = lookup(table->Database, table->Name);
    if (!columns) {
      scope_known = false;
      return;
    }
    // Columns are qualified by the alias when there is one, so after FROM t AS a only a.id matches
    // and t.id finds nothing.
    const std::string& qualifier = table->Alias.empty() ? table->Name : table->Alias;
    for (auto& [name, type] : *columns) scope.push_back({qualifier, name, canonicalType(type)});
  };
  addTable(stmt.From.get());
  for (const sql::JoinClause& join : stmt.Joins) addTable(join.Table.get());

  TypeInference inference(std::move(scope));
  std::vector<std::string> types;
  for (const sql::SelectItem& item : stmt.SelectList) {
    if (item.Expr != nullptr && item.Expr->Type() == sql::NodeType::NodeStarExpr) {
      // A star over any unknown table cannot say how many columns it stands for, so no column can
      // be lined up.
      if (!scope_known) return unknown;
      std::vector<std::string> star = inference.Star(static_cast<const sql::StarExpr&>(*item.Expr).Table);
      types.insert(types.end(), star.begin(), star.end());
      continue;
    }
    types.push_back(inference.Of(item.Expr.get()));
  }
  // Guards against items that do not line up with the plan: SELECT id FROM t with column_count 2
  // gives Any Any.
  if (types.size() != column_count) return unknown;
  return types;
}

}  // namespace brevault::engine
