// Table scans.

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <ranges>
#include <span>
#include <type_traits>

#include "engine/exec/operators.h"
#include "engine/expr/compare.h"
#include "engine/expr/like.h"
#include "engine/plan/expr_tools.h"

namespace brevault::engine::exec {
namespace {

std::string_view flipped(std::string_view op) {
  if (op == "<") return ">";
  if (op == "<=") return ">=";
  if (op == ">") return "<";
  if (op == ">=") return "<=";
  return op;
}

// At most this many key values are looked up; a scan fixing more reads the whole table.
constexpr std::size_t kMaxLookupTuples = 4096;

// The constants `predicate` fixes column `name` of the scan to: `name = constant`
// (either way round) or `name IN (constants)`.
std::optional<std::vector<Value>> fixedValues(const sql::Node& predicate, const plan::ScanPlan& scan,
                                              const std::string& name) {
  const ColumnSlot slot{scan.Qualifier(), name};
  auto names = [&](const sql::Node* node) {
    if (node == nullptr || node->Type() != sql::NodeType::NodeColumnRef) return false;
    const auto& ref = static_cast<const sql::ColumnRef&>(*node);
    return SlotMatches(slot, ref.Table, ref.Name);
  };
  // A null constant is left to the scan: "= NULL" picks the rows holding null, which no
  // index holds.
  auto literal = [](const sql::Node* node) -> const sql::Literal* {
    if (node == nullptr || node->Type() != sql::NodeType::NodeLiteral) return nullptr;
    const auto* constant = static_cast<const sql::Literal*>(node);
    return LiteralValue(*constant).IsNull() ? nullptr : constant;
  };
  if (predicate.Type() == sql::NodeType::NodeBinaryExpr) {
    const auto& expr = static_cast<const sql::BinaryExpr&>(predicate);
    if (expr.Operator != "=") return std::nullopt;
    const sql::Literal* constant = nullptr;
    if (names(expr.Left.get())) {
      constant = literal(expr.Right.get());
    } else if (names(expr.Right.get())) {
      constant = literal(expr.Left.get());
    }
    if (constant == nullptr) return std::nullopt;
    return std::vector<Value>{LiteralValue(*constant)};
  }
  if (predicate.Type() == sql::NodeType::NodeInExpr) {
    const auto& in = static_cast<const sql::InExpr&>(predicate);
    if (in.Negate || in.Select != nullptr || !names(in.Expr.get())) return std::nullopt;
    std::vector<Value> values;
    for (const sql::NodePtr& item : in.Values) {
      const sql::Literal* constant = literal(item.get());
      if (constant == nullptr) return std::nullopt;
      values.push_back(LiteralValue(*constant));
    }
    return values;
  }
  return std::nullopt;
}

enum class TestOp : std::uint8_t { Equal, NotEqual, Less, LessEqual, Greater, GreaterEqual };

TestOp testOpOf(std::string_view op) {
  if (op == "=") return TestOp::Equal;
  if (op == "<>" || op == "!=" || op == "NOT EQUAL") return TestOp::NotEqual;
  if (op == "<") return TestOp::Less;
  if (op == "<=") return TestOp::LessEqual;
  if (op == ">") return TestOp::Greater;
  return TestOp::GreaterEqual;
}

// The test that holds exactly where `test` fails, for values of one total order.
TestOp inverse(TestOp test) {
  switch (test) {
    case TestOp::Equal:
      return TestOp::NotEqual;
    case TestOp::NotEqual:
      return TestOp::Equal;
    case TestOp::Less:
      return TestOp::GreaterEqual;
    case TestOp::LessEqual:
      return TestOp::Greater;
    case TestOp::Greater:
      return TestOp::LessEqual;
    case TestOp::GreaterEqual:
      return TestOp::Less;
  }
  return test;
}

// Calls `f` with `test` as a comparison of a cell with a constant (cell first), chosen
// once so that the row loops do not branch on the operator. Always inlined, so that each
// build of countCompare has its loops built for its own processor.
template <typename F>
[[gnu::always_inline]] inline void withTest(TestOp test, F&& f) {
  switch (test) {
    case TestOp::Equal:
      return f(std::equal_to<>{});
    case TestOp::NotEqual:
      return f(std::not_equal_to<>{});
    case TestOp::Less:
      return f(std::less<>{});
    case TestOp::LessEqual:
      return f(std::less_equal<>{});
    case TestOp::Greater:
      return f(std::greater<>{});
    case TestOp::GreaterEqual:
      return f(std::greater_equal<>{});
  }
}

// How many of `cells` hold `test` against `constant`. Built for AVX2 as well as for the
// baseline, the one the processor can run picked when the server loads: the loops
// vectorise to four cells an instruction, five times the baseline's speed.
__attribute__((target_clones("avx2", "default"))) std::size_t countCompare(const std::int64_t* cells, std::size_t n,
                                                                          TestOp test, std::int64_t constant) {
  std::size_t count = 0;
  withTest(test, [&](auto holds) __attribute__((always_inline)) {
    for (std::size_t i = 0; i < n; ++i) count += holds(cells[i], constant) ? 1 : 0;
  });
  return count;
}

enum class TestKind : std::uint8_t { Compare, Between, In, IsNull, Like };

// A test of one column against constants, run on column batches without building rows:
//   Compare  column op constant (or constant op column)
//   Between  column BETWEEN low AND high
//   In       column IN (constants)
//   IsNull   column IS NULL
//   Like     column LIKE 'pattern'
// each possibly negated (NOT, or the NOT of the form). The outcome is the evaluator's
// for every cell, null included.
struct ColumnTest {
  std::size_t column;  // position among the columns read
  TestKind kind;
  bool negate = false;
  std::string op;  // Compare
  TestOp test = TestOp::Equal;  // Compare: `op` decoded once
  std::vector<Value> constants;  // Compare: 1; Between: low, high; In: the list; Like: pattern
  bool null_result = false;  // the outcome for a null cell

