#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.h"
#include "common/value.h"

namespace brevault {
class JsonWriter;
}

namespace brevault::storage {

// A row in column order: cell i belongs to column i of its table's schema.
using Row = std::vector<Value>;

// A column as the engine describes it when it creates a table.
struct Column {
  std::string Name;  // compared case-sensitively
  std::string Type;  // storage type name (see column_type.h)
  bool Nullable = true;
  Value Default;  // filled in for a missing column; null means no default
};

// A set of columns whose values no two rows of a table share: the primary key, a UNIQUE
// constraint or a unique index (a row with a null in any of them is exempt). A non-unique
// index (CREATE INDEX) is recorded as a key that is not Unique: never checked, but held in
// memory and used for reads as the others are.
struct TableKey {
  std::string Name;                  // the index name; empty for a constraint of CREATE TABLE
  std::vector<std::string> Columns;  // in key order
  bool Primary = false;
  bool Unique = true;
};

// The columns of a table; their order is the table's column order everywhere.
struct Schema {
  std::vector<Column> Columns;
  std::vector<TableKey> Keys;
};


// One change of ALTER TABLE.
struct TableAlteration {
  enum class Kind : std::uint8_t {
    KindAddColumn,     // `column`, appended; the rows there are read its Default (null if none)
    KindDropColumn,    // `name`
    KindRenameColumn,  // `name` to `new_name`
    KindRenameTable,   // to `new_name`
    KindAddKey,        // `key`, a named index; fails when the rows already break it
    KindDropKey,       // the index `name`
  };
  Kind kind = Kind::KindAddColumn;
  Column column;
  TableKey key;
  std::string name;
  std::string new_name;
};

// `schema` changed by `change` (a renamed table keeps its columns; a renamed column keeps
// its keys). Errors, with nothing changed: "column %s already exists in table %s", "column
// %s not found in table %s", "cannot drop column %s: it is the only column of table %s",
// "cannot drop column %s: it is part of a key of table %s", "index %s already exists",
// "index %s not found in table %s".
[[nodiscard]] Result<Schema> AlterSchema(const Schema& schema, const TableAlteration& change, std::string_view table);

// A column in its persisted form (schema.json, the catalog file).
struct ColumnDef {
  std::string Name;
  std::string DataType;
  bool Nullable = false;
  std::string Default;  // the default as text; empty when there is none
};

// A table's persisted description. Its JSON form uses the field names as keys:
//
//   {
//     "Name": "users",
//     "Columns": [
//       {
//         "Name": "id",
//         "DataType": "Int64",
//         "Nullable": true,
//         "Default": ""
//       }
//     ],
//     "Keys": [
//       {
//         "Name": "",
//         "Columns": ["id"],
//         "Primary": true
//       }
//     ]
//   }
//
// "Keys" is written only for a table that has keys; a schema without it has none.
struct TableSchema {
  std::string Name;
  std::vector<std::shared_ptr<ColumnDef>> Columns;
  std::vector<TableKey> Keys;

  TableSchema() = default;
  explicit TableSchema(std::string name) : Name(std::move(name)) {}
};

// A result table held in memory as positional rows. `RowCount` is kept equal to
// `Rows.size()` by whoever fills it.
struct SimpleTable {
  std::shared_ptr<TableSchema> Schema;
  std::vector<Row> Rows;
  std::int64_t RowCount = 0;

  SimpleTable() = default;
  explicit SimpleTable(std::shared_ptr<TableSchema> schema) : Schema(std::move(schema)) {}
};

// The columns of `schema` as `Column`s (Type = DataType, no default), with its keys.
Schema SchemaFromTableSchema(const TableSchema& schema);
// A TableSchema named `name` with one ColumnDef per column (empty Default), with its keys.
TableSchema TableSchemaFromSchema(std::string name, const Schema& schema);

// Writes `schema` as one JSON object (the layout above when `writer` indents by two).
void WriteTableSchema(JsonWriter& writer, const TableSchema& schema);
// Writes the "Keys" member of `schema` when it has keys (the object is open).
void WriteTableKeys(JsonWriter& writer, const TableSchema& schema);
// The schema.json text: two-blank indentation, no final newline.
std::string EncodeTableSchema(const TableSchema& schema);

// Reads a TableSchema from JSON: member names match without regard to letter case,
// unknown members are ignored, missing ones leave the field empty (false for Nullable).
// Fails when `json` is not an object or a member has the wrong JSON type.
[[nodiscard]] Result<TableSchema> TableSchemaFromJson(const nlohmann::json& json);
// Parses schema.json text; fails on invalid JSON or the wrong form.
[[nodiscard]] Result<TableSchema> DecodeTableSchema(std::string_view text);

}  // namespace brevault::storage
