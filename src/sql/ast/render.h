#pragma once

#include <string>

#include "sql/ast/node.h"

// Rendering helpers shared by the syntax-tree sources; not part of the tree's interface.
namespace brevault::sql {

// The parser's precedence levels, loosest first. A rendering "binds at" the level of the
// grammar rule that reads it back.
inline constexpr int kLevelNot = 3;             // NOT x
inline constexpr int kLevelComparison = 4;      // x IS NULL, x IN (...), BETWEEN, LIKE
inline constexpr int kLevelAdditive = 5;        // operands of comparisons
inline constexpr int kLevelMultiplicative = 6;  // operands of + and -
inline constexpr int kLevelUnary = 7;           // operands of *, / and %; -x and ~x
inline constexpr int kLevelPrimary = 8;         // operands of - and ~

int BindingLevel(const Node& node);

// Appends `node`, in parentheses when it binds more loosely than `min_level`, so that the
// text reads back into the same tree.
void AppendOperand(std::string& out, const NodePtr& node, int min_level);

}  // namespace brevault::sql