  // The outcome for one cell, by the evaluator's rules.
  bool Holds(const Value& value) const {
    bool holds = false;
    switch (kind) {
      case TestKind::Compare:
        holds = CompareValues(value, constants[0], op);
        break;
      case TestKind::Between:
        holds = CompareValues(constants[0], value, "<=") && CompareValues(value, constants[1], "<=");
        break;
      case TestKind::In:
        holds = std::ranges::any_of(constants, [&](const Value& c) { return ValuesEqual(value, c); });
        break;
      case TestKind::IsNull:
        holds = value.IsNull();
        break;
      case TestKind::Like:
        holds = !value.IsNull() && !constants[0].IsNull() &&
                (value.IsText() && constants[0].IsText() ? MatchLike(value.AsText(), constants[0].AsText())
                                                         : MatchLike(value.ToText(), constants[0].ToText()));
        break;
    }
    return holds != negate;
  }

  // Keeps in `selected` the rows of `values` for which the test holds.
  void Apply(const storage::ColumnVector& values, std::vector<std::uint32_t>& selected) const {
    selected.resize(filter<true>(values, std::span<const std::uint32_t>(selected), selected.data()));
  }
  // How many of the rows `rows` (places in `values`) the test holds for.
  std::size_t Count(const storage::ColumnVector& values, std::span<const std::uint32_t> rows) const {
    return filter<false>(values, rows, nullptr);
  }
  // How many rows of `values` the test holds for.
  std::size_t CountAll(const storage::ColumnVector& values) const {
    if (kind == TestKind::Compare && values.type == storage::ColumnType::ColumnTypeInt && values.nulls.empty() &&
        constants[0].IsInt()) {
      return countCompare(values.ints.data(), values.size, negate ? inverse(test) : test, constants[0].AsInt());
    }
    return filter<false>(values, std::views::iota(std::uint32_t{0}, static_cast<std::uint32_t>(values.size)), nullptr);
  }

  // Whether no row of a zone with range `zone` can pass: an integer column tested against
  // integers, or a float column against numbers a double holds exactly (else false).
  bool Excludes(const storage::ZoneRange& zone) const {
    if (zone.has_nulls && null_result) return false;
    if (!zone.has_values) return true;  // nulls only, and they fail
    if (!zone.floats) {
      if (!std::ranges::all_of(constants, [](const Value& c) { return c.IsInt(); })) return false;
      return excludes<std::int64_t>(zone.int_min, zone.int_max, [](const Value& c) { return c.AsInt(); });
    }
    constexpr std::int64_t kExact = std::int64_t{1} << 53;
    auto exact = [&](const Value& c) { return c.IsFloat() || (c.IsInt() && c.AsInt() >= -kExact && c.AsInt() <= kExact); };
    if (!std::ranges::all_of(constants, exact)) return false;
    return excludes<double>(zone.float_min, zone.float_max,
                            [](const Value& c) { return c.IsFloat() ? c.AsFloat() : static_cast<double>(c.AsInt()); });
  }

 private:
  // Runs the test on `rows` (ascending places in `values`) and returns for how many it
  // holds; with kKeep, those rows are written in order to `kept_rows`, which may be the
  // storage of `rows` itself (a place is written only once it has been read).
  template <bool kKeep, typename Rows>
  std::size_t filter(const storage::ColumnVector& values, const Rows& rows, std::uint32_t* kept_rows) const {
    std::size_t kept = 0;
    // Every row is written and counted only if kept: no branch on the outcome, so the
    // loops run at the same speed whatever share of rows passes.
    auto keepIf = [&](std::uint32_t row, bool holds) {
      if constexpr (kKeep) kept_rows[kept] = row;
      kept += holds ? 1 : 0;
    };
    auto keepWhere = [&](auto keep) {
      if (values.nulls.empty()) {
        for (std::uint32_t row : rows) keepIf(row, keep(row));
      } else {
        for (std::uint32_t row : rows) keepIf(row, values.nulls[row] != 0 ? null_result : keep(row));
      }
    };
    const bool ints = values.type == storage::ColumnType::ColumnTypeInt;
    if (kind == TestKind::IsNull) {
      for (std::uint32_t row : rows) keepIf(row, values.IsNull(row) != negate);
    } else if (kind == TestKind::Compare && ints && constants[0].IsInt()) {
      const std::int64_t c = constants[0].AsInt();
      const std::int64_t* cells = values.ints.data();
      withTest(negate ? inverse(test) : test,
               [&](auto holds) { keepWhere([&](std::uint32_t row) { return holds(cells[row], c); }); });
    } else if (kind == TestKind::Compare && values.type == storage::ColumnType::ColumnTypeString &&
               constants[0].IsText()) {
      const std::string_view c = constants[0].AsText();
      withTest(negate ? inverse(test) : test,
               [&](auto holds) { keepWhere([&](std::uint32_t row) { return holds(values.TextAt(row), c); }); });
    } else if (kind == TestKind::Between && ints && constants[0].IsInt() && constants[1].IsInt()) {
      const std::int64_t low = constants[0].AsInt(), high = constants[1].AsInt();
      // low <= v <= high as one unsigned comparison; an empty range (low > high) holds nowhere.
      const std::uint64_t width = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
      const bool empty = low > high;
      keepWhere([&](std::uint32_t row) {
        const bool inside = !empty && static_cast<std::uint64_t>(values.ints[row]) - static_cast<std::uint64_t>(low) <= width;
        return inside != negate;
      });
    } else if (kind == TestKind::In && ints && std::ranges::all_of(constants, [](const Value& c) { return c.IsInt(); })) {
      std::vector<std::int64_t> sorted;
      for (const Value& c : constants) sorted.push_back(c.AsInt());
      std::ranges::sort(sorted);
      keepWhere([&](std::uint32_t row) { return std::ranges::binary_search(sorted, values.ints[row]) != negate; });
    } else if (kind == TestKind::Like && values.type == storage::ColumnType::ColumnTypeString &&
               constants[0].IsText()) {
      const std::string_view pattern = constants[0].AsText();
      keepWhere([&](std::uint32_t row) { return MatchLike(values.TextAt(row), pattern) != negate; });
    } else {
      for (std::uint32_t row : rows) keepIf(row, Holds(values.ValueAt(row)));
    }
    return kept;
  }

