#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sql/ast/select.h"

namespace brevault::engine {

// A stored table's columns with their storage type names, in table order.
using TypedColumns = std::vector<std::pair<std::string, std::string>>;
// The typed columns of table `name` of `database` (empty: the current database), or nullopt
// when it is no stored table (a view, say: its columns' types are not known before it runs).
using TypedColumnsLookup = std::function<std::optional<TypedColumns>(const std::string& database,
                                                                     const std::string& name)>;

// The result column types of `stmt` as the statement tells them before any row is made:
// a table column's storage type in one spelling ("Int64", "Float64", "String" for STRING,
// TEXT and VARCHAR, ...), "Int64" for COUNT and
// LENGTH, "Float64" for AVG and "/", "Bool" for comparisons and conditions, "String" for
// text functions and text literals, the CAST target; "Any" where it cannot tell (a user
// function, a view's column, an expression mixing kinds, NULL). When the statement's items do
// not line up with `column_count` (a UNION, a subquery in FROM, a view under *), every
// column is "Any". Never fails: a type is a hint for the reader of the reply.
std::vector<std::string> ResultColumnTypes(const sql::SelectStatement& stmt, const TypedColumnsLookup& lookup,
                                           std::size_t column_count);

inline constexpr std::string_view kAnyType = "Any";

}  // namespace brevault::engine
