// CREATE, DROP, USE, SHOW, EXPLAIN and REFRESH: tables, databases, views and functions.
#include "sql/parser.h"

#include "common/ascii.h"

#include <tuple>

namespace brevault::sql {

Status Parser::skipIfNotExists(bool& present) {
  present = matchKeyword("IF");
  if (present) {
    BV_TRY(expectKeyword("NOT"));
    BV_TRY(expectKeyword("EXISTS"));
  }
  return OkStatus();
}

Status Parser::skipIfExists(bool& present) {
  present = matchKeyword("IF");
  if (present) BV_TRY(expectKeyword("EXISTS"));
  return OkStatus();
}

Result<NodePtr> Parser::parseCreate() {
  if (matchKeyword("TABLE")) return parseCreateTable();
  if (matchKeyword("DATABASE")) return parseCreateDatabase();
  if (matchKeyword("FUNCTION")) return parseCreateFunction();
  if (matchKeyword("INDEX")) return parseCreateIndex(false);
  if (matchKeyword("UNIQUE")) {
    BV_TRY(expectKeyword("INDEX"));
    return parseCreateIndex(true);
  }
  if (matchKeyword("MATERIALIZED")) {
    BV_TRY(expectKeyword("VIEW"));
    return parseCreateMaterializedView();
  }
  if (matchKeyword("LIVE")) {
    BV_TRY(expectKeyword("VIEW"));
    return parseCreateLiveView();
  }
  if (matchKeyword("VIEW")) return parseCreateView();
  return SyntaxError("expected TABLE, DATABASE, FUNCTION, INDEX or VIEW after CREATE");
}

// CREATE TABLE [IF NOT EXISTS] name (column, ... [, PRIMARY KEY (names)] [, UNIQUE (names)]
// ...) [ENGINE = name]. The statement ends after the engine: table clauses such as ORDER BY
// are ignored with the rest of the text. Columns and key constraints may come in any order.
Result<NodePtr> Parser::parseCreateTable() {
  auto table = std::make_shared<CreateTableStatement>();
  BV_TRY(skipIfNotExists(table->IfNotExists));
  std::tie(table->Database, table->Name) = parseQualifiedName();
  BV_TRY(expect(TokenType::TokenLeftParen));
  do {
    if (matchKeyword("PRIMARY")) {
      BV_TRY(expectKeyword("KEY"));
      BV_ASSIGN_OR_RETURN(std::vector<std::string> names, parseNameList());
      table->Keys.push_back(KeyConstraint{true, std::move(names)});
      continue;
    }
    if (matchKeyword("UNIQUE")) {
      BV_ASSIGN_OR_RETURN(std::vector<std::string> names, parseNameList());
      table->Keys.push_back(KeyConstraint{false, std::move(names)});
      continue;
    }
    BV_ASSIGN_OR_RETURN(std::shared_ptr<ColumnDef> column, parseColumnDef());
    table->Columns.push_back(std::move(column));
  } while (match(TokenType::TokenComma));
  BV_TRY(expect(TokenType::TokenRightParen));
  if (matchKeyword("ENGINE")) {
    BV_TRY(expect(TokenType::TokenEqual));
    table->Engine = expectIdentifier();
  }
  return table;
}

// name type followed by any of NOT NULL | NULL, DEFAULT expr, PRIMARY KEY, UNIQUE, in any
// order. The type is one word (Int64 lexes as the keyword INT64, Text stays Text); a column
// is nullable unless NOT NULL is written.
Result<std::shared_ptr<ColumnDef>> Parser::parseColumnDef() {
  auto column = std::make_shared<ColumnDef>();
  column->Name = expectIdentifier();
  column->ColumnType = expectIdentifier();
  column->Nullable = true;
  while (true) {
    if (matchKeyword("NOT")) {
      BV_TRY(expectKeyword("NULL"));
      column->Nullable = false;
    } else if (matchKeyword("NULL")) {
      column->Nullable = true;
    } else if (matchKeyword("DEFAULT")) {
      BV_ASSIGN_OR_RETURN(ParsedExpr value, parseExpression());
      column->Default = std::move(value.node);
    } else if (matchKeyword("PRIMARY")) {
      BV_TRY(expectKeyword("KEY"));
      column->PrimaryKey = true;
    } else if (matchKeyword("UNIQUE")) {
      column->Unique = true;
    } else {
      return column;
    }
  }
}

// (name, ...): at least one name.
Result<std::vector<std::string>> Parser::parseNameList() {
  std::vector<std::string> names;
  BV_TRY(expect(TokenType::TokenLeftParen));
  do {
    names.push_back(expectIdentifier());
    if (names.back().empty()) return SyntaxError("expected a column name, got " + current().String());
  } while (match(TokenType::TokenComma));
  BV_TRY(expect(TokenType::TokenRightParen));
  return names;
}

// CREATE [UNIQUE] INDEX [IF NOT EXISTS] name ON [db.]table (column, ...), after INDEX.
Result<NodePtr> Parser::parseCreateIndex(bool unique) {
  auto index = std::make_shared<CreateIndexStatement>();
  index->Unique = unique;
  BV_TRY(skipIfNotExists(index->IfNotExists));
  index->Name = expectIdentifier();
  BV_TRY(expectKeyword("ON"));
  std::tie(index->Database, index->Table) = parseQualifiedName();
  BV_ASSIGN_OR_RETURN(index->Columns, parseNameList());
  return index;
}

// DROP INDEX [IF EXISTS] name, after INDEX.
Result<NodePtr> Parser::parseDropIndex() {
  auto drop = std::make_shared<DropIndexStatement>();
  BV_TRY(skipIfExists(drop->IfExists));
  drop->Name = expectIdentifier();
  return drop;
}

Result<NodePtr> Parser::parseCreateDatabase() {
  auto database = std::make_shared<CreateDatabaseStatement>();
  BV_TRY(skipIfNotExists(database->IfNotExists));
  database->Name = expectIdentifier();
  return database;
}

Result<NodePtr> Parser::parseDrop() {
  if (matchKeyword("TABLE")) return parseDropTable();
  if (matchKeyword("DATABASE")) return parseDropDatabase();
  if (matchKeyword("FUNCTION")) return parseDropFunction();
  if (matchKeyword("INDEX")) return parseDropIndex();
  if (matchKeyword("MATERIALIZED")) {
    BV_TRY(expectKeyword("VIEW"));
    return parseDropView();  // the node does not record MATERIALIZED
  }
  if (matchKeyword("VIEW")) return parseDropView();
  return SyntaxError("expected TABLE, DATABASE, FUNCTION, INDEX or VIEW after DROP");
}

Result<NodePtr> Parser::parseDropTable() {
  auto drop = std::make_shared<DropTableStatement>();
  BV_TRY(skipIfExists(drop->IfExists));
  std::tie(drop->Database, drop->Name) = parseQualifiedName();
  return drop;
}

Result<NodePtr> Parser::parseDropDatabase() {
  auto drop = std::make_shared<DropDatabaseStatement>();
  BV_TRY(skipIfExists(drop->IfExists));
  drop->Name = expectIdentifier();
  return drop;
}

Result<NodePtr> Parser::parseUse() {
  auto use = std::make_shared<UseStatement>();
  use->Name = expectIdentifier();
  return use;
}

// A word written in any case, whether it lexes as a keyword or not (COLUMNS, VIEWS and
// FUNCTIONS are no keywords). `upper_word` is upper case.
bool Parser::matchWord(std::string_view upper_word) {
  const Token& token = current();
  if (token.Type != TokenType::TokenKeyword && token.Type != TokenType::TokenIdentifier) return false;
  if (!EqualsIgnoringAsciiCase(token.Value, upper_word)) return false;
  advance();
  return true;
}

// SHOW TABLES | DATABASES | VIEWS | FUNCTIONS | COLUMNS FROM [db.]table.
Result<NodePtr> Parser::parseShow() {
  auto show = std::make_shared<ShowStatement>();
  for (std::string_view type : {"TABLES", "DATABASES", "VIEWS", "FUNCTIONS"}) {
    if (matchWord(type)) {
      show->ShowType = std::string(type);
      return show;
    }
  }
  if (matchWord("COLUMNS")) {
    BV_TRY(expectKeyword("FROM"));
    show->ShowType = "COLUMNS";
    std::tie(show->Database, show->Table) = parseQualifiedName();
    return show;
  }
  return SyntaxError("expected TABLES, DATABASES, VIEWS, FUNCTIONS or COLUMNS after SHOW");
}

// DESCRIBE [db.]table: SHOW COLUMNS FROM it.
Result<NodePtr> Parser::parseDescribe() {
  auto show = std::make_shared<ShowStatement>();
  show->ShowType = "COLUMNS";
  std::tie(show->Database, show->Table) = parseQualifiedName();
  return show;
}

// Only queries can be explained: EXPLAIN INSERT fails at INSERT as an expression would.
Result<NodePtr> Parser::parseExplain() {
  BV_ASSIGN_OR_RETURN(ParsedSelect select, parseSelect());
  auto explain = std::make_shared<ExplainStatement>();
  explain->Statement = std::move(select.node);
  return explain;
}

// The AS query [PERSISTED] tail shared by the three CREATE ... VIEW forms. The stored text
// is the query's rendering, not the text as typed, so the catalog keeps a normalized form
// that reads back into the same tree.
Result<SelectPtr> Parser::parseViewQuery(std::string& query_text, bool& is_persisted) {
  BV_TRY(expectKeyword("AS"));
  BV_ASSIGN_OR_RETURN(ParsedSelect query, parseSelect());
  query_text = query.node->String();
  is_persisted = matchKeyword("PERSISTED");
  return std::move(query.node);
}

// CREATE VIEW [IF NOT EXISTS] [db.]name AS query [PERSISTED].
Result<NodePtr> Parser::parseCreateView() {
  auto view = std::make_shared<CreateViewStatement>();
  BV_TRY(skipIfNotExists(view->IfNotExists));
  std::tie(view->Database, view->ViewName) = parseQualifiedName();
  BV_ASSIGN_OR_RETURN(view->Query, parseViewQuery(view->QueryText, view->IsPersisted));
  return view;
}

// CREATE MATERIALIZED VIEW [IF NOT EXISTS] [db.]name [TO table] AS query [PERSISTED].
Result<NodePtr> Parser::parseCreateMaterializedView() {
  auto view = std::make_shared<CreateMaterializedViewStatement>();
  BV_TRY(skipIfNotExists(view->IfNotExists));
  std::tie(view->Database, view->ViewName) = parseQualifiedName();
  if (matchKeyword("TO")) view->TargetTable = expectIdentifier();
  BV_ASSIGN_OR_RETURN(view->Query, parseViewQuery(view->QueryText, view->IsPersisted));
  return view;
}

Result<NodePtr> Parser::parseCreateLiveView() {
  auto view = std::make_shared<CreateLiveViewStatement>();
  BV_TRY(skipIfNotExists(view->IfNotExists));
  std::tie(view->Database, view->ViewName) = parseQualifiedName();
  BV_ASSIGN_OR_RETURN(view->Query, parseViewQuery(view->QueryText, view->IsPersisted));
  return view;
}

// DROP [MATERIALIZED] VIEW [IF EXISTS] [db.]name.
Result<NodePtr> Parser::parseDropView() {
  auto drop = std::make_shared<DropViewStatement>();
  BV_TRY(skipIfExists(drop->IfExists));
  std::tie(drop->Database, drop->ViewName) = parseQualifiedName();
  return drop;
}

// REFRESH MATERIALIZED VIEW [db.]name, after REFRESH.
Result<NodePtr> Parser::parseRefreshMaterializedView() {
  BV_TRY(expectKeyword("MATERIALIZED"));
  BV_TRY(expectKeyword("VIEW"));
  auto refresh = std::make_shared<RefreshMaterializedViewStatement>();
  std::tie(refresh->Database, refresh->ViewName) = parseQualifiedName();
  return refresh;
}

// CREATE FUNCTION [IF NOT EXISTS] [db.]name AS body [RETURNS type] [ARGUMENTS (name type,
// ...)] [PERSISTED] [COMMENT 'text'], the optional clauses only in this order. The body is
// SQL 'expression', EXECUTABLE 'program' or HTTP 'url' [METHOD GET|POST]; its text is kept
// as written.
//
//   CREATE FUNCTION add2 AS SQL '$1 + $2' RETURNS Int64 ARGUMENTS (a Int64, b Int64)
//   -> UDFType "SQL", SQLExpression "$1 + $2", ReturnType "INT64",
//      Arguments {a, INT64} {b, INT64}, HTTPMethod ""
Result<NodePtr> Parser::parseCreateFunction() {
  auto function = std::make_shared<CreateFunctionStatement>();
  BV_TRY(skipIfNotExists(function->IfNotExists));
  std::tie(function->Database, function->FunctionName) = parseQualifiedName();
  BV_TRY(expectKeyword("AS"));

  auto bodyText = [this](std::string& text) -> Status {
    Token token = current();  // a copy: expect() moves the cursor on
    BV_TRY(expect(TokenType::TokenString));
    text = std::string(token.Value);
    return OkStatus();
  };
  if (matchKeyword("SQL")) {
    function->UDFType = "SQL";
    BV_TRY(bodyText(function->SQLExpression));
  } else if (matchKeyword("EXECUTABLE")) {
    function->UDFType = "EXECUTABLE";
    BV_TRY(bodyText(function->Executable));
  } else if (matchKeyword("HTTP")) {
    function->UDFType = "HTTP";
    BV_TRY(bodyText(function->HTTPURL));
    function->HTTPMethod = "POST";
    if (matchKeyword("METHOD")) {
      if (matchKeyword("GET")) {
        function->HTTPMethod = "GET";
      } else if (!matchKeyword("POST")) {
        return SyntaxError("expected GET or POST after METHOD");
      }
    }
  } else {
    return SyntaxError("expected SQL, EXECUTABLE or HTTP after AS");
  }

  if (matchKeyword("RETURNS")) function->ReturnType = expectIdentifier();
  if (matchKeyword("ARGUMENTS")) {
    BV_TRY(expect(TokenType::TokenLeftParen));
    do {
      FunctionArgument argument;
      argument.Name = expectIdentifier();
      argument.Type = expectIdentifier();
      function->Arguments.push_back(std::move(argument));
    } while (match(TokenType::TokenComma));
    BV_TRY(expect(TokenType::TokenRightParen));
  }
  function->IsPersisted = matchKeyword("PERSISTED");
  if (matchKeyword("COMMENT")) BV_TRY(bodyText(function->Comment));
  return function;
}

// DROP FUNCTION [IF EXISTS] [db.]name.
Result<NodePtr> Parser::parseDropFunction() {
  auto drop = std::make_shared<DropFunctionStatement>();
  BV_TRY(skipIfExists(drop->IfExists));
  std::tie(drop->Database, drop->FunctionName) = parseQualifiedName();
  return drop;
}

}  // namespace brevault::sql
