/*
 * Renders statement nodes as SQL text. Most statements use appendQualified for an optional "db."
 * prefix and appendNames for comma-separated identifier lists. Expression parts go through the
 * Node rendering into the same buffer. View statements write their stored QueryText verbatim
 * instead of rendering a tree. InsertStatement holds rows either as vectors of expression nodes or
 * as a flat array of packed literal cells, which LiteralAt turns back into Literal nodes for
 * rendering.
 */
#include "sql/ast/statement.h"

namespace brevault::sql {

namespace {

// Produces "db.t" when database is set, and "t" when it is empty.
void appendQualified(std::string& out, const std::string& database, const std::string& name) {
  if (!database.empty()) {
    out.append(database);
    out.push_back('.');
  }
  out.append(name);
}

// Names are written unquoted and separated by ", ", and an empty list writes nothing.
void appendNames(std::string& out, const std::vector<std::string>& names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append(names[i]);
  }
}

}  // namespace

// Nullability is always written explicitly. The parts come in a fixed order (type, nullability,
// DEFAULT, PRIMARY KEY, UNIQUE), for example "id INT NOT NULL DEFAULT 0 PRIMARY KEY".
void ColumnDef::AppendSQL(std::string& out) const {
  out.append(Name);
  out.push_back(' ');
  out.append(ColumnType);
  out.append(Nullable ? " NULL" : " NOT NULL");
  if (Default != nullptr) {
    out.append(" DEFAULT ");
    Default->AppendSQL(out);
  }
  if (PrimaryKey) out.append(" PRIMARY KEY");
  if (Unique) out.append(" UNIQUE");
}

// An INSERT ... SELECT returns before VALUES. Otherwise the expression rows in Values come first,
// then the packed literal rows.
void InsertStatement::AppendSQL(std::string& out) const {
  out.append("INSERT INTO ");
  appendQualified(out, Database, Table);
  if (!Columns.empty()) {
    out.append(" (");
    appendNames(out, Columns);
    out.push_back(')');
  }
  if (Select != nullptr) {
    out.push_back(' ');
    Select->AppendSQL(out);
    return;
  }
  out.append(" VALUES ");
  for (std::size_t i = 0; i < Values.size(); ++i) {
    if (i > 0) out.append(", ");
    out.push_back('(');
    AppendJoined(out, Values[i]);
    out.push_back(')');
  }
  // LiteralRows is flat, with LiteralWidth cells per row, so LiteralWidth must be nonzero whenever
  // LiteralRows is non-empty. A cell whose index is a multiple of the width opens a row. Example
  // with width 2 and four cells: i=0 writes "(", i=1 writes ", ", i=2 writes "), (", i=3 writes ",
  // ", and the final ")" gives "(a, b), (c, d)".
  for (std::size_t i = 0; i < LiteralRows.size(); ++i) {
    if (i % LiteralWidth == 0) out.append(i > 0 ? "), (" : "(");
    if (i % LiteralWidth != 0) out.append(", ");
    LiteralAt(i).AppendSQL(out);
  }
  if (!LiteralRows.empty()) out.push_back(')');
}

// Builds a Literal by value from cell i. The cell's Kind picks the Value and the DataType tag. The
// text from LiteralTextAt is used only for string, number and float cells, and stays unconverted
// as the parser keeps it. A Kind outside the switch yields a NULL literal.
Literal InsertStatement::LiteralAt(std::size_t i) const {
  const std::string_view text = LiteralTextAt(i);
  switch (LiteralRows[i].Kind) {
    using enum LiteralKind;
    case LiteralKindNull: return Literal(Value::Null(), std::string(kLiteralNull));
    case LiteralKindFalse: return Literal(Value::Bool(false), std::string(kLiteralBool));
    case LiteralKindTrue: return Literal(Value::Bool(true), std::string(kLiteralBool));
    case LiteralKindString: return Literal(Value::Text(std::string(text)), std::string(kLiteralString));
    case LiteralKindNumber: return Literal(Value::Text(std::string(text)), std::string(kLiteralNumber));
    case LiteralKindFloat: return Literal(Value::Text(std::string(text)), std::string(kLiteralFloat));
  }
  return Literal(Value::Null(), std::string(kLiteralNull));
}

// Each assignment pairs a column name with an expression, for example "SET a = (a + 1), b = NULL".
void UpdateStatement::AppendSQL(std::string& out) const {
  out.append("UPDATE ");
  appendQualified(out, Database, Table);
  out.append(" SET ");
  for (std::size_t i = 0; i < Assignments.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append(Assignments[i].first);
    out.append(" = ");
    sql::AppendSQL(out, Assignments[i].second);
  }
  if (Where != nullptr) {
    out.append(" WHERE ");
    Where->AppendSQL(out);
  }
}

void DeleteStatement::AppendSQL(std::string& out) const {
  out.append("DELETE FROM ");
  appendQualified(out, Database, Table);
  if (Where != nullptr) {
    out.append(" WHERE ");
    Where->AppendSQL(out);
  }
}

void TruncateStatement::AppendSQL(std::string& out) const {
  out.append("TRUNCATE TABLE ");
  appendQualified(out, Database, Table);
}

// Kind decides which fields are read. ADD COLUMN renders the Column node. DROP reads ColumnName,
// RENAME COLUMN reads ColumnName and NewName, and RENAME TO reads only NewName.
void AlterTableStatement::AppendSQL(std::string& out) const {
  out.append("ALTER TABLE ");
  appendQualified(out, Database, Table);
  switch (Kind) {
    using enum Action;
    case ActionAddColumn:
      out.append(" ADD COLUMN ");
      sql::AppendSQL(out, Column.get());
      break;
    case ActionDropColumn:
      out.append(" DROP COLUMN ");
      out.append(ColumnName);
      break;
    case ActionRenameColumn:
      out.append(" RENAME COLUMN ");
      out.append(ColumnName);
      out.append(" TO ");
      out.append(NewName);
      break;
    case ActionRenameTable:
      out.append(" RENAME TO ");
      out.append(NewName);
      break;
  }
}

