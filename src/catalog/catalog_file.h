#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/udf.h"
#include "catalog/view.h"
#include "common/error.h"
#include "storage/schema.h"

namespace brevault::catalog {

// metadata.json, the catalog of definitions in the data directory. One JSON object,
// indented by two blanks per level, members in this order, no final newline:
//
//   {
//     "tables": [                   table entries
//       {
//         "Name": "users",
//         "Database": "",           "" for a table of the memory store
//         "Columns": [ {"Name", "DataType", "Nullable", "Default"} ... ]
//       }
//     ],
//     "views": [                    view objects
//       {
//         "Name", "Database",
//         "Type": 0,                0 normal, 1 materialized, 2 live
//         "CreatedAt", "LastUpdated": "2026-12-15T09:42:07.123456789+01:00",
//         "QueryText", "TargetTable", "TargetDatabase",
//         "Schema": null,           or {"Name", "Columns"} as in schema.json
//         "Data": null,             or {"Schema", "Rows": [[cell, ...], ...], "RowCount"}
//         "Subscribers": {},
//         "IsPersisted": true,
//         "Comment": ""
//       }
//     ],
//     "functions": [                function objects
//       {
//         "Name", "Database", "Description", "CreatedAt", "UpdatedAt",
//         "Type": 0,                0 SQL, 1 executable, 2 HTTP
//         "SQLExpression", "Executable", "HTTPURL", "HTTPMethod",
//         "HTTPTimeout": 5000000000,    nanoseconds
//         "Arguments": [ {"Name", "Type", "Default": null} ... ],
//         "ReturnType", "IsVariadic", "IsPersisted", "Language", "Version", "Comment"
//       }
//     ]
//   }
//
// Strings escape <, >, & as \u003c, \u003e, \u0026 (common/json_writer.h). Reading is
// lenient: member names match without regard to letter case (an exact match first),
// unknown members are skipped, a missing member leaves its field as it was, null for a
// list gives an empty list and null list elements are skipped. Numbers in "Rows" and in an
// argument's "Default" read back as floats. A member of the wrong JSON kind fails the read.

// A table as the catalog knows it: its schema and the database it belongs to.
struct CatalogTable {
  std::string Database;  // empty for a table of the memory store
  std::shared_ptr<storage::TableSchema> Schema;
};

// The whole catalog. The lists share their records with the engine's managers.
struct Metadata {
  std::vector<CatalogTable> Tables;
  std::vector<std::shared_ptr<View>> Views;
  std::vector<std::shared_ptr<UDF>> Functions;
};

// The file text for `metadata`. Holds each view's lock shared while writing that view.
// Fails with "unsupported value: NaN" (or +Inf, -Inf) for a float in a view's rows.
[[nodiscard]] Result<std::string> EncodeMetadata(const Metadata& metadata);

// Reads file text into `metadata` by the rules above. On failure `metadata` may be partly
// changed.
[[nodiscard]] Status DecodeMetadata(std::string_view text, Metadata& metadata);

}  // namespace brevault::catalog
