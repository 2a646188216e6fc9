#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/ast/node.h"
#include "sql/ast/select.h"

namespace brevault::sql {

// Statements other than SELECT, and their parts. Their renderings are for display (EXPLAIN,
// messages); only SELECT renderings are parsed again.

// A column of CREATE TABLE: "name TYPE [NOT ]NULL[ DEFAULT expr][ PRIMARY KEY][ UNIQUE]".
class ColumnDef : public Node {
 public:
  ColumnDef() = default;
  ColumnDef(std::string name, std::string column_type, bool nullable, NodePtr default_value = nullptr)
      : Name(std::move(name)),
        ColumnType(std::move(column_type)),
        Nullable(nullable),
        Default(std::move(default_value)) {}

  NodeType Type() const override { return NodeType::NodeColumnDef; }
  void AppendSQL(std::string& out) const override;

  std::string Name;
  std::string ColumnType;
  bool Nullable = true;
  NodePtr Default;
  bool PrimaryKey = false;  // implies NOT NULL (the engine's rule: Nullable keeps what was written)
  bool Unique = false;
};

// A table constraint of CREATE TABLE: "PRIMARY KEY (a, b)" or "UNIQUE (a, b)".
struct KeyConstraint {
  bool Primary = false;
  std::vector<std::string> Columns;
};

// What a lone literal of a bulk insert's tuple is; the cell's text says the rest.
enum class LiteralKind : std::uint8_t {
  LiteralKindNull,
  LiteralKindFalse,
  LiteralKindTrue,
  LiteralKindString,
  LiteralKindNumber,
  LiteralKindFloat,
};

// A lone literal of a bulk insert: its kind and where its text lies in the statement's
// LiteralText.
struct LiteralCell {
  LiteralKind Kind = LiteralKind::LiteralKindNull;
  std::uint32_t Offset = 0;
  std::uint32_t Length = 0;
};

// INSERT INTO `Table` [(columns)] VALUES (row), ... | INSERT INTO `Table` [(columns)] SELECT.
// A statement may have neither rows nor a query.
class InsertStatement : public Node {
 public:
  NodeType Type() const override { return NodeType::NodeInsert; }
  void AppendSQL(std::string& out) const override;

  std::string Database;  // empty unless written db.table
  std::string Table;
  std::vector<std::string> Columns;
  std::vector<std::vector<NodePtr>> Values;
  // The tuples instead, when every value is a lone literal and every tuple has the same
  // length (a bulk insert, as the parser reads it without a node per value): row after
  // row, LiteralWidth cells each, their texts one after another in LiteralText. Values is
  // then empty.
  std::vector<LiteralCell> LiteralRows;
  std::string LiteralText;
  std::size_t LiteralWidth = 0;
  NodePtr Select;  // a SelectStatement when set

  // The number of tuples, in either form.
  std::size_t RowCount() const {
    return Values.size() + (LiteralWidth == 0 ? 0 : LiteralRows.size() / LiteralWidth);
  }
  // The text of LiteralRows[i]: a string's content (escapes resolved), a number as written,
  // empty for NULL, TRUE and FALSE.
  std::string_view LiteralTextAt(std::size_t i) const {
    return std::string_view(LiteralText).substr(LiteralRows[i].Offset, LiteralRows[i].Length);
  }
  // LiteralRows[i] as the node the expression grammar makes of it.
  Literal LiteralAt(std::size_t i) const;
};

// UPDATE [db.]`Table` SET column = expr, ... [WHERE `Where`]. Assignments keep the order
// written; a column set twice keeps the later value.
class UpdateStatement : public Node {
 public:
  NodeType Type() const override { return NodeType::NodeUpdate; }
  void AppendSQL(std::string& out) const override;

  std::string Database;  // empty unless written db.table
  std::string Table;
  std::vector<std::pair<std::string, NodePtr>> Assignments;
  NodePtr Where;  // null: every row
};

// DELETE FROM [db.]`Table` [WHERE `Where`].
class DeleteStatement : public Node {
 public:
  NodeType Type() const override { return NodeType::NodeDelete; }
  void AppendSQL(std::string& out) const override;