  // Excludes for a zone whose non-null values lie in [min, max], the constants read by
  // `as` (a NaN constant fails every ordering test: no zone is excluded for it).
  template <typename T, typename As>
  bool excludes(T min, T max, As as) const {
    if constexpr (std::is_floating_point_v<T>) {
      if (std::ranges::any_of(constants, [&](const Value& c) { return std::isnan(as(c)); })) return false;
    }
    switch (kind) {
      case TestKind::Compare: {
        const T c = as(constants[0]);
        switch (negate ? inverse(test) : test) {
          case TestOp::Equal:
            return c < min || c > max;
          case TestOp::NotEqual:
            return min == c && max == c;
          case TestOp::Less:
            return min >= c;
          case TestOp::LessEqual:
            return min > c;
          case TestOp::Greater:
            return max <= c;
          case TestOp::GreaterEqual:
            return max < c;
        }
        return false;
      }
      case TestKind::Between: {
        const T low = as(constants[0]), high = as(constants[1]);
        return negate ? low <= min && max <= high : high < min || low > max || low > high;
      }
      case TestKind::In:
        return !negate && std::ranges::none_of(constants, [&](const Value& c) { return as(c) >= min && as(c) <= max; });
      case TestKind::IsNull:
        return !negate;  // the zone's values all fail IS NULL
      case TestKind::Like:
        return false;
    }
    return false;
  }
};

// The column of `schema` that `node` names, when it is a column reference naming exactly
// one.
std::optional<std::size_t> columnOf(const sql::Node* node, const RowSchema& schema) {
  if (node == nullptr || node->Type() != sql::NodeType::NodeColumnRef) return std::nullopt;
  const auto& ref = static_cast<const sql::ColumnRef&>(*node);
  std::optional<std::size_t> position;
  for (std::size_t i = 0; i < schema.size(); ++i) {
    if (SlotMatches(schema[i], ref.Table, ref.Name)) {
      if (position) return std::nullopt;  // ambiguous: let binding report it
      position = i;
    }
  }
  return position;
}

bool isLiteral(const sql::NodePtr& node) {
  return node != nullptr && node->Type() == sql::NodeType::NodeLiteral;
}
Value literalOf(const sql::NodePtr& node) { return LiteralValue(static_cast<const sql::Literal&>(*node)); }

// The column test `predicate` is over the columns `schema`, when it is one (see ColumnTest).
std::optional<ColumnTest> columnTest(const sql::Node& predicate, const RowSchema& schema) {
  std::optional<ColumnTest> test;
  switch (predicate.Type()) {
    case sql::NodeType::NodeUnaryExpr: {
      const auto& expr = static_cast<const sql::UnaryExpr&>(predicate);
      if (expr.Operator != "NOT" || expr.Operand == nullptr) return std::nullopt;
      test = columnTest(*expr.Operand, schema);
      if (!test) return std::nullopt;
      test->negate = !test->negate;
      test->null_result = !test->null_result;
      return test;
    }
    case sql::NodeType::NodeBinaryExpr: {
      const auto& expr = static_cast<const sql::BinaryExpr&>(predicate);
      if (!IsComparisonOperator(expr.Operator) || !expr.Left || !expr.Right) return std::nullopt;
      std::optional<std::size_t> column = columnOf(expr.Left.get(), schema);
      std::string op = expr.Operator;
      const sql::NodePtr* constant = &expr.Right;
      if (!column) {
        column = columnOf(expr.Right.get(), schema);
        constant = &expr.Left;
        op = std::string(flipped(op));
      }
      if (!column || !isLiteral(*constant)) return std::nullopt;
      TestOp decoded = testOpOf(op);
      test = ColumnTest{*column, TestKind::Compare, false, std::move(op), decoded, {literalOf(*constant)}};
      break;
    }
    case sql::NodeType::NodeBetweenExpr: {
      const auto& expr = static_cast<const sql::BetweenExpr&>(predicate);
      std::optional<std::size_t> column = columnOf(expr.Expr.get(), schema);
      if (!column || !isLiteral(expr.Low) || !isLiteral(expr.High)) return std::nullopt;
      test = ColumnTest{*column, TestKind::Between, expr.Negate, "", TestOp::Equal,
                        {literalOf(expr.Low), literalOf(expr.High)}};
      break;
    }
    case sql::NodeType::NodeInExpr: {
      const auto& expr = static_cast<const sql::InExpr&>(predicate);
      std::optional<std::size_t> column = columnOf(expr.Expr.get(), schema);
      if (!column || expr.Select != nullptr || !std::ranges::all_of(expr.Values, isLiteral)) return std::nullopt;
      std::vector<Value> values;
      for (const sql::NodePtr& item : expr.Values) values.push_back(literalOf(item));
      test = ColumnTest{*column, TestKind::In, expr.Negate, "", TestOp::Equal, std::move(values)};
      break;
    }
    case sql::NodeType::NodeIsNullExpr: {
      const auto& expr = static_cast<const sql::IsNullExpr&>(predicate);
      std::optional<std::size_t> column = columnOf(expr.Expr.get(), schema);
      if (!column) return std::nullopt;
      test = ColumnTest{*column, TestKind::IsNull, expr.Negate, "", TestOp::Equal, {}};
      break;
    }
    case sql::NodeType::NodeLikeExpr: {
      const auto& expr = static_cast<const sql::LikeExpr&>(predicate);
      std::optional<std::size_t> column = columnOf(expr.Expr.get(), schema);
      if (!column || !isLiteral(expr.Pattern)) return std::nullopt;
      test = ColumnTest{*column, TestKind::Like, expr.Negate, "", TestOp::Equal, {literalOf(expr.Pattern)}};
      break;
    }
    default:
      return std::nullopt;
  }
  test->null_result = test->Holds(Value());
  return test;
}


// Whether `tests` show from the zone ranges that no row of [first, end) passes: only whole
// zones (a batch of kBatchRows from a multiple of it) can be shown so. The tests' columns
// are places among the table columns `read`.
bool testsExclude(std::span<const ColumnTest> tests, std::span<const std::size_t> read, std::uint64_t first,
                  std::uint64_t end, const ZoneFn& zones) {
  static_assert(kBatchRows == storage::ColumnFile::kZoneRows, "a scan batch is one zone");
  if (first % kBatchRows != 0 || end - first != kBatchRows) return false;
  for (const ColumnTest& test : tests) {
    std::optional<storage::ZoneRange> zone = zones(read[test.column], first / kBatchRows);
    if (zone && test.Excludes(*zone)) return true;
  }
  return false;
}

// Keeps in `selected` the rows that pass every test of `tests`; false when none does.
bool applyTests(std::span<const ColumnTest> tests, std::span<const storage::ColumnVector> columns,
                std::vector<std::uint32_t>& selected) {
  for (const ColumnTest& test : tests) {
    test.Apply(columns[test.column], selected);
    if (selected.empty()) return false;
  }
  return true;
}

class ScanSource final : public RowSource {
 public:
  ScanSource(TableSource table, std::vector<std::size_t> read, std::size_t output_width,
             std::optional<KeyChoice> lookup)
      : table_(std::move(table)), read_(std::move(read)), output_width_(output_width), lookup_(std::move(lookup)) {}

