#pragma once

#include <string_view>

namespace brevault::engine {

// Texts of the engine's errors as clients see them (after "Error: "). Formats take the
// name or number that follows them; "%s" stands for a name, "%d" for a number.
inline constexpr std::string_view kParseErrorContext = "SQL parse error";
inline constexpr std::string_view kUnsupportedStatementPrefix = "unsupported SQL statement type: ";
inline constexpr std::string_view kCreateDatabaseContext = "create database";
inline constexpr std::string_view kDropDatabaseContext = "drop database";
inline constexpr std::string_view kUseDatabaseContext = "use database";
inline constexpr std::string_view kUnknownShowTypePrefix = "unknown SHOW type: ";
inline constexpr std::string_view kTableNotFoundPrefix = "table not found: ";
inline constexpr std::string_view kNoDatabaseSelectedHint = " (no database selected; USE one or write db.table)";
// "column count mismatch: expected %d, got %d"
inline constexpr std::string_view kColumnCountMismatchPrefix = "column count mismatch: expected ";

// The database statements need the disk store; when it could not be set up at start they
// fail with this ("create database: disk storage is not available").
inline constexpr std::string_view kNoDiskStorage = "disk storage is not available";
// "column %s not found in table %s": an INSERT or UPDATE naming a column the table does
// not have.
inline constexpr std::string_view kUnknownInsertColumnPrefix = "column ";
// "duplicate column name %s" in CREATE TABLE.
inline constexpr std::string_view kDuplicateColumnPrefix = "duplicate column name ";

// "view nesting too deep: %s": views that read views more than kMaxViewDepth deep (views
// that read each other).
inline constexpr std::string_view kViewNestingPrefix = "view nesting too deep: ";
inline constexpr std::string_view kExplainOnlySelect = "EXPLAIN only supports SELECT statements";
// The one result column of EXPLAIN.
inline constexpr std::string_view kPlanColumn = "plan";

// Warnings printed on standard output while the engine is built; the error's message
// follows.
inline constexpr std::string_view kDiskStorageWarning = "Warning: Failed to initialize disk storage: ";

// Result column names of SHOW.
inline constexpr std::string_view kTablesColumn = "Tables";
inline constexpr std::string_view kDatabasesColumn = "Databases";
inline constexpr std::string_view kViewsColumn = "Views";
inline constexpr std::string_view kFunctionColumn = "Function";
inline constexpr std::string_view kFunctionKindColumn = "Kind";
// DESCRIBE / SHOW COLUMNS.
inline constexpr std::string_view kDescribeColumnColumn = "column";
inline constexpr std::string_view kDescribeTypeColumn = "type";
inline constexpr std::string_view kDescribeNullableColumn = "nullable";
inline constexpr std::string_view kDescribeDefaultColumn = "default";
// A user without the admin role asked for CREATE/DROP DATABASE or FUNCTION.
inline constexpr std::string_view kAdminOnly =
    "permission denied: only admins may create or drop databases and functions";
inline constexpr std::string_view kDescribeKeyColumn = "key";

}  // namespace brevault::engine
