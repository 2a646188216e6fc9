/*
 * Implements the optimizer's rewrite rules over a logical plan and runs them once each, in a fixed
 * order. Join reordering flattens each tree of inner joins and rebuilds it so inputs linked by
 * equalities join next, leaving single-input conditions in a Filter above. Predicate pushdown then
 * moves those conditions into scans or to one side of a join, and two pruning passes carry a
 * `Required` set down from the root to trim scan columns and Aggregate carry columns. Constant
 * folding replaces constant subexpressions with literals. Every pass mutates nodes in place and
 * sets a shared `changed` flag; pushdown and reordering both rely on `provides` to tell which
 * subtree holds a column.
 */
#include "engine/plan/optimizer.h"

#include <algorithm>
#include <set>

#include "engine/expr/evaluator.h"
#include "engine/plan/expr_tools.h"

namespace brevault::engine::plan {
namespace {

// Null when `node` is not a T; also null for a null node, since dynamic_cast of a null pointer
// yields null.
template <typename T>
T* as(const PlanNodePtr& node) {
  return dynamic_cast<T*>(node.get());
}

// Whether `node` holds a subquery (which may read any column of the row it is evaluated for).
bool hasSubquery(const sql::Node* node) {
  // An IN with a SELECT counts as a subquery; an IN over a plain value list does not.
  bool found = false;
  VisitExpr(node, [&found](const sql::Node& n) {
    if (n.Type() == sql::NodeType::NodeSubquery ||
        (n.Type() == sql::NodeType::NodeInExpr && static_cast<const sql::InExpr&>(n).Select != nullptr)) {
      found = true;
    }
    // The callback returns false once a subquery has been seen.
    return !found;
  });
  return found;
}

// --- Predicate pushdown -------------------------------------------------------------

enum class Provides { ProvidesNo, ProvidesYes, ProvidesUnknown };

// The output names of a plan whose root is (above Limits) a Project; nullopt when they are
// not known (a star item).
std::optional<std::vector<std::string>> outputNames(const PlanNodePtr& node) {
  // Walks down through Limit and Union nodes by their first child, because a union's columns are
  // its left child's; any other node before a Project gives nullopt.
  PlanNodePtr current = node;
  while (current != nullptr) {
    if (auto* project = as<ProjectPlan>(current)) {
      for (const auto& item : project->Items) {
        if (item != nullptr && item->Type() == sql::NodeType::NodeStarExpr) return std::nullopt;
      }
      return project->Names;
    }
    if (as<LimitPlan>(current) == nullptr && as<UnionPlan>(current) == nullptr) return std::nullopt;
    current = static_cast<BasePlanNode&>(*current).Child(0);
  }
  return std::nullopt;
}

// Three answers, so callers can tell "certainly not here" from "cannot tell". For example, `u.id`
// against a scan of users aliased u with KnownColumns [id, name] is Yes, and against a scan of
// orders is No by qualifier alone. An unqualified name on a scan whose columns were never looked
// up is Unknown. A qualified one whose qualifier matches is Yes without checking the columns.
Provides provides(const PlanNodePtr& node, const sql::ColumnRef& ref) {
  if (node == nullptr) return Provides::ProvidesNo;
  if (auto* scan = as<ScanPlan>(node)) {
    if (!ref.Table.empty() && ref.Table != scan->Qualifier()) return Provides::ProvidesNo;
    if (!scan->KnownColumns) return ref.Table.empty() ? Provides::ProvidesUnknown : Provides::ProvidesYes;
    const auto& known = *scan->KnownColumns;
    return std::find(known.begin(), known.end(), ref.Name) != known.end() ? Provides::ProvidesYes
                                                                           : Provides::ProvidesNo;
  }
  if (auto* subquery = as<SubqueryScanPlan>(node)) {
    if (!ref.Table.empty() && ref.Table != subquery->Alias) return Provides::ProvidesNo;
    auto names = subquery->ColumnNames.empty() ? outputNames(subquery->Child(0)) : subquery->ColumnNames;
    if (!names) return Provides::ProvidesUnknown;
    return std::find(names->begin(), names->end(), ref.Name) != names->end() ? Provides::ProvidesYes
                                                                             : Provides::ProvidesNo;
  }
  if (auto* join = as<JoinPlan>(node)) {
    Provides left = provides(join->Child(0), ref);
    Provides right = provides(join->Child(1), ref);
    // Either side Unknown makes the join Unknown: the column might come from it.
    if (left == Provides::ProvidesUnknown || right == Provides::ProvidesUnknown) return Provides::ProvidesUnknown;
    return left == Provides::ProvidesYes || right == Provides::ProvidesYes ? Provides::ProvidesYes
                                                                           : Provides::ProvidesNo;
  }
  if (auto* filter = as<FilterPlan>(node)) return provides(filter->Child(0), ref);
  // Nodes not handled above (Aggregate, Project and others) are Unknown, which keeps conjuncts
  // above them.
  return Provides::ProvidesUnknown;
}

// Whether every column `conjunct` reads comes from `side` and none could come from `other`.
bool readsOnly(const sql::Node& conjunct, const PlanNodePtr& side, const PlanNodePtr& other) {
  if (hasSubquery(&conjunct)) return false;
  std::vector<const sql::ColumnRef*> refs = ColumnRefsOf(&conjunct);
  // A conjunct reading no column, such as `1 = 1`, is never pushed to a side.
  if (refs.empty()) return false;
  for (const sql::ColumnRef* ref : refs) {
    // The other side must answer a definite No; Unknown there keeps the conjunct above.
    if (provides(side, *ref) != Provides::ProvidesYes || provides(other, *ref) != Provides::ProvidesNo) {
      return false;
    }
  }
  return true;
}

// Records only `column = literal` with the literal on the right, so `5 = id` is not listed. A
// second equality on the same column overwrites the first. The map is for display only.
void recordCondition(ScanPlan& scan, const sql::Node& conjunct) {
  if (conjunct.Type() != sql::NodeType::NodeBinaryExpr) return;
  const auto& expr = static_cast<const sql::BinaryExpr&>(conjunct);
  if (expr.Operator != "=" || expr.Left == nullptr || expr.Right == nullptr) return;
  if (expr.Left->Type() == sql::NodeType::NodeColumnRef && expr.Right->Type() == sql::NodeType::NodeLiteral) {
    scan.Conditions[static_cast<const sql::ColumnRef&>(*expr.Left).Name] =
        LiteralValue(static_cast<const sql::Literal&>(*expr.Right));
  }
}

PlanNodePtr pushPredicates(PlanNodePtr node, bool& changed) {
  if (node == nullptr) return node;
  if (auto* filter = as<FilterPlan>(node)) {
    PlanNodePtr child = filter->Child(0);
    // Every conjunct without a subquery moves into the scan; the filter disappears when none stay.
    if (auto* scan = as<ScanPlan>(child)) {
      // A conjunct with a subquery stays above: the subquery may read any column.
      std::vector<sql::NodePtr> keep;
      for (sql::NodePtr& conjunct : SplitConjuncts(filter->Predicate)) {
        if (hasSubquery(conjunct.get())) {
          keep.push_back(std::move(conjunct));
          continue;
        }
        recordCondition(*scan, *conjunct);
        scan->Predicates.push_back(std::move(conjunct));
        changed = true;
      }
      if (keep.empty()) return child;
      filter->Predicate = JoinConjuncts(keep);
      filter->Condition = filter->Predicate->String();
      return node;
    }
    if (auto* join = as<JoinPlan>(child)) {
      // A LEFT join takes conjuncts only on its left (preserved) side, a RIGHT join only on its
      // right. A FULL join takes none, so its filter stays whole.
      bool to_left = join->Kind == "INNER" || join->Kind == "CROSS" || join->Kind == "LEFT";
      bool to_right = join->Kind == "INNER" || join->Kind == "CROSS" || join->Kind == "RIGHT";
      std::vector<sql::NodePtr> keep, left, right;
      for (sql::NodePtr& conjunct : SplitConjuncts(filter->Predicate)) {
        // The left side is tried first, but `readsOnly` demands a definite No from the other side,
        // so no conjunct qualifies for both.
        if (to_left && readsOnly(*conjunct, join->Child(0), join->Child(1))) {
          left.push_back(std::move(conjunct));
        } else if (to_right && readsOnly(*conjunct, join->Child(1), join->Child(0))) {
          right.push_back(std::move(conjunct));
        } else {
          keep.push_back(std::move(conjunct));
        }
      }
      if (!left.empty() || !right.empty()) {
        changed = true;
        std::vector<PlanNodePtr> sides = join->Children();
        if (!left.empty()) sides[0] = NewFilterPlan(sides[0], JoinConjuncts(left));
        if (!right.empty()) sides[1] = NewFilterPlan(sides[1], JoinConjuncts(right));
        join->SetChildren(std::move(sides));
        // With the filter gone, pushdown continues from the join, so the new side filters can sink
        // into scans below them.
        if (keep.empty()) return pushPredicates(child, changed);
        filter->Predicate = JoinConjuncts(keep);
        filter->Condition = filter->Predicate->String();
      }
    }
  }
  // Also reached when a filter kept conjuncts or pushed nothing, so every subtree is visited.
  std::vector<PlanNodePtr> children = node->Children();
  for (PlanNodePtr& child : children) child = pushPredicates(std::move(child), changed);
  node->SetChildren(std::move(children));
  return node;
}

// --- Column pruning -----------------------------------------------------------------

// What the nodes above a point read from their input.
struct Required {
  // Every input column is wanted, as under an unqualified star or a subquery.
  bool star_all = false;
  // Qualifiers all of whose columns are wanted, as under `t.*`.
  std::set<std::string> star_tables;
  std::vector<std::pair<std::string, std::string>> refs;  // (qualifier, name)

