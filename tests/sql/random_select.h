#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "sql/ast/ast.h"

namespace brevault::sql::testing {

// Builds random SELECT trees of the shapes the parser produces: names are identifiers
// (keywords only where the grammar reads them back, in upper case), number and float
// literals are valid token texts, a bare * stands only alone as a select item or as the
// argument of COUNT, and a CASE without an operand has at least one branch. Any nesting is
// allowed, since the parser builds it from parenthesised input. The same seed gives the
// same sequence of statements.
class RandomSelect {
 public:
  explicit RandomSelect(std::uint32_t seed) : rng_(seed) {}

  // A statement with subqueries nested at most `depth` levels and expressions at most
  // `depth` + 1 levels deep.
  SelectPtr Next(int depth = 3);

 private:
  std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(rng_() % n); }
  bool chance(std::uint32_t percent) { return below(100) < percent; }
  template <typename T>
  const T& pick(const std::vector<T>& items) {
    return items[below(static_cast<std::uint32_t>(items.size()))];
  }

  SelectPtr select(int depth);
  std::shared_ptr<TableRef> tableRef(int depth);
  NodePtr expr(int depth);
  NodePtr leaf();
  NodePtr literal();
  std::string word();       // an identifier, or an upper-case keyword
  std::string numberText();
  std::string floatText();

  std::mt19937 rng_;
};

}  // namespace brevault::sql::testing