  // Binds the predicates against the columns read.
  Status Prepare(const plan::ScanPlan& scan, FunctionCaller* functions) {
    for (std::size_t position : read_) read_schema_.push_back({scan.Qualifier(), table_.columns[position]});
    schema_.assign(read_schema_.begin(), read_schema_.begin() + static_cast<std::ptrdiff_t>(output_width_));
    for (const sql::NodePtr& predicate : scan.Predicates) {
      if (std::optional<ColumnTest> test = columnTest(*predicate, read_schema_)) {
        tests_.push_back(std::move(*test));
        continue;
      }
      BV_ASSIGN_OR_RETURN(BoundExpr bound, BoundExpr::Bind(predicate, read_schema_, functions));
      residual_.push_back(std::move(bound));
    }
    return OkStatus();
  }

  Status Run(RowSink& sink) override {
    BatchWriter out(sink);
    std::optional<Result<std::vector<Row>>> found;
    if (lookup_) found = table_.lookup(lookup_->key, lookup_->tuples, read_);
    if (found && *found) {
      BV_TRY(runLookup(std::move(**found), out));
    } else if (table_.columnar) {
      BV_TRY(runColumnar(out));
    } else if (table_.rows != nullptr) {
      BV_TRY(runRows(out));
    } else if (table_.table != nullptr) {
      BV_TRY(runTable(out));
    }
    if (error_) return std::unexpected<Error>(*error_);
    BV_TRY(out.Flush());
    return OkStatus();
  }

  // The rows of key `key` holding one of `tuples`, as the scan passes them on.
  Result<RowBatch> Probe(std::size_t key, std::span<const storage::Row> tuples) {
    if (!table_.lookup) return InvalidArgumentError("table has no index");
    BV_ASSIGN_OR_RETURN(std::vector<Row> rows, table_.lookup(key, tuples, read_));
    RowBatch out;
    for (Row& row : rows) {
      if (!passesTests(row) || !passesResidual(row)) continue;
      row.resize(output_width_);
      out.push_back(std::move(row));
    }
    return out;
  }

