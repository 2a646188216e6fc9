/*
 * Keeps user-defined functions in memory by database and name, and is the single place they are
 * called. Every create builds a record with newRecord, fills in the kind-specific fields, then
 * passes it to registerFunction, which under the exclusive registry lock refuses a taken name,
 * runs the kind's check and stores the record. Lookups take the lock shared and return the shared
 * record, so a caller keeps a dropped record alive. ExecuteUDF looks the record up, checks that
 * its kind is allowed, then dispatches on the type while holding only the record's own shared
 * lock.
 */
#include "catalog/udf_manager.h"

#include <mutex>

#include <fmt/format.h>

#include "catalog/messages.h"
#include "catalog/udf/exec_function.h"
#include "catalog/udf/http_function.h"

namespace brevault::catalog {
namespace {

std::shared_ptr<UDF> newRecord(const std::string& database, const std::string& name, UDFType type,
                               std::vector<UDFArgument> arguments, const std::string& return_type) {
  auto record = std::make_shared<UDF>();
  record->Name = name;
  record->Database = database;
  record->CreatedAt = Timestamp::Now();
  record->UpdatedAt = Timestamp::Now();
  record->Type = type;
  record->Arguments = std::move(arguments);
  record->ReturnType = return_type;
  record->IsPersisted = true;
  // Every new record starts at version "1.0" and is marked persisted.
  record->Version = "1.0";
  return record;
}

}  // namespace

std::string_view UDFTypeName(UDFType type) {
  switch (type) {
    case UDFType::UDFTypeSQL:
      return "SQL";
    case UDFType::UDFTypeExecutable:
      return "Executable";
    case UDFType::UDFTypeHTTP:
      return "HTTP";
  }
  // Reached only for a value outside the enum's three members.
  return "Unknown";
}

template <typename Check>
Status UDFManager::registerFunction(std::shared_ptr<UDF> record, Check check) {
  std::unique_lock lock(mu_);
  // operator[] creates the database's map even when the name is taken or the check fails, which is
  // why DropUDF reports "database not found" only for a database no create ever named.
  FunctionMap& functions = udfs_[record->Database];
  // The name is checked before `check`, so a taken name reports "already exists" even when the
  // check would also fail.
  if (functions.contains(record->Name)) {
    return AlreadyExistsError(fmt::format(messages::kUDFExists, record->Database, record->Name));
  }
  BV_TRY(check());
  functions.emplace(record->Name, std::move(record));
  return OkStatus();
}

Status UDFManager::CreateSQLUDF(const std::string& database, const std::string& name,
                                const std::string& expression, std::vector<UDFArgument> arguments,
                                const std::string& return_type) {
  auto record = newRecord(database, name, UDFType::UDFTypeSQL, std::move(arguments), return_type);
  record->SQLExpression = expression;
  record->Language = "SQL";
  record->SQLBody = std::make_shared<SqlFunctionBody>(expression);
  // The body is not parsed here; a bad body fails only at its first call.
  return registerFunction(std::move(record), [] { return OkStatus(); });
}

Status UDFManager::CreateExecutableUDF(const std::string& database, const std::string& name,
                                       const std::string& executable,
                                       std::vector<UDFArgument> arguments,
                                       const std::string& return_type) {
  auto record =
      newRecord(database, name, UDFType::UDFTypeExecutable, std::move(arguments), return_type);
  record->Executable = executable;
  // The lambda captures by reference, which is sound because registerFunction calls it before
  // returning; FindExecutable runs under the exclusive lock.
  return registerFunction(std::move(record), [&]() -> Status {
    auto found = FindExecutable(executable);
    if (!found) {
      return NotFoundError(
          fmt::format(messages::kExecutableNotFound, executable, found.error().Message()));
    }
    return OkStatus();
  });
}

Status UDFManager::CreateHTTPUDF(const std::string& database, const std::string& name,
                                 const std::string& url, const std::string& method,
                                 std::chrono::nanoseconds timeout,
                                 std::vector<UDFArgument> arguments,
                                 const std::string& return_type) {
  auto record = newRecord(database, name, UDFType::UDFTypeHTTP, std::move(arguments), return_type);
  record->HTTPURL = url;
  record->HTTPMethod = method.empty() ? "POST" : method;
  // Only exactly zero is replaced by the default; a negative time-out is kept as given.
  record->HTTPTimeout = timeout.count() == 0 ? kDefaultHTTPTimeout : timeout;
  return registerFunction(std::move(record), [&]() -> Status {
    if (!url.starts_with("http://") && !url.starts_with("https://")) {
      return InvalidArgumentError(fmt::format(messages::kInvalidURL, url));
    }
    return OkStatus();
  });
}

Status UDFManager::DropUDF(const std::string& database, const std::string& name) {
  std::unique_lock lock(mu_);
  auto db = udfs_.find(database);
  if (db == udfs_.end()) return NotFoundError(fmt::format(messages::kDatabaseNotFound, database));
  // Only the map's entry goes; records already handed out stay usable, and the database's map
  // stays even when it becomes empty.
  if (db->second.erase(name) == 0) {
    return NotFoundError(fmt::format(messages::kUDFNotFound, database, name));
  }
  return OkStatus();
}

Result<std::shared_ptr<UDF>> UDFManager::GetUDF(const std::string& database,
                                                const std::string& name) const {
  std::shared_lock lock(mu_);
  auto db = udfs_.find(database);
  if (db == udfs_.end()) return NotFoundError(fmt::format(messages::kDatabaseNotFound, database));
  auto it = db->second.find(name);
  if (it == db->second.end()) {
    return NotFoundError(fmt::format(messages::kUDFNotFound, database, name));
  }
  return it->second;
}

std::vector<std::shared_ptr<UDF>> UDFManager::ListUDFs(const std::string& database) const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<UDF>> functions;
  auto db = udfs_.find(database);
  if (db == udfs_.end()) return functions;
  for (const auto& [name, udf] : db->second) functions.push_back(udf);
  return functions;
}

