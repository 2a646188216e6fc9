/*
 * Builds a logical plan tree from a parsed SELECT and renders a plan as EXPLAIN rows.
 * BuildLogicalPlan first looks for WITH clauses. When there are any, inlineCommonTables copies the
 * statement with each common-table reference replaced by a subquery, counting expansions in one
 * counter the whole statement shares. buildQuery then plans each SELECT of a compound chain
 * through buildSelect. buildSelect stacks nodes over a growing root, and AggregateRewriter and
 * WindowRewriter turn aggregate and window calls in later clauses into references to hidden
 * columns of the nodes below. Only the syntax tree is read; storage is never consulted.
 */
#include "engine/plan/planner.h"

#include <algorithm>
#include <charconv>
#include <memory>

#include "engine/expr/arithmetic.h"
#include "engine/expr/evaluator.h"
#include "engine/plan/expr_tools.h"

namespace brevault::engine::plan {
namespace {

// Declared ahead because tableNode plans a FROM subquery through buildQuery, which reaches
// tableNode again through buildSelect.
Result<PlanNodePtr> buildQuery(const sql::SelectStatement& stmt);

// Plans one FROM entry. A parenthesised join carries its own Joins: the entry is copied without
// them and planned as a plain table, then each join wraps the root so far. The result is
// left-deep, so (a JOIN b JOIN c) becomes Join(Join(a, b), c).
Result<PlanNodePtr> tableNode(const sql::TableRef& ref) {
  if (!ref.Joins.empty()) {
    sql::TableRef first = ref;
    first.Joins.clear();
    BV_ASSIGN_OR_RETURN(PlanNodePtr root, tableNode(first));
    for (const sql::JoinClause& join : ref.Joins) {
      // A join clause without a table adds no node.
      if (join.Table == nullptr) continue;
      BV_ASSIGN_OR_RETURN(PlanNodePtr right, tableNode(*join.Table));
      root = std::make_shared<JoinPlan>(std::move(root), std::move(right), join.Type, join.Condition);
    }
    return root;
  }
  if (ref.Subquery != nullptr) {
    // A FROM subquery arrives either as a SelectStatement or wrapped in a SubqueryExpr; any other
    // node type is refused.
    const auto* select = dynamic_cast<const sql::SelectStatement*>(ref.Subquery.get());
    if (select == nullptr) {
      const auto* wrapped = dynamic_cast<const sql::SubqueryExpr*>(ref.Subquery.get());
      if (wrapped == nullptr || wrapped->Select == nullptr) return InvalidArgumentError("invalid subquery type");
      select = wrapped->Select.get();
    }
    BV_ASSIGN_OR_RETURN(PlanNodePtr subplan, buildQuery(*select));
    auto scan = std::make_shared<SubqueryScanPlan>(std::move(subplan), ref.Alias);
    // The column list written after the alias renames the subquery's columns; inlined common
    // tables pass their WITH column list through here.
    scan->ColumnNames = ref.ColumnAliases;
    return scan;
  }
  // A plain name becomes a Scan; whether the table exists is not checked here.
  auto scan = NewScanPlan(ref.Name, {});
  scan->Database = ref.Database;
  scan->Alias = ref.Alias;
  return scan;
}

// The number a LIMIT or OFFSET expression gives: an integer as it is, a float truncated, any
// other value read as the decimal integer its text form starts with (0 when none). An
// expression that depends on a row gives 0.
std::int64_t limitNumber(const sql::NodePtr& expr) {
  if (expr == nullptr || !IsConstantExpr(expr.get())) return 0;
  // Evaluated with an empty context, since no row exists at plan time.
  Value value = EvaluateExpr(expr.get(), EvalContext{});
  if (value.IsInt()) return value.AsInt();
  // When TruncateToInt gives no value, the result is 0.
  if (value.IsFloat()) return TruncateToInt(value.AsFloat()).value_or(0);
  std::string text = value.ToText();
  std::int64_t number = 0;
  const char* begin = text.data();
  // std::from_chars rejects a leading '+', so it is stepped over: "+5" gives 5, while "-5" is
  // parsed as it stands. When no digits lead, from_chars leaves number at its initial 0.
  if (!text.empty() && text.front() == '+') ++begin;
  std::from_chars(begin, text.data() + text.size(), number);
  return number;
}

bool isStar(const sql::NodePtr& node) { return node != nullptr && node->Type() == sql::NodeType::NodeStarExpr; }

// The select item a key of ORDER BY or GROUP BY names by its position, counted from 1:
// nullptr when the key is no integer literal, an error when no item has that position.
Result<sql::NodePtr> itemAtPosition(const sql::NodePtr& key, const std::vector<sql::SelectItem>& items,
                                    std::string_view clause) {
  if (key == nullptr || key->Type() != sql::NodeType::NodeLiteral) return nullptr;
  const auto& literal = static_cast<const sql::Literal&>(*key);
  if (literal.DataType != sql::kLiteralNumber) return nullptr;
  Value position = LiteralValue(literal);
  // A number that is not an integer is refused as well. With three items, the keys 0, 4 and 1.5
  // each give the error, while 2 gives the second item.
  if (!position.IsInt() || position.AsInt() < 1 || position.AsInt() > static_cast<std::int64_t>(items.size())) {
    return InvalidArgumentError(std::string(clause) + " position " + position.ToText() + " is not in select list");
  }
  const sql::SelectItem& item = items[static_cast<std::size_t>(position.AsInt() - 1)];
  // A star's columns are known only once its table is: the position keeps meaning the literal.
  if (isStar(item.Expr)) return nullptr;
  return item.Expr;
}

// An ORDER BY key naming a select item: its alias (a bare name, which takes precedence over
// a column of that name), or its position counted from 1.
Result<sql::NodePtr> resolveOrderKey(const sql::NodePtr& key, const std::vector<sql::SelectItem>& items) {
  if (key == nullptr) return key;
  if (key->Type() == sql::NodeType::NodeColumnRef) {
    const auto& ref = static_cast<const sql::ColumnRef&>(*key);
    // Only an unqualified name can be an alias, so ORDER BY t.a always stays a column reference.
    // When several items share the alias, the first one wins.
    if (ref.Table.empty()) {
      for (const sql::SelectItem& item : items) {
        if (!item.Alias.empty() && item.Alias == ref.Name) return item.Expr;
      }
    }
    return key;
  }
  BV_ASSIGN_OR_RETURN(sql::NodePtr item, itemAtPosition(key, items, "ORDER BY"));
  // A key that is neither an alias nor a position stays as written; it is later rewritten along
  // with the select items.
  return item != nullptr ? item : key;
}

// A GROUP BY key naming a select item by its position; an aggregate item is refused.
Result<sql::NodePtr> resolveGroupKey(const sql::NodePtr& key, const std::vector<sql::SelectItem>& items) {
  BV_ASSIGN_OR_RETURN(sql::NodePtr item, itemAtPosition(key, items, "GROUP BY"));
  // Aliases are not resolved for GROUP BY, only positions: GROUP BY 2 groups by the second item's
  // expression.
  if (item == nullptr) return key;
  if (ContainsAggregate(item.get())) return InvalidArgumentError("aggregate functions are not allowed in GROUP BY");
  return item;
}

// Rewrites expressions above an Aggregate node: a subtree spelled like a GROUP BY key reads
// that key's column, an aggregate call reads its aggregate's column (calls spelled alike
// share one).
class AggregateRewriter {
 public:
  // Keys are kept as their SQL text, and key i is later read from hidden column "g" number i. A
  // null key keeps an empty text so that the indices stay aligned with group_by.
  explicit AggregateRewriter(const std::vector<sql::NodePtr>& group_by) {
    for (const auto& key : group_by) key_texts_.push_back(key ? key->String() : "");
  }

