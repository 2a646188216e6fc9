#include "engine/exec/executor_factory.h"

#include "common/statement_control.h"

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
  for (const plan::PlanNodePtr& child : node->Children()) markLookups(child, tables);
}

// Replaces every IN (SELECT ...) in `expr` by IN (its values).
Result<sql::NodePtr> inlineSubqueries(const sql::NodePtr& expr, QueryContext& context) {
  std::optional<Error> failure;
  sql::NodePtr rewritten = plan::RewriteExpr(expr, [&](const sql::NodePtr& n) -> sql::NodePtr {
    if (failure || n->Type() != sql::NodeType::NodeInExpr) return nullptr;
    const auto& in = static_cast<const sql::InExpr&>(*n);
    const auto* select = dynamic_cast<const sql::SelectStatement*>(in.Select.get());
    if (select == nullptr) return nullptr;
    Result<ResultSet> result = RunSelect(*select, context);
    if (!result) {
      failure = result.error();
      return nullptr;
    }
    if (result->columns.size() != 1) {
      failure = Error(ErrorCode::ErrorCodeInvalidArgument,
                      "IN subquery must return one column, not " + std::to_string(result->columns.size()));
      return nullptr;
    }
    Result<sql::NodePtr> operand = inlineSubqueries(in.Expr, context);
    if (!operand) {
      failure = operand.error();
      return nullptr;
    }
    std::vector<sql::NodePtr> values;
    values.reserve(result->rows.size());
    for (Row& row : result->rows) values.push_back(plan::LiteralFor(row.empty() ? Value() : row.front()));
    return std::make_shared<sql::InExpr>(*operand, std::move(values), nullptr, in.Negate);
  });
  if (failure) return std::unexpected<Error>(*failure);
  return rewritten;
}

Status inlineAll(std::vector<sql::NodePtr>& exprs, QueryContext& context) {
  for (sql::NodePtr& expr : exprs) {
    BV_ASSIGN_OR_RETURN(expr, inlineSubqueries(expr, context));
  }
  return OkStatus();
}

// Runs the IN subqueries of every expression of the plan.
Status inlinePlanSubqueries(const plan::PlanNodePtr& node, QueryContext& context) {
  if (node == nullptr) return OkStatus();
  if (auto* scan = as<plan::ScanPlan>(node)) BV_TRY(inlineAll(scan->Predicates, context));
  if (auto* filter = as<plan::FilterPlan>(node)) {
    BV_ASSIGN_OR_RETURN(filter->Predicate, inlineSubqueries(filter->Predicate, context));
  }
  if (auto* join = as<plan::JoinPlan>(node)) {
    BV_ASSIGN_OR_RETURN(join->Condition, inlineSubqueries(join->Condition, context));
  }
  if (auto* aggregate = as<plan::AggregatePlan>(node)) BV_TRY(inlineAll(aggregate->GroupExprs, context));
  if (auto* sort = as<plan::SortPlan>(node)) BV_TRY(inlineAll(sort->Keys, context));
  if (auto* project = as<plan::ProjectPlan>(node)) BV_TRY(inlineAll(project->Items, context));
  for (const plan::PlanNodePtr& child : node->Children()) BV_TRY(inlinePlanSubqueries(child, context));
  return OkStatus();
}

class Builder {
 public:
  Builder(Tables& tables, FunctionCaller* functions) : tables_(tables), functions_(functions) {}

  // `top` >= 0: only the first `top` rows of this node's output will be used.
  Result<SourcePtr> Build(const plan::PlanNodePtr& node, std::int64_t top) {
    if (node == nullptr) return MakeOneRow();
    if (auto* scan = as<plan::ScanPlan>(node)) {
      auto it = tables_.find(scan);
      if (it == tables_.end()) return InternalError("scan of " + scan->TableName + " has no table");
      return MakeScan(*scan, it->second, functions_);
    }
    if (auto* subquery = as<plan::SubqueryScanPlan>(node)) {
      BV_ASSIGN_OR_RETURN(SourcePtr input, Build(subquery->Child(0), -1));
      return MakeRename(std::move(input), subquery->Alias);
    }
    if (auto* join = as<plan::JoinPlan>(node)) {
      BV_ASSIGN_OR_RETURN(SourcePtr left, Build(join->Child(0), -1));
      BV_ASSIGN_OR_RETURN(SourcePtr right, Build(join->Child(1), -1));
      return MakeJoin(std::move(left), std::move(right), *join, functions_);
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
      return MakeWindow(std::move(input), *window);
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
      return MakeUnion(std::move(left), std::move(right), union_plan->All);
    }
    return InternalError("plan node " + node->Type() + " cannot be run");
  }

 private:
  Tables& tables_;
  FunctionCaller* functions_;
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

}  // namespace

Status RunSelectInto(const sql::SelectStatement& stmt, QueryContext& context,
                     const std::function<Status(std::vector<std::string>)>& on_columns, RowSink& sink) {
  StatementFunctions functions(context.functions);
  BV_TRY(plan::CheckSelect(stmt, &functions));
  QueryContext statement{context.tables, &functions};
  BV_ASSIGN_OR_RETURN(plan::PlanNodePtr root, plan::BuildLogicalPlan(stmt));
  Tables tables;
  BV_TRY(attachTables(root, statement.tables, true, tables));
  BV_TRY(inlinePlanSubqueries(root, statement));
  static const plan::Optimizer kOptimizer;
  root = kOptimizer.Optimize(std::move(root));
  Builder builder(tables, &functions);
  BV_ASSIGN_OR_RETURN(SourcePtr source, builder.Build(root, -1));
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
