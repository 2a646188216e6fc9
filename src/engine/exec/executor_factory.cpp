#include "engine/exec/executor_factory.h"

#include "common/statement_control.h"

#include <algorithm>
#include <map>

#include "engine/exec/operators.h"
#include "engine/plan/expr_tools.h"
#include "engine/plan/optimizer.h"
#include "engine/plan/planner.h"
#include "engine/plan/statement_check.h"

namespace brevault::engine::exec {
namespace {

template <typename T>
T* as(const plan::PlanNodePtr& node) {
  return dynamic_cast<T*>(node.get());
}

using Tables = std::map<const plan::ScanPlan*, TableSource>;

// Looks up the table of every scan; with `required`, a missing table fails the query.
Status attachTables(const plan::PlanNodePtr& node, TableResolver* resolver, bool required, Tables& tables) {
  if (node == nullptr) return OkStatus();
  if (auto* scan = as<plan::ScanPlan>(node)) {
    if (resolver == nullptr) {
      if (required) return NotFoundError("table not found: " + scan->TableName);
      return OkStatus();
    }
    Result<TableSource> table = resolver->ResolveTable(scan->Database, scan->TableName);
    if (!table) {
      if (required) return std::unexpected<Error>(table.error());
      return OkStatus();
    }
    scan->KnownColumns = table->columns;
    tables.emplace(scan, std::move(*table));
    return OkStatus();
  }
  for (const plan::PlanNodePtr& child : node->Children()) BV_TRY(attachTables(child, resolver, required, tables));
  return OkStatus();
}

// Notes on every scan that reads through a key's index which key it is.
void markLookups(const plan::PlanNodePtr& node, const Tables& tables) {
  if (node == nullptr) return;
  if (auto* scan = as<plan::ScanPlan>(node)) {
    auto it = tables.find(scan);
    if (it == tables.end()) return;
    const TableSource& table = it->second;
    if (!table.lookup) return;
    if (std::optional<KeyChoice> choice = ChooseKeyLookup(*scan, table.columns, table.keys)) {
      scan->IndexLookup = it->second.key_names[choice->key];
    }
    return;
  }
  if (auto* join = as<plan::JoinPlan>(node)) {
    auto* inner = as<plan::ScanPlan>(join->Child(1));
    auto it = inner != nullptr ? tables.find(inner) : tables.end();
    if (it != tables.end()) {
      if (std::optional<IndexJoinChoice> choice = ChooseIndexJoin(*join, *inner, it->second)) {
        join->IndexLookup = inner->Qualifier() + " " + it->second.key_names[choice->key];
      }
    }
  }
  for (const plan::PlanNodePtr& child : node->Children()) markLookups(child, tables);
}

class Builder {
 public:
  Builder(Tables& tables, FunctionCaller* functions) : tables_(tables), functions_(functions) {}

  // `top` >= 0: only the first `top` rows of this node's output will be used.
  Result<SourcePtr> Build(const plan::PlanNodePtr& node, std::int64_t top) {
    BV_ASSIGN_OR_RETURN(SourcePtr source, build(node, top));
    widths_[node.get()] = source->Schema().size();
    return source;
  }

 private:
  // A join tree whose inputs the optimizer reordered gives its columns back in the order
  // written.
  Result<SourcePtr> restoreColumnOrder(const plan::JoinPlan& join, SourcePtr joined) {
    std::vector<std::size_t> offsets;  // of each input's columns, in join order
    std::size_t offset = 0;
    for (const plan::PlanNode* input : join.Inputs) {
      auto it = widths_.find(input);
      if (it == widths_.end()) return InternalError("reordered join input was not built");
      offsets.push_back(offset);
      offset += it->second;
    }
    std::vector<std::size_t> columns;
    for (std::size_t place = 0; place < join.WrittenPlaces.size(); ++place) {
      auto at = std::find(join.WrittenPlaces.begin(), join.WrittenPlaces.end(), place);
      auto index = static_cast<std::size_t>(at - join.WrittenPlaces.begin());
      for (std::size_t i = 0; i < widths_[join.Inputs[index]]; ++i) columns.push_back(offsets[index] + i);
    }
    return MakeReorder(std::move(joined), std::move(columns));
  }

  // How `join` may read its right input through an index, when it may.
  Result<std::optional<IndexJoinInput>> indexJoinInput(const plan::JoinPlan& join) {
    auto* inner = as<plan::ScanPlan>(join.Child(1));
    auto it = inner != nullptr ? tables_.find(inner) : tables_.end();
    if (it == tables_.end()) return std::nullopt;
    std::optional<IndexJoinChoice> choice = ChooseIndexJoin(join, *inner, it->second);
    if (!choice) return std::nullopt;
    BV_ASSIGN_OR_RETURN(KeyProbeFn probe, MakeScanProbe(*inner, it->second, choice->key, functions_));
    return IndexJoinInput{std::move(probe), std::move(choice->outer)};
  }

