#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/plan/logical_plan.h"

namespace brevault::engine::plan {

// A rewrite of a logical plan. Apply returns the new root and whether anything changed; the
// plan given may be changed in place (plans belong to one statement).
class Rule {
 public:
  virtual ~Rule() = default;
  virtual std::pair<PlanNodePtr, bool> Apply(PlanNodePtr root) = 0;
  virtual std::string Name() const = 0;
};

// Moves WHERE conjuncts down: into the scan below a Filter, and through joins to the side
// whose columns they read (both sides of an inner or cross join, the preserved side of a
// left or right join, neither side of a full join). A conjunct whose columns cannot be
// placed (an unknown table) stays where it is.
class PredicatePushdownRule final : public Rule {
 public:
  std::pair<PlanNodePtr, bool> Apply(PlanNodePtr root) override;
  std::string Name() const override { return "PredicatePushdown"; }
};

// Makes each scan whose table was looked up pass up only the columns the nodes above read
// (all of them under a `*`), so a disk scan reads only those column files.
class ProjectionPushdownRule final : public Rule {
 public:
  std::pair<PlanNodePtr, bool> Apply(PlanNodePtr root) override;
  std::string Name() const override { return "ProjectionPushdown"; }
};

// Makes each Aggregate node carry, of its input's columns, only those read above it.
class ColumnPruningRule final : public Rule {
 public:
  std::pair<PlanNodePtr, bool> Apply(PlanNodePtr root) override;
  std::string Name() const override { return "ColumnPruning"; }
};

// Replaces every constant subexpression (no column, no call, no subquery) by its value.
class ConstantFoldingRule final : public Rule {
 public:
  std::pair<PlanNodePtr, bool> Apply(PlanNodePtr root) override;
  std::string Name() const override { return "ConstantFolding"; }
};

// Orders each tree of inner (and cross) joins by the equalities linking its inputs, taken
// from the WHERE above it and the ON conditions: an input joins the ones before it on the
// conditions that link them (a hash join on the equalities), inputs linked to the joined
// ones first. Conditions on one input stay above, for PredicatePushdown. The rows keep the
// columns in the order the query wrote the inputs.
class JoinReorderRule final : public Rule {
 public:
  std::pair<PlanNodePtr, bool> Apply(PlanNodePtr root) override;
  std::string Name() const override { return "JoinReorder"; }
};

// The rules in the order they run: JoinReorder, PredicatePushdown, ProjectionPushdown,
// ColumnPruning, ConstantFolding. Predicates move before columns are pruned, so that a
// column read only by a pushed predicate is not passed up.
class Optimizer {
 public:
  Optimizer();

  // Applies every rule once, in order.
  PlanNodePtr Optimize(PlanNodePtr root) const;
  const std::vector<std::unique_ptr<Rule>>& Rules() const { return rules_; }

 private:
  std::vector<std::unique_ptr<Rule>> rules_;
};

}  // namespace brevault::engine::plan
