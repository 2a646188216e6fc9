#pragma once

#include <string_view>

#include "common/error.h"
#include "sql/ast/node.h"

namespace brevault::sql {

// Parses one SQL statement into its syntax tree: SELECT, INSERT, CREATE/DROP TABLE,
// CREATE/DROP DATABASE, USE, SHOW, EXPLAIN, the view statements (CREATE [MATERIALIZED|LIVE]
// VIEW, DROP [MATERIALIZED] VIEW, REFRESH MATERIALIZED VIEW) and CREATE/DROP FUNCTION.
//
// Parsing stops where the statement's grammar is complete; whatever follows (a semicolon,
// a second statement) is ignored. Errors are syntax errors with the messages clients see,
// e.g. "empty input", "unexpected keyword: UPDATE",
// "expected keyword BY, got Token(Identifier, \"a\", 1:23)",
// "unexpected token: Token(EOF, \"\", 0:0)", or the lexer's "lexer error at 1:8: ...".
// Expressions nested more than kMaxNestingDepth levels deep (parentheses, subqueries, NOTs
// and chained operators all count) fail with "expression nesting too deep", so that
// neither the parser nor anything walking the tree can run out of stack.
//
// The tree does not refer to `sql` after the call. Safe to call from many threads at once.
[[nodiscard]] Result<NodePtr> ParseSQL(std::string_view sql);

inline constexpr int kMaxNestingDepth = 1000;

}  // namespace brevault::sql