  bool HasColumnBatches() const override {
    return static_cast<bool>(table_.columnar) && residual_.empty() && !lookup_;
  }

  Status RunColumns(const ColumnBatchSink& sink, std::span<const std::size_t> needed,
                    const BatchSkipFn& skip) override {
    consumer_skip_ = skip;
    return RunColumnsParallel(std::span<const ColumnBatchSink>(&sink, 1), needed);
  }

  Status RunColumnsParallel(std::span<const ColumnBatchSink> sinks, std::span<const std::size_t> needed) override {
    std::vector<BatchPass> passes;
    for (const ColumnBatchSink& sink : sinks) {
      passes.push_back([&](std::span<const storage::ColumnVector> columns, std::span<const std::uint32_t> selected,
                           std::uint64_t first_row) {
        Result<bool> more = sink(ColumnBatch{columns, selected, first_row});
        if (!more) {
          noteError(more.error());
          return false;
        }
        return *more;
      });
    }
    BV_TRY(scanColumns(needed, passes));
    if (error_) return std::unexpected<Error>(*error_);
    return OkStatus();
  }

  Result<std::uint64_t> CountColumnRows(std::size_t workers) override {
    std::vector<std::uint64_t> counts(std::max<std::size_t>(workers, 1), 0);
    BV_TRY(scanBatches({}, counts.size(),
                       [&](std::size_t worker, std::span<const storage::ColumnVector> columns, std::size_t rows,
                           std::span<const std::uint32_t> deleted, std::uint64_t,
                           std::vector<std::uint32_t>& selected) {
                         counts[worker] += countRows(rows, columns, deleted, selected);
                         return true;
                       },
                       kRowsPerCountWorker));
    return std::accumulate(counts.begin(), counts.end(), std::uint64_t{0});
  }

  bool CanFetchRows() const override { return static_cast<bool>(table_.fetch); }

  Result<Row> FetchRow(std::uint64_t row) override {
    const std::span<const std::size_t> outputs(read_.data(), output_width_);
    BV_ASSIGN_OR_RETURN(std::vector<storage::ColumnVector> columns, table_.fetch(outputs, row, row + 1));
    Row values;
    values.reserve(columns.size());
    for (const storage::ColumnVector& column : columns) values.push_back(column.size == 1 ? column.ValueAt(0) : Value());
    return values;
  }

 private:
  bool passesResidual(const Row& row) const {
    for (const BoundExpr& predicate : residual_) {
      if (!predicate.Test(row)) return false;
    }
    return true;
  }

  // Hands a built row on; false when the scan should stop.
  bool emit(Row row, BatchWriter& out) {
    if (!passesResidual(row)) return true;
    row.resize(output_width_);
    Result<bool> more = out.Add(std::move(row));
    if (!more) {
      error_ = more.error();
      return false;
    }
    return *more;
  }

  // Takes the rows of a column batch that pass the column tests, and the table's number
  // for the batch's first row; returns false to stop.
  using BatchPass = std::function<bool(std::span<const storage::ColumnVector> columns,
                                       std::span<const std::uint32_t> selected, std::uint64_t first_row)>;

  // Reads the column batches and hands a pass the rows of each that pass the column tests,
  // with one pass per worker thread (ColumnarScanFn). With `needed` (positions among
  // read_), only those columns and the ones the column tests read are read; the others
  // come empty.
  Status scanColumns(std::span<const std::size_t> needed, std::span<const BatchPass> passes) {
    std::vector<std::size_t> all;
    if (needed.empty()) {
      all.resize(read_.size());
      std::iota(all.begin(), all.end(), std::size_t{0});
      needed = all;
    }
    return scanBatches(needed, passes.size(),
                       [&](std::size_t worker, std::span<const storage::ColumnVector> columns, std::size_t rows,
                           std::span<const std::uint32_t> deleted, std::uint64_t first,
                           std::vector<std::uint32_t>& selected) {
                         if (!selectRows(rows, columns, deleted, selected)) return true;
                         return passes[worker](columns, selected, first);
                       });
  }

  // Reads the column batches on up to `workers` threads, `rows_per_worker` rows each at
  // least (ColumnarScanFn): the columns at the
  // positions `needed` among read_ and those the column tests read (the others come
  // empty). `body(worker, columns, rows, deleted, first_row, selected)` takes a batch: its
  // columns as read_ has them, its number of rows, the places of its deleted rows, the
  // table's number for its row 0 and the worker's own buffer for selected places; it
  // returns false to stop the scan.
  template <typename Body>
  Status scanBatches(std::span<const std::size_t> needed, std::size_t workers, Body&& body,
                     std::uint64_t rows_per_worker = kRowsPerScanWorker) {
    std::vector<bool> wanted(read_.size(), false);
    for (std::size_t c : needed) {
      if (c < wanted.size()) wanted[c] = true;
    }
    for (const ColumnTest& test : tests_) wanted[test.column] = true;
    std::vector<std::size_t> positions;  // table positions read
    std::vector<std::size_t> slots;      // where each goes among the columns of read_
    for (std::size_t c = 0; c < read_.size(); ++c) {
      if (!wanted[c]) continue;
      positions.push_back(read_[c]);
      slots.push_back(c);
    }
    // Each worker's batch, and the rows of it selected.
    struct Buffers {
      std::vector<storage::ColumnVector> all;
      std::vector<std::uint32_t> selected;
    };
    std::vector<Buffers> buffers(workers, Buffers{std::vector<storage::ColumnVector>(read_.size()), {}});
    std::vector<ColumnBatchFn> on_batch;
    for (std::size_t w = 0; w < workers; ++w) {
      on_batch.push_back([&, w](std::uint64_t first, std::size_t rows, std::span<storage::ColumnVector> columns,
                                std::span<const std::uint32_t> deleted) {
        Buffers& own = buffers[w];
        for (std::size_t k = 0; k < slots.size(); ++k) std::swap(own.all[slots[k]], columns[k]);
        return body(w, std::span<const storage::ColumnVector>(own.all), rows, deleted, first, own.selected);
      });
    }
    return table_.columnar(positions, kBatchRows, skipper(), on_batch, rows_per_worker);
  }

