/*
 * Walks, rewrites and dissects SQL expression trees. VisitExpr is a preorder walk in which the
 * callback can prune a subtree, and ContainsAggregate, ColumnRefsOf and IsConstantExpr are all
 * built on it. RewriteExpr offers each node to a replace callback before descending, and rebuilds
 * only the nodes whose children changed. SplitConjuncts and JoinConjuncts turn an AND chain into a
 * list and back. LiteralFor and HiddenColumnName make nodes and names for the values the planner
 * computes.
 */
#include "engine/plan/expr_tools.h"

#include <memory>

#include "common/ascii.h"
#include "engine/expr/evaluator.h"

namespace brevault::engine::plan {
namespace {

// Rewrites one child slot; records whether it changed.
void rewriteSlot(sql::NodePtr& slot, const ReplaceFn& replace, bool& changed) {
  // Recurse on the child; pointer inequality is the only change signal, since RewriteExpr returns
  // the same pointer when nothing below was replaced.
  sql::NodePtr rewritten = RewriteExpr(slot, replace);
  if (rewritten != slot) {
    slot = std::move(rewritten);
    changed = true;
  }
}

// Copy-constructs the node, so child pointers are shared with the original. Reassigning a slot in
// the copy therefore leaves the original tree intact.
template <typename T>
std::shared_ptr<T> copyOf(const sql::Node& node) {
  return std::make_shared<T>(static_cast<const T&>(node));
}

}  // namespace

void VisitExpr(const sql::Node* node, const std::function<bool(const sql::Node&)>& visit) {
  // A false return prunes only this node's children; its siblings are still visited by the
  // caller's loop.
  if (node == nullptr || !visit(*node)) return;
  switch (node->Type()) {
    using enum sql::NodeType;
    case NodeBinaryExpr: {
      const auto& expr = static_cast<const sql::BinaryExpr&>(*node);
      VisitExpr(expr.Left.get(), visit);
      VisitExpr(expr.Right.get(), visit);
      return;
    }
    case NodeUnaryExpr:
      VisitExpr(static_cast<const sql::UnaryExpr&>(*node).Operand.get(), visit);
      return;
    case NodeFunctionCall:
      for (const auto& argument : static_cast<const sql::FunctionCall&>(*node).Arguments) {
        VisitExpr(argument.get(), visit);
      }
      return;
    case NodeBetweenExpr: {
      const auto& expr = static_cast<const sql::BetweenExpr&>(*node);
      VisitExpr(expr.Expr.get(), visit);
      VisitExpr(expr.Low.get(), visit);
      VisitExpr(expr.High.get(), visit);
      return;
    }
    case NodeInExpr: {
      const auto& expr = static_cast<const sql::InExpr&>(*node);
      VisitExpr(expr.Expr.get(), visit);
      for (const auto& value : expr.Values) VisitExpr(value.get(), visit);
      return;
    }
    case NodeIsNullExpr:
      VisitExpr(static_cast<const sql::IsNullExpr&>(*node).Expr.get(), visit);
      return;
    case NodeLikeExpr: {
      const auto& expr = static_cast<const sql::LikeExpr&>(*node);
      VisitExpr(expr.Expr.get(), visit);
      VisitExpr(expr.Pattern.get(), visit);
      return;
    }
    case NodeCastExpr:
      VisitExpr(static_cast<const sql::CastExpr&>(*node).Expr.get(), visit);
      return;
    case NodeCaseExpr: {
      const auto& expr = static_cast<const sql::CaseExpr&>(*node);
      VisitExpr(expr.Operand.get(), visit);
      for (const auto& when : expr.Whens) {
        VisitExpr(when.Condition.get(), visit);
        VisitExpr(when.Result.get(), visit);
      }
      VisitExpr(expr.Else.get(), visit);
      return;
    }
    case NodeWindowFunction: {
      const auto& expr = static_cast<const sql::WindowFunction&>(*node);
      for (const auto& argument : expr.Arguments) VisitExpr(argument.get(), visit);
      // A window function may have no window spec, so its keys are read only when one is present.
      if (expr.Over.Window) {
        for (const auto& key : expr.Over.Window->PartitionBy) VisitExpr(key.get(), visit);
        for (const auto& item : expr.Over.Window->OrderBy) VisitExpr(item.Expr.get(), visit);
      }
      return;
    }
    // Leaves such as literals and column refs, and subquery nodes, have no children walked here.
    default:
      return;
  }
}

sql::NodePtr RewriteExpr(const sql::NodePtr& node, const ReplaceFn& replace) {
  if (node == nullptr) return node;
  // A replacement is returned as is, without descending into it, so a replace function that
  // returns a node containing its input cannot loop.
  if (sql::NodePtr replacement = replace(node)) return replacement;
  bool changed = false;
  switch (node->Type()) {
    using enum sql::NodeType;
    case NodeBinaryExpr: {
      // The copy is made up front and dropped when no slot changed, so the caller gets the
      // original pointer back.
      auto copy = copyOf<sql::BinaryExpr>(*node);
      rewriteSlot(copy->Left, replace, changed);
      rewriteSlot(copy->Right, replace, changed);
      return changed ? copy : node;
    }
    case NodeUnaryExpr: {
      auto copy = copyOf<sql::UnaryExpr>(*node);
      rewriteSlot(copy->Operand, replace, changed);
      return changed ? copy : node;
    }
    case NodeFunctionCall: {
      auto copy = copyOf<sql::FunctionCall>(*node);
      for (auto& argument : copy->Arguments) rewriteSlot(argument, replace, changed);
      return changed ? copy : node;
    }
    case NodeBetweenExpr: {
      auto copy = copyOf<sql::BetweenExpr>(*node);
      rewriteSlot(copy->Expr, replace, changed);
      rewriteSlot(copy->Low, replace, changed);
      rewriteSlot(copy->High, replace, changed);
      return changed ? copy : node;
    }
    case NodeInExpr: {
      auto copy = copyOf<sql::InExpr>(*node);
      rewriteSlot(copy->Expr, replace, changed);
      for (auto& value : copy->Values) rewriteSlot(value, replace, changed);
      return changed ? copy : node;
    }
    case NodeIsNullExpr: {
      auto copy = copyOf<sql::IsNullExpr>(*node);
      rewriteSlot(copy->Expr, replace, changed);
      return changed ? copy : node;
    }
    case NodeLikeExpr: {
      auto copy = copyOf<sql::LikeExpr>(*node);
      rewriteSlot(copy->Expr, replace, changed);
      rewriteSlot(copy->Pattern, replace, changed);
      return changed ? copy : node;
    }
    case NodeCastExpr: {
      auto copy = copyOf<sql::CastExpr>(*node);
      rewriteSlot(copy->Expr, replace, changed);
      return changed ? copy : node;
    }
    case NodeCaseExpr: {
      auto copy = copyOf<sql::CaseExpr>(*node);
      rewriteSlot(copy->Operand, replace, changed);
      for (auto& when : copy->Whens) {
        rewriteSlot(when.Condition, replace, changed);
        rewriteSlot(when.Result, replace, changed);
      }
      rewriteSlot(copy->Else, replace, changed);
      return changed ? copy : node;
    }
    case NodeWindowFunction: {
      auto copy = copyOf<sql::WindowFunction>(*node);
      for (auto& argument : copy->Arguments) rewriteSlot(argument, replace, changed);
      if (copy->Over.Window) {
        for (auto& key : copy->Over.Window->PartitionBy) rewriteSlot(key, replace, changed);
        for (auto& item : copy->Over.Window->OrderBy) rewriteSlot(item.Expr, replace, changed);
      }
      return changed ? copy : node;
    }
    default:
      return node;
  }
}

// True only when the name is found in the aggregate-function table.
bool IsAggregateCall(const sql::FunctionCall& call) { return FindAggregateFunction(call.Name).has_value(); }

bool ContainsAggregate(const sql::Node* node) {
  bool found = false;
  // Once found is set, every later node returns false, which stops further descent.
  VisitExpr(node, [&found](const sql::Node& n) {
    if (found) return false;
    if (n.Type() == sql::NodeType::NodeFunctionCall &&
        IsAggregateCall(static_cast<const sql::FunctionCall&>(n))) {
      found = true;
      // The aggregate's own arguments are not searched, because one aggregate is enough.
      return false;
    }
    return true;  // a window function's arguments and keys may aggregate the groups
  });
  return found;
}

std::vector<sql::NodePtr> SplitConjuncts(const sql::NodePtr& node) {
  std::vector<sql::NodePtr> out;
  if (node == nullptr) return out;
  // An explicit stack avoids recursion on long AND chains.
  std::vector<sql::NodePtr> stack{node};
  while (!stack.empty()) {
    sql::NodePtr current = std::move(stack.back());
    stack.pop_back();
    if (current->Type() == sql::NodeType::NodeBinaryExpr) {
      const auto& expr = static_cast<const sql::BinaryExpr&>(*current);
      // An AND with a missing operand is kept whole as one conjunct.
      if (expr.Operator == "AND" && expr.Left != nullptr && expr.Right != nullptr) {
        // Right is pushed before Left so Left pops first and order is kept. For example, (a AND b)
        // AND c pops the root, pushes c and then (a AND b), then splits that into a and b, giving
        // a, b, c.
        stack.push_back(expr.Right);
        stack.push_back(expr.Left);
        continue;
      }
    }
    out.push_back(std::move(current));
  }
  return out;
}

sql::NodePtr JoinConjuncts(const std::vector<sql::NodePtr>& conjuncts) {
  sql::NodePtr out;
  for (const sql::NodePtr& conjunct : conjuncts) {
    // Builds a left-deep chain, so [a, b, c] gives (a AND b) AND c. A single conjunct is returned
    // unchanged, and SplitConjuncts of the result gives the list back.
    out = out == nullptr ? conjunct : std::make_shared<sql::BinaryExpr>(out, "AND", conjunct);
  }
  return out;
}

std::vector<const sql::ColumnRef*> ColumnRefsOf(const sql::Node* node) {
  std::vector<const sql::ColumnRef*> refs;
  VisitExpr(node, [&refs](const sql::Node& n) {
    // The pointers point into the tree and stay valid only while that tree is held.
    if (n.Type() == sql::NodeType::NodeColumnRef) refs.push_back(static_cast<const sql::ColumnRef*>(&n));
    return true;
  });
  return refs;
}

bool IsConstantExpr(const sql::Node* node) {
  if (node == nullptr) return false;
  bool constant = true;
  // Listed node kinds keep the walk going while constant is still true. Any other kind, such as a
  // column ref, a function call or a window function, clears the flag and ends the walk.
  VisitExpr(node, [&constant](const sql::Node& n) {
    switch (n.Type()) {
      using enum sql::NodeType;
      case NodeLiteral:
      case NodeBinaryExpr:
      case NodeUnaryExpr:
      case NodeBetweenExpr:
      case NodeIsNullExpr:
      case NodeLikeExpr:
      case NodeCastExpr:
      case NodeCaseExpr:
        return constant;
      case NodeInExpr:
        // IN over a subquery depends on the query, so it is not constant even when its other parts
        // are.
        if (static_cast<const sql::InExpr&>(n).Select != nullptr) constant = false;
        return constant;
      default:
        constant = false;
        return false;
    }
  });
  return constant;
}

sql::NodePtr LiteralFor(const Value& value) {
  switch (value.Kind()) {
    using enum ValueKind;
    case ValueKindNull:
      return sql::NewNullLiteral();
    case ValueKindBool:
      return sql::NewBoolLiteral(value.AsBool());
    case ValueKindInt:
      // Int and float values get distinct literal tags, so 3 and 3.0 keep their kinds.
      return std::make_shared<sql::Literal>(value, std::string(sql::kLiteralNumber));
    case ValueKindFloat:
      return std::make_shared<sql::Literal>(value, std::string(sql::kLiteralFloat));
    default:
      // Texts, and lists or objects (which only a function answers): held as they are.
      return std::make_shared<sql::Literal>(value, std::string(sql::kLiteralString));
  }
}

std::string HiddenColumnName(std::string_view kind, std::size_t index) {
  // The mark comes first, then kind and index; kind "k" with index 2 gives the mark followed by
  // k2.
  std::string name(1, kHiddenColumnMark);
  name.append(kind).append(std::to_string(index));
  return name;
}

}  // namespace brevault::engine::plan
