// The nested-loop join with typed values, the window evaluator and the in-memory executor.

#include <gtest/gtest.h>

#include "engine/exec/executor.h"
#include "engine/exec/nested_loop_join.h"
#include "engine/exec/test_tables.h"
#include "engine/exec/window_evaluator.h"

namespace brevault::engine::exec {
namespace {

using namespace testing;

// --- Nested-loop join -----------------------------------------------------------------

std::vector<join::RowPtr> TypedRows(std::initializer_list<std::vector<Value>> rows) {
  // Converts each cell with join::ValueFromInterface and wraps each converted row with
  // join::NewRow.
  std::vector<join::RowPtr> out;
  for (const auto& row : rows) {
    std::vector<join::Value> values;
    for (const Value& cell : row) values.push_back(join::ValueFromInterface(cell));
    out.push_back(join::NewRow(std::move(values)));
  }
  return out;
}

// Writes rows in result order, separated by spaces, each as its cells' interface text in
// parentheses. For example, cells 2, "a", 2 give "(2,a,2)", and a null cell gives "<nil>".
std::string RenderTyped(const join::JoinResult& result) {
  std::string out;
  for (const join::RowPtr& row : result.Rows) {
    if (!out.empty()) out += " ";
    out += "(";
    for (std::size_t i = 0; i < row->Values.size(); ++i) out += (i ? "," : "") + row->Values[i].ToInterface().ToText();
    out += ")";
  }
  return out;
}

// Reads one variable of its context.
class VariableExpr final : public join::Expression {
 public:
  explicit VariableExpr(std::string name) : name_(std::move(name)) {}
  // An unset variable evaluates to null, not to an error.
  Result<join::Value> Evaluate(join::Context& context) const override {
    const join::Value* value = context.GetVariable(name_);
    return value ? *value : join::NullValue();
  }

 private:
  std::string name_;
};

TEST(NestedLoopJoinTest, KindsAndPadding) {
  auto left = TypedRows({{I(1)}, {I(2)}, {I(3)}});
  auto right = TypedRows({{T("a"), I(2)}, {T("b"), I(3)}});
  join::Context ctx;
  struct Case {
    join::JoinType type;
    std::string expected;
  };
  // Matches: left 2 with right a, left 3 with right b.
  auto predicate = [&](std::size_t l, std::size_t r) -> Result<bool> {
    // Indexes into the `left` and `right` lists directly: left column 0 against right column 1,
    // compared by their Int fields.
    return left[l]->Values[0].Int == right[r]->Values[1].Int;
  };
  using enum join::JoinType;
  // Inner and left joins give the left cells, then the right ones. The left join puts its padded,
  // unmatched left row after the matched rows. Semi and anti joins give the left cells only.
  for (const Case& c : std::initializer_list<Case>{
           {JoinInner, "(2,a,2) (3,b,3)"},
           {JoinLeft, "(2,a,2) (3,b,3) (1,<nil>,<nil>)"},
           {JoinSemi, "(2) (3)"},
           {JoinAnti, "(1)"},
       }) {
    // The join is built with no condition; SetRowPredicate then decides which pairs match.
    join::NestedLoopJoin nested(c.type, nullptr);
    nested.SetRowPredicate(predicate);
    Result<join::JoinResult> result = nested.Execute(left, right, ctx, ctx);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(RenderTyped(*result), c.expected);
  }
  // Without a condition every pair matches, left-major.
  join::NestedLoopJoin cross(JoinCross, nullptr);
  EXPECT_EQ(RenderTyped(*cross.Execute(TypedRows({{I(1)}, {I(2)}}), right, ctx, ctx)),
            "(1,a,2) (1,b,3) (2,a,2) (2,b,3)");
  // Right and full joins pad with the other side's width, even when that side is empty.
  join::NestedLoopJoin full(JoinFull, nullptr);
  // Widths 1 and 2 set how many nulls pad each side. With a predicate that never holds, the full
  // join gives the padded left row first, then every right row padded on the left.
  full.SetInputWidths(1, 2);
  full.SetRowPredicate([](std::size_t, std::size_t) -> Result<bool> { return false; });
  EXPECT_EQ(RenderTyped(*full.Execute(TypedRows({{I(1)}}), right, ctx, ctx)),
            "(1,<nil>,<nil>) (<nil>,a,2) (<nil>,b,3)");
  join::NestedLoopJoin left_empty(JoinLeft, nullptr);
  left_empty.SetInputWidths(1, 2);
  // The right side is empty, so the pad width can only come from SetInputWidths.
  EXPECT_EQ(RenderTyped(*left_empty.Execute(TypedRows({{I(1)}}), {}, ctx, ctx)), "(1,<nil>,<nil>)");
}

TEST(NestedLoopJoinTest, ConditionsCompareAsWhereDoes) {
  join::Context left_ctx, right_ctx;
  // The two sides evaluate in separate contexts: x lives only in the left one, y only in the right
  // one. The integer 1 then meets the float 1.0.
  left_ctx.SetVariable("x", join::ValueFromInterface(I(1)));
  right_ctx.SetVariable("y", join::ValueFromInterface(F(1.0)));
  auto condition = std::make_shared<join::JoinCondition>();
  condition->LeftExprs.push_back(std::make_shared<VariableExpr>("x"));
  condition->RightExprs.push_back(std::make_shared<VariableExpr>("y"));
  condition->Operator = "=";
  join::NestedLoopJoin nested(join::JoinType::JoinInner, condition);
  auto one = TypedRows({{I(1)}});
  // With "=", integer 1 and float 1.0 match, so the single pair joins.
  EXPECT_EQ(nested.Execute(one, one, left_ctx, right_ctx)->RowCount(), 1U);

  // Execute refuses "<>" as a join operator, although CompareValues below accepts "!=".
  condition->Operator = "<>";
  Result<join::JoinResult> refused = nested.Execute(one, one, left_ctx, right_ctx);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "unsupported operator: <>");
  condition->Operator = "=";
  // One left expression and no right expression fails before any row is compared.
  condition->RightExprs.clear();
  EXPECT_EQ(nested.Execute(one, one, left_ctx, right_ctx).error().Message(), "left and right expression count mismatch");