  // How many rows of a batch, but the `deleted` ones, pass the column tests: the last test
  // counts the rows it holds for rather than selecting them, and over a batch without
  // deletions a single test runs on the cells without any list of places.
  std::size_t countRows(std::size_t rows, std::span<const storage::ColumnVector> columns,
                        std::span<const std::uint32_t> deleted, std::vector<std::uint32_t>& selected) const {
    if (tests_.empty()) return rows - deleted.size();
    const ColumnTest& last = tests_.back();
    if (deleted.empty() && tests_.size() == 1) return last.CountAll(columns[last.column]);
    LiveRows(rows, deleted, selected);
    if (!applyTests(std::span<const ColumnTest>(tests_).first(tests_.size() - 1), columns, selected)) return 0;
    return last.Count(columns[last.column], selected);
  }

  // Keeps the first error a worker met.
  void noteError(const Error& error) {
    std::lock_guard lock(error_mu_);
    if (!error_) error_ = error;
  }

  // What passes over the batches whose zone ranges show that no row passes the column
  // tests, or that the consumer's skip (RunColumns) passes over; unset when neither could.
  BatchSkipFn skipper() const {
    if ((tests_.empty() && !consumer_skip_) || !table_.zones) return nullptr;
    return [this](std::uint64_t first, std::uint64_t end, const ZoneFn& zones) {
      if (testsExclude(tests_, read_, first, end, zones)) return true;
      if (!consumer_skip_ || first % kBatchRows != 0 || end - first != kBatchRows) return false;
      const ZoneFn by_position = [&](std::size_t position, std::uint64_t zone) -> std::optional<storage::ZoneRange> {
        if (position >= output_width_) return std::nullopt;
        return zones(read_[position], zone);
      };
      return consumer_skip_(first, end, by_position);
    };
  }

  // The rows of a batch, but the `deleted` ones, that pass the column tests; false when
  // none does.
  bool selectRows(std::size_t rows, std::span<const storage::ColumnVector> columns,
                  std::span<const std::uint32_t> deleted, std::vector<std::uint32_t>& selected) const {
    LiveRows(rows, deleted, selected);
    if (selected.empty()) return false;
    return applyTests(tests_, columns, selected);
  }

  Status runColumnar(BatchWriter& out) {
    // Without residual predicates only the columns passed up are built.
    const std::size_t width = residual_.empty() ? output_width_ : read_.size();
    const BatchPass pass = [&](std::span<const storage::ColumnVector> columns, std::span<const std::uint32_t> selected,
                               std::uint64_t) {
      for (std::uint32_t i : selected) {
        Row row;
        row.reserve(width);
        for (std::size_t c = 0; c < width; ++c) row.push_back(columns[c].ValueAt(i));
        if (!emit(std::move(row), out)) return false;
      }
      return true;
    };
    return scanColumns({}, std::span<const BatchPass>(&pass, 1));
  }

  bool passesTests(const Row& row) const {
    for (const ColumnTest& test : tests_) {
      if (!test.Holds(row[test.column])) return false;
    }
    return true;
  }

  // The rows an index gave (the columns read_).
  Status runLookup(std::vector<Row> rows, BatchWriter& out) {
    for (Row& row : rows) {
      if (!passesTests(row)) continue;
      if (!emit(std::move(row), out)) break;
    }
    return OkStatus();
  }

  Status runRows(BatchWriter& out) {
    for (const storage::Row& stored : table_.rows->Rows) {
      Row row;
      row.reserve(read_.size());
      for (std::size_t position : read_) row.push_back(position < stored.size() ? stored[position] : Value());
      if (!passesTests(row)) continue;
      if (!emit(std::move(row), out)) break;
    }
    return OkStatus();
  }

  Status runTable(BatchWriter& out) {
    BV_ASSIGN_OR_RETURN(std::unique_ptr<storage::Iterator> rows, table_.table->Query(nullptr));
    while (rows->Next()) {
      const storage::RowMap* stored = rows->Value();
      if (stored == nullptr) continue;
      Row row;
      row.reserve(read_.size());
      for (std::size_t position : read_) {
        auto it = stored->find(table_.columns[position]);
        row.push_back(it == stored->end() ? Value() : it->second);
      }
      if (!passesTests(row)) continue;
      if (!emit(std::move(row), out)) break;
    }
    Status walked = rows->Error();
    (void)rows->Close();  // a scan holds nothing that closing could lose
    return walked;
  }

