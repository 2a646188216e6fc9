/*
 * Tests ResultColumnTypes on parsed statements. Lookup plays a catalog with two stored tables,
 * TypesOf parses a SQL string and joins the inferred types with spaces, and a table-driven test
 * compares that string per case.
 */
#include "engine/result_types.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sql/parser.h"

namespace brevault::engine {
namespace {

// Tables t (id INT64, name STRING, score FLOAT32) and u (id INT64, ok BOOL); anything else
// is a view, whose columns are unknown.
std::optional<TypedColumns> Lookup(const std::string&, const std::string& name) {
  if (name == "t") return TypedColumns{{"id", "INT64"}, {"name", "STRING"}, {"score", "FLOAT32"}};
  // u spells its types "Int64" and "BOOLEAN" unlike t, so the cases also cover canonicalType's
  // case-insensitive matching and its BOOLEAN alias.
  if (name == "u") return TypedColumns{{"id", "Int64"}, {"ok", "BOOLEAN"}};
  return std::nullopt;
}

std::string TypesOf(const std::string& sql, std::size_t columns) {
  Result<sql::NodePtr> parsed = sql::ParseSQL(sql);
  // A parse failure or a non-SELECT returns a message in place of types, so the comparison fails
  // showing why.
  if (!parsed) return "parse error: " + parsed.error().Message();
  const auto* select = dynamic_cast<const sql::SelectStatement*>(parsed->get());
  if (select == nullptr) return "not a SELECT";
  std::string out;
  // Types are separated by single spaces, with none before the first.
  for (const std::string& type : ResultColumnTypes(*select, Lookup, columns)) out += (out.empty() ? "" : " ") + type;
  return out;
}

TEST(ResultColumnTypesTest, WhatTheStatementTellsBeforeItRuns) {
  struct Case {
    std::string sql;
    std::size_t columns;
    std::string types;
  };
  // CAST(name AS INT) expects Int64 though name is a String: the CAST target decides. The
  // ambiguous id expects Any.
  const Case cases[] = {
      {"SELECT * FROM t", 3, "Int64 String Float32"},
      {"SELECT u.*, t.name FROM t JOIN u ON t.id = u.id", 3, "Int64 Bool String"},
      {"SELECT id FROM t JOIN u ON t.id = u.id", 1, "Any"},  // ambiguous
      {"SELECT id + 1, id * score, id / 2, -id, id % 2 FROM t", 5, "Int64 Float64 Float64 Int64 Int64"},
      {"SELECT COUNT(*), AVG(id), SUM(id), SUM(score), MIN(name), LENGTH(name), LOWER(name) FROM t", 7,
       "Int64 Float64 Int64 Float64 String Int64 String"},
      {"SELECT id > 1, name LIKE 'a%', id IN (1, 2), score IS NULL, NOT ok FROM t JOIN u ON t.id = u.id", 5,
       "Bool Bool Bool Bool Bool"},
      {"SELECT CAST(id AS TEXT), CAST(name AS INT), CASE WHEN id > 1 THEN 1 ELSE 2 END, "
       "CASE WHEN id > 1 THEN 1 ELSE 'x' END FROM t", 4, "String Int64 Int64 Any"},
      {"SELECT 1, 2.5, 'a', NULL, TRUE, my_function(id) FROM t", 6, "Int64 Float64 String Any Bool Any"},
      {"SELECT * FROM some_view", 2, "Any Any"},
      {"SELECT id FROM t", 2, "Any Any"},  // the plan made other columns than the items say
  };
  for (const Case& c : cases) {
    // Labels any failure with the statement under test.
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(TypesOf(c.sql, c.columns), c.types);
  }
}

}  // namespace
}  // namespace brevault::engine