  Result<SourcePtr> build(const plan::PlanNodePtr& node, std::int64_t top) {
    if (node == nullptr) return MakeOneRow();
    if (auto* scan = as<plan::ScanPlan>(node)) {
      auto it = tables_.find(scan);
      if (it == tables_.end()) return InternalError("scan of " + scan->TableName + " has no table");
      return MakeScan(*scan, it->second, functions_);
    }
    if (auto* subquery = as<plan::SubqueryScanPlan>(node)) {
      BV_ASSIGN_OR_RETURN(SourcePtr input, Build(subquery->Child(0), -1));
      return MakeRename(std::move(input), subquery->Alias, subquery->ColumnNames);
    }
    if (auto* join = as<plan::JoinPlan>(node)) {
      BV_ASSIGN_OR_RETURN(SourcePtr left, Build(join->Child(0), -1));
      BV_ASSIGN_OR_RETURN(SourcePtr right, Build(join->Child(1), -1));
      BV_ASSIGN_OR_RETURN(std::optional<IndexJoinInput> index, indexJoinInput(*join));
      BV_ASSIGN_OR_RETURN(SourcePtr joined,
                          MakeJoin(std::move(left), std::move(right), *join, functions_, std::move(index)));
      if (join->Inputs.empty()) return joined;
      return restoreColumnOrder(*join, std::move(joined));
    }
    if (auto* filter = as<plan::FilterPlan>(node)) {
      BV_ASSIGN_OR_RETURN(SourcePtr input, Build(filter->Child(0), -1));
      return MakeFilter(std::move(input), filter->Predicate, functions_);
    }
    if (auto* aggregate = as<plan::AggregatePlan>(node)) {
      BV_ASSIGN_OR_RETURN(SourcePtr input, Build(aggregate->Child(0), -1));
      return MakeAggregate(std::move(input), *aggregate, functions_);
    }
    if (auto* window = as<plan::WindowPlan>(node)) {
      BV_ASSIGN_OR_RETURN(SourcePtr input, Build(window->Child(0), -1));
      return MakeWindow(std::move(input), *window, functions_);
    }
    if (auto* sort = as<plan::SortPlan>(node)) {
      BV_ASSIGN_OR_RETURN(SourcePtr input, Build(sort->Child(0), -1));
      return MakeSort(std::move(input), *sort, top, functions_);
    }
    if (auto* project = as<plan::ProjectPlan>(node)) {
      // Without DISTINCT every input row gives one output row, so the wanted count passes down.
      BV_ASSIGN_OR_RETURN(SourcePtr input, Build(project->Child(0), project->Distinct ? -1 : top));
      return MakeProject(std::move(input), *project, functions_);
    }
    if (auto* limit = as<plan::LimitPlan>(node)) {
      std::int64_t wanted = -1;
      if (limit->Limit >= 0) wanted = limit->Limit + std::max<std::int64_t>(limit->Offset, 0);
      if (top >= 0) wanted = wanted < 0 ? -1 : std::min(wanted, top + std::max<std::int64_t>(limit->Offset, 0));
      BV_ASSIGN_OR_RETURN(SourcePtr input, Build(limit->Child(0), wanted));
      return MakeLimit(std::move(input), limit->Limit, limit->Offset);
    }
    if (auto* union_plan = as<plan::UnionPlan>(node)) {
      BV_ASSIGN_OR_RETURN(SourcePtr left, Build(union_plan->Child(0), -1));
      BV_ASSIGN_OR_RETURN(SourcePtr right, Build(union_plan->Child(1), -1));
      return MakeUnion(std::move(left), std::move(right), union_plan->Kind);
    }
    return InternalError("plan node " + node->Type() + " cannot be run");
  }

  Tables& tables_;
  FunctionCaller* functions_;
  std::map<const plan::PlanNode*, std::size_t> widths_;  // columns of each node built
};

// Passes rows on until an expression of the statement has failed or the statement must
// stop: the rows of a batch are made before it is pushed, so a failure never lets the rows
// it touched out.
class FailureCheckingSink final : public RowSink {
 public:
  FailureCheckingSink(RowSink& sink, const StatementFunctions& functions) : sink_(sink), functions_(functions) {}
  Result<bool> Push(RowBatch& rows) override {
    BV_TRY(functions_.FirstError());
    BV_TRY(CheckStatement());
    return sink_.Push(rows);
  }

