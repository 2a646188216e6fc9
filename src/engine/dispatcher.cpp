// Statement kind -> handler. Every statement the parser produces has a handler here.

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>

#include "engine/engine_impl.h"
#include "engine/messages.h"

namespace brevault::engine {
namespace {

// The node's class name without namespaces, for "unsupported SQL statement type: %s".
std::string className(const sql::Node& node) {
  // typeid on a reference to a polymorphic node yields its dynamic type, so the name is that of
  // the actual statement class rather than sql::Node.
  const char* mangled = typeid(node).name();
  int status = 0;
  // __cxa_demangle returns a malloc-allocated buffer, hence std::free as the deleter; on failure
  // it returns null and sets status to nonzero.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  // When demangling fails, the raw mangled name is used instead.
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  // Example: "brevault::sql::ShowStatement" has its last "::" before "Show", so the result is
  // "ShowStatement".
  std::size_t colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

// Yields null when the node is not a T or a class derived from it, which lets Execute use it both
// as a test and as a typed pointer.
template <typename T>
const T* as(const sql::Node& node) {
  return dynamic_cast<const T*>(&node);
}

}  // namespace

Result<QueryResult> EngineImpl::Execute(Session& session, const sql::Node& statement) {
  using namespace sql;
  // This check runs before any dispatch, so a non-administrator gets kAdminOnly for these four
  // kinds before their handlers run.
  if (!session.administrator &&
      (as<CreateDatabaseStatement>(statement) || as<DropDatabaseStatement>(statement) ||
       as<CreateFunctionStatement>(statement) || as<DropFunctionStatement>(statement))) {
    return InvalidArgumentError(std::string(kAdminOnly));
  }
  // dynamic_cast also matches derived classes, so where one statement class derives from another,
  // the first test listed wins.
  if (const auto* s = as<SelectStatement>(statement)) return executeSelect(session, *s);
  if (const auto* s = as<InsertStatement>(statement)) return executeInsert(session, *s);
  if (const auto* s = as<UpdateStatement>(statement)) return executeUpdate(session, *s);
  if (const auto* s = as<DeleteStatement>(statement)) return executeDelete(session, *s);
  if (const auto* s = as<TruncateStatement>(statement)) return executeTruncate(session, *s);
  if (const auto* s = as<AlterTableStatement>(statement)) return executeAlterTable(session, *s);
  if (const auto* s = as<CreateIndexStatement>(statement)) return executeCreateIndex(session, *s);
  if (const auto* s = as<DropIndexStatement>(statement)) return executeDropIndex(session, *s);
  if (const auto* s = as<CreateTableStatement>(statement)) return executeCreateTable(session, *s);
  if (const auto* s = as<DropTableStatement>(statement)) return executeDropTable(session, *s);
  // These handlers get no session; the administrator check above is the only session check they
  // pass through.
  if (const auto* s = as<CreateDatabaseStatement>(statement)) return executeCreateDatabase(*s);
  if (const auto* s = as<DropDatabaseStatement>(statement)) return executeDropDatabase(*s);
  if (const auto* s = as<UseStatement>(statement)) return executeUseDatabase(session, *s);
  if (const auto* s = as<ShowStatement>(statement)) return executeShow(session, *s);
  if (const auto* s = as<ExplainStatement>(statement)) return executeExplain(session, *s);
  if (const auto* s = as<CreateFunctionStatement>(statement)) return executeCreateFunction(*s);
  if (const auto* s = as<DropFunctionStatement>(statement)) return executeDropFunction(*s);
  // All three view kinds go to one handler, which receives the untyped node.
  if (as<CreateViewStatement>(statement) || as<CreateMaterializedViewStatement>(statement) ||
      as<CreateLiveViewStatement>(statement)) {
    return executeCreateView(statement);
  }
  if (const auto* s = as<DropViewStatement>(statement)) return executeDropView(*s);
  if (const auto* s = as<RefreshMaterializedViewStatement>(statement)) {
    return executeRefreshMaterializedView(session, *s);
  }
  // Any node not matched above is reported by its unqualified class name.
  return InvalidArgumentError(std::string(kUnsupportedStatementPrefix) + className(statement));
}

}  // namespace brevault::engine