  sql::NodePtr Rewrite(const sql::NodePtr& node) {
    return RewriteExpr(node, [this](const sql::NodePtr& n) -> sql::NodePtr {
      // A null result means the node gets no replacement. Literals are never replaced, so a
      // constant stays a constant even when a key has the same text.
      if (n->Type() == sql::NodeType::NodeLiteral) return nullptr;
      std::string text = n->String();
      // Group keys are matched before aggregates. With GROUP BY a+1, the item (a+1)*2 therefore
      // reads the g0 column times 2.
      for (std::size_t i = 0; i < key_texts_.size(); ++i) {
        if (key_texts_[i] == text) return std::make_shared<sql::ColumnRef>("", HiddenColumnName("g", i));
      }
      if (n->Type() != sql::NodeType::NodeFunctionCall) return nullptr;
      auto call = std::static_pointer_cast<const sql::FunctionCall>(n);
      if (!IsAggregateCall(*call)) return nullptr;
      std::size_t index = 0;
      while (index < call_texts_.size() && call_texts_[index] != text) ++index;
      if (index == call_texts_.size()) {
        call_texts_.push_back(text);
        calls_.push_back(call);
      }
      return std::make_shared<sql::ColumnRef>("", HiddenColumnName("a", index));
    });
  }

  const std::vector<std::string>& CallTexts() const { return call_texts_; }
  // Calls come in first-appearance order, which is the order their hidden columns are numbered in.
  std::vector<std::shared_ptr<const sql::FunctionCall>> Calls() const { return calls_; }