  struct Case {
    Value a, b;
    std::string op;
    bool holds;
  };
  // Two nulls compare equal here, a null against a number gives false, text compares as text ("b"
  // > "a"), and 10 > 9 compares as numbers, not as text.
  for (const Case& c : std::initializer_list<Case>{
           {I(1), F(1.0), "=", true},   {I(1), F(1.0), "!=", false}, {I(1), F(1.5), "<", true},
           {I(2), F(1.5), ">=", true},  {N(), I(5), ">", false},     {N(), N(), "=", true},
           {T("b"), T("a"), ">", true}, {I(10), I(9), ">", true},
       }) {
    SCOPED_TRACE(c.a.ToText() + " " + c.op + " " + c.b.ToText());
    EXPECT_EQ(*join::CompareValues(join::ValueFromInterface(c.a), join::ValueFromInterface(c.b), c.op), c.holds);
  }
  // A list value has no join type and converts to TypeNull.
  EXPECT_EQ(join::ValueFromInterface(Value::List({I(1)})).Type, join::DataType::TypeNull);
  EXPECT_EQ(join::ValueFromInterface(F(2.5)).Type, join::DataType::TypeFloat64);
}

// --- Window functions ---------------------------------------------------------------

std::shared_ptr<storage::SimpleTable> Table(std::vector<std::string> columns, std::vector<Row> rows) {
  FakeTables tables;
  tables.Add("w", std::move(columns), std::move(rows));
  return tables.Get("w");
}

// The result column is always "r". The spec is the partition columns, the ORDER BY columns and a
// per-column descending flag, which defaults to empty (ascending).
window::WindowFunction Fn(window::WindowFunctionType type, std::vector<std::string> args, std::vector<std::string> partition,
                          std::vector<std::string> order, std::vector<bool> desc = {}) {
  window::WindowFunction fn;
  fn.FunctionType = type;
  fn.Arguments = std::move(args);
  fn.ResultColumn = "r";
  fn.WindowSpec = {std::move(partition), std::move(order), std::move(desc)};
  return fn;
}

// The result column of each row, in table order.
std::string Evaluate(const std::shared_ptr<storage::SimpleTable>& table, window::WindowFunction fn) {
  // Results are listed in table order, not window order, so each number is read against the row at
  // that position.
  window::WindowEvaluator evaluator(table->Schema, {std::make_shared<window::WindowFunction>(std::move(fn))});
  auto result = evaluator.EvaluateWindowFunctions(table);
  std::string out;
  for (const Row& row : (*result)->Rows) out += (out.empty() ? "" : " ") + row.back().ToText();
  return out;
}

TEST(WindowEvaluatorTest, NumberingRanksAndTiles) {
  using enum window::WindowFunctionType;
  auto values = Table({"v", "g"}, {{I(3), T("a")}, {I(1), T("b")}, {I(2), T("a")}});
  EXPECT_EQ(Evaluate(values, Fn(WindowFuncRowNumber, {}, {}, {})), "1 2 3");
  // Descending on v: 3 gets 1, 2 gets 2 and 1 gets 3, so the table order 3,1,2 reads "1 3 2".
  EXPECT_EQ(Evaluate(values, Fn(WindowFuncRowNumber, {}, {}, {"v"}, {true})), "1 3 2");
  // Partition "a" holds v=3 and v=2, so 2 gets 1 and 3 gets 2. The lone "b" row gets 1.
  EXPECT_EQ(Evaluate(values, Fn(WindowFuncRowNumber, {}, {"g"}, {"v"})), "2 1 1");
  // An unknown ORDER BY or PARTITION BY column is ignored rather than failing: table order stays,
  // and all three rows form one partition.
  EXPECT_EQ(Evaluate(values, Fn(WindowFuncRowNumber, {}, {}, {"nope"})), "1 2 3");
  EXPECT_EQ(Evaluate(values, Fn(WindowFuncCount, {}, {"nope"}, {})), "3 3 3");

  // Peers are rows equal in the ORDER BY columns, whatever their other columns.
  auto ties = Table({"v", "other"}, {{I(5), T("x")}, {I(5), T("y")}, {I(7), T("z")}});
  // RANK skips past the tie (1 1 3), while DENSE_RANK does not (1 1 2).
  EXPECT_EQ(Evaluate(ties, Fn(WindowFuncRank, {}, {}, {"v"})), "1 1 3");
  EXPECT_EQ(Evaluate(ties, Fn(WindowFuncDenseRank, {}, {}, {"v"})), "1 1 2");

  // Integers and floats order by value; nulls come first.
  auto mixed = Table({"v"}, {{I(2)}, {F(1.5)}, {N()}, {I(1)}});
  // Sorted, the rows are null, 1, 1.5 and 2. In table order (2, 1.5, null, 1) that reads 4 3 1 2.
  EXPECT_EQ(Evaluate(mixed, Fn(WindowFuncRowNumber, {}, {}, {"v"})), "4 3 1 2");

  std::vector<Row> ten;
  for (int i = 0; i < 10; ++i) ten.push_back({I(i)});
  auto tiles = Fn(WindowFuncNtile, {}, {}, {"v"});
  tiles.NumBuckets = 3;
  // 10 rows in 3 buckets give sizes 4, 3 and 3: the first bucket takes the remainder.
  EXPECT_EQ(Evaluate(Table({"v"}, ten), tiles), "1 1 1 1 2 2 2 3 3 3");
  tiles.NumBuckets = 5;
  // With more buckets than rows, each row gets its own bucket.
  EXPECT_EQ(Evaluate(Table({"v"}, {{I(1)}, {I(2)}}), tiles), "1 2");
  tiles.NumBuckets = 0;
  // Zero buckets give null rather than an error.
  EXPECT_EQ(Evaluate(Table({"v"}, {{I(1)}}), tiles), "<nil>");
}

TEST(WindowEvaluatorTest, AggregatesOverPartitions) {
  using enum window::WindowFunctionType;
  // Partition "a" holds 4, "x"-free numbers 2 and a null; partition "b" holds only the texts "x"
  // and "y".
  auto table = Table({"g", "v"}, {{T("a"), I(4)}, {T("b"), T("x")}, {T("a"), I(2)}, {T("a"), N()}, {T("b"), T("y")}});
  // SUM over "a" is 4+2=6, skipping the null. "b" has no number and sums to 0, while AVG there is
  // null. AVG of "a" is 6/2=3, so the null is not counted.
  EXPECT_EQ(Evaluate(table, Fn(WindowFuncSum, {"v"}, {"g"}, {})), "6 0 6 6 0");
  EXPECT_EQ(Evaluate(table, Fn(WindowFuncAvg, {"v"}, {"g"}, {})), "3 <nil> 3 3 <nil>");
  // COUNT with no argument counts rows, nulls included: 3 for "a" and 2 for "b".
  EXPECT_EQ(Evaluate(table, Fn(WindowFuncCount, {}, {"g"}, {})), "3 2 3 3 2");
  EXPECT_EQ(Evaluate(table, Fn(WindowFuncMin, {"v"}, {"g"}, {})), "2 x 2 2 x");
  // With no ORDER BY, LAG takes the previous row of the partition in table order. Row 2 ("a") gets
  // 4, row 3 gets 2 and row 4 ("b") gets "x".
  EXPECT_EQ(Evaluate(table, Fn(WindowFuncLag, {"v"}, {"g"}, {})), "<nil> <nil> 4 2 x");

  window::WindowEvaluator evaluator(table->Schema, {std::make_shared<window::WindowFunction>(Fn(WindowFuncSum, {"v"}, {}, {}))});
  auto result = evaluator.EvaluateWindowFunctions(table);
  // SUM's result column is typed Float64 even though every input is an integer.
  EXPECT_EQ((*result)->Schema->Columns.back()->DataType, "Float64");
  EXPECT_EQ(table->Schema->Columns.size(), 2U);  // the input is not changed
  window::WindowEvaluator none(table->Schema, {});
  // With no window functions, the input table itself is returned.
  EXPECT_EQ(*none.EvaluateWindowFunctions(table), table);
}

// --- In-memory executor ---------------------------------------------------------------

std::shared_ptr<sql::SelectStatement> Parse(const std::string& text) {
  // Returns the parsed statement as a SelectStatement; the parse result is dereferenced without a
  // check.
  return std::dynamic_pointer_cast<sql::SelectStatement>(*sql::ParseSQL(text));
}

// Renders as the header line, then one line per row, cells joined by "|", for example
// "name|r\na|2".
std::string Render(const storage::SimpleTable& table) {
  ResultSet result;
  for (const auto& column : table.Schema->Columns) result.columns.push_back(column->Name);
  result.rows = table.Rows;
  return testing::Render(result);
}

TEST(ExecutorTest, WithSubqueriesWindowsAndUnion) {
  FakeTables fixtures;
  fixtures.Add("staff", {"name", "dept", "pay"},
               {{T("a"), T("x"), I(10)}, {T("b"), T("x"), I(30)}, {T("c"), T("y"), I(20)}});
  auto ctx = std::make_shared<ExecutionContext>();
  // Registering fixtures as CTE tables is how this executor finds its base tables, since FROM only
  // reads registered names.
  ctx->RegisterCTE("staff", fixtures.Get("staff"));
  Executor executor(ctx);

  // WITH rich AS (SELECT name, pay FROM staff WHERE pay > 15) SELECT ... FROM rich
  sql::SelectStatement with_query = *Parse("SELECT name FROM rich ORDER BY name");
  // WITH is attached to the AST directly: only staff rows with pay above 15 (b with 30, c with 20)
  // end up in "rich".
  with_query.With = sql::WithClause{{sql::CTEDef{"rich", Parse("SELECT name, pay FROM staff WHERE pay > 15")}}};
  auto result = executor.ExecuteSelect(with_query);
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  EXPECT_EQ(Render(**result), "name\nb\nc");
  // The WITH table stays registered for later queries.
  EXPECT_EQ(Render(**executor.ExecuteSelect(*Parse("SELECT COUNT(*) FROM rich"))), "COUNT(*)\n2");

  // RANK() OVER (PARTITION BY dept ORDER BY pay DESC)
  auto rank = std::make_shared<sql::WindowFunction>();
  rank->FunctionName = "RANK";
  // PARTITION BY dept, ORDER BY pay DESC, and no frame.
  rank->Over.WindowSpec = sql::WindowSpec{{std::make_shared<sql::ColumnRef>("", "dept")},
                                          {sql::OrderByItem{std::make_shared<sql::ColumnRef>("", "pay"), "DESC"}},
                                          std::nullopt};
  sql::SelectStatement ranked = *Parse("SELECT name FROM staff ORDER BY name");
  ranked.SelectList.push_back(sql::SelectItem{rank, "r"});
  // In dept x, b (30) ranks 1 and a (10) ranks 2; c is alone in y. The outer ORDER BY name then
  // lists a, b, c.
  EXPECT_EQ(Render(**executor.ExecuteSelect(ranked)), "name|r\na|2\nb|1\nc|1");

  sql::SelectStatement united = *Parse("SELECT dept FROM staff");
  // The right side matches no row (pay > 100), so UNION only removes duplicates from the left: x,
  // x, y becomes x, y. UNION ALL keeps all 3.
  united.Union = sql::UnionClause{"UNION", Parse("SELECT dept FROM staff WHERE pay > 100")};
  EXPECT_EQ(Render(**executor.ExecuteSelect(united)), "dept\nx\ny");
  united.Union->Type = "UNION ALL";
  EXPECT_EQ((*executor.ExecuteSelect(united))->RowCount, 3);

  // The subquery keeps pay 10 and 20; ORDER BY with OFFSET 1 LIMIT 1 leaves 20.
  auto sub = executor.ExecuteSelect(*Parse("SELECT s.pay FROM (SELECT pay FROM staff WHERE pay < 25) AS s ORDER BY s.pay LIMIT 1 OFFSET 1"));
  ASSERT_TRUE(sub.has_value()) << sub.error().Message();
  EXPECT_EQ(Render(**sub), "s.pay\n20");
  // The result table is named after the FROM alias "s", and its column reads "s.pay".
  EXPECT_EQ((*sub)->Schema->Name, "s");

  struct Case {
    std::string sql;
    std::string error;
  };
  // Errors from the executor's own stages come unprefixed at top level, while a FROM subquery's
  // error gains the "execute subquery: " prefix.
  for (const Case& c : std::initializer_list<Case>{
           {"SELECT 1", "FROM clause is required"},
           {"SELECT * FROM nowhere", "table nowhere not found"},
           {"SELECT * FROM (SELECT * FROM nowhere) AS s", "execute subquery: table nowhere not found"},
       }) {
    auto failed = executor.ExecuteSelect(*Parse(c.sql));
    ASSERT_FALSE(failed.has_value()) << c.sql;
    EXPECT_EQ(failed.error().Message(), c.error);
  }
  sql::SelectStatement bad_cte = *Parse("SELECT * FROM staff");
  bad_cte.With = sql::WithClause{{sql::CTEDef{"q", Parse("SELECT * FROM nowhere")}}};
  // A failing WITH definition fails the whole query with its name in the prefix, before the main
  // query runs.
  EXPECT_EQ(executor.ExecuteSelect(bad_cte).error().Message(), "execute CTE q: table nowhere not found");
  sql::SelectStatement bad_union = *Parse("SELECT dept FROM staff");
  bad_union.Union = sql::UnionClause{"UNION", Parse("SELECT x FROM nowhere")};
  // The UNION's right side runs after the left and wraps its error in its own prefix.
  EXPECT_EQ(executor.ExecuteSelect(bad_union).error().Message(), "execute UNION right side: table nowhere not found");
}

}  // namespace
}  // namespace brevault::engine::exec
