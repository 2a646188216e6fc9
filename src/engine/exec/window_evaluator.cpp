#include "engine/exec/window_evaluator.h"

#include <algorithm>
#include <unordered_map>

#include "engine/exec/accumulator.h"
#include "engine/exec/value_hash.h"
#include "engine/expr/evaluator.h"
#include "engine/plan/expr_tools.h"

namespace brevault::engine::window {
namespace {

using exec::CompareForSort;
using storage::Row;

std::optional<std::string> columnName(const sql::NodePtr& node) {
  if (node == nullptr || node->Type() != sql::NodeType::NodeColumnRef) return std::nullopt;
  return static_cast<const sql::ColumnRef&>(*node).Name;
}

Value constantValue(const sql::NodePtr& node) {
  if (node == nullptr || !plan::IsConstantExpr(node.get())) return Value();
  return EvaluateExpr(node.get(), EvalContext{});
}

std::optional<exec::AggregateKind> aggregateKind(WindowFunctionType type, bool counts_rows) {
  using enum WindowFunctionType;
  switch (type) {
    case WindowFuncSum:
      return exec::AggregateKind::AggregateSum;
    case WindowFuncAvg:
      return exec::AggregateKind::AggregateAvg;
    case WindowFuncCount:
      return counts_rows ? exec::AggregateKind::AggregateCountRows : exec::AggregateKind::AggregateCount;
    case WindowFuncMin:
      return exec::AggregateKind::AggregateMin;
    case WindowFuncMax:
      return exec::AggregateKind::AggregateMax;
    default:
      return std::nullopt;
  }
}

}  // namespace

WindowFunction ConvertASTWindowFunction(const sql::WindowFunction& node) {
  using enum WindowFunctionType;
  static const std::vector<std::pair<std::string_view, WindowFunctionType>> kNames = {
      {"ROW_NUMBER", WindowFuncRowNumber}, {"RANK", WindowFuncRank},         {"DENSE_RANK", WindowFuncDenseRank},
      {"NTILE", WindowFuncNtile},          {"LEAD", WindowFuncLead},         {"LAG", WindowFuncLag},
      {"FIRST_VALUE", WindowFuncFirstValue}, {"LAST_VALUE", WindowFuncLastValue}, {"SUM", WindowFuncSum},
      {"AVG", WindowFuncAvg},              {"COUNT", WindowFuncCount},       {"MIN", WindowFuncMin},
      {"MAX", WindowFuncMax}};
  WindowFunction fn;
  fn.Name = node.FunctionName;
  fn.ResultColumn = node.FunctionName + "_result";
  for (const auto& [name, type] : kNames) {
    if (node.FunctionName == name) fn.FunctionType = type;
  }
  if (fn.FunctionType == WindowFuncNtile && !node.Arguments.empty()) {
    Value buckets = constantValue(node.Arguments.front());
    if (buckets.IsInt()) fn.NumBuckets = buckets.AsInt();
  }
  if (fn.FunctionType == WindowFuncLead || fn.FunctionType == WindowFuncLag) {
    if (node.Arguments.size() > 1) {
      Value offset = constantValue(node.Arguments[1]);
      if (offset.IsInt()) fn.Offset = offset.AsInt();
    }
    if (node.Arguments.size() > 2) fn.Default = constantValue(node.Arguments[2]);
  }
  for (const sql::NodePtr& argument : node.Arguments) {
    if (auto name = columnName(argument)) fn.Arguments.push_back(*name);
  }
  if (node.Over.WindowSpec) {
    for (const sql::NodePtr& key : node.Over.WindowSpec->PartitionBy) {
      if (auto name = columnName(key)) fn.WindowSpec.PartitionBy.push_back(*name);
    }
    for (const sql::OrderByItem& item : node.Over.WindowSpec->OrderBy) {
      if (auto name = columnName(item.Expr)) {
        fn.WindowSpec.OrderBy.push_back(*name);
        fn.WindowSpec.OrderDesc.push_back(item.Order == "DESC");
      }
    }
  }
  return fn;
}

std::vector<WindowFunction> ExtractWindowFunctionsFromNode(const sql::Node* node) {
  std::vector<WindowFunction> out;
  plan::VisitExpr(node, [&out](const sql::Node& n) {
    if (n.Type() == sql::NodeType::NodeWindowFunction) {
      out.push_back(ConvertASTWindowFunction(static_cast<const sql::WindowFunction&>(n)));
      return false;
    }
    return true;
  });
  return out;
}

std::vector<WindowFunction> ExtractWindowFunctions(const std::vector<sql::SelectItem>& items) {
  std::vector<WindowFunction> out;
  for (const sql::SelectItem& item : items) {
    std::vector<WindowFunction> found = ExtractWindowFunctionsFromNode(item.Expr.get());
    out.insert(out.end(), found.begin(), found.end());
  }
  return out;
}

int WindowEvaluator::getColumnIndex(const std::string& name) const {
  for (std::size_t i = 0; i < Schema->Columns.size(); ++i) {
    if (Schema->Columns[i] != nullptr && Schema->Columns[i]->Name == name) return static_cast<int>(i);
  }
  return -1;
}

Result<std::shared_ptr<storage::SimpleTable>> WindowEvaluator::EvaluateWindowFunctions(
    const std::shared_ptr<storage::SimpleTable>& input) const {
  if (Functions.empty()) return input;
  auto schema = std::make_shared<storage::TableSchema>(Schema->Name);
  schema->Columns = Schema->Columns;
  for (const auto& fn : Functions) {
    auto column = std::make_shared<storage::ColumnDef>();
    column->Name = fn->ResultColumn;
    column->DataType = "Float64";
    column->Nullable = true;
    schema->Columns.push_back(std::move(column));
  }
  auto result = std::make_shared<storage::SimpleTable>(schema);
  result->Rows.reserve(input->Rows.size());
  for (const Row& row : input->Rows) {
    Row extended = row;
    extended.resize(Schema->Columns.size());
    extended.resize(Schema->Columns.size() + Functions.size());
    result->Rows.push_back(std::move(extended));
  }
  result->RowCount = static_cast<std::int64_t>(result->Rows.size());
  for (std::size_t i = 0; i < Functions.size(); ++i) {
    evaluateWindowFunction(*result, *Functions[i], Schema->Columns.size() + i);
  }
  return result;
}

void WindowEvaluator::evaluateWindowFunction(storage::SimpleTable& table, const WindowFunction& fn,
                                             std::size_t position) const {
  using enum WindowFunctionType;
  // Partitions: rows whose partition values are equal, in input order within each.
  std::vector<int> partition_columns;
  for (const std::string& name : fn.WindowSpec.PartitionBy) partition_columns.push_back(getColumnIndex(name));
  std::vector<std::vector<Row*>> partitions;
  std::unordered_map<Row, std::size_t, exec::RowHash, exec::RowEqual> index;
  for (Row& row : table.Rows) {
    Row key;
    for (int column : partition_columns) {
      if (column >= 0) key.push_back(row[static_cast<std::size_t>(column)]);
    }
    auto [it, inserted] = index.emplace(std::move(key), partitions.size());
    if (inserted) partitions.emplace_back();
    partitions[it->second].push_back(&row);
  }

  std::vector<std::pair<std::size_t, bool>> order;  // column, descending
  for (std::size_t i = 0; i < fn.WindowSpec.OrderBy.size(); ++i) {
    int column = getColumnIndex(fn.WindowSpec.OrderBy[i]);
    if (column < 0) continue;
    bool desc = i < fn.WindowSpec.OrderDesc.size() && fn.WindowSpec.OrderDesc[i];
    order.emplace_back(static_cast<std::size_t>(column), desc);
  }
  auto compare = [&order](const Row* a, const Row* b) {
    for (const auto& [column, desc] : order) {
      int c = CompareForSort((*a)[column], (*b)[column]);
      if (c != 0) return desc ? -c : c;
    }
    return 0;
  };
  int argument = fn.Arguments.empty() ? -1 : getColumnIndex(fn.Arguments.front());
  auto argumentOf = [argument](const Row* row) {
    return argument >= 0 ? (*row)[static_cast<std::size_t>(argument)] : Value();
  };

  for (std::vector<Row*>& rows : partitions) {
    if (!order.empty()) {
      std::stable_sort(rows.begin(), rows.end(), [&compare](const Row* a, const Row* b) { return compare(a, b) < 0; });
    }
    const std::size_t n = rows.size();
    switch (fn.FunctionType) {
      case WindowFuncRowNumber:
        for (std::size_t i = 0; i < n; ++i) (*rows[i])[position] = Value::Int(static_cast<std::int64_t>(i + 1));
        break;
      case WindowFuncRank:
      case WindowFuncDenseRank: {
        std::int64_t rank = 1;
        for (std::size_t i = 0; i < n; ++i) {
          if (i > 0 && compare(rows[i - 1], rows[i]) != 0) {
            rank = fn.FunctionType == WindowFuncRank ? static_cast<std::int64_t>(i + 1) : rank + 1;
          }
          (*rows[i])[position] = Value::Int(rank);
        }
        break;
      }
      case WindowFuncNtile: {
        if (n == 0 || fn.NumBuckets <= 0) break;
        auto k = static_cast<std::size_t>(fn.NumBuckets);
        std::size_t q = n / k, r = n % k, i = 0;
        for (std::size_t bucket = 1; bucket <= k && i < n; ++bucket) {
          std::size_t size = q + (bucket <= r ? 1 : 0);
          for (std::size_t j = 0; j < size && i < n; ++j, ++i) {
            (*rows[i])[position] = Value::Int(static_cast<std::int64_t>(bucket));
          }
        }
        break;
      }
      case WindowFuncLead:
      case WindowFuncLag:
        for (std::size_t i = 0; i < n; ++i) {
          auto step = static_cast<std::int64_t>(fn.FunctionType == WindowFuncLead ? fn.Offset : -fn.Offset);
          std::int64_t target = static_cast<std::int64_t>(i) + step;
          (*rows[i])[position] = target >= 0 && target < static_cast<std::int64_t>(n)
                                     ? argumentOf(rows[static_cast<std::size_t>(target)])
                                     : fn.Default;
        }
        break;
      case WindowFuncFirstValue:
      case WindowFuncLastValue:
        for (std::size_t i = 0; i < n; ++i) {
          (*rows[i])[position] = argumentOf(fn.FunctionType == WindowFuncFirstValue ? rows.front() : rows.back());
        }
        break;
      default: {
        std::optional<exec::AggregateKind> kind = aggregateKind(fn.FunctionType, argument < 0);
        if (!kind) break;
        exec::Accumulator accumulator(*kind, false);
        for (const Row* row : rows) accumulator.Add(argumentOf(row));
        Value value = accumulator.Finish();
        for (Row* row : rows) (*row)[position] = value;
        break;
      }
    }
  }
}

}  // namespace brevault::engine::window