  void Add(const sql::Node* expr) {
    // A subquery's reads are not visible here, so everything is kept.
    if (hasSubquery(expr)) star_all = true;  // its column references are not seen here
    for (const sql::ColumnRef* ref : ColumnRefsOf(expr)) {
      // Hidden columns are produced by Aggregate and Window nodes, not read from their inputs, so
      // they ask nothing of the scans.
      if (!IsHiddenColumnName(ref->Name)) refs.emplace_back(ref->Table, ref->Name);
    }
  }
  // An unqualified reference matches every qualifier: refs {("", "name")} wants both users.name
  // and orders.name.
  bool Wants(const std::string& qualifier, const std::string& name) const {
    if (star_all || star_tables.contains(qualifier)) return true;
    return std::any_of(refs.begin(), refs.end(), [&](const auto& ref) {
      return ref.second == name && (ref.first.empty() || ref.first == qualifier);
    });
  }
};

// ProjectionPushdown sets only `scans`, ColumnPruning only `aggregates`; each pass changes just
// its own kind of node.
struct PruneOptions {
  bool scans = false;
  bool aggregates = false;
};

// `required` is taken by value, so what one branch adds never reaches its siblings.
void prune(const PlanNodePtr& node, Required required, const PruneOptions& options, bool& changed) {
  if (node == nullptr) return;
  if (auto* scan = as<ScanPlan>(node)) {
    // The scan's own Predicates are not added to what it wants: Columns lists only what is passed
    // up, kept in table order because KnownColumns is iterated.
    if (!options.scans || !scan->KnownColumns) return;
    std::vector<std::string> columns;
    for (const std::string& column : *scan->KnownColumns) {
      if (required.Wants(scan->Qualifier(), column)) columns.push_back(column);
    }
    if (!scan->ColumnsPruned || columns != scan->Columns) changed = true;
    scan->Columns = std::move(columns);
    scan->ColumnsPruned = true;
    return;
  }
  if (auto* project = as<ProjectPlan>(node)) {
    // A Project starts afresh: nodes above it read its outputs, not its input.
    Required own;
    for (const auto& item : project->Items) {
      // With ExpandStars off, a star is the text "*" and reads no input column.
      if (project->ExpandStars && item != nullptr && item->Type() == sql::NodeType::NodeStarExpr) {
        const auto& star = static_cast<const sql::StarExpr&>(*item);
        if (star.Table.empty()) {
          own.star_all = true;
        } else {
          own.star_tables.insert(star.Table);
        }
      } else {
        own.Add(item.get());
      }
    }
    prune(project->Child(0), std::move(own), options, changed);
    return;
  }
  if (as<SubqueryScanPlan>(node) != nullptr || as<UnionPlan>(node) != nullptr) {
    // Each child starts from an empty Required, so only what is read inside it (a Project's own
    // items) keeps columns.
    for (const PlanNodePtr& child : node->Children()) prune(child, Required{}, options, changed);
    return;
  }
  if (auto* aggregate = as<AggregatePlan>(node)) {
    // A star above an Aggregate means every carried column is shown, so the carry is then left as
    // it was.
    if (options.aggregates && !required.star_all && required.star_tables.empty()) {
      if (!aggregate->CarryPruned || aggregate->CarriedRefs != required.refs) changed = true;
      aggregate->CarryPruned = true;
      aggregate->CarriedRefs = required.refs;
    }
    // Below an Aggregate come the carried references, or everything required when the carry is not
    // pruned, plus whatever the keys and aggregate calls read.
    Required below;
    if (aggregate->CarryPruned) {
      below.refs = aggregate->CarriedRefs;
    } else {
      below = required;
    }
    for (const auto& key : aggregate->GroupExprs) below.Add(key.get());
    for (const auto& call : aggregate->Calls) below.Add(call.get());
    prune(aggregate->Child(0), std::move(below), options, changed);
    return;
  }
  if (auto* filter = as<FilterPlan>(node)) required.Add(filter->Predicate.get());
  if (auto* sort = as<SortPlan>(node)) {
    for (const auto& key : sort->Keys) required.Add(key.get());
  }
  if (auto* window = as<WindowPlan>(node)) {
    for (const auto& function : window->Functions) required.Add(function.get());
  }
  if (auto* join = as<JoinPlan>(node)) required.Add(join->Condition.get());
  // Limit adds nothing. A join passes one set to both children, and each scan picks its own
  // columns by qualifier through `Wants`.
  for (const PlanNodePtr& child : node->Children()) prune(child, required, options, changed);
}

// --- Constant folding ---------------------------------------------------------------

sql::NodePtr fold(const sql::NodePtr& expr, bool& changed) {
  return RewriteExpr(expr, [&changed](const sql::NodePtr& n) -> sql::NodePtr {
    // Literals and non-constant nodes get no replacement.
    if (n->Type() == sql::NodeType::NodeLiteral || !IsConstantExpr(n.get())) return nullptr;
    // A constant that fails (a CAST that does not convert) stays, to fail when it runs.
    StatementFunctions errors(nullptr);
    // Evaluated with no row; errors are collected in `errors` rather than thrown.
    Value value = EvaluateExpr(n.get(), EvalContext{nullptr, &errors});
    if (errors.Failed()) return nullptr;
    changed = true;
    return LiteralFor(value);
  });
}

void foldAll(std::vector<sql::NodePtr>& exprs, bool& changed) {
  for (auto& expr : exprs) expr = fold(expr, changed);
}

// Folds scan predicates, filter and join conditions, sort keys and project items. Aggregate keys
// and calls and window functions are left as they are.
void foldPlan(const PlanNodePtr& node, bool& changed) {
  if (node == nullptr) return;
  if (auto* scan = as<ScanPlan>(node)) foldAll(scan->Predicates, changed);
  if (auto* filter = as<FilterPlan>(node)) filter->Predicate = fold(filter->Predicate, changed);
  if (auto* join = as<JoinPlan>(node)) join->Condition = fold(join->Condition, changed);
  if (auto* sort = as<SortPlan>(node)) foldAll(sort->Keys, changed);
  if (auto* project = as<ProjectPlan>(node)) foldAll(project->Items, changed);
  for (const PlanNodePtr& child : node->Children()) foldPlan(child, changed);
}

// --- Join order ---------------------------------------------------------------------

bool isInnerJoin(const PlanNodePtr& node) {
  auto* join = as<JoinPlan>(node);
  // A CROSS join counts, so comma-separated FROM lists reorder too.
  return join != nullptr && (join->Kind == "INNER" || join->Kind == "CROSS");
}

// The inputs of a tree of inner joins, in the order written, and the conjuncts of their
// conditions.
void flattenJoins(const PlanNodePtr& node, std::vector<PlanNodePtr>& inputs, std::vector<sql::NodePtr>& conjuncts) {
  // Inputs are never inner joins themselves: every inner join, however nested, is flattened. For
  // `(a JOIN b ON p) JOIN c ON q` this gives inputs [a, b, c] and conjuncts [p, q].
  if (!isInnerJoin(node)) {
    inputs.push_back(node);
    return;
  }
  auto* join = as<JoinPlan>(node);
  flattenJoins(join->Child(0), inputs, conjuncts);
  flattenJoins(join->Child(1), inputs, conjuncts);
  for (sql::NodePtr& conjunct : SplitConjuncts(join->Condition)) conjuncts.push_back(std::move(conjunct));
}

// The inputs a conjunct reads, by position; nullopt when that is not known for certain (a
// column that several inputs or an unknown one may hold, a subquery).
std::optional<std::vector<std::size_t>> inputsRead(const sql::Node& conjunct, const std::vector<PlanNodePtr>& inputs) {
  // A reference must be held by exactly one input, with every other input answering a definite No.
  // An Unknown anywhere, or a second holder, gives nullopt.
  if (hasSubquery(&conjunct)) return std::nullopt;
  std::vector<std::size_t> read;
  for (const sql::ColumnRef* ref : ColumnRefsOf(&conjunct)) {
    std::optional<std::size_t> holder;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      Provides p = provides(inputs[i], *ref);
      if (p == Provides::ProvidesUnknown) return std::nullopt;
      if (p == Provides::ProvidesNo) continue;
      if (holder) return std::nullopt;
      holder = i;
    }
    if (!holder) return std::nullopt;  // a column of an outer query
    if (std::find(read.begin(), read.end(), *holder) == read.end()) read.push_back(*holder);
  }
  // Distinct input positions in first-seen order; empty for a conjunct with no column.
  return read;
}

// Rebuilds a tree of inner joins under `filter_conjuncts` (the WHERE above it) so that each
// input joins the ones before it on the conditions linking them: an input linked to the
// joined ones by an equality comes next (the first such in written order), else the next
// input as written. Each join gets the conjuncts of ON, and the equalities of the WHERE,
// that read its new input and joined ones only; the rest stay above. So "FROM a, b, c WHERE a.x = b.y AND b.z = c.w" joins by hash.
PlanNodePtr reorderJoins(PlanNodePtr tree, std::vector<sql::NodePtr>& filter_conjuncts, bool& changed) {
  std::vector<PlanNodePtr> inputs;
  std::vector<sql::NodePtr> conjuncts;
  flattenJoins(tree, inputs, conjuncts);
  // Positions below `from_on` are ON conjuncts, the rest WHERE conjuncts.
  const std::size_t from_on = conjuncts.size();  // the conjuncts of ON conditions come first
  conjuncts.insert(conjuncts.end(), filter_conjuncts.begin(), filter_conjuncts.end());
  filter_conjuncts.clear();
  struct Conjunct {
    sql::NodePtr expr;
    std::vector<std::size_t> reads;
    bool placeable = false;
    bool equality = false;
    bool used = false;
  };
  std::vector<Conjunct> all;
  for (std::size_t i = 0; i < conjuncts.size(); ++i) {
    sql::NodePtr& expr = conjuncts[i];
    Conjunct c;
    std::optional<std::vector<std::size_t>> reads = inputsRead(*expr, inputs);
    const auto* binary = dynamic_cast<const sql::BinaryExpr*>(expr.get());
    c.equality = binary != nullptr && binary->Operator == "=";
    // Of the WHERE, only equalities move into joins, as their keys; the rest stays above.
    c.placeable = reads.has_value() && reads->size() >= 2 && (i < from_on || c.equality);
    if (reads) c.reads = std::move(*reads);
    c.expr = std::move(expr);
    all.push_back(std::move(c));
  }
  std::vector<bool> joined(inputs.size(), false);
  // True only when `c` reads `next` and every other input it reads is already joined.
  auto readsOnlyJoinedAnd = [&](const Conjunct& c, std::size_t next) {
    bool reads_next = false;
    for (std::size_t i : c.reads) {
      if (i == next) {
        reads_next = true;
      } else if (!joined[i]) {
        return false;
      }
    }
    return reads_next;
  };
  // Input 0 always stays first. For `FROM a, b, c WHERE a.x = c.y AND c.z = b.w`, b has no
  // equality to a, but c does, so c joins second and b third: order [0, 2, 1].
  std::vector<std::size_t> order{0};
  joined[0] = true;
  PlanNodePtr root = inputs[0];
  while (order.size() < inputs.size()) {
    std::optional<std::size_t> next;
    for (std::size_t i = 0; i < inputs.size() && !next; ++i) {
      if (joined[i]) continue;
      for (const Conjunct& c : all) {
        // The lowest-numbered unjoined input linked by an unused equality wins.
        if (!c.used && c.placeable && c.equality && readsOnlyJoinedAnd(c, i)) {
          next = i;
          break;
        }
      }
    }
    if (!next) {
      for (std::size_t i = 0; i < inputs.size() && !next; ++i) {
        if (!joined[i]) next = i;
      }
    }
    std::vector<sql::NodePtr> on;
    for (Conjunct& c : all) {
      // Once the input is chosen, every placeable conjunct now fully covered attaches, equality or
      // not. `used` keeps each from attaching twice.
      if (!c.used && c.placeable && readsOnlyJoinedAnd(c, *next)) {
        c.used = true;
        on.push_back(c.expr);
      }
    }
    sql::NodePtr condition = JoinConjuncts(on);
    // With no condition, JoinConjuncts gives null and the join becomes CROSS.
    root = std::make_shared<JoinPlan>(std::move(root), inputs[*next], condition ? "INNER" : "CROSS", condition);
    joined[*next] = true;
    order.push_back(*next);
  }
  for (Conjunct& c : all) {
    if (!c.used) filter_conjuncts.push_back(std::move(c.expr));
  }
  auto* top = as<JoinPlan>(root);
  // In written order the top join records nothing; in the example above it records Inputs [a, c,
  // b] and WrittenPlaces [0, 2, 1].
  if (!std::is_sorted(order.begin(), order.end())) {
    for (std::size_t i : order) top->Inputs.push_back(inputs[i].get());
    top->WrittenPlaces = order;
  }
  // Reported as changed whenever a tree is rebuilt, even in the written order.
  changed = true;
  return root;
}

PlanNodePtr orderJoins(PlanNodePtr node, bool& changed) {
  if (node == nullptr) return node;
  auto* filter = as<FilterPlan>(node);
  // A Filter directly above the join tree supplies its conjuncts to the reordering.
  PlanNodePtr tree = filter != nullptr ? filter->Child(0) : node;
  if (isInnerJoin(tree)) {
    std::vector<sql::NodePtr> above = filter != nullptr ? SplitConjuncts(filter->Predicate) : std::vector<sql::NodePtr>{};
    PlanNodePtr joined = reorderJoins(tree, above, changed);
    // The inputs may hold joins of their own.
    std::vector<PlanNodePtr> inputs;
    std::vector<sql::NodePtr> unused;
    PlanNodePtr cursor = joined;
    // The rebuilt tree is left-deep: walks its left spine, reordering inside each right input and
    // inside the bottom input.
    while (auto* join = as<JoinPlan>(cursor)) {
      std::vector<PlanNodePtr> sides = join->Children();
      sides[1] = orderJoins(std::move(sides[1]), changed);
      if (!isInnerJoin(sides[0])) sides[0] = orderJoins(std::move(sides[0]), changed);
      PlanNodePtr left = sides[0];
      join->SetChildren(std::move(sides));
      if (!isInnerJoin(left)) break;
      cursor = left;
    }
    if (above.empty()) return joined;
    // Conjuncts not placed in a join return as one Filter above the new tree.
    return NewFilterPlan(std::move(joined), JoinConjuncts(above));
  }
  std::vector<PlanNodePtr> children = node->Children();
  for (PlanNodePtr& child : children) child = orderJoins(std::move(child), changed);
  node->SetChildren(std::move(children));
  return node;
}

}  // namespace