  TableSource table_;
  std::vector<std::size_t> read_;  // table positions: the output columns, then predicate-only ones
  std::size_t output_width_;
  RowSchema read_schema_;
  std::vector<ColumnTest> tests_;
  std::vector<BoundExpr> residual_;
  std::optional<KeyChoice> lookup_;
  std::optional<Error> error_;
  BatchSkipFn consumer_skip_;  // RunColumns's
  std::mutex error_mu_;  // guards error_ while worker threads scan
};

class OneRowSource final : public RowSource {
 public:
  Status Run(RowSink& sink) override {
    RowBatch batch(1);
    BV_TRY(sink.Push(batch));
    return OkStatus();
  }
};

class RenameSource final : public RowSource {
 public:
  RenameSource(SourcePtr input, const std::string& alias, const std::vector<std::string>& names)
      : input_(std::move(input)) {
    schema_ = input_->Schema();
    for (ColumnSlot& slot : schema_) slot.qualifier = alias;
    for (std::size_t i = 0; i < names.size() && i < schema_.size(); ++i) schema_[i].name = names[i];
  }
  Status Run(RowSink& sink) override { return input_->Run(sink); }

 private:
  SourcePtr input_;
};

class ReorderSource final : public RowSource, private RowSink {
 public:
  ReorderSource(SourcePtr input, std::vector<std::size_t> columns)
      : input_(std::move(input)), columns_(std::move(columns)) {
    for (std::size_t column : columns_) schema_.push_back(input_->Schema()[column]);
  }
  Status Run(RowSink& sink) override {
    sink_ = &sink;
    return input_->Run(*this);
  }

 private:
  Result<bool> Push(RowBatch& rows) override {
    for (Row& row : rows) {
      Row reordered;
      reordered.reserve(columns_.size());
      for (std::size_t column : columns_) reordered.push_back(std::move(row[column]));
      row = std::move(reordered);
    }
    return sink_->Push(rows);
  }

