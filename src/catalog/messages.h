/*
 * Holds, as string constants, the messages the catalog side produces: errors, whose texts tests
 * compare whole or by prefix, and warnings printed to the server's output.
 */
#pragma once

#include <string_view>

// Texts of the catalog services that clients and the server's output show. Formats use
// fmt's "{}" placeholders.
namespace brevault::catalog::messages {

// Catalog file.
inline constexpr std::string_view kCreatingDataDir = "creating data directory";
// The catalog file's step names serve as prefixes of its errors, with the cause after them, as in
// "renaming metadata file: ...".
inline constexpr std::string_view kUnmarshaling = "unmarshaling metadata";
inline constexpr std::string_view kMarshaling = "marshaling metadata";
inline constexpr std::string_view kWritingTemp = "writing metadata temp file";
inline constexpr std::string_view kRenaming = "renaming metadata file";
// For a catalog that could not be read at start-up, which is then kept unwritten.
inline constexpr std::string_view kCatalogUnusable =
    "catalog file could not be read at start-up; not writing over it";
// A table takes one placeholder; a view or function takes two, its database then its name.
inline constexpr std::string_view kTableNotStored = "table {} not found";
inline constexpr std::string_view kViewNotStored = "view {}.{} not found";
inline constexpr std::string_view kFunctionNotStored = "function {}.{} not found";

// Views.
inline constexpr std::string_view kParseViewQuery = "parse view query error";
inline constexpr std::string_view kViewNotSelect = "view query must be a SELECT statement";
// Filled as "view default.v already exists"; CREATE VIEW with if_not_exists treats it as no error.
inline constexpr std::string_view kViewExists = "view {}.{} already exists";
inline constexpr std::string_view kExecuteViewQuery = "execute view query error";
inline constexpr std::string_view kDatabaseNotFound = "database {} not found";
inline constexpr std::string_view kViewNotFound = "view {}.{} not found";

// Functions.
inline constexpr std::string_view kUDFExists = "UDF {}.{} already exists";
inline constexpr std::string_view kUDFNotFound = "UDF {}.{} not found";
// Tool name, then the lookup's cause: "executable bv-no-such-tool not found: ...".
inline constexpr std::string_view kExecutableNotFound = "executable {} not found: {}";
inline constexpr std::string_view kInvalidURL = "invalid URL: {}";
inline constexpr std::string_view kUnknownUDFType = "unknown UDF type: {}";
// The failure first, then what the tool wrote to stderr.
inline constexpr std::string_view kExecutableFailed = "executable UDF error: {}, stderr: {}";
inline constexpr std::string_view kMarshalRequest = "marshal request error: {}";
inline constexpr std::string_view kCreateRequest = "create request error: {}";
inline constexpr std::string_view kHTTPRequest = "HTTP request error: {}";
inline constexpr std::string_view kReadResponse = "read response error: {}";
// Status, then the response body.
inline constexpr std::string_view kHTTPStatus = "HTTP error: {}, body: {}";
inline constexpr std::string_view kUnmarshalResponse = "unmarshal response error: {}";
// For a JSON answer from an HTTP function without a "value" member.
inline constexpr std::string_view kNoValueField = "no 'value' field in response";

// The engine's catalog side (lines on standard output end with a newline).
inline constexpr std::string_view kInitFailed = "Warning: Failed to initialize persistence manager: {}\n";
// Each warning ends in a newline, so the next one starts its own line, as the tests search for
// "\nWarning: ...".
inline constexpr std::string_view kPersistTableFailed = "Warning: Failed to persist table {}: {}\n";
inline constexpr std::string_view kPersistViewFailed = "Warning: Failed to persist view {}.{}: {}\n";
inline constexpr std::string_view kPersistFunctionFailed =
    "Warning: Failed to persist function {}.{}: {}\n";
inline constexpr std::string_view kRecreateTableFailed = "Warning: Failed to recreate table {}: {}\n";
inline constexpr std::string_view kRecreateViewFailed = "Warning: Failed to recreate view {}.{}: {}\n";
inline constexpr std::string_view kViewTextIgnored =
    "Warning: view {}.{}: text after its query ignored, as when it was stored: {}\n";
inline constexpr std::string_view kRecreateFunctionFailed =
    "Warning: Failed to recreate function {}.{}: {}\n";
// No placeholder for the cause: it is appended, as in "materialized view default.mv not found:
// database default not found".
inline constexpr std::string_view kMaterializedViewNotFound = "materialized view {}.{} not found";
inline constexpr std::string_view kNotMaterialized = "{}.{} is not a materialized view";
// No placeholder either; the runner's error follows, as in "failed to refresh materialized view:
// table not found: t".
inline constexpr std::string_view kRefreshFailed = "failed to refresh materialized view";
// Function kinds a server may turn off (udf.allow_executable, udf.allow_http).
inline constexpr std::string_view kExecutableDisabled = "executable functions are disabled on this server";
inline constexpr std::string_view kHTTPDisabled = "HTTP functions are disabled on this server";

}  // namespace brevault::catalog::messages
