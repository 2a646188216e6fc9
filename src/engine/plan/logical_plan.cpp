/*
 * Defines the logical plan nodes and their one-line EXPLAIN text. Every node constructor passes
 * its type name to BasePlanNode, which gives it an id from a process-wide counter. The constructor
 * then stores the node's inputs in children_, with the left input before the right for joins and
 * set operations. Each Explain renders only its own node's fields; children are not included. The
 * New* functions wrap construction in shared pointers.
 */
#include "engine/plan/logical_plan.h"

#include <atomic>

namespace brevault::engine::plan {
namespace {

// Shared by all threads; atomic so that concurrent plan building never hands out the same id
// twice.
std::atomic<std::int64_t> planIDCounter{0};

std::string joinTexts(const std::vector<std::string>& texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += texts[i];
  }
  return out;
}

}  // namespace

// The id of the most recently created node, or 0 before any; other threads may have created one
// since.
std::int64_t LastPlanID() { return planIDCounter.load(); }

BasePlanNode::BasePlanNode(std::string node_type)
    : id_(planIDCounter.fetch_add(1) + 1), node_type_(std::move(node_type)) {}

const PlanNodePtr& BasePlanNode::Child(std::size_t i) const {
  // Out-of-range indexes return a reference to this empty pointer, so callers can test for null
  // without checking the size.
  static const PlanNodePtr kNone;
  return i < children_.size() ? children_[i] : kNone;
}

ScanPlan::ScanPlan(std::string table_name, std::vector<std::string> columns)
    : BasePlanNode(std::string(kScanType)), TableName(std::move(table_name)), Columns(std::move(columns)) {
  // A non-empty column list means the scan was narrowed; an empty one means all columns and prints
  // as "columns *".
  ColumnsPruned = !Columns.empty();
}

std::string ScanPlan::Explain() const {
  // E.g. "Scan db.t AS x columns [a, b] filter [a > 1]".
  std::string out = "Scan " + (Database.empty() ? TableName : Database + "." + TableName);
  if (!Alias.empty()) out += " AS " + Alias;
  out += ColumnsPruned ? " columns [" + joinTexts(Columns) + "]" : " columns *";
  if (!Predicates.empty()) {
    std::vector<std::string> texts;
    for (const auto& predicate : Predicates) texts.push_back(predicate->String());
    out += " filter [" + joinTexts(texts) + "]";
  }
  if (!IndexLookup.empty()) out += " index lookup " + IndexLookup;
  return out;
}

SubqueryScanPlan::SubqueryScanPlan(PlanNodePtr subquery, std::string alias)
    : BasePlanNode(std::string(kSubqueryScanType)), Alias(std::move(alias)) {
  children_.push_back(std::move(subquery));
}

std::string SubqueryScanPlan::Explain() const {
  return Alias.empty() ? "SubqueryScan" : "SubqueryScan AS " + Alias;
}

JoinPlan::JoinPlan(PlanNodePtr left, PlanNodePtr right, std::string kind, sql::NodePtr condition)
    : BasePlanNode(std::string(kJoinType)),
      Kind(std::move(kind)),
      ConditionText(condition ? condition->String() : ""),
      Condition(std::move(condition)) {
  children_.push_back(std::move(left));
  children_.push_back(std::move(right));
}

void JoinPlan::SetCondition(sql::NodePtr condition) {
  ConditionText = condition ? condition->String() : "";
  Condition = std::move(condition);
}

std::string JoinPlan::Explain() const {
  std::string out = "Join " + Kind;
  if (!ConditionText.empty()) out += " ON " + ConditionText;
  if (!IndexLookup.empty()) out += " index join " + IndexLookup;
  return out;
}

FilterPlan::FilterPlan(PlanNodePtr child, sql::NodePtr condition)
    : BasePlanNode(std::string(kFilterType)),
      Condition(condition ? condition->String() : ""),
      Predicate(std::move(condition)) {
  children_.push_back(std::move(child));
}

std::string FilterPlan::Explain() const { return "Filter " + Condition; }

AggregatePlan::AggregatePlan(PlanNodePtr child, std::vector<sql::NodePtr> group_by,
                             std::vector<std::shared_ptr<const sql::FunctionCall>> calls,
                             std::vector<AggregateExpr> aggregates)
    : BasePlanNode(std::string(kAggregateType)),
      Aggregates(std::move(aggregates)),
      GroupExprs(std::move(group_by)),
      Calls(std::move(calls)) {
  // One text per group expression, with an empty text for a null one, so GroupByKeys lines up with
  // GroupExprs by index.
  for (const auto& key : GroupExprs) GroupByKeys.push_back(key ? key->String() : "");
  children_.push_back(std::move(child));
}

