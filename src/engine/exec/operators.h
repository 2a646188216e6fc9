#pragma once

// The operators a plan runs with; each makes a RowSource over its input (executor_factory.h
// wires them up from a plan). Expressions are bound to the input's schema when the operator
// is made, so binding errors (an ambiguous column) surface before any row is read.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/exec/row_source.h"
#include "engine/exec/table_source.h"
#include "engine/plan/logical_plan.h"

namespace brevault::engine::exec {

// A scan that reads rows through a key's index: the key and the key values looked up.
struct KeyChoice {
  std::size_t key = 0;
  std::vector<storage::Row> tuples;
};
// The first of `keys` (column positions among `columns`) whose every column the scan's
// predicates fix to constants (`column = constant` or `column IN (constants)`), with the
// values; none when no key is fixed.
std::optional<KeyChoice> ChooseKeyLookup(const plan::ScanPlan& scan, std::span<const std::string> columns,
                                         std::span<const std::vector<std::size_t>> keys);
// The keys of `schema` as column positions (none for a key without an index in memory).
std::vector<std::vector<std::size_t>> KeyColumnPositions(const storage::Schema& schema);

// Reads `scan.Columns` (every column unless pruned) of `table`, qualified by the scan's
// qualifier, dropping the rows that fail one of `scan.Predicates`. Simple comparisons of a
// column with a constant are tested on the column values of a disk batch before any row is
// built. When ChooseKeyLookup finds a key, only the rows its index names are read (the
// predicates are still tested on them).
[[nodiscard]] Result<SourcePtr> MakeScan(const plan::ScanPlan& scan, TableSource table, FunctionCaller* functions);

// The conjuncts of `scan.Predicates` that MakeScan tests on column batches, over a table of
// `columns`; none when there is none.
std::optional<BatchFilter> MakeBatchFilter(const plan::ScanPlan& scan, std::span<const std::string> columns);

// Reads the rows of a scan (its columns, its predicates applied) whose key has one of
// `tuples`, through the key's index; fails when the index cannot answer (a value of another
// kind than its column), and the caller reads the scan whole.
using KeyProbeFn = std::function<Result<RowBatch>(std::span<const storage::Row> tuples)>;
// The probing form of MakeScan for key number `key` of `table`.
[[nodiscard]] Result<KeyProbeFn> MakeScanProbe(const plan::ScanPlan& scan, TableSource table, std::size_t key,
                                               FunctionCaller* functions);

// A join whose right input is a scan of a table with an index on the key ON equates with
// expressions of the left side: the key and those expressions, in key column order.
struct IndexJoinChoice {
  std::size_t key = 0;
  std::vector<sql::NodePtr> outer;
};
// The first key of `table` (read by `inner`, the join's right input) whose every column
// an equality of the join's ON ties to an expression reading no column of `inner`; none
// for joins other than INNER and LEFT, and for a scan that reads through an index already.
std::optional<IndexJoinChoice> ChooseIndexJoin(const plan::JoinPlan& join, const plan::ScanPlan& inner,
                                               const TableSource& table);
// What MakeJoin needs to read its right input through an index.
struct IndexJoinInput {
  KeyProbeFn probe;
  std::vector<sql::NodePtr> outer;  // ChooseIndexJoin's
};

// One row without columns: the input of a SELECT without FROM.
SourcePtr MakeOneRow();

// `input`'s rows, requalified by `alias` and, when `names` is not empty, with its columns
// so named ("table %s has %d columns but %d column names" when the counts differ).
[[nodiscard]] Result<SourcePtr> MakeRename(SourcePtr input, const std::string& alias,
                                           const std::vector<std::string>& names = {});

// `input`'s rows with the columns at the positions `columns`, in that order.
SourcePtr MakeReorder(SourcePtr input, std::vector<std::size_t> columns);

[[nodiscard]] Result<SourcePtr> MakeFilter(SourcePtr input, sql::NodePtr condition, FunctionCaller* functions);

// The select list: a `*` (or `t.*`) stands for the input's columns (of table t); DISTINCT
// keeps the first of equal rows. Output columns are named by `names` (a star's by the
// columns themselves) and unqualified.
[[nodiscard]] Result<SourcePtr> MakeProject(SourcePtr input, const plan::ProjectPlan& project,
                                            FunctionCaller* functions);

// Skips `offset` rows, then passes `limit` rows (all when negative) and stops its input.
SourcePtr MakeLimit(SourcePtr input, std::int64_t limit, std::int64_t offset);

// Sorts by the keys, stably. When `top` >= 0 only the first `top` rows are wanted: they are
// kept in a heap of that size instead of sorting everything.
[[nodiscard]] Result<SourcePtr> MakeSort(SourcePtr input, const plan::SortPlan& sort, std::int64_t top,
                                         FunctionCaller* functions);

// Hash aggregation; see AggregatePlan for the output columns. Groups come out in the order
// of their first rows.
[[nodiscard]] Result<SourcePtr> MakeAggregate(SourcePtr input, const plan::AggregatePlan& aggregate,
                                              FunctionCaller* functions);

// Joins: a hash join on the equality conditions of ON between the two sides (other
// conditions checked on each matching pair), else a nested-loop join. With `index`, an
// index join: when the left side has at most kIndexJoinMaxOuterRows rows, the right rows
// are only those the index gives for the left rows' key values, joined as the hash join
// would; past that many (or when the index cannot answer) it reads the right side whole.
[[nodiscard]] Result<SourcePtr> MakeJoin(SourcePtr left, SourcePtr right, const plan::JoinPlan& join,
                                         FunctionCaller* functions, std::optional<IndexJoinInput> index = {});
// Of a left side larger than this, an index join reads its right side whole: one lookup
// per left row costs more than one scan.
inline constexpr std::size_t kIndexJoinMaxOuterRows = 50'000;

// Window functions (window_evaluator.h) over the gathered input.
[[nodiscard]] Result<SourcePtr> MakeWindow(SourcePtr input, const plan::WindowPlan& window, FunctionCaller* functions);

// The set operation `kind` (plan::UnionPlan) of `left`'s and `right`'s rows. Fails with
// "each UNION query must have the same number of columns" when the sides differ in width.
[[nodiscard]] Result<SourcePtr> MakeUnion(SourcePtr left, SourcePtr right, const std::string& kind);

}  // namespace brevault::engine::exec
