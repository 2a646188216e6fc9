#pragma once

// Window functions over an in-memory table. For each function the rows are split into
// partitions, each partition is ordered, and one value per row goes into the function's
// result column, appended after the input's columns.
//
//   SELECT name, RANK() OVER (PARTITION BY dept ORDER BY salary DESC) FROM staff
//
// gives the descriptor {FunctionType: WindowFuncRank, Name: "RANK", ResultColumn:
// "RANK_result", WindowSpec: {PartitionBy: [dept], OrderBy: [salary], OrderDesc: [true]}}.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "sql/ast/ast.h"
#include "storage/schema.h"

namespace brevault::engine::window {

enum class WindowFunctionType : std::uint8_t {
  WindowFuncRowNumber,
  WindowFuncRank,
  WindowFuncDenseRank,
  WindowFuncNtile,
  WindowFuncLead,
  WindowFuncLag,
  WindowFuncFirstValue,
  WindowFuncLastValue,
  WindowFuncSum,
  WindowFuncAvg,
  WindowFuncCount,
  WindowFuncMin,
  WindowFuncMax,
};

struct WindowSpec {
  std::vector<std::string> PartitionBy;
  std::vector<std::string> OrderBy;
  std::vector<bool> OrderDesc;  // by position in OrderBy; missing means ascending
};

struct WindowFunction {
  WindowFunctionType FunctionType = WindowFunctionType::WindowFuncRowNumber;
  std::string Name;
  std::vector<std::string> Arguments;  // column names
  std::string ResultColumn;
  window::WindowSpec WindowSpec;
  std::int64_t NumBuckets = 0;  // NTILE's tile count
  // LEAD / LAG: how far to look (the second argument, 1 by default) and the value when the
  // row looked at does not exist (the third argument, null by default).
  std::int64_t Offset = 1;
  Value Default;
};

// The descriptor of a syntax-tree window function. Names (exact): ROW_NUMBER, RANK,
// DENSE_RANK, NTILE, LEAD, LAG, FIRST_VALUE, LAST_VALUE, and the aggregates SUM, AVG,
// COUNT, MIN, MAX; any other name numbers rows. Arguments, PARTITION BY and ORDER BY keep
// their column references (by name, without qualifier) and skip other expressions; NTILE's
// tile count and LEAD/LAG's offset and default come from constant arguments.
WindowFunction ConvertASTWindowFunction(const sql::WindowFunction& node);
// The window functions of `node` (inside function-call arguments too), in order.
std::vector<WindowFunction> ExtractWindowFunctionsFromNode(const sql::Node* node);
std::vector<WindowFunction> ExtractWindowFunctions(const std::vector<sql::SelectItem>& items);

// Computes window functions over tables of one schema. Column names resolve to the first
// column of that name; a name not in the schema is skipped where a column is expected.
//
// Rows are ordered as ORDER BY orders them (numbers by value, nulls first ascending);
// partitions gather rows whose partition values are equal as "=" sees them. Ranks treat as
// peers the rows equal in every ORDER BY column. Aggregates take the whole partition,
// whatever its order, with the rules of GROUP BY (accumulator.h): nulls skipped, COUNT(x)
// counts values, COUNT() rows.
class WindowEvaluator {
 public:
  WindowEvaluator(std::shared_ptr<const storage::TableSchema> schema, std::vector<std::shared_ptr<WindowFunction>> functions)
      : Schema(std::move(schema)), Functions(std::move(functions)) {}

  // A new table: the input's columns and rows, each row followed by one value per function
  // (columns named by ResultColumn, declared "Float64" and nullable). With no functions,
  // the input itself. The input is not changed.
  [[nodiscard]] Result<std::shared_ptr<storage::SimpleTable>> EvaluateWindowFunctions(
      const std::shared_ptr<storage::SimpleTable>& input) const;

  std::shared_ptr<const storage::TableSchema> Schema;
  std::vector<std::shared_ptr<WindowFunction>> Functions;

 private:
  int getColumnIndex(const std::string& name) const;
  void evaluateWindowFunction(storage::SimpleTable& table, const WindowFunction& fn, std::size_t position) const;
};

inline std::unique_ptr<WindowEvaluator> NewWindowEvaluator(std::shared_ptr<const storage::TableSchema> schema,
                                                           std::vector<std::shared_ptr<WindowFunction>> functions) {
  return std::make_unique<WindowEvaluator>(std::move(schema), std::move(functions));
}

}  // namespace brevault::engine::window