std::shared_ptr<UDF> UDFManager::FindUDF(std::string_view database, std::string_view name) const {
  std::shared_lock lock(mu_);
  // The maps have no heterogeneous lookup, so each key is copied into a std::string.
  auto db = udfs_.find(std::string(database));
  if (db == udfs_.end()) return nullptr;
  auto it = db->second.find(std::string(name));
  return it != db->second.end() ? it->second : nullptr;
}

Status UDFManager::CheckAllowed(UDFType type) const {
  // The flags are atomics read without the registry lock, so SetAllowedKinds takes effect for the
  // next call.
  if (type == UDFType::UDFTypeExecutable && !allow_executable_.load()) {
    return InvalidArgumentError(std::string(messages::kExecutableDisabled));
  }
  if (type == UDFType::UDFTypeHTTP && !allow_http_.load()) return InvalidArgumentError(std::string(messages::kHTTPDisabled));
  return OkStatus();
}

Result<UDFResult> UDFManager::ExecuteUDF(const std::string& database, const std::string& name,
                                         std::span<const Value> arguments) const {
  // GetUDF takes and releases the registry lock itself; from here on only the record's lock is
  // held.
  BV_ASSIGN_OR_RETURN(std::shared_ptr<UDF> udf, GetUDF(database, name));
  BV_TRY(CheckAllowed(udf->Type));
  // Held shared for the whole call, so any writer of the record's mutex waits until calls in
  // progress finish.
  std::shared_lock record_lock(udf->mu);
  switch (udf->Type) {
    case UDFType::UDFTypeSQL: {
      // Evaluation needs the engine's evaluator; a record without a parsed body cannot be run
      // either.
      if (evaluator_ == nullptr || udf->SQLBody == nullptr) {
        return InternalError("SQL functions cannot be evaluated here");
      }
      BV_ASSIGN_OR_RETURN(Value value, udf->SQLBody->Call(*evaluator_, arguments));
      return UDFResult{std::move(value)};
    }
    case UDFType::UDFTypeExecutable: {
      BV_ASSIGN_OR_RETURN(Value value, RunExecutable(udf->Executable, arguments));
      return UDFResult{std::move(value)};
    }
    case UDFType::UDFTypeHTTP: {
      BV_ASSIGN_OR_RETURN(Value value, CallHTTPFunction(udf->Name, udf->HTTPURL, udf->HTTPMethod,
                                                        udf->HTTPTimeout, arguments));
      return UDFResult{std::move(value)};
    }
  }
  // Only reachable for a type outside the switch's cases, named "Unknown" by UDFTypeName.
  return InvalidArgumentError(fmt::format(messages::kUnknownUDFType, UDFTypeName(udf->Type)));
}

}  // namespace brevault::catalog