  std::string Database;  // empty unless written db.table
  std::string Table;
  NodePtr Where;  // null: every row
};

// TRUNCATE TABLE [db.]`Table`: removes every row.
class TruncateStatement : public Node {
 public:
  NodeType Type() const override { return NodeType::NodeTruncate; }
  void AppendSQL(std::string& out) const override;

  std::string Database;  // empty unless written db.table
  std::string Table;
};

// ALTER TABLE [db.]`Table` followed by one of
//   ADD [COLUMN] name TYPE [NOT NULL] [DEFAULT expr]   `Column`
//   DROP [COLUMN] name                                 `ColumnName`
//   RENAME COLUMN name TO new_name                     `ColumnName`, `NewName`
//   RENAME TO new_name                                 `NewName`
class AlterTableStatement : public Node {
 public:
  enum class Action : std::uint8_t {
    ActionAddColumn,
    ActionDropColumn,
    ActionRenameColumn,
    ActionRenameTable,
  };

  NodeType Type() const override { return NodeType::NodeAlterTable; }
  void AppendSQL(std::string& out) const override;

  std::string Database;  // empty unless written db.table
  std::string Table;
  Action Kind = Action::ActionAddColumn;
  std::shared_ptr<ColumnDef> Column;
  std::string ColumnName;
  std::string NewName;
};

// CREATE TABLE [IF NOT EXISTS] `Name` (columns[, key constraints]) [ENGINE = `Engine`].
// The parser never sets `OrderBy` or `PartitionBy`, and they are not rendered.
class CreateTableStatement : public Node {
 public:
  NodeType Type() const override { return NodeType::NodeCreateTable; }
  void AppendSQL(std::string& out) const override;

  bool IfNotExists = false;
  std::string Database;  // empty unless written db.table
  std::string Name;
  std::vector<std::shared_ptr<ColumnDef>> Columns;
  std::string Engine;
  std::vector<KeyConstraint> Keys;  // the table constraints, in the order written
  std::vector<std::string> OrderBy;
  std::vector<std::string> PartitionBy;
};

// CREATE [UNIQUE] INDEX [IF NOT EXISTS] `Name` ON [db.]`Table` (columns).
class CreateIndexStatement : public Node {
 public:
  NodeType Type() const override { return NodeType::NodeCreateIndex; }
  void AppendSQL(std::string& out) const override;

  bool Unique = false;
  bool IfNotExists = false;
  std::string Name;
  std::string Database;  // empty unless written db.table
  std::string Table;
  std::vector<std::string> Columns;
};

// DROP INDEX [IF EXISTS] `Name`.
class DropIndexStatement : public Node {
 public:
  NodeType Type() const override { return NodeType::NodeDropIndex; }
  void AppendSQL(std::string& out) const override;

  bool IfExists = false;
  std::string Name;
};

class DropTableStatement : public Node {
 public:
  NodeType Type() const override { return NodeType::NodeDropTable; }
  void AppendSQL(std::string& out) const override;

  bool IfExists = false;
  std::string Database;  // empty unless written db.table
  std::string Name;
};

class CreateDatabaseStatement : public Node {
 public:
  NodeType Type() const override { return NodeType::NodeCreateDatabase; }
  void AppendSQL(std::string& out) const override;

  bool IfNotExists = false;
  std::string Name;
};

class DropDatabaseStatement : public Node {
 public:
  NodeType Type() const override { return NodeType::NodeDropDatabase; }
  void AppendSQL(std::string& out) const override;

  bool IfExists = false;
  std::string Name;
};

// USE `Name`. (The node-kind list has no entry of its own for USE; it reports
// NodeIdentifier.)
class UseStatement : public Node {
 public:
  NodeType Type() const override { return NodeType::NodeIdentifier; }
  void AppendSQL(std::string& out) const override;

  std::string Name;
};

// SHOW TABLES | SHOW DATABASES | SHOW VIEWS | SHOW FUNCTIONS | SHOW COLUMNS FROM [db.]t
// (DESCRIBE [db.]t is the same statement).
class ShowStatement : public Node {
 public:
  NodeType Type() const override { return NodeType::NodeShow; }
  void AppendSQL(std::string& out) const override;

