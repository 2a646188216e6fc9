/*
 * Keeps the view registry, a map from database to a map from name to shared View records.
 * CreateView and RestoreView both run checkNewView under the exclusive registry lock, which parses
 * the query, requires a SELECT and rejects a duplicate name. CreateView builds a new record, and
 * for a materialized view with an executor it runs the query once to learn the result's schema.
 * RestoreView registers the caller's record as it is and replaces only its parsed Query. ListViews
 * and GetView take the lock shared, DropView exclusively.
 */
#include "catalog/view_manager.h"

#include <mutex>

#include <fmt/format.h>

#include "catalog/messages.h"
#include "sql/parser.h"

namespace brevault::catalog {

// The switch has no default, so a number outside the three enumerators falls through to "Unknown".
std::string_view ViewTypeName(ViewType type) {
  switch (type) {
    case ViewType::ViewTypeNormal:
      return "Normal";
    case ViewType::ViewTypeMaterialized:
      return "Materialized";
    case ViewType::ViewTypeLive:
      return "Live";
  }
  return "Unknown";
}

Result<sql::SelectPtr> ViewManager::checkNewView(const std::string& database,
                                                 const std::string& name,
                                                 const std::string& query_text,
                                                 std::string* ignored) {
  // The strict parse comes first; the lenient parse is tried only when it fails and the caller
  // asked to learn about an ignored rest.
  auto parsed = sql::ParseSQL(query_text);
  if (!parsed && ignored != nullptr) {
    bool rest_ignored = false;
    auto lenient = sql::ParseSQLIgnoringRest(query_text, rest_ignored);
    if (lenient && rest_ignored) {
      *ignored = parsed.error().Message();
      // The lenient result is adopted only when it succeeded by dropping trailing text. For
      // "SELECT a FROM t LIMIT 1 WHERE a = 1" the query becomes "SELECT a FROM t LIMIT 1", and the
      // strict parser's error about WHERE is reported back.
      parsed = std::move(lenient);
    }
  }
  if (!parsed) return Propagate(parsed.error(), messages::kParseViewQuery);
  auto select = std::dynamic_pointer_cast<sql::SelectStatement>(*parsed);
  if (select == nullptr) return InvalidArgumentError(std::string(messages::kViewNotSelect));
  // operator[] creates the database's map here, after the parse checks, so a failed parse leaves
  // no database, while a duplicate or a later executor failure does leave one.
  ViewMap& views = views_[database];
  if (views.contains(name)) {
    return AlreadyExistsError(fmt::format(messages::kViewExists, database, name));
  }
  return select;
}

Status ViewManager::CreateView(const std::string& database, const std::string& name,
                               const std::string& query_text, ViewType type,
                               const std::string& target_table) {
  // The lock spans the executor run too, so a slow query blocks every other registry call.
  std::unique_lock lock(mu_);
  BV_ASSIGN_OR_RETURN(sql::SelectPtr query, checkNewView(database, name, query_text));
  auto view = std::make_shared<View>();
  view->Name = name;
  view->Database = database;
  view->Type = type;
  view->CreatedAt = Timestamp::Now();
  view->LastUpdated = Timestamp::Now();
  view->Query = query;
  view->QueryText = query_text;
  view->IsPersisted = true;
  // The target is stored for materialized views only; other types keep an empty TargetTable
  // whatever was passed.
  if (type == ViewType::ViewTypeMaterialized) {
    view->TargetTable = target_table;
    view->TargetDatabase = database;
    if (executor_ != nullptr) {
      auto result = executor_->ExecuteSelect(*query);
      // On failure nothing is registered, though the database map already exists.
      if (!result) return Propagate(result.error(), messages::kExecuteViewQuery);
      view->Schema = (*result)->Schema;
      // Only the schema is kept; the new table is empty, and the executor's rows are discarded.
      view->Data = std::make_shared<storage::SimpleTable>(view->Schema);
    }
  }
  // emplace cannot collide, since checkNewView proved the name absent under this same lock.
  views_[database].emplace(name, std::move(view));
  return OkStatus();
}

Status ViewManager::RestoreView(std::shared_ptr<View> view, std::string& ignored) {
  // The registry lock is taken before the record's own lock, and both are taken in that order.
  std::unique_lock lock(mu_);
  BV_ASSIGN_OR_RETURN(sql::SelectPtr query, checkNewView(view->Database, view->Name, view->QueryText, &ignored));
  {
    // The record may already be shared with the catalog writer, so replacing Query takes the
    // record's exclusive lock.
    std::unique_lock record_lock(view->mu);
    view->Query = std::move(query);
  }
  // The caller's pointer itself is registered, so the caller and the registry share one record.
  views_[view->Database].emplace(view->Name, view);
  return OkStatus();
}

// An unknown database yields an empty list rather than an error.
std::vector<std::string> ViewManager::ListViews(const std::string& database) const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  auto db = views_.find(database);
  if (db == views_.end()) return names;
  for (const auto& [name, view] : db->second) names.push_back(name);
  return names;
}

Status ViewManager::DropView(const std::string& database, const std::string& name) {
  std::unique_lock lock(mu_);
  auto db = views_.find(database);
  if (db == views_.end()) return NotFoundError(fmt::format(messages::kDatabaseNotFound, database));
  // erase reports how many entries it removed; zero means the name was not registered.
  if (db->second.erase(name) == 0) {
    return NotFoundError(fmt::format(messages::kViewNotFound, database, name));
  }
  return OkStatus();
}

Result<std::shared_ptr<View>> ViewManager::GetView(const std::string& database,
                                                   const std::string& name) const {
  std::shared_lock lock(mu_);
  auto db = views_.find(database);
  if (db == views_.end()) return NotFoundError(fmt::format(messages::kDatabaseNotFound, database));
  auto it = db->second.find(name);
  if (it == db->second.end()) {
    return NotFoundError(fmt::format(messages::kViewNotFound, database, name));
  }
  // The shared record is returned, so holders keep it alive even after DropView removes it.
  return it->second;
}

}  // namespace brevault::catalog