 private:
  RowSink& sink_;
  const StatementFunctions& functions_;
};

// Checks and plans `stmt`, looks its tables up, optimizes the plan and makes its sources
// (binding every expression).
Result<SourcePtr> prepareSelect(const sql::SelectStatement& stmt, TableResolver* resolver,
                                StatementFunctions& functions) {
  BV_TRY(plan::CheckSelect(stmt, &functions));
  BV_ASSIGN_OR_RETURN(plan::PlanNodePtr root, plan::BuildLogicalPlan(stmt));
  Tables tables;
  BV_TRY(attachTables(root, resolver, true, tables));
  static const plan::Optimizer kOptimizer;
  root = kOptimizer.Optimize(std::move(root));
  Builder builder(tables, &functions);
  return builder.Build(root, -1);
}

// Runs the subqueries in one statement's expressions. A subquery that read no column of the
// enclosing query's row runs once: its rows are kept for every later row.
class SubqueryCache {
 public:
  explicit SubqueryCache(TableResolver* tables, FunctionCaller* functions) : tables_(tables), functions_(functions) {}

  // Makes `functions` run and check its subqueries here.
  void Install(StatementFunctions& functions) {
    functions.SetSubqueryRunner([this](const sql::SelectStatement& select, const RowAccessor* outer,
                                       std::size_t max_rows) { return Run(select, outer, max_rows); });
    functions.SetSubqueryChecker(
        [this](const sql::SelectStatement& select, const RowAccessor* outer) { return Check(select, outer); });
  }

  Result<std::shared_ptr<const SubqueryRows>> Run(const sql::SelectStatement& select, const RowAccessor* outer,
                                                  std::size_t max_rows) {
    std::pair<const sql::SelectStatement*, std::size_t> key{&select, max_rows};
    if (auto it = kept_.find(key); it != kept_.end()) return it->second;
    auto result = std::make_shared<SubqueryRows>();
    OuterRowScope scope(outer);
    QueryContext context{tables_, functions_};
    class Sink final : public RowSink {
     public:
      Sink(SubqueryRows& result, std::size_t max_rows) : result_(result), max_rows_(max_rows) {}
      Result<bool> Push(RowBatch& rows) override {
        for (Row& row : rows) {
          if (max_rows_ > 0 && result_.rows.size() >= max_rows_) return false;
          BV_TRY(ChargeStatementMemory(RowBytes(row)));
          result_.rows.push_back(std::move(row));
        }
        return max_rows_ == 0 || result_.rows.size() < max_rows_;
      }

     private:
      SubqueryRows& result_;
      std::size_t max_rows_;
    } sink(*result, max_rows);
    BV_TRY(RunSelectInto(
        select, context,
        [&result](std::vector<std::string> columns) {
          result->columns = columns.size();
          return OkStatus();
        },
        sink));
    if (!scope.Used()) kept_.emplace(key, result);
    return result;
  }

  // Plans and binds `select` for rows like `outer` without running it, so that a mistake in
  // a subquery fails the statement even when no row calls for the subquery.
  Status Check(const sql::SelectStatement& select, const RowAccessor* outer) {
    OuterRowScope scope(outer);
    StatementFunctions functions(functions_);
    SubqueryCache nested(tables_, &functions);
    nested.Install(functions);
    BV_TRY(prepareSelect(select, tables_, functions));
    return OkStatus();
  }

 private:
  TableResolver* tables_;
  FunctionCaller* functions_;
  std::map<std::pair<const sql::SelectStatement*, std::size_t>, std::shared_ptr<const SubqueryRows>> kept_;
};

}  // namespace

Status RunSelectInto(const sql::SelectStatement& stmt, QueryContext& context,
                     const std::function<Status(std::vector<std::string>)>& on_columns, RowSink& sink) {
  StatementFunctions functions(context.functions);
  SubqueryCache subqueries(context.tables, &functions);
  subqueries.Install(functions);
  BV_ASSIGN_OR_RETURN(SourcePtr source, prepareSelect(stmt, context.tables, functions));
  std::vector<std::string> columns;
  for (const ColumnSlot& slot : source->Schema()) columns.push_back(slot.name);
  BV_TRY(on_columns(std::move(columns)));
  FailureCheckingSink checked(sink, functions);
  BV_TRY(source->Run(checked));
  BV_TRY(functions.FirstError());
  // A statement told to stop while a function it called was running (which then gave
  // null) may have made its last row since: it fails all the same.
  return CheckStatement();
}

Result<ResultSet> RunSelect(const sql::SelectStatement& stmt, QueryContext& context) {
  ResultSet result;
  CollectSink sink;
  BV_TRY(RunSelectInto(
      stmt, context,
      [&](std::vector<std::string> columns) {
        result.columns = std::move(columns);
        return OkStatus();
      },
      sink));
  result.rows = std::move(sink.rows);
  return result;
}

Result<std::vector<std::string>> ExplainSelect(const sql::SelectStatement& stmt, TableResolver* tables) {
  BV_ASSIGN_OR_RETURN(plan::PlanNodePtr root, plan::BuildLogicalPlan(stmt));
  Tables found;
  BV_TRY(attachTables(root, tables, false, found));
  static const plan::Optimizer kOptimizer;
  root = kOptimizer.Optimize(std::move(root));
  markLookups(root, found);
  return plan::ExplainRows(*root);
}

}  // namespace brevault::engine::exec