  SourcePtr input_;
  std::vector<std::size_t> columns_;
  RowSink* sink_ = nullptr;
};

}  // namespace

std::vector<std::vector<std::size_t>> KeyColumnPositions(const storage::Schema& schema) {
  std::vector<std::vector<std::size_t>> keys;
  for (const storage::TableKey& key : schema.Keys) {
    std::vector<std::size_t> positions;
    for (const std::string& name : key.Columns) {
      auto it = std::ranges::find_if(schema.Columns, [&](const storage::Column& c) { return c.Name == name; });
      positions.push_back(static_cast<std::size_t>(it - schema.Columns.begin()));
    }
    keys.push_back(std::move(positions));
  }
  return keys;
}

std::optional<KeyChoice> ChooseKeyLookup(const plan::ScanPlan& scan, std::span<const std::string> columns,
                                         std::span<const std::vector<std::size_t>> keys) {
  for (std::size_t key = 0; key < keys.size(); ++key) {
    if (keys[key].empty()) continue;  // not indexed
    std::vector<storage::Row> tuples(1);
    for (std::size_t position : keys[key]) {
      if (position >= columns.size()) {
        tuples.clear();
        break;
      }
      std::optional<std::vector<Value>> values;
      for (const sql::NodePtr& predicate : scan.Predicates) {
        if (predicate != nullptr && (values = fixedValues(*predicate, scan, columns[position]))) break;
      }
      if (!values || tuples.size() * values->size() > kMaxLookupTuples) {
        tuples.clear();
        break;
      }
      std::vector<storage::Row> longer;
      longer.reserve(tuples.size() * values->size());
      for (const storage::Row& tuple : tuples) {
        for (const Value& value : *values) {
          longer.push_back(tuple);
          longer.back().push_back(value);
        }
      }
      tuples = std::move(longer);
      if (tuples.empty()) return KeyChoice{key, {}};  // IN (): no row
    }
    if (!tuples.empty()) return KeyChoice{key, std::move(tuples)};
  }
  return std::nullopt;
}

namespace {

Result<std::unique_ptr<ScanSource>> makeScanSource(const plan::ScanPlan& scan, TableSource table,
                                                   FunctionCaller* functions, bool use_lookup) {
  std::optional<KeyChoice> lookup;
  if (table.lookup && use_lookup) lookup = ChooseKeyLookup(scan, table.columns, table.keys);
  std::vector<std::size_t> read;
  auto position = [&table](const std::string& name) -> std::optional<std::size_t> {
    auto it = std::find(table.columns.begin(), table.columns.end(), name);
    if (it == table.columns.end()) return std::nullopt;
    return static_cast<std::size_t>(it - table.columns.begin());
  };
  if (scan.ColumnsPruned) {
    for (const std::string& name : scan.Columns) {
      if (auto p = position(name)) read.push_back(*p);
    }
  } else {
    read.resize(table.columns.size());
    std::iota(read.begin(), read.end(), std::size_t{0});
  }
  const std::size_t output_width = read.size();
  // Columns that only the scan's own predicates read are read but not passed up.
  for (const sql::NodePtr& predicate : scan.Predicates) {
    for (const sql::ColumnRef* ref : plan::ColumnRefsOf(predicate.get())) {
      if (!ref->Table.empty() && ref->Table != scan.Qualifier()) continue;
      std::optional<std::size_t> p = position(ref->Name);
      if (p && std::find(read.begin(), read.end(), *p) == read.end()) read.push_back(*p);
    }
  }
  auto source = std::make_unique<ScanSource>(std::move(table), std::move(read), output_width, std::move(lookup));
  BV_TRY(source->Prepare(scan, functions));
  return source;
}

// Whether `expr` reads a column of `scan`'s table, named as the scan names it.
bool readsScan(const sql::Node* expr, const plan::ScanPlan& scan, std::span<const std::string> columns) {
  for (const sql::ColumnRef* ref : plan::ColumnRefsOf(expr)) {
    for (const std::string& column : columns) {
      if (SlotMatches(ColumnSlot{scan.Qualifier(), column}, ref->Table, ref->Name)) return true;
    }
  }
  return false;
}

}  // namespace

Result<SourcePtr> MakeScan(const plan::ScanPlan& scan, TableSource table, FunctionCaller* functions) {
  BV_ASSIGN_OR_RETURN(std::unique_ptr<ScanSource> source, makeScanSource(scan, std::move(table), functions, true));
  return source;
}

std::optional<BatchFilter> MakeBatchFilter(const plan::ScanPlan& scan, std::span<const std::string> columns) {
  RowSchema schema;
  for (const std::string& column : columns) schema.push_back({scan.Qualifier(), column});
  auto tests = std::make_shared<std::vector<ColumnTest>>();
  for (const sql::NodePtr& predicate : scan.Predicates) {
    if (std::optional<ColumnTest> test = columnTest(*predicate, schema)) tests->push_back(std::move(*test));
  }
  if (tests->empty()) return std::nullopt;
  BatchFilter filter;
  for (const ColumnTest& test : *tests) filter.columns.push_back(test.column);
  std::ranges::sort(filter.columns);
  filter.columns.erase(std::ranges::unique(filter.columns).begin(), filter.columns.end());
  filter.whole = tests->size() == scan.Predicates.size();
  std::vector<std::size_t> read(columns.size());
  std::iota(read.begin(), read.end(), std::size_t{0});
  filter.skip = [tests, read](std::uint64_t first, std::uint64_t end, const ZoneFn& zones) {
    return testsExclude(*tests, read, first, end, zones);
  };
  filter.select = [tests](std::span<const storage::ColumnVector> values, std::vector<std::uint32_t>& selected) {
    applyTests(*tests, values, selected);
  };
  return filter;
}

Result<KeyProbeFn> MakeScanProbe(const plan::ScanPlan& scan, TableSource table, std::size_t key,
                                 FunctionCaller* functions) {
  BV_ASSIGN_OR_RETURN(std::unique_ptr<ScanSource> made, makeScanSource(scan, std::move(table), functions, false));
  std::shared_ptr<ScanSource> source = std::move(made);
  return KeyProbeFn([source, key](std::span<const storage::Row> tuples) { return source->Probe(key, tuples); });
}

std::optional<IndexJoinChoice> ChooseIndexJoin(const plan::JoinPlan& join, const plan::ScanPlan& inner,
                                               const TableSource& table) {
  if (!table.lookup || join.Condition == nullptr) return std::nullopt;
  if (join.Kind != "INNER" && join.Kind != "LEFT") return std::nullopt;
  if (ChooseKeyLookup(inner, table.columns, table.keys)) return std::nullopt;
  const std::vector<sql::NodePtr> conjuncts = plan::SplitConjuncts(join.Condition);
  // The expression of the other side that ON equates column `name` of `inner` with.
  auto tiedTo = [&](const std::string& name) -> sql::NodePtr {
    const ColumnSlot slot{inner.Qualifier(), name};
    for (const sql::NodePtr& conjunct : conjuncts) {
      if (conjunct == nullptr || conjunct->Type() != sql::NodeType::NodeBinaryExpr) continue;
      const auto& expr = static_cast<const sql::BinaryExpr&>(*conjunct);
      if (expr.Operator != "=") continue;
      for (const auto& [column, other] : {std::pair{&expr.Left, &expr.Right}, std::pair{&expr.Right, &expr.Left}}) {
        if (*column == nullptr || (*column)->Type() != sql::NodeType::NodeColumnRef || *other == nullptr) continue;
        const auto& ref = static_cast<const sql::ColumnRef&>(**column);
        if (!SlotMatches(slot, ref.Table, ref.Name)) continue;
        // The other side must read the left input: a constant is the scan's own business.
        if (plan::ColumnRefsOf(other->get()).empty() || readsScan(other->get(), inner, table.columns)) continue;
        return *other;
      }
    }
    return nullptr;
  };
  for (std::size_t key = 0; key < table.keys.size(); ++key) {
    if (table.keys[key].empty()) continue;
    IndexJoinChoice choice{key, {}};
    for (std::size_t position : table.keys[key]) {
      sql::NodePtr outer = position < table.columns.size() ? tiedTo(table.columns[position]) : nullptr;
      if (outer == nullptr) break;
      choice.outer.push_back(std::move(outer));
    }
    if (choice.outer.size() == table.keys[key].size()) return choice;
  }
  return std::nullopt;
}

SourcePtr MakeOneRow() { return std::make_unique<OneRowSource>(); }

Result<SourcePtr> MakeRename(SourcePtr input, const std::string& alias, const std::vector<std::string>& names) {
  if (!names.empty() && names.size() != input->Schema().size()) {
    return InvalidArgumentError("table " + alias + " has " + std::to_string(input->Schema().size()) +
                                " columns but " + std::to_string(names.size()) + " column names");
  }
  return std::make_unique<RenameSource>(std::move(input), alias, names);
}

SourcePtr MakeReorder(SourcePtr input, std::vector<std::size_t> columns) {
  return std::make_unique<ReorderSource>(std::move(input), std::move(columns));
}

}  // namespace brevault::engine::exec
