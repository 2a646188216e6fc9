#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "catalog/udf.h"
#include "catalog/udf/sql_function.h"
#include "common/error.h"
#include "common/value.h"

namespace brevault::catalog {

// The user-defined functions, by database and then by name (both compared exactly), and
// the one way to call them. Keeps nothing on disk: the engine writes each new function to
// the catalog file and recreates the stored ones at start.
//
// Thread-safe. Creating and dropping take the registry lock exclusively (the executable
// search included); a call holds it only while it looks the function up, and runs under
// the record's shared lock alone, so calls never hold up each other, nor creating and
// dropping functions. A function dropped during a call of it finishes that call.
//
// Errors: ErrorCodeAlreadyExists for "UDF db.f already exists", ErrorCodeNotFound for
// "database db not found" and "UDF db.f not found", so callers can honour IF [NOT] EXISTS.
class UDFManager {
 public:
  // `evaluator` evaluates SQL function bodies and must outlive the manager; without one,
  // every call of an SQL function fails.
  explicit UDFManager(SqlEvaluator* evaluator = nullptr) : evaluator_(evaluator) {}

  // The body is stored as written and parsed at the first call. Fails with "UDF %s.%s
  // already exists".
  [[nodiscard]] Status CreateSQLUDF(const std::string& database, const std::string& name,
                                    const std::string& expression,
                                    std::vector<UDFArgument> arguments,
                                    const std::string& return_type);
  // `executable` must be found now (FindExecutable): else "executable %s not found: %v".
  [[nodiscard]] Status CreateExecutableUDF(const std::string& database, const std::string& name,
                                           const std::string& executable,
                                           std::vector<UDFArgument> arguments,
                                           const std::string& return_type);
  // `url` must begin with "http://" or "https://": else "invalid URL: %s". An empty method
  // becomes "POST", a zero time-out five seconds.
  [[nodiscard]] Status CreateHTTPUDF(const std::string& database, const std::string& name,
                                     const std::string& url, const std::string& method,
                                     std::chrono::nanoseconds timeout,
                                     std::vector<UDFArgument> arguments,
                                     const std::string& return_type);

  // "database %s not found" when no create operation ever named the database, "UDF %s.%s
  // not found" when the name is not registered there.
  [[nodiscard]] Status DropUDF(const std::string& database, const std::string& name);
  [[nodiscard]] Result<std::shared_ptr<UDF>> GetUDF(const std::string& database,
                                                    const std::string& name) const;
  // The functions of `database`, in no order.
  [[nodiscard]] std::vector<std::shared_ptr<UDF>> ListUDFs(const std::string& database) const;

  // GetUDF without the error: nullptr when there is no such function. Cheap enough to ask
  // for every row.
  [[nodiscard]] std::shared_ptr<UDF> FindUDF(std::string_view database, std::string_view name) const;

  // Whether functions that run programs and functions that send HTTP requests may be
  // made and called (both may until told otherwise). Stored functions of a kind turned off
  // stay registered; calling them fails.
  void SetAllowedKinds(bool executable, bool http) {
    allow_executable_.store(executable);
    allow_http_.store(http);
  }
  // OK, or "executable functions are disabled on this server" / "HTTP functions are
  // disabled on this server" for a kind turned off.
  [[nodiscard]] Status CheckAllowed(UDFType type) const;

  // Calls the function with `arguments`: GetUDF's errors, CheckAllowed's, then the errors of the kind
  // (sql_function.h, exec_function.h, http_function.h), or "unknown UDF type: Unknown".
  [[nodiscard]] Result<UDFResult> ExecuteUDF(const std::string& database, const std::string& name,
                                             std::span<const Value> arguments) const;

 private:
  using FunctionMap = std::unordered_map<std::string, std::shared_ptr<UDF>>;

  // Runs the create steps shared by every kind under the exclusive lock: makes the
  // database's map, refuses a taken name, runs `check` and registers `record`.
  template <typename Check>
  [[nodiscard]] Status registerFunction(std::shared_ptr<UDF> record, Check check);

  SqlEvaluator* evaluator_;
  std::atomic<bool> allow_executable_{true};
  std::atomic<bool> allow_http_{true};
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, FunctionMap> udfs_;
};

}  // namespace brevault::catalog
