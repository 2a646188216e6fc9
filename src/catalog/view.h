#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "catalog/timestamp.h"
#include "sql/ast/select.h"
#include "storage/schema.h"

namespace brevault::catalog {

// The kind of a view; the catalog file stores the number.
enum class ViewType : std::int64_t {
  ViewTypeNormal = 0,        // CREATE VIEW
  ViewTypeMaterialized = 1,  // CREATE MATERIALIZED VIEW
  ViewTypeLive = 2,          // CREATE LIVE VIEW
};

// "Normal", "Materialized", "Live", and "Unknown" for any other number.
std::string_view ViewTypeName(ViewType type);

// A change notice for a live view's subscriber. Nothing in Brevault produces them yet: a
// live view behaves as a normal one.
struct LiveViewUpdate {
  std::string ViewName;
  std::shared_ptr<storage::SimpleTable> OldData;
  std::shared_ptr<storage::SimpleTable> NewData;
  catalog::Timestamp Timestamp;
};

struct LiveViewSubscriber {
  std::string ID;
  std::deque<std::shared_ptr<LiveViewUpdate>> Callback;
  Timestamp CreatedAt;
  Timestamp LastAccess;
};

// One view. Shared by the view manager, the catalog and the engine, never copied.
//
// `mu` orders the one later change of a record, a materialized-view refresh replacing
// `Data` (held exclusively), against the catalog writing the record (held shared). Every
// other field is fixed once the record is registered.
struct View {
  mutable std::shared_mutex mu;
  std::string Name;
  std::string Database;
  ViewType Type = ViewType::ViewTypeNormal;
  Timestamp CreatedAt;
  Timestamp LastUpdated;
  sql::SelectPtr Query;  // the parsed QueryText; not stored in the catalog file
  std::string QueryText;
  std::string TargetTable;     // materialized views only
  std::string TargetDatabase;  // materialized views only
  std::shared_ptr<storage::TableSchema> Schema;
  std::shared_ptr<storage::SimpleTable> Data;  // a materialized view's last refresh
  std::unordered_map<std::string, std::shared_ptr<LiveViewSubscriber>> Subscribers;
  bool IsPersisted = true;
  std::string Comment;
};

}  // namespace brevault::catalog