// Table-level keys come after every column and each is prefixed with ", ". Example: "CREATE TABLE
// t (a INT NOT NULL, b TEXT NULL, PRIMARY KEY (a)) ENGINE = x". ENGINE is written only when Engine
// is non-empty.
void CreateTableStatement::AppendSQL(std::string& out) const {
  out.append("CREATE TABLE ");
  if (IfNotExists) out.append("IF NOT EXISTS ");
  appendQualified(out, Database, Name);
  out.append(" (");
  for (std::size_t i = 0; i < Columns.size(); ++i) {
    if (i > 0) out.append(", ");
    sql::AppendSQL(out, Columns[i].get());
  }
  for (const KeyConstraint& key : Keys) {
    out.append(key.Primary ? ", PRIMARY KEY (" : ", UNIQUE (");
    appendNames(out, key.Columns);
    out.push_back(')');
  }
  out.push_back(')');
  if (!Engine.empty()) {
    out.append(" ENGINE = ");
    out.append(Engine);
  }
}

// UNIQUE and IF NOT EXISTS are written when set. Example: "CREATE UNIQUE INDEX i ON db.t (a, b)".
void CreateIndexStatement::AppendSQL(std::string& out) const {
  out.append(Unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ");
  if (IfNotExists) out.append("IF NOT EXISTS ");
  out.append(Name);
  out.append(" ON ");
  appendQualified(out, Database, Table);
  out.append(" (");
  appendNames(out, Columns);
  out.push_back(')');
}

void DropIndexStatement::AppendSQL(std::string& out) const {
  out.append("DROP INDEX ");
  if (IfExists) out.append("IF EXISTS ");
  out.append(Name);
}

void DropTableStatement::AppendSQL(std::string& out) const {
  out.append("DROP TABLE ");
  if (IfExists) out.append("IF EXISTS ");
  appendQualified(out, Database, Name);
}

void CreateDatabaseStatement::AppendSQL(std::string& out) const {
  out.append("CREATE DATABASE ");
  if (IfNotExists) out.append("IF NOT EXISTS ");
  out.append(Name);
}

void DropDatabaseStatement::AppendSQL(std::string& out) const {
  out.append("DROP DATABASE ");
  if (IfExists) out.append("IF EXISTS ");
  out.append(Name);
}

void UseStatement::AppendSQL(std::string& out) const {
  out.append("USE ");
  out.append(Name);
}

// Only "COLUMNS" takes a FROM target. Every other ShowType writes just the keyword, as in "SHOW
// TABLES".
void ShowStatement::AppendSQL(std::string& out) const {
  out.append("SHOW ");
  out.append(ShowType);
  if (ShowType == "COLUMNS") {
    out.append(" FROM ");
    appendQualified(out, Database, Table);
  }
}

void ExplainStatement::AppendSQL(std::string& out) const {
  out.append("EXPLAIN ");
  sql::AppendSQL(out, Statement);
}

// QueryText is appended as stored, not rendered from a tree.
void CreateViewStatement::AppendSQL(std::string& out) const {
  out.append("CREATE VIEW ");
  appendQualified(out, Database, ViewName);
  out.append(" AS ");
  out.append(QueryText);
}

// The TO target is written unqualified, and only when TargetTable is non-empty.
void CreateMaterializedViewStatement::AppendSQL(std::string& out) const {
  out.append("CREATE MATERIALIZED VIEW ");
  appendQualified(out, Database, ViewName);
  if (!TargetTable.empty()) {
    out.append(" TO ");
    out.append(TargetTable);
  }
  out.append(" AS ");
  out.append(QueryText);
}

void CreateLiveViewStatement::AppendSQL(std::string& out) const {
  out.append("CREATE LIVE VIEW ");
  appendQualified(out, Database, ViewName);
  out.append(" AS ");
  out.append(QueryText);
}

void DropViewStatement::AppendSQL(std::string& out) const {
  out.append("DROP VIEW ");
  if (IfExists) out.append("IF EXISTS ");
  appendQualified(out, Database, ViewName);
}

void RefreshMaterializedViewStatement::AppendSQL(std::string& out) const {
  out.append("REFRESH MATERIALIZED VIEW ");
  appendQualified(out, Database, ViewName);
}

// Each argument is written as "name type". UDFType selects which body field follows RETURNS, and
// any other UDFType writes no body, leaving "CREATE FUNCTION f(x INT) RETURNS INT".
void CreateFunctionStatement::AppendSQL(std::string& out) const {
  out.append("CREATE FUNCTION ");
  appendQualified(out, Database, FunctionName);
  out.push_back('(');
  for (std::size_t i = 0; i < Arguments.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append(Arguments[i].Name);
    out.push_back(' ');
    out.append(Arguments[i].Type);
  }
  out.append(") RETURNS ");
  out.append(ReturnType);
  if (UDFType == "SQL") {
    out.append(" AS ");
    out.append(SQLExpression);
  } else if (UDFType == "HTTP") {
    out.append(" HTTP ");
    out.append(HTTPURL);
  } else if (UDFType == "EXECUTABLE") {
    out.append(" EXECUTABLE ");
    out.append(Executable);
  }
}

void DropFunctionStatement::AppendSQL(std::string& out) const {
  out.append("DROP FUNCTION ");
  if (IfExists) out.append("IF EXISTS ");
  appendQualified(out, Database, FunctionName);
}

}  // namespace brevault::sql