  std::string ShowType;  // "TABLES", "DATABASES", "VIEWS", "FUNCTIONS" or "COLUMNS"
  std::string Database;  // COLUMNS: empty unless written db.table
  std::string Table;     // COLUMNS: the table
};

// EXPLAIN SELECT ...
class ExplainStatement : public Node {
 public:
  NodeType Type() const override { return NodeType::NodeExplain; }
  void AppendSQL(std::string& out) const override;

  NodePtr Statement;  // always a SelectStatement
};

// CREATE VIEW [IF NOT EXISTS] [db.]name AS query. `QueryText` is the rendering of `Query`,
// and is what the statement renders. IF NOT EXISTS (as in the materialized and live forms)
// is kept in `IfNotExists` and not rendered.
class CreateViewStatement : public Node {
 public:
  NodeType Type() const override { return NodeType::NodeCreateView; }
  void AppendSQL(std::string& out) const override;

  std::string ViewName;
  std::string Database;
  SelectPtr Query;
  std::string QueryText;
  bool IsPersisted = false;
  bool IfNotExists = false;
};

// CREATE MATERIALIZED VIEW [db.]name [TO target] AS query.
class CreateMaterializedViewStatement : public Node {
 public:
  NodeType Type() const override { return NodeType::NodeCreateMaterialized; }
  void AppendSQL(std::string& out) const override;

  std::string ViewName;
  std::string Database;
  std::string TargetTable;
  SelectPtr Query;
  std::string QueryText;
  bool IsPersisted = false;
  bool IfNotExists = false;
};

// CREATE LIVE VIEW [db.]name AS query.
class CreateLiveViewStatement : public Node {
 public:
  NodeType Type() const override { return NodeType::NodeCreateLive; }
  void AppendSQL(std::string& out) const override;

  std::string ViewName;
  std::string Database;
  SelectPtr Query;
  std::string QueryText;
  bool IsPersisted = false;
  bool IfNotExists = false;
};

// DROP VIEW and DROP MATERIALIZED VIEW alike; renders as DROP VIEW.
class DropViewStatement : public Node {
 public:
  NodeType Type() const override { return NodeType::NodeDropView; }
  void AppendSQL(std::string& out) const override;

  std::string ViewName;
  std::string Database;
  bool IfExists = false;
};

class RefreshMaterializedViewStatement : public Node {
 public:
  NodeType Type() const override { return NodeType::NodeRefreshView; }
  void AppendSQL(std::string& out) const override;

  std::string ViewName;
  std::string Database;
};

// One declared argument of a user-defined function. Has no rendering of its own: CREATE
// FUNCTION writes it as "name TYPE".
struct FunctionArgument {
  std::string Name;
  std::string Type;
  std::string Default;  // never set by the parser
};

// CREATE FUNCTION. Renders "CREATE FUNCTION [db.]f(a INT64, b INT64) RETURNS INT64 AS a + b"
// (or " HTTP url" / " EXECUTABLE path" in place of " AS body"); method, persistence,
// comment and IF NOT EXISTS are not rendered.
class CreateFunctionStatement : public Node {
 public:
  NodeType Type() const override { return NodeType::NodeCreateFunction; }
  void AppendSQL(std::string& out) const override;

  std::string FunctionName;
  std::string Database;
  std::string UDFType;  // "SQL", "EXECUTABLE" or "HTTP"
  std::string SQLExpression;
  std::string Executable;
  std::string HTTPURL;
  std::string HTTPMethod;
  std::vector<FunctionArgument> Arguments;
  std::string ReturnType;
  bool IsPersisted = false;
  bool IfNotExists = false;
  std::string Comment;
};

class DropFunctionStatement : public Node {
 public:
  NodeType Type() const override { return NodeType::NodeDropFunction; }
  void AppendSQL(std::string& out) const override;

  std::string FunctionName;
  std::string Database;
  bool IfExists = false;
};

}  // namespace brevault::sql
