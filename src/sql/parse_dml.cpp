// UPDATE, DELETE, TRUNCATE and ALTER TABLE.

#include "sql/parser.h"

namespace brevault::sql {

// UPDATE [db.]table SET column = e [, column = e ...] [WHERE e], after UPDATE.
Result<NodePtr> Parser::parseUpdate() {
  auto update = std::make_shared<UpdateStatement>();
  std::tie(update->Database, update->Table) = parseQualifiedName();
  // An empty table name means no name followed, and the error shows the token standing there
  // instead.
  if (update->Table.empty()) return SyntaxError("expected a table name after UPDATE, got " + current().String());
  BV_TRY(expectKeyword("SET"));
  do {
    // An empty result means no identifier stood here.
    std::string column = expectIdentifier();
    if (column.empty()) return SyntaxError("expected a column name in SET, got " + current().String());
    BV_TRY(expect(TokenType::TokenEqual));
    BV_ASSIGN_OR_RETURN(ParsedExpr value, parseExpression());
    // checkDepth is given the value's depth plus kCostLevel, the same sum each WHERE in this file
    // uses.
    BV_TRY(checkDepth(value.depth + kCostLevel));
    // Assignments keep their written order, and a column named twice is stored twice.
    update->Assignments.emplace_back(std::move(column), std::move(value.node));
  } while (match(TokenType::TokenComma));
  // Without WHERE, Where is left unset.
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
  // TABLE is optional and whether it matched is ignored, so TRUNCATE t and TRUNCATE TABLE t give
  // the same node.
  matchKeyword("TABLE");
  auto truncate = std::make_shared<TruncateStatement>();
  std::tie(truncate->Database, truncate->Table) = parseQualifiedName();
  if (truncate->Table.empty()) return SyntaxError("expected a table name after TRUNCATE TABLE, got " + current().String());
  return truncate;
}

// ALTER TABLE [db.]table ADD [COLUMN] column-definition | DROP [COLUMN] name |
// RENAME COLUMN name TO name | RENAME TO name, after ALTER.
Result<NodePtr> Parser::parseAlter() {
  BV_TRY(expectKeyword("TABLE"));
  auto alter = std::make_shared<AlterTableStatement>();
  std::tie(alter->Database, alter->Table) = parseQualifiedName();
  if (alter->Table.empty()) return SyntaxError("expected a table name after ALTER TABLE, got " + current().String());
  // Turns an empty identifier into a syntax error that names what was expected, e.g. "expected a
  // column name after DROP, got ...".
  auto name = [&](std::string_view what) -> Result<std::string> {
    std::string word = expectIdentifier();
    if (word.empty()) return SyntaxError("expected " + std::string(what) + ", got " + current().String());
    return word;
  };
  using enum AlterTableStatement::Action;
  if (matchKeyword("ADD")) {
    // COLUMN is optional after ADD and after DROP, and whether it matched is not recorded.
    matchKeyword("COLUMN");
    alter->Kind = ActionAddColumn;
    BV_ASSIGN_OR_RETURN(alter->Column, parseColumnDef());
    // parseColumnDef can return a column with an empty name or type, so this check turns that into
    // a syntax error.
    if (alter->Column->Name.empty() || alter->Column->ColumnType.empty()) {
      return SyntaxError("expected a column name and type after ADD, got " + current().String());
    }
    return alter;
  }
  if (matchKeyword("DROP")) {
    matchKeyword("COLUMN");
    alter->Kind = ActionDropColumn;
    BV_ASSIGN_OR_RETURN(alter->ColumnName, name("a column name after DROP"));
    return alter;
  }
  // RENAME goes through matchWord, which accepts it in any case whether or not it lexes as a
  // keyword.
  if (matchWord("RENAME")) {
    if (matchKeyword("COLUMN")) {
      alter->Kind = ActionRenameColumn;
      BV_ASSIGN_OR_RETURN(alter->ColumnName, name("a column name after RENAME COLUMN"));
      BV_TRY(expectKeyword("TO"));
      BV_ASSIGN_OR_RETURN(alter->NewName, name("a new column name after TO"));
      return alter;
    }
    // Without COLUMN the only form left is RENAME TO new-name, which renames the table itself.
    BV_TRY(expectKeyword("TO"));
    alter->Kind = ActionRenameTable;
    BV_ASSIGN_OR_RETURN(alter->NewName, name("a new table name after TO"));
    return alter;
  }
  return SyntaxError("expected ADD, DROP or RENAME after ALTER TABLE " + alter->Table + ", got " +
                     current().String());
}

}  // namespace brevault::sql
