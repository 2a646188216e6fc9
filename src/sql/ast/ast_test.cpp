/*
 * Checks how syntax-tree nodes render back to SQL through String(), and pins the numeric order of
 * NodeType. Small builders wrap the node constructors so each case reads like its SQL.
 * ExpectRenderings compares many rendered and expected pairs at once. The cases fix the rendering
 * rules: each binary expression is parenthesised, clauses come out in a fixed order, and string
 * literals double their quotes and backslashes. Operands that would parse back as a different tree
 * keep their parentheses.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sql/ast/ast.h"

namespace brevault::sql {
namespace {

// Small builders so each case reads like the SQL it stands for.
NodePtr Col(std::string name) { return std::make_shared<ColumnRef>("", std::move(name)); }
// With a table, the column renders as "table.name"; the one-argument form passes an empty table
// and renders the bare name.
NodePtr Col(std::string table, std::string name) {
  return std::make_shared<ColumnRef>(std::move(table), std::move(name));
}
// The literal keeps its token text, so "1.50" renders as written, not as a converted number.
NodePtr Num(std::string text) { return NewNumberLiteral(std::move(text)); }
NodePtr Str(std::string text) { return NewStringLiteral(std::move(text)); }
NodePtr Bin(NodePtr left, std::string op, NodePtr right) {
  return std::make_shared<BinaryExpr>(std::move(left), std::move(op), std::move(right));
}
NodePtr Un(std::string op, NodePtr operand) {
  return std::make_shared<UnaryExpr>(std::move(op), std::move(operand));
}
// A true distinct puts DISTINCT before the first argument, as in "COUNT(DISTINCT city)".
NodePtr Call(std::string name, std::vector<NodePtr> args, bool distinct = false) {
  return std::make_shared<FunctionCall>(std::move(name), std::move(args), distinct);
}
// An empty table renders "*"; otherwise the result is "t.*".
NodePtr Star(std::string table = "") { return std::make_shared<StarExpr>(std::move(table)); }
std::shared_ptr<TableRef> Table(std::string name, std::string alias = "") {
  return std::make_shared<TableRef>(std::move(name), std::move(alias));
}

// FROM is set only for a non-empty name, so Select({}) and Select({{Num("1"), ""}}) have no FROM
// clause.
std::shared_ptr<SelectStatement> Select(std::vector<SelectItem> items, std::string from = "") {
  auto select = std::make_shared<SelectStatement>();
  select->SelectList = std::move(items);
  if (!from.empty()) select->From = Table(std::move(from));
  return select;
}

struct Case {
  // An owned string, because String() returns a temporary that must outlive the comparison; want
  // can be a view over a string literal.
  std::string got;
  std::string_view want;
};

void ExpectRenderings(std::initializer_list<Case> cases) {
  // EXPECT rather than ASSERT, so one wrong rendering still lets the remaining cases report.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(AstTest, NodeTypeNumbering) {
  // These checks run at compile time, so reordering or inserting enum values breaks the build. The
  // last one keeps kNodeTypeCount exactly one past NodeDropIndex.
  static_assert(static_cast<int>(NodeType::NodeSelect) == 0);
  static_assert(static_cast<int>(NodeType::NodeColumnRef) == 9);
  static_assert(static_cast<int>(NodeType::NodeCreateView) == 39);
  static_assert(static_cast<int>(NodeType::NodeWindowFrame) == 51);
  static_assert(static_cast<int>(NodeType::NodeTruncate) == 52);
  static_assert(static_cast<int>(NodeType::NodeDropIndex) == kNodeTypeCount - 1);
  EXPECT_EQ(Select({})->Type(), NodeType::NodeSelect);
  EXPECT_EQ(Col("a")->Type(), NodeType::NodeColumnRef);
  EXPECT_EQ(CreateViewStatement().Type(), NodeType::NodeCreateView);
}

TEST(AstTest, FullSelectRendersEveryClauseInOrder) {
  // SELECT DISTINCT a AS x, COUNT(*) FROM t u LEFT OUTER JOIN v ON u.id = v.id
  // WHERE a > 1 AND NOT b GROUP BY a HAVING COUNT(*) > 2 ORDER BY a DESC, x
  // LIMIT 10 OFFSET 5
  auto select = Select({{Col("a"), "x"}, {Call("COUNT", {Star()}), ""}});
  select->Distinct = true;
  // The alias renders with AS, as in "t AS u".
  select->From = Table("t", "u");
  // A join entry holds the kind, the table and the condition. The kind "LEFT" renders as "LEFT
  // JOIN", so the OUTER in the SQL above does not come back.
  select->Joins.push_back({"LEFT", Table("v"), Bin(Col("u", "id"), "=", Col("v", "id"))});
  // Every BinaryExpr adds its own parentheses, while a NOT does not, which gives "((a > 1) AND NOT
  // b)".
  select->Where = Bin(Bin(Col("a"), ">", Num("1")), "AND", Un("NOT", Col("b")));
  select->GroupBy = {Col("a")};
  select->Having = Bin(Call("COUNT", {Star()}), ">", Num("2"));
  select->OrderBy = {{Col("a"), "DESC"}, {Col("x"), ""}};
  // LimitClause takes the count first and then the offset.
  select->Limit = LimitClause{Num("10"), Num("5")};
  EXPECT_EQ(select->String(),
            "SELECT DISTINCT a AS x, COUNT(*) FROM t AS u LEFT JOIN v ON (u.id = v.id) "
            "WHERE ((a > 1) AND NOT b) GROUP BY a HAVING (COUNT(*) > 2) ORDER BY a DESC, x "
            "LIMIT 10 OFFSET 5");

  // WITH comes first; a compound's next query comes before the ORDER BY of the whole.
  select->With = WithClause{{{"c", Select({{Num("1"), ""}}), {}}}};
  // The second query renders after HAVING but before ORDER BY and LIMIT, so those two clauses
  // apply to the whole compound.
  select->Union = UnionClause{"UNION ALL", Select({{Num("2"), ""}})};
  EXPECT_EQ(select->String(),
            "WITH c AS (SELECT 1) SELECT DISTINCT a AS x, COUNT(*) FROM t AS u LEFT JOIN v ON (u.id = v.id) "
            "WHERE ((a > 1) AND NOT b) GROUP BY a HAVING (COUNT(*) > 2) UNION ALL SELECT 2 ORDER BY a DESC, x "
            "LIMIT 10 OFFSET 5");
}

TEST(AstTest, SelectPieces) {
  auto cross = Select({{Star(), ""}}, "t1");
  // A null condition renders no ON, as a CROSS join needs.
  cross->Joins.push_back({"CROSS", Table("t2"), nullptr});
  cross->Joins.push_back({"INNER", Table("t3", "x"), Bin(Col("x", "a"), "<>", Col("t1", "a"))});

  // A TableRef with no name and a subquery renders the subquery in parentheses, with " AS s" only
  // when an alias is given.
  auto sub = std::make_shared<TableRef>("", "s", Select({{Col("a"), ""}}, "r"));
  auto unaliased = std::make_shared<TableRef>("", "", Select({{Col("a"), ""}}, "r"));
  auto from_sub = Select({{Col("s", "a"), ""}});
  from_sub->From = sub;

  auto limit_only = Select({{Col("a"), ""}}, "t");
  // A null offset leaves out OFFSET entirely.
  limit_only->Limit = LimitClause{Num("3"), nullptr};

  ExpectRenderings({
      {cross->String(), "SELECT * FROM t1 CROSS JOIN t2 INNER JOIN t3 AS x ON (x.a <> t1.a)"},
      {sub->String(), "(SELECT a FROM r) AS s"},
      {unaliased->String(), "(SELECT a FROM r)"},
      {from_sub->String(), "SELECT s.a FROM (SELECT a FROM r) AS s"},
      {limit_only->String(), "SELECT a FROM t LIMIT 3"},
      {Select({{Num("1"), ""}})->String(), "SELECT 1"},
      {(SelectItem{Star("t"), ""}).String(), "t.*"},
      {(SelectItem{Star("t"), "all_t"}).String(), "t.* AS all_t"},
      {(OrderByItem{Col("a"), "ASC"}).String(), "a ASC"},
      {(LimitClause{Num("1"), Num("0")}).String(), "LIMIT 1 OFFSET 0"},
      {(WithClause{{{"a", Select({{Num("1"), ""}}), {}}, {"b", Select({{Num("2"), ""}}), {}}}}).String(),
       "WITH a AS (SELECT 1), b AS (SELECT 2)"},
      {(UnionClause{"UNION ALL", Select({{Col("a"), ""}}, "t")}).String(),
       "UNION ALL SELECT a FROM t"},
  });
}

TEST(AstTest, Literals) {
  // Quotes and backslashes are both doubled inside single quotes. For example, the two characters
  // backslash and quote become '\\''': an opening quote, two backslashes, two quotes and a closing
  // quote. For a Literal built from a Value, the value decides the text: a null renders NULL even
  // with type "string".
  ExpectRenderings({
      {NewNullLiteral()->String(), "NULL"},
      {NewBoolLiteral(true)->String(), "true"},
      {NewBoolLiteral(false)->String(), "false"},
      {NewNumberLiteral("42")->String(), "42"},
      {NewFloatLiteral("1.50")->String(), "1.50"},  // the token text, not a converted number
      {NewFloatLiteral("1e-3")->String(), "1e-3"},
      {Str("it's")->String(), "'it''s'"},
      {Str("a\\b")->String(), "'a\\\\b'"},
      {Str("\\'")->String(), "'\\\\'''"},
      {Str("")->String(), "''"},
      {Literal(Value::Null(), "string").String(), "NULL"},
      {Literal(Value::Float(2.5), "float").String(), "2.5"},
  });
}

TEST(AstTest, Expressions) {
  // An empty list together with a subquery renders the subquery in the parentheses after IN.
  auto in_select = std::make_shared<InExpr>(Col("x"), std::vector<NodePtr>{},
                                            Select({{Col("y"), ""}}, "s"), false);
  // A null operand makes a searched CASE; the simple form below has an operand and no ELSE, so no
  // ELSE is rendered.
  auto case_searched = std::make_shared<CaseExpr>(
      nullptr, std::vector<WhenClause>{{Bin(Col("a"), ">", Num("1")), Str("big")}}, Str("small"));
  auto case_simple = std::make_shared<CaseExpr>(
      Col("a"), std::vector<WhenClause>{{Num("1"), Str("one")}, {Num("2"), Str("two")}}, nullptr);
  ExpectRenderings({
      {Bin(Un("-", Col("price")), "*", Num("2"))->String(), "(-price * 2)"},
      {Bin(Bin(Num("1"), "+", Bin(Num("2"), "*", Num("3"))), "-", Num("4"))->String(),
       "((1 + (2 * 3)) - 4)"},
      {Un("NOT", Un("NOT", Col("a")))->String(), "NOT NOT a"},
      {Un("NOT", Bin(Col("a"), "=", Col("b")))->String(), "NOT (a = b)"},
      {Un("~", Col("x"))->String(), "~x"},
      {Un("-", Num("5"))->String(), "-5"},
      {Col("t", "DATE")->String(), "t.DATE"},
      {Star()->String(), "*"},
      {Star("t")->String(), "t.*"},
      {Call("COUNT", {Star()})->String(), "COUNT(*)"},
      {Call("COUNT", {Col("city")}, true)->String(), "COUNT(DISTINCT city)"},
      {Call("COUNT", {})->String(), "COUNT()"},
      {Call("substr", {Col("name"), Num("1"), Num("2")})->String(), "substr(name, 1, 2)"},
      {InExpr(Col("x"), {Num("1"), Num("2")}, nullptr, true).String(), "x NOT IN (1, 2)"},
      {in_select->String(), "x IN (SELECT y FROM s)"},
      {BetweenExpr(Col("x"), Num("1"), Num("10"), false).String(), "x BETWEEN 1 AND 10"},
      {BetweenExpr(Col("x"), Num("1"), Bin(Col("y"), "+", Num("1")), true).String(),
       "x NOT BETWEEN 1 AND (y + 1)"},
      {IsNullExpr(Col("x"), false).String(), "x IS NULL"},
      {IsNullExpr(Col("x"), true).String(), "x IS NOT NULL"},
      {LikeExpr(Col("name"), Str("a%"), false).String(), "name LIKE 'a%'"},
      {LikeExpr(Col("name"), Str("a%"), true).String(), "name NOT LIKE 'a%'"},
      {CastExpr(Col("x"), "INT64").String(), "CAST(x AS INT64)"},
      {CastExpr(Bin(Col("x"), "+", Num("1")), "Text").String(), "CAST((x + 1) AS Text)"},
      {case_searched->String(), "CASE WHEN (a > 1) THEN 'big' ELSE 'small' END"},
      {case_simple->String(), "CASE a WHEN 1 THEN 'one' WHEN 2 THEN 'two' END"},
      {CaseExpr().String(), "CASE END"},
      {(WhenClause{Col("c"), NewNullLiteral()}).String(), "WHEN c THEN NULL"},
      // A NOT or comparison form under AND/OR needs no parentheses: it reads back as is.
      {Bin(Un("NOT", Col("a")), "OR", std::make_shared<IsNullExpr>(Col("b"), false))->String(),
       "(NOT a OR b IS NULL)"},
      {Un("NOT", std::make_shared<InExpr>(Col("x"), std::vector<NodePtr>{Num("1")}, nullptr,
                                          false))
           ->String(),
       "NOT x IN (1)"},
  });
}

// Forms that only come from parenthesised input: without the parentheses they would read
// back as a different tree, or not at all ("--a" starts a comment).
TEST(AstTest, LooseOperandsKeepTheirParentheses) {
  // Nodes are shared_ptr, so the same subtrees can appear in several cases and several places
  // within one tree.
  auto is_null = std::make_shared<IsNullExpr>(Col("x"), false);
  auto like = std::make_shared<LikeExpr>(Col("a"), Col("b"), false);
  ExpectRenderings({
      {Bin(is_null, "=", NewBoolLiteral(true))->String(), "((x IS NULL) = true)"},
      {Bin(Un("NOT", Col("a")), "=", Col("b"))->String(), "((NOT a) = b)"},
      {Bin(Col("a"), "+", like)->String(), "(a + (a LIKE b))"},
      {Un("-", Un("-", Col("a")))->String(), "-(-a)"},
      {Un("-", Un("NOT", Col("a")))->String(), "-(NOT a)"},
      {Un("NOT", Un("-", Col("a")))->String(), "NOT -a"},
      {Bin(Un("-", Col("a")), "*", Un("~", Col("b")))->String(), "(-a * ~b)"},
      {BetweenExpr(Col("x"), like, is_null, false).String(),
       "x BETWEEN (a LIKE b) AND (x IS NULL)"},
      {LikeExpr(like, Un("NOT", Col("p")), true).String(), "(a LIKE b) NOT LIKE (NOT p)"},
      {IsNullExpr(is_null, true).String(), "(x IS NULL) IS NOT NULL"},
      {InExpr(is_null, {is_null}, nullptr, false).String(), "(x IS NULL) IN (x IS NULL)"},
      {Call("f", {is_null, Un("NOT", Col("a"))})->String(), "f(x IS NULL, NOT a)"},
  });
}

TEST(AstTest, TableAndDatabaseStatements) {
  CreateTableStatement create;
  create.IfNotExists = true;
  create.Name = "t";
  create.Columns = {std::make_shared<ColumnDef>("id", "INT64", false),
                    std::make_shared<ColumnDef>("name", "STRING", true, Str("x"))};
  // The engine is added after the column list as "ENGINE = MERGETREE".
  create.Engine = "MERGETREE";
  CreateTableStatement plain;
  plain.Name = "u";
  plain.Columns = {std::make_shared<ColumnDef>("a", "Text", true)};

  InsertStatement insert;
  insert.Table = "users";
  insert.Values = {{Num("1"), Str("Alice"), Num("25")}, {Num("2"), NewNullLiteral(), Un("-", Num("3"))}};
  InsertStatement insert_select;
  insert_select.Table = "t";
  insert_select.Columns = {"a", "b"};
  insert_select.Select = Select({{Col("a"), ""}, {Col("b"), ""}}, "s");
  InsertStatement insert_bare;
  // With neither rows nor a query, this pins the output "INSERT INTO t VALUES ", trailing space
  // included.
  insert_bare.Table = "t";

  DropTableStatement drop_table;
  drop_table.IfExists = true;
  drop_table.Name = "t";
  CreateDatabaseStatement create_db;
  create_db.Name = "shop";
  CreateDatabaseStatement create_db_if;
  create_db_if.IfNotExists = true;
  create_db_if.Name = "shop";
  DropDatabaseStatement drop_db;
  drop_db.Name = "shop";
  DropDatabaseStatement drop_db_if;
  drop_db_if.IfExists = true;
  drop_db_if.Name = "shop";
  UseStatement use;
  use.Name = "shop";
  ShowStatement show;
  show.ShowType = "TABLES";
  ExplainStatement explain;
  explain.Statement = Select({{Star(), ""}}, "t");

  ExpectRenderings({
      {create.String(),
       "CREATE TABLE IF NOT EXISTS t (id INT64 NOT NULL, name STRING NULL DEFAULT 'x') "
       "ENGINE = MERGETREE"},
      {plain.String(), "CREATE TABLE u (a Text NULL)"},
      {insert.String(), "INSERT INTO users VALUES (1, 'Alice', 25), (2, NULL, -3)"},
      {insert_select.String(), "INSERT INTO t (a, b) SELECT a, b FROM s"},
      {insert_bare.String(), "INSERT INTO t VALUES "},
      {drop_table.String(), "DROP TABLE IF EXISTS t"},
      {create_db.String(), "CREATE DATABASE shop"},
      {create_db_if.String(), "CREATE DATABASE IF NOT EXISTS shop"},
      {drop_db.String(), "DROP DATABASE shop"},
      {drop_db_if.String(), "DROP DATABASE IF EXISTS shop"},
      {use.String(), "USE shop"},
      {show.String(), "SHOW TABLES"},
      {explain.String(), "EXPLAIN SELECT * FROM t"},
  });
}

TEST(AstTest, ViewStatements) {
  CreateViewStatement view;
  view.Database = "sales";
  view.ViewName = "v";
  view.Query = Select({{Star(), ""}}, "t");
  // The plain view's text is taken from the rendered tree; the views below render QueryText as
  // given, with no tree behind it.
  view.QueryText = view.Query->String();
  CreateMaterializedViewStatement mv;
  mv.ViewName = "mv";
  // TargetTable renders as "TO totals"; mv_plain has none, so TO is left out.
  mv.TargetTable = "totals";
  mv.QueryText = "SELECT city, COUNT(*) FROM t GROUP BY city";
  CreateMaterializedViewStatement mv_plain;
  mv_plain.Database = "db";
  mv_plain.ViewName = "mv";
  mv_plain.QueryText = "SELECT 1";
  CreateLiveViewStatement live;
  live.ViewName = "lv";
  live.QueryText = "SELECT a FROM t";
  DropViewStatement drop;
  drop.IfExists = true;
  drop.Database = "sales";
  drop.ViewName = "mv";
  DropViewStatement drop_plain;
  drop_plain.ViewName = "v";
  RefreshMaterializedViewStatement refresh;
  refresh.ViewName = "mv";
  RefreshMaterializedViewStatement refresh_db;
  refresh_db.Database = "d";
  refresh_db.ViewName = "mv";

  ExpectRenderings({
      {view.String(), "CREATE VIEW sales.v AS SELECT * FROM t"},
      {mv.String(), "CREATE MATERIALIZED VIEW mv TO totals AS SELECT city, COUNT(*) FROM t GROUP BY city"},
      {mv_plain.String(), "CREATE MATERIALIZED VIEW db.mv AS SELECT 1"},
      {live.String(), "CREATE LIVE VIEW lv AS SELECT a FROM t"},
      {drop.String(), "DROP VIEW IF EXISTS sales.mv"},
      {drop_plain.String(), "DROP VIEW v"},
      {refresh.String(), "REFRESH MATERIALIZED VIEW mv"},
      {refresh_db.String(), "REFRESH MATERIALIZED VIEW d.mv"},
  });
}

TEST(AstTest, FunctionStatements) {
  CreateFunctionStatement sql_fn;
  sql_fn.FunctionName = "f";
  sql_fn.UDFType = "SQL";
  sql_fn.SQLExpression = "a + b";
  sql_fn.Arguments = {{"a", "INT64", ""}, {"b", "INT64", ""}};
  sql_fn.ReturnType = "INT64";
  // IsPersisted, IfNotExists and Comment do not show in the expected rendering below; only the
  // name, arguments, return type and body do.
  sql_fn.IsPersisted = true;
  sql_fn.IfNotExists = true;
  sql_fn.Comment = "adds";

  CreateFunctionStatement http_fn;
  http_fn.Database = "db";
  http_fn.FunctionName = "geo";
  http_fn.UDFType = "HTTP";
  http_fn.HTTPURL = "http://localhost:8080/geo";
  // HTTPMethod does not appear in the rendering. An empty return type leaves two spaces after
  // RETURNS.
  http_fn.HTTPMethod = "GET";

  CreateFunctionStatement exec_fn;
  exec_fn.FunctionName = "tool";
  exec_fn.UDFType = "EXECUTABLE";
  exec_fn.Executable = "/usr/local/bin/tool";
  exec_fn.Arguments = {{"x", "STRING", ""}};
  exec_fn.ReturnType = "STRING";

  CreateFunctionStatement odd_fn;
  odd_fn.FunctionName = "g";
  // An unrecognised UDFType renders nothing after RETURNS, so the SQLExpression set here does not
  // appear.
  odd_fn.UDFType = "JS";
  odd_fn.SQLExpression = "ignored";

  DropFunctionStatement drop;
  drop.IfExists = true;
  drop.Database = "db1";
  drop.FunctionName = "f";
  DropFunctionStatement drop_plain;
  drop_plain.FunctionName = "f";

  ExpectRenderings({
      {sql_fn.String(), "CREATE FUNCTION f(a INT64, b INT64) RETURNS INT64 AS a + b"},
      {http_fn.String(), "CREATE FUNCTION db.geo() RETURNS  HTTP http://localhost:8080/geo"},
      {exec_fn.String(), "CREATE FUNCTION tool(x STRING) RETURNS STRING EXECUTABLE /usr/local/bin/tool"},
      {odd_fn.String(), "CREATE FUNCTION g() RETURNS "},
      {drop.String(), "DROP FUNCTION IF EXISTS db1.f"},
      {drop_plain.String(), "DROP FUNCTION f"},
  });
}

TEST(AstTest, ExecutorOnlyNodes) {
  WindowFunction row_number;
  row_number.FunctionName = "ROW_NUMBER";
  // The three parts are the PARTITION BY list, the ORDER BY items and an optional frame; nullopt
  // leaves the frame out.
  row_number.Over.Window = WindowDefinition{{Col("dept")}, {{Col("salary"), "DESC"}}, std::nullopt};

  WindowFunction running;
  running.FunctionName = "SUM";
  running.Arguments = {Col("x")};
  running.Over.Window =
      WindowDefinition{{}, {{Col("d"), ""}}, WindowFrame{"ROWS", "PRECEDING", Num("2"), "CURRENT ROW", nullptr}};

  WindowFunction named;
  named.FunctionName = "RANK";
  // A named window renders as "OVER w", without parentheses.
  named.Over.WindowName = "w";

  ExpectRenderings({
      {row_number.String(), "ROW_NUMBER() OVER (PARTITION BY dept ORDER BY salary DESC)"},
      {running.String(), "SUM(x) OVER (ORDER BY d ROWS BETWEEN 2 PRECEDING AND CURRENT ROW)"},
      {named.String(), "RANK() OVER w"},
      {(WindowFrame{"RANGE", "UNBOUNDED PRECEDING", nullptr, "", nullptr}).String(),
       "RANGE UNBOUNDED PRECEDING"},
      {(OverClause{}).String(), "()"},
      {SubqueryExpr(Select({{Num("1"), ""}})).String(), "(SELECT 1)"},
  });
}

}  // namespace
}  // namespace brevault::sql
