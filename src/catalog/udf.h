#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/timestamp.h"
#include "catalog/udf/sql_function.h"
#include "common/value.h"

namespace brevault::catalog {

// The kind of a user-defined function; the catalog file stores the number.
enum class UDFType : std::int64_t {
  UDFTypeSQL = 0,         // an SQL expression with $1, $2, ... for the arguments
  UDFTypeExecutable = 1,  // an outside program
  UDFTypeHTTP = 2,        // an outside HTTP endpoint
};

// "SQL", "Executable", "HTTP", and "Unknown" for any other number.
std::string_view UDFTypeName(UDFType type);

// One declared argument. Name and type are kept as declared and not checked.
struct UDFArgument {
  std::string Name;
  std::string Type;
  Value Default;  // never set: null
};

inline constexpr std::chrono::nanoseconds kDefaultHTTPTimeout = std::chrono::seconds(5);

// One registered function. Shared by the function manager, the catalog and calls in
// progress; never changed once registered. A call holds `mu` shared for its whole run;
// nothing takes it exclusively.
struct UDF {
  mutable std::shared_mutex mu;
  std::string Name;
  std::string Database;
  std::string Description;
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
  UDFType Type = UDFType::UDFTypeSQL;
  std::string SQLExpression;
  std::string Executable;  // as written in the statement, not the path found
  std::string HTTPURL;
  std::string HTTPMethod;
  std::chrono::nanoseconds HTTPTimeout{0};
  std::vector<UDFArgument> Arguments;
  std::string ReturnType;
  bool IsVariadic = false;
  bool IsPersisted = true;
  std::string Language;
  std::string Version;
  std::string Comment;
  // SQL functions: the parsed forms of SQLExpression, made on first use; not stored.
  std::shared_ptr<const SqlFunctionBody> SQLBody;
};

// What a call returns.
struct UDFResult {
  Value value;
};

}  // namespace brevault::catalog
