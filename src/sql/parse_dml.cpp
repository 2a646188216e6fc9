// UPDATE, DELETE and TRUNCATE.

#include "sql/parser.h"

namespace brevault::sql {

// UPDATE [db.]table SET column = e [, column = e ...] [WHERE e], after UPDATE.
Result<NodePtr> Parser::parseUpdate() {
  auto update = std::make_shared<UpdateStatement>();
  std::tie(update->Database, update->Table) = parseQualifiedName();
  if (update->Table.empty()) return SyntaxError("expected a table name after UPDATE, got " + current().String());
  BV_TRY(expectKeyword("SET"));
  do {
    std::string column = expectIdentifier();
    if (column.empty()) return SyntaxError("expected a column name in SET, got " + current().String());
    BV_TRY(expect(TokenType::TokenEqual));
    BV_ASSIGN_OR_RETURN(ParsedExpr value, parseExpression());
    BV_TRY(checkDepth(value.depth + kCostLevel));
    update->Assignments.emplace_back(std::move(column), std::move(value.node));
  } while (match(TokenType::TokenComma));
  if (matchKeyword("WHERE")) {
    BV_ASSIGN_OR_RETURN(ParsedExpr where, parseExpression());
    BV_TRY(checkDepth(where.depth + kCostLevel));
    update->Where = std::move(where.node);
  }
  return update;
}

// DELETE FROM [db.]table [WHERE e], after DELETE.
Result<NodePtr> Parser::parseDelete() {
  BV_TRY(expectKeyword("FROM"));
  auto remove = std::make_shared<DeleteStatement>();
  std::tie(remove->Database, remove->Table) = parseQualifiedName();
  if (remove->Table.empty()) return SyntaxError("expected a table name after DELETE FROM, got " + current().String());
  if (matchKeyword("WHERE")) {
    BV_ASSIGN_OR_RETURN(ParsedExpr where, parseExpression());
    BV_TRY(checkDepth(where.depth + kCostLevel));
    remove->Where = std::move(where.node);
  }
  return remove;
}

// TRUNCATE [TABLE] [db.]table, after TRUNCATE.
Result<NodePtr> Parser::parseTruncate() {
  matchKeyword("TABLE");
  auto truncate = std::make_shared<TruncateStatement>();
  std::tie(truncate->Database, truncate->Table) = parseQualifiedName();
  if (truncate->Table.empty()) return SyntaxError("expected a table name after TRUNCATE TABLE, got " + current().String());
  return truncate;
}

}  // namespace brevault::sql