 private:
  std::vector<std::string> key_texts_;
  std::vector<std::string> call_texts_;
  std::vector<std::shared_ptr<const sql::FunctionCall>> calls_;
};

// Replaces window functions by references to the columns a Window node computes.
class WindowRewriter {
 public:
  sql::NodePtr Rewrite(const sql::NodePtr& node) {
    return RewriteExpr(node, [this](const sql::NodePtr& n) -> sql::NodePtr {
      if (n->Type() != sql::NodeType::NodeWindowFunction) return nullptr;
      // Every occurrence gets its own column, even when spelled alike: two identical window calls
      // become w0 and w1.
      functions_.push_back(std::static_pointer_cast<const sql::WindowFunction>(n));
      return std::make_shared<sql::ColumnRef>("", HiddenColumnName("w", functions_.size() - 1));
    });
  }
  const std::vector<std::shared_ptr<const sql::WindowFunction>>& Functions() const { return functions_; }

 private:
  std::vector<std::shared_ptr<const sql::WindowFunction>> functions_;
};

}  // namespace

std::vector<std::string> ResultColumnNames(const sql::SelectStatement& stmt) {
  std::vector<std::string> names;
  names.reserve(stmt.SelectList.size());
  for (const sql::SelectItem& item : stmt.SelectList) {
    // An item with neither alias nor expression gets an empty name, so there is always one name
    // per item.
    names.push_back(!item.Alias.empty() ? item.Alias : (item.Expr ? item.Expr->String() : std::string()));
  }
  return names;
}

namespace {

// --- Common table expressions ---------------------------------------------------------
//
// A WITH query is planned as if each reference to a common table were that table's query
// in parentheses: the names are replaced in a copy of the statement (its subqueries
// included) before planning. A name hides a stored table of that name.

struct NamedQuery {
  std::string name;
  // The common table's body, already inlined with the common tables defined before it.
  sql::SelectPtr query;
  // Column names from the WITH clause, passed on as the subquery's column aliases.
  std::vector<std::string> columns;
  std::size_t references = 0;  // common-table references its query expands to, itself included
};

// Common tables that refer to each other several times expand to a plan that grows
// exponentially with their number; past this many references the query is refused.
constexpr std::size_t kMaxExpandedReferences = 10000;

// Passed by value into inlineCommonTables, so the tables a nested WITH adds stay inside that
// statement; expanded points at one counter shared by the whole statement.
struct CommonTables {
  std::vector<NamedQuery> names;
  std::size_t* expanded;  // references replaced so far, for the whole statement
};

sql::SelectPtr inlineCommonTables(const sql::SelectStatement& stmt, CommonTables scope);

// Inlines inside the subqueries an expression holds: scalar and EXISTS subqueries, and an IN with
// a subquery, whose left operand is inlined too. Other nodes get no replacement.
sql::NodePtr inlineInExpr(const sql::NodePtr& expr, const CommonTables& scope) {
  return RewriteExpr(expr, [&scope](const sql::NodePtr& n) -> sql::NodePtr {
    if (n->Type() == sql::NodeType::NodeSubquery) {
      const auto& subquery = static_cast<const sql::SubqueryExpr&>(*n);
      if (subquery.Select == nullptr) return nullptr;
      return std::make_shared<sql::SubqueryExpr>(inlineCommonTables(*subquery.Select, scope), subquery.Exists);
    }
    if (n->Type() == sql::NodeType::NodeInExpr) {
      const auto& in = static_cast<const sql::InExpr&>(*n);
      const auto* select = dynamic_cast<const sql::SelectStatement*>(in.Select.get());
      if (select == nullptr) return nullptr;
      return std::make_shared<sql::InExpr>(inlineInExpr(in.Expr, scope), in.Values, inlineCommonTables(*select, scope),
                                           in.Negate);
    }
    return nullptr;
  });
}

std::shared_ptr<sql::TableRef> inlineRef(const std::shared_ptr<sql::TableRef>& ref, const CommonTables& scope) {
  if (ref == nullptr) return ref;
  // Works on a copy, so the statement that was passed in is left unchanged.
  auto copy = std::make_shared<sql::TableRef>(*ref);
  if (const auto* select = dynamic_cast<const sql::SelectStatement*>(ref->Subquery.get())) {
    copy->Subquery = inlineCommonTables(*select, scope);
  } else if (ref->Subquery == nullptr && ref->Database.empty()) {
    // Searched from the newest entry backwards, so a table from a nested WITH hides an outer one
    // of the same name.
    for (auto it = scope.names.rbegin(); it != scope.names.rend(); ++it) {
      if (it->name != ref->Name) continue;
      *scope.expanded = std::min(*scope.expanded + it->references, kMaxExpandedReferences + 1);
      copy->Name.clear();
      // With no alias, the common table's name becomes the SubqueryScan's alias, so t.a keeps
      // naming a column of t.
      copy->Alias = ref->Alias.empty() ? ref->Name : ref->Alias;
      // Every reference to this name receives the same inlined query object.
      copy->Subquery = it->query;
      copy->ColumnAliases = it->columns;
      break;
    }
  }
  for (sql::JoinClause& join : copy->Joins) {
    join.Table = inlineRef(join.Table, scope);
    join.Condition = inlineInExpr(join.Condition, scope);
  }
  return copy;
}

// Copies the statement and moves its WITH clause into scope. It then inlines every clause below
// that can hold a table or a subquery, including the UNION's right statement, which sees the same
// common tables.
sql::SelectPtr inlineCommonTables(const sql::SelectStatement& stmt, CommonTables scope) {
  auto copy = std::make_shared<sql::SelectStatement>(stmt);
  if (copy->With) {
    for (const sql::CTEDef& cte : copy->With->CTEs) {
      const auto* select = dynamic_cast<const sql::SelectStatement*>(cte.Statement.get());
      // A common table whose body is not a SELECT is skipped and never enters the scope.
      if (select == nullptr) continue;
      const std::size_t before = *scope.expanded;
      sql::SelectPtr query = inlineCommonTables(*select, scope);  // sees the tables before it only
      // Counts the expansions its body performs, plus one for itself. c1 over a stored table gives
      // 1. c2 reading c1 twice gives 2 + 1 = 3. c3 reading c2 twice gives 2*3 + 1 = 7, so a main
      // query that reads c3 once adds 7.
      std::size_t references = std::min(*scope.expanded - before + 1, kMaxExpandedReferences + 1);
      *scope.expanded = before;  // counted where the table is referred to
      scope.names.push_back(NamedQuery{cte.Name, std::move(query), cte.Columns, references});
    }
    // The WITH clause is removed so that planning never sees it.
    copy->With.reset();
  }
  copy->From = inlineRef(copy->From, scope);
  for (sql::JoinClause& join : copy->Joins) {
    join.Table = inlineRef(join.Table, scope);
    join.Condition = inlineInExpr(join.Condition, scope);
  }
  for (sql::SelectItem& item : copy->SelectList) item.Expr = inlineInExpr(item.Expr, scope);
  copy->Where = inlineInExpr(copy->Where, scope);
  for (sql::NodePtr& key : copy->GroupBy) key = inlineInExpr(key, scope);
  copy->Having = inlineInExpr(copy->Having, scope);
  for (sql::OrderByItem& item : copy->OrderBy) item.Expr = inlineInExpr(item.Expr, scope);
  if (copy->Union) {
    if (const auto* right = dynamic_cast<const sql::SelectStatement*>(copy->Union->Statement.get())) {
      copy->Union->Statement = inlineCommonTables(*right, scope);
    }
  }
  return copy;
}

// Whether `stmt` or a query inside it has a WITH clause.
bool hasCommonTables(const sql::SelectStatement& stmt);

// Only subqueries are searched, since a WITH can sit only inside one. Once a hit is found, the
// visitor returns false for every later node, which ends the walk.
bool exprHasCommonTables(const sql::Node* node) {
  bool found = false;
  VisitExpr(node, [&found](const sql::Node& n) {
    if (found) return false;
    if (n.Type() == sql::NodeType::NodeSubquery) {
      const auto& subquery = static_cast<const sql::SubqueryExpr&>(n);
      found = subquery.Select != nullptr && hasCommonTables(*subquery.Select);
    } else if (n.Type() == sql::NodeType::NodeInExpr) {
      const auto* select = dynamic_cast<const sql::SelectStatement*>(static_cast<const sql::InExpr&>(n).Select.get());
      found = select != nullptr && hasCommonTables(*select);
    }
    return !found;
  });
  return found;
}

bool refHasCommonTables(const sql::TableRef* ref) {
  if (ref == nullptr) return false;
  if (const auto* select = dynamic_cast<const sql::SelectStatement*>(ref->Subquery.get())) {
    if (hasCommonTables(*select)) return true;
  }
  for (const sql::JoinClause& join : ref->Joins) {
    if (refHasCommonTables(join.Table.get()) || exprHasCommonTables(join.Condition.get())) return true;
  }
  return false;
}

// Serves as a fast path: a statement without any WITH is planned as it is, without copying.
bool hasCommonTables(const sql::SelectStatement& stmt) {
  if (stmt.With) return true;
  if (refHasCommonTables(stmt.From.get())) return true;
  for (const sql::JoinClause& join : stmt.Joins) {
    if (refHasCommonTables(join.Table.get()) || exprHasCommonTables(join.Condition.get())) return true;
  }
  for (const sql::SelectItem& item : stmt.SelectList) {
    if (exprHasCommonTables(item.Expr.get())) return true;
  }
  if (exprHasCommonTables(stmt.Where.get()) || exprHasCommonTables(stmt.Having.get())) return true;
  if (stmt.Union) {
    const auto* right = dynamic_cast<const sql::SelectStatement*>(stmt.Union->Statement.get());
    if (right != nullptr && hasCommonTables(*right)) return true;
  }
  return false;
}

// --- Queries ----------------------------------------------------------------------------

Result<PlanNodePtr> buildSelect(const sql::SelectStatement& stmt, bool with_order_and_limit);

// A SELECT, or a chain of SELECTs joined by UNION, INTERSECT and EXCEPT (left to right),
// with the ORDER BY and LIMIT of the whole.
Result<PlanNodePtr> buildQuery(const sql::SelectStatement& stmt) {
  // A single SELECT keeps its own ORDER BY and LIMIT. In a chain they belong to the whole, so each
  // member is planned without them.
  if (!stmt.Union) return buildSelect(stmt, true);
  BV_ASSIGN_OR_RETURN(PlanNodePtr root, buildSelect(stmt, false));
  // Left-deep: a UNION b EXCEPT c becomes an EXCEPT over Union(a, b) and c.
  for (const sql::SelectStatement* link = &stmt; link->Union;) {
    const auto* right = dynamic_cast<const sql::SelectStatement*>(link->Union->Statement.get());
    if (right == nullptr) return InvalidArgumentError("unsupported union statement type");
    BV_ASSIGN_OR_RETURN(PlanNodePtr right_plan, buildSelect(*right, false));
    std::string kind = link->Union->Type;
    // Any type other than INTERSECT or EXCEPT counts as a UNION, and ALL anywhere in its text
    // keeps duplicates.
    if (kind != "INTERSECT" && kind != "EXCEPT") kind = kind.find("ALL") != std::string::npos ? "UNION ALL" : "UNION";
    root = std::make_shared<UnionPlan>(std::move(root), std::move(right_plan), std::move(kind));
    link = right;
  }
  if (!stmt.OrderBy.empty()) {
    // Keys name the result columns, or give their positions.
    std::vector<SortItem> sort_items;
    for (const sql::OrderByItem& item : stmt.OrderBy) {
      sort_items.push_back(SortItem{item.Expr ? item.Expr->String() : "", item.Order});
    }
    auto sort = NewSortPlan(std::move(root), std::move(sort_items));
    for (const sql::OrderByItem& item : stmt.OrderBy) {
      // -1 marks a key that is not a position. A position is checked only against 1..1,000,000,
      // because the combined result's column count is not known here; the bound keeps the cast to
      // int in range. ORDER BY 2 stores 1.
      int position = -1;
      if (item.Expr != nullptr && item.Expr->Type() == sql::NodeType::NodeLiteral &&
          static_cast<const sql::Literal&>(*item.Expr).DataType == sql::kLiteralNumber) {
        Value number = LiteralValue(static_cast<const sql::Literal&>(*item.Expr));
        if (!number.IsInt() || number.AsInt() < 1 || number.AsInt() > 1'000'000) {
          return InvalidArgumentError("ORDER BY position " + number.ToText() + " is not in select list");
        }
        position = static_cast<int>(number.AsInt() - 1);
      }
      sort->KeyPositions.push_back(position);
      // Keys stay as written, with no alias resolution or rewriting, because they name the
      // combined result's columns.
      sort->Keys.push_back(item.Expr);
      sort->Descending.push_back(item.Order == "DESC");
    }
    root = std::move(sort);
  }
  // A missing OFFSET yields 0 through limitNumber.
  if (stmt.Limit) root = NewLimitPlan(std::move(root), limitNumber(stmt.Limit->Limit), limitNumber(stmt.Limit->Offset));
  return root;
}

// The flag leaves ORDER BY and LIMIT out when the statement is a member of a compound query.
Result<PlanNodePtr> buildSelect(const sql::SelectStatement& stmt, bool with_order_and_limit) {
  if (stmt.From == nullptr) {
    for (const sql::SelectItem& item : stmt.SelectList) {
      if (isStar(item.Expr)) return InvalidArgumentError("SELECT * with no tables specified is not valid");
    }
  }
  // Without FROM, the root stays null and the nodes above are built over it, as in SELECT 1 + 1.
  PlanNodePtr root;
  if (stmt.From != nullptr) {
    BV_ASSIGN_OR_RETURN(root, tableNode(*stmt.From));
    for (const sql::JoinClause& join : stmt.Joins) {
      if (join.Table == nullptr) continue;
      BV_ASSIGN_OR_RETURN(PlanNodePtr right, tableNode(*join.Table));
      root = std::make_shared<JoinPlan>(std::move(root), std::move(right), join.Type, join.Condition);
    }
  }
  if (stmt.Where != nullptr) root = NewFilterPlan(std::move(root), stmt.Where);

  // The expressions evaluated above the FROM/WHERE part, rewritten step by step.
  std::vector<sql::NodePtr> items;
  for (const sql::SelectItem& item : stmt.SelectList) items.push_back(item.Expr);
  std::vector<sql::NodePtr> order_keys;
  for (const sql::OrderByItem& item : stmt.OrderBy) {
    // Resolved against the original select list before any rewriting, so an alias or position
    // yields the item's unrewritten expression. That expression is then rewritten along with the
    // items.
    BV_ASSIGN_OR_RETURN(sql::NodePtr key, resolveOrderKey(item.Expr, stmt.SelectList));
    order_keys.push_back(std::move(key));
  }
  std::vector<sql::NodePtr> group_keys;
  for (const sql::NodePtr& key : stmt.GroupBy) {
    BV_ASSIGN_OR_RETURN(sql::NodePtr resolved, resolveGroupKey(key, stmt.SelectList));
    group_keys.push_back(std::move(resolved));
  }
  sql::NodePtr having = stmt.Having;

  // A HAVING clause forces an Aggregate node even when no aggregate call appears anywhere.
  bool aggregated = !stmt.GroupBy.empty() || having != nullptr;
  for (const auto& item : items) aggregated = aggregated || ContainsAggregate(item.get());
  for (const auto& key : order_keys) aggregated = aggregated || ContainsAggregate(key.get());
  if (aggregated) {
    AggregateRewriter rewriter(group_keys);
    // The rewrite order fixes the aggregate numbering: select list first, then HAVING, then ORDER
    // BY. SELECT SUM(x) ... ORDER BY COUNT(*) gives SUM a0 and COUNT a1.
    for (auto& item : items) item = rewriter.Rewrite(item);
    if (having != nullptr) having = rewriter.Rewrite(having);
    for (auto& key : order_keys) key = rewriter.Rewrite(key);
    std::vector<AggregateExpr> aggregates;
    for (const auto& call : rewriter.Calls()) {
      AggregateExpr aggregate;
      aggregate.Function = call->Name;
      if (!call->Arguments.empty() && call->Arguments.front() != nullptr) {
        // The first argument's SQL text becomes the column; a call without arguments leaves it
        // empty.
        aggregate.Column = call->Arguments.front()->String();
      }
      for (const sql::SelectItem& item : stmt.SelectList) {
        // Compares pointers, so the alias is taken only when the item is that very call. SUM(x) AS
        // s names the aggregate s, while SUM(x) + 1 AS s leaves it unnamed.
        if (item.Expr.get() == call.get()) {
          aggregate.Alias = item.Alias;
          break;
        }
      }
      aggregates.push_back(std::move(aggregate));
    }
    root = NewAggregatePlan(std::move(root), group_keys, rewriter.Calls(), std::move(aggregates));
    // HAVING filters the aggregated rows, reading the hidden columns it was rewritten to.
    if (having != nullptr) root = NewFilterPlan(std::move(root), having);
  }

  WindowRewriter windows;
  // Window functions are rewritten after aggregates, so the Window node sits above Aggregate and
  // HAVING and sees grouped rows. HAVING is not searched here; CheckSelect refuses window
  // functions there.
  for (auto& item : items) item = windows.Rewrite(item);
  for (auto& key : order_keys) key = windows.Rewrite(key);
  if (!windows.Functions().empty()) root = std::make_shared<WindowPlan>(std::move(root), windows.Functions());

  if (with_order_and_limit && !stmt.OrderBy.empty()) {
    std::vector<SortItem> sort_items;
    for (const sql::OrderByItem& item : stmt.OrderBy) {
      // The sort items keep each key's written text, while Keys holds the resolved and rewritten
      // expressions.
      sort_items.push_back(SortItem{item.Expr ? item.Expr->String() : "", item.Order});
    }
    // Sort sits below Project, so a key may use a column that the select list does not show.
    auto sort = NewSortPlan(std::move(root), std::move(sort_items));
    sort->Keys = std::move(order_keys);
    for (const sql::OrderByItem& item : stmt.OrderBy) sort->Descending.push_back(item.Order == "DESC");
    root = std::move(sort);
  }

  std::vector<std::string> texts;
  // texts keeps each item's original spelling, whereas Items holds the items rewritten to hidden
  // columns.
  for (const sql::SelectItem& item : stmt.SelectList) texts.push_back(item.Expr ? item.Expr->String() : "");
  auto project = NewProjectPlan(std::move(root), std::move(texts));
  project->Names = ResultColumnNames(stmt);
  project->Items = std::move(items);
  project->Distinct = stmt.Distinct;
  // Stars expand only when there is a table; without FROM, a star has already been refused above.
  project->ExpandStars = stmt.From != nullptr;
  root = std::move(project);

  // Limit sits above Project, so OFFSET counts projected, de-duplicated rows.
  if (with_order_and_limit && stmt.Limit) {
    root = NewLimitPlan(std::move(root), limitNumber(stmt.Limit->Limit), limitNumber(stmt.Limit->Offset));
  }
  return root;
}

}  // namespace

// Example: with the chain traced in inlineCommonTables, a main query that reads c3 1500 times
// counts 10500 and is refused.
Result<PlanNodePtr> BuildLogicalPlan(const sql::SelectStatement& stmt) {
  if (!hasCommonTables(stmt)) return buildQuery(stmt);
  std::size_t expanded = 0;
  sql::SelectPtr inlined = inlineCommonTables(stmt, CommonTables{{}, &expanded});
  if (expanded > kMaxExpandedReferences) {
    return InvalidArgumentError("WITH query refers to its tables more than " +
                                std::to_string(kMaxExpandedReferences) + " times once expanded");
  }
  return buildQuery(*inlined);
}

namespace {

// Preorder, depth-first: each child gets its row before its own children. A child at depth d is
// indented 2*(d+1) blanks, so the root's children get two.
void explainInto(const PlanNode& node, int depth, std::vector<std::string>& rows) {
  for (const PlanNodePtr& child : node.Children()) {
    if (child == nullptr) continue;
    rows.push_back(std::string(static_cast<std::size_t>(2 * (depth + 1)), ' ') + child->Explain());
    explainInto(*child, depth + 1, rows);
  }
}

}  // namespace

std::vector<std::string> ExplainRows(const PlanNode& root) {
  // The root is shown through String() and every other node through Explain().
  std::vector<std::string> rows{root.String()};
  explainInto(root, 0, rows);
  return rows;
}

}  // namespace brevault::engine::plan
