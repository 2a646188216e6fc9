// The view and function statements, and the views a SELECT reads. The work is the catalog
// services'; the engine gives them its sessions and its SELECT.

#include <memory>
#include <string>
#include <utility>

#include "engine/engine_impl.h"
#include "engine/messages.h"

namespace brevault::engine {
namespace {

// Runs a view's query as a SELECT of the connection whose statement needs it, so the query
// reads that connection's current database.
class SessionSelectRunner final : public catalog::SelectRunner {
 public:
  SessionSelectRunner(EngineImpl& engine, Session& session) : engine_(engine), session_(session) {}

  Result<catalog::SelectOutput> RunSelect(const sql::SelectStatement& query) override {
    BV_ASSIGN_OR_RETURN(QueryResult result, engine_.Execute(session_, query));
    return catalog::SelectOutput{std::move(result.columns), std::move(result.rows)};
  }

 private:
  EngineImpl& engine_;
  Session& session_;
};

// How many views the current thread is reading inside one another.
thread_local int view_depth = 0;

class ViewDepthGuard {
 public:
  ViewDepthGuard() { ++view_depth; }
  ViewDepthGuard(const ViewDepthGuard&) = delete;
  ViewDepthGuard& operator=(const ViewDepthGuard&) = delete;
  ~ViewDepthGuard() { --view_depth; }
};

Result<QueryResult> emptyResult(const Status& status) {
  if (!status) return std::unexpected<Error>(status.error());
  return QueryResult{};
}

}  // namespace

Result<std::shared_ptr<const storage::SimpleTable>> EngineImpl::ResolveView(Session& session,
                                                                            const std::string& name) {
  std::shared_ptr<catalog::View> view = catalog_.FindView(session.current_db, name);
  if (view == nullptr) return nullptr;
  // A view may read a view; two that read each other would recurse without end.
  if (view_depth >= kMaxViewDepth) return InvalidArgumentError(std::string(kViewNestingPrefix) + name);
  ViewDepthGuard guard;
  SessionSelectRunner runner(*this, session);
  BV_ASSIGN_OR_RETURN(storage::SimpleTable rows, catalog_.ViewRows(*view, runner));
  return std::make_shared<const storage::SimpleTable>(std::move(rows));
}

Result<QueryResult> EngineImpl::executeCreateFunction(const sql::CreateFunctionStatement& stmt) {
  return emptyResult(catalog_.CreateFunction(stmt));
}

Result<QueryResult> EngineImpl::executeDropFunction(const sql::DropFunctionStatement& stmt) {
  return emptyResult(catalog_.DropFunction(stmt));
}

Result<QueryResult> EngineImpl::executeCreateView(const sql::Node& stmt) {
  return emptyResult(catalog_.CreateView(stmt));
}

Result<QueryResult> EngineImpl::executeDropView(const sql::DropViewStatement& stmt) {
  return emptyResult(catalog_.DropView(stmt));
}

Result<QueryResult> EngineImpl::executeRefreshMaterializedView(
    Session& session, const sql::RefreshMaterializedViewStatement& stmt) {
  SessionSelectRunner runner(*this, session);
  return emptyResult(catalog_.RefreshMaterializedView(stmt, runner));
}

}  // namespace brevault::engine