std::pair<PlanNodePtr, bool> JoinReorderRule::Apply(PlanNodePtr root) {
  bool changed = false;
  root = orderJoins(std::move(root), changed);
  return {std::move(root), changed};
}

std::pair<PlanNodePtr, bool> PredicatePushdownRule::Apply(PlanNodePtr root) {
  bool changed = false;
  root = pushPredicates(std::move(root), changed);
  return {std::move(root), changed};
}

std::pair<PlanNodePtr, bool> ProjectionPushdownRule::Apply(PlanNodePtr root) {
  bool changed = false;
  // The root starts with nothing required from above; each Project below it decides what its input
  // must supply.
  prune(root, Required{}, PruneOptions{.scans = true}, changed);
  return {std::move(root), changed};
}

std::pair<PlanNodePtr, bool> ColumnPruningRule::Apply(PlanNodePtr root) {
  bool changed = false;
  prune(root, Required{}, PruneOptions{.aggregates = true}, changed);
  return {std::move(root), changed};
}

std::pair<PlanNodePtr, bool> ConstantFoldingRule::Apply(PlanNodePtr root) {
  bool changed = false;
  foldPlan(root, changed);
  return {std::move(root), changed};
}

Optimizer::Optimizer() {
  rules_.push_back(std::make_unique<JoinReorderRule>());
  rules_.push_back(std::make_unique<PredicatePushdownRule>());
  rules_.push_back(std::make_unique<ProjectionPushdownRule>());
  rules_.push_back(std::make_unique<ColumnPruningRule>());
  rules_.push_back(std::make_unique<ConstantFoldingRule>());
}

PlanNodePtr Optimizer::Optimize(PlanNodePtr root) const {
  // The `changed` flags are discarded: each rule runs exactly once, in the order the constructor
  // added them.
  for (const auto& rule : rules_) root = rule->Apply(std::move(root)).first;
  return root;
}

}  // namespace brevault::engine::plan