std::string AggregatePlan::Explain() const {
  std::vector<std::string> aggregates;
  for (const AggregateExpr& aggregate : Aggregates) {
    std::string text = aggregate.Function + "(" + aggregate.Column + ")";
    if (!aggregate.Alias.empty()) text += " AS " + aggregate.Alias;
    aggregates.push_back(std::move(text));
  }
  // E.g. "Aggregate keys [a] aggregates [COUNT(x) AS n]".
  return "Aggregate keys [" + joinTexts(GroupByKeys) + "] aggregates [" + joinTexts(aggregates) + "]";
}

WindowPlan::WindowPlan(PlanNodePtr child, std::vector<std::shared_ptr<const sql::WindowFunction>> functions)
    : BasePlanNode(std::string(kWindowType)), Functions(std::move(functions)) {
  children_.push_back(std::move(child));
}

std::string WindowPlan::Explain() const {
  std::vector<std::string> texts;
  for (const auto& function : Functions) texts.push_back(function->String());
  return "Window " + joinTexts(texts);
}

SortPlan::SortPlan(PlanNodePtr child, std::vector<SortItem> order_by)
    : BasePlanNode(std::string(kSortType)), OrderBy(std::move(order_by)) {
  children_.push_back(std::move(child));
}

std::string SortPlan::Explain() const {
  std::vector<std::string> texts;
  // A sort item with no direction prints only its column.
  for (const SortItem& item : OrderBy) texts.push_back(item.Order.empty() ? item.Column : item.Column + " " + item.Order);
  return "Sort " + joinTexts(texts);
}

ProjectPlan::ProjectPlan(PlanNodePtr child, std::vector<std::string> expressions)
    : BasePlanNode(std::string(kProjectType)), Expressions(std::move(expressions)) {
  // The output column names are the expression texts themselves.
  schema_ = Expressions;
  children_.push_back(std::move(child));
}

std::string ProjectPlan::Explain() const {
  return std::string(Distinct ? "Project DISTINCT " : "Project ") + joinTexts(Expressions);
}

LimitPlan::LimitPlan(PlanNodePtr child, std::int64_t limit, std::int64_t offset)
    : BasePlanNode(std::string(kLimitType)), Limit(limit), Offset(offset) {
  children_.push_back(std::move(child));
}

std::string LimitPlan::Explain() const {
  return "Limit " + std::to_string(Limit) + " offset " + std::to_string(Offset);
}

namespace {

std::string_view setOperationType(std::string_view kind) {
  // Anything other than INTERSECT or EXCEPT, such as UNION and UNION ALL, becomes the union type.
  if (kind == "INTERSECT") return kIntersectType;
  if (kind == "EXCEPT") return kExceptType;
  return kUnionType;
}

}  // namespace

UnionPlan::UnionPlan(PlanNodePtr left, PlanNodePtr right, std::string kind)
    : BasePlanNode(std::string(setOperationType(kind))), Kind(std::move(kind)) {
  children_.push_back(std::move(left));
  children_.push_back(std::move(right));
}

// UNION ALL has its own label; every other kind shows its node type name.
std::string UnionPlan::Explain() const { return Kind == "UNION ALL" ? "Union ALL" : node_type_; }

// Factory helpers returning the concrete type, so callers can set fields before upcasting to
// PlanNodePtr.
std::shared_ptr<ScanPlan> NewScanPlan(std::string table_name, std::vector<std::string> columns) {
  return std::make_shared<ScanPlan>(std::move(table_name), std::move(columns));
}
std::shared_ptr<FilterPlan> NewFilterPlan(PlanNodePtr child, sql::NodePtr condition) {
  return std::make_shared<FilterPlan>(std::move(child), std::move(condition));
}
std::shared_ptr<AggregatePlan> NewAggregatePlan(PlanNodePtr child, std::vector<sql::NodePtr> group_by,
                                                std::vector<std::shared_ptr<const sql::FunctionCall>> calls,
                                                std::vector<AggregateExpr> aggregates) {
  return std::make_shared<AggregatePlan>(std::move(child), std::move(group_by), std::move(calls),
                                         std::move(aggregates));
}
std::shared_ptr<SortPlan> NewSortPlan(PlanNodePtr child, std::vector<SortItem> order_by) {
  return std::make_shared<SortPlan>(std::move(child), std::move(order_by));
}
std::shared_ptr<ProjectPlan> NewProjectPlan(PlanNodePtr child, std::vector<std::string> expressions) {
  return std::make_shared<ProjectPlan>(std::move(child), std::move(expressions));
}
std::shared_ptr<LimitPlan> NewLimitPlan(PlanNodePtr child, std::int64_t limit, std::int64_t offset) {
  return std::make_shared<LimitPlan>(std::move(child), limit, offset);
}

}  // namespace brevault::engine::plan
