/*
 * Keeps each table's rows in memory as shared, immutable row maps in `data_`, with a key index
 * whose row numbers are the rows' own addresses. `data_mu_` guards `data_` and the index together,
 * so an index check and the rows it admits change as one step. `change_mu_` runs modifications and
 * alterations one at a time; each snapshots the rows, lets the caller decide, then swaps in the
 * result under `data_mu_`. Readers take copies of the shared pointers and read without a lock. The
 * engine maps names to tables under `table_mutex_`, and an alteration replaces a table with a
 * rebuilt copy.
 */
#include "storage/memory_store.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <unordered_set>

#include "storage/column_type.h"
#include "storage/io/file.h"

namespace brevault::storage {

// A null `conditions` matches every row; a condition naming a column the row lacks is compared
// against a null value.
bool RowMatches(const RowMap& row, const RowMap* conditions) {
  if (conditions == nullptr) return true;
  static const brevault::Value kNull;
  for (const auto& [name, expected] : *conditions) {
    auto it = row.find(name);
    const brevault::Value& actual = it == row.end() ? kNull : it->second;
    if (!(actual == expected)) return false;
  }
  return true;
}

bool MemoryIterator::Next() {
  // Advances before checking, so the position moves first and the call reports whether it is now
  // on a row.
  ++index_;
  return index_ < static_cast<std::int64_t>(data_.size());
}

const RowMap* MemoryIterator::Value() const {
  // Any position outside the rows, before the first or past the last, gives nullptr.
  if (index_ < 0 || index_ >= static_cast<std::int64_t>(data_.size())) return nullptr;
  return data_[static_cast<std::size_t>(index_)].get();
}

// Fills and converts the row in place for the schema. A missing column gets its default, or a null
// when it has no default and allows nulls; otherwise the row is refused. A null default counts as
// no default. Columns the schema lacks are left in the map.
Status MemoryTable::prepareRow(RowMap& row) const {
  for (const Column& column : schema_.Columns) {
    auto it = row.find(column.Name);
    if (it == row.end()) {
      if (!column.Default.IsNull()) {
        it = row.emplace(column.Name, column.Default).first;
      } else if (!column.Nullable) {
        return InvalidArgumentError("invalid argument");
      } else {
        // A null needs no conversion, so the loop moves on.
        row.emplace(column.Name, brevault::Value());
        continue;
      }
    }
    BV_ASSIGN_OR_RETURN(it->second, ConvertForColumn(it->second, column));
  }
  return OkStatus();
}

// Lays the row out in schema column order for the key index, with absent columns as nulls.
Row MemoryTable::rowOf(const RowMap& row) const {
  Row out;
  out.reserve(schema_.Columns.size());
  for (const Column& column : schema_.Columns) {
    auto it = row.find(column.Name);
    out.push_back(it == row.end() ? brevault::Value() : it->second);
  }
  return out;
}

// A row's id is its address. It stays valid while `data_` or a snapshot holds the row's shared
// pointer.
std::uint64_t MemoryTable::idOf(const RowMap* row) { return reinterpret_cast<std::uintptr_t>(row); }

const RowMap* MemoryTable::rowWithId(std::uint64_t id) {
  return reinterpret_cast<const RowMap*>(static_cast<std::uintptr_t>(id));
}

Status MemoryTable::takeKeys(const std::vector<std::shared_ptr<const RowMap>>& added, std::span<const Row> removed,
                             std::span<const std::uint64_t> removed_ids) {
  if (keys_.Empty()) return OkStatus();
  std::vector<Row> rows;
  std::vector<std::uint64_t> ids;
  rows.reserve(added.size());
  ids.reserve(added.size());
  for (const auto& row : added) {
    rows.push_back(rowOf(*row));
    ids.push_back(idOf(row.get()));
  }
  // `listed` carries the ids, so each added row is entered under its own address rather than a
  // running number. On failure the index is unchanged.
  return keys_.Take(rows, RowNumbers{0, ids}, removed, removed_ids);
}

// The caller must hold `data_mu_`, because the ids are addresses of rows in `data_`. A key number
// the index does not hold is an error rather than an empty result.
Result<std::vector<std::uint64_t>> MemoryTable::findIds(std::size_t key, std::span<const Row> tuples) const {
  if (key >= keys_.KeyCount() || keys_.KeyColumns(key).empty()) {
    return InvalidArgumentError("table " + name_ + " has no index for key number " + std::to_string(key));
  }
  const std::span<const std::size_t> key_columns = keys_.KeyColumns(key);
  std::vector<std::uint64_t> ids;
  std::vector<brevault::Value> values;
  for (const Row& tuple : tuples) {
    if (tuple.size() != key_columns.size()) return InvalidArgumentError("key of table " + name_ + " has other columns");
    values.clear();
    for (std::size_t i = 0; i < tuple.size(); ++i) {
      BV_ASSIGN_OR_RETURN(brevault::Value value, ConvertForColumn(tuple[i], schema_.Columns[key_columns[i]]));
      // As for a disk table: a value of another kind equals a cell by the rules of
      // comparison, which its conversion need not follow.
      if (!tuple[i].IsNull() && value.Kind() != tuple[i].Kind()) {
        return InvalidArgumentError("key value " + tuple[i].ToText() + " is of another kind than its column");
      }
      values.push_back(std::move(value));
    }
    keys_.Find(key, values, ids);
  }
  // Several tuples can name the same row, for example two key values of a non-unique key. Sorting
  // and then removing repeats leaves each id once, in address order.
  std::ranges::sort(ids);
  const auto [first, last] = std::ranges::unique(ids);
  ids.erase(first, last);
  return ids;
}

Result<std::vector<Row>> MemoryTable::FindKeyRows(std::size_t key, std::span<const Row> tuples,
                                                  std::span<const std::size_t> columns) {
  std::vector<Row> rows;
  std::lock_guard lock(data_mu_);
  BV_ASSIGN_OR_RETURN(std::vector<std::uint64_t> ids, findIds(key, tuples));
  for (std::uint64_t id : ids) {
    // The ids came from the index under the same lock, so each still names a live row in `data_`.
    const RowMap& stored = *rowWithId(id);
    Row row;
    row.reserve(columns.size());
    for (std::size_t c : columns) {
      // A column number past the schema yields a null instead of a failure.
      auto it = c < schema_.Columns.size() ? stored.find(schema_.Columns[c].Name) : stored.end();
      row.push_back(it == stored.end() ? brevault::Value() : it->second);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Status MemoryTable::Insert(RowMap row) {
  // The row is converted before the lock is taken, so the lock covers only the index check and the
  // append.
  BV_TRY(prepareRow(row));
  auto stored = std::make_shared<const RowMap>(std::move(row));
  std::lock_guard lock(data_mu_);
  // A duplicate key returns here, before the row is appended, so the table is left as it was.
  if (!keys_.Empty()) BV_TRY(takeKeys({stored}, {}, {}));
  data_.push_back(std::move(stored));
  return OkStatus();
}

Status MemoryTable::BatchInsert(std::vector<RowMap> rows) {
  std::vector<std::shared_ptr<const RowMap>> stored;
  stored.reserve(rows.size());
  for (RowMap& row : rows) {
    // One bad row fails the whole batch before anything is locked or changed.
    BV_TRY(prepareRow(row));
    stored.push_back(std::make_shared<const RowMap>(std::move(row)));
  }
  std::lock_guard lock(data_mu_);
  BV_TRY(takeKeys(stored, {}, {}));
  data_.insert(data_.end(), stored.begin(), stored.end());
  return OkStatus();
}

Status MemoryTable::ModifyRows(const RowEditFn& decide) { return modifyRows(nullptr, {}, decide); }

Status MemoryTable::ModifyKeyedRows(std::size_t key, std::span<const Row> tuples, const RowEditFn& decide) {
  return modifyRows(&key, tuples, decide);
}

Status MemoryTable::modifyRows(const std::size_t* key, std::span<const Row> tuples, const RowEditFn& decide) {
  // The lock is held until the end, so no other modification or alteration can change `data_`
  // between the snapshot and the swap. Between them only Insert and BatchInsert can run, and they
  // only append, so positions in `before` still name the same rows in `data_`.
  std::lock_guard change(change_mu_);
  std::vector<std::shared_ptr<const RowMap>> before;
  std::optional<Result<std::vector<std::uint64_t>>> ids;  // the rows the key names, when asked
  {
    std::lock_guard lock(data_mu_);
    before = data_;
    // The key lookup runs under `data_mu_` because it returns row addresses.
    if (key != nullptr) ids = findIds(*key, tuples);
  }
  // The places in `before` of the rows `decide` sees: those the index names, else all.
  std::vector<std::uint64_t> numbers;
  // With no key asked, or when the lookup failed, `decide` sees every row.
  if (ids && *ids) {
    const std::unordered_set<std::uint64_t> wanted((*ids)->begin(), (*ids)->end());
    // Stops as soon as every wanted row is found, since each id names one row.
    for (std::size_t i = 0; i < before.size() && numbers.size() < wanted.size(); ++i) {
      if (wanted.contains(idOf(before[i].get()))) numbers.push_back(i);
    }
  } else {
    numbers.resize(before.size());
    for (std::size_t i = 0; i < before.size(); ++i) numbers[i] = i;
  }
  std::vector<Row> rows;
  rows.reserve(numbers.size());
  for (std::uint64_t i : numbers) rows.push_back(rowOf(*before[i]));
  BV_ASSIGN_OR_RETURN(RowEdit edit, decide(rows, numbers));
  std::vector<std::shared_ptr<const RowMap>> added;
  added.reserve(edit.inserted.size());
  for (Row& values : edit.inserted) {
    RowMap row;
    // Values are matched to columns by position, and any beyond the schema's columns are dropped.
    for (std::size_t c = 0; c < values.size() && c < schema_.Columns.size(); ++c) {
      row[schema_.Columns[c].Name] = std::move(values[c]);
    }
    BV_TRY(prepareRow(row));
    added.push_back(std::make_shared<const RowMap>(std::move(row)));
  }
  std::vector<Row> removed;
  std::vector<std::uint64_t> removed_ids;
  // Removed keys are gathered only when there is an index to take them out of.
  if (!keys_.Empty()) {
    for (std::uint64_t number : edit.deleted) {
      if (number >= before.size()) return InvalidArgumentError("no row number " + std::to_string(number));
      removed.push_back(rowOf(*before[number]));
      removed_ids.push_back(idOf(before[number].get()));
    }
  }
  std::lock_guard lock(data_mu_);
  // The index is updated before `data_`, so a refused key leaves both unchanged.
  BV_TRY(takeKeys(added, removed, removed_ids));
  // Rows inserted since `before` was taken keep their places after it.
  std::vector<std::shared_ptr<const RowMap>> after;
  after.reserve(data_.size() - edit.deleted.size() + added.size());
  auto deleted = edit.deleted.begin();
  // `deleted` is walked in step with `i`, so it must list positions in ascending order without
  // repeats. For example, with 5 rows, deleted {1,3} and one inserted row, `after` is rows 0, 2,
  // 4, then the new row.
  for (std::size_t i = 0; i < data_.size(); ++i) {
    if (deleted != edit.deleted.end() && *deleted == i) {
      ++deleted;
      continue;
    }
    after.push_back(std::move(data_[i]));
  }
  after.insert(after.end(), added.begin(), added.end());
  data_ = std::move(after);
  return OkStatus();
}

Result<std::shared_ptr<MemoryTable>> MemoryTable::Altered(std::string name, storage::Schema schema,
                                                          const std::function<void(RowMap&)>& change) {
  // Holding `change_mu_` keeps modifications out while the rows are copied. The copy is not shared
  // yet, so it needs no lock of its own.
  std::lock_guard changing(change_mu_);
  auto altered = std::make_shared<MemoryTable>(std::move(name), std::move(schema));
  std::lock_guard lock(data_mu_);
  altered->data_.reserve(data_.size());
  for (const auto& row : data_) {
    RowMap copy = *row;
    change(copy);
    altered->data_.push_back(std::make_shared<const RowMap>(std::move(copy)));
  }
  // The index is rebuilt from the new schema, so a new unique key that existing rows repeat fails
  // the alteration. The original table is then kept.
  BV_TRY(altered->takeKeys(altered->data_, {}, {}));
  return altered;
}

Result<std::unique_ptr<Iterator>> MemoryTable::Query(const RowMap* conditions) {
  std::vector<std::shared_ptr<const RowMap>> kept;
  {
    std::lock_guard lock(data_mu_);
    if (conditions == nullptr || conditions->empty()) {
      // Copies only the shared pointers, so the iterator reads a fixed set of rows after the lock
      // is released.
      kept = data_;
    } else {
      for (const auto& row : data_) {
        if (RowMatches(*row, conditions)) kept.push_back(row);
      }
    }
  }
  return std::make_unique<MemoryIterator>(std::move(kept));
}

Status MemoryStorageEngine::Close() {
  std::vector<std::shared_ptr<MemoryTable>> tables;
  {
    std::lock_guard lock(table_mutex_);
    // The tables are closed outside the map lock, through copies of their pointers.
    for (const auto& [name, table] : tables_) tables.push_back(table);
  }
  for (const auto& table : tables) BV_TRY(table->Close());
  return OkStatus();
}

Status MemoryStorageEngine::CreateTable(const std::string& name, const storage::Schema& schema) {
  std::lock_guard lock(table_mutex_);
  if (tables_.contains(name)) return AlreadyExistsError("file already exists");
  tables_.emplace(name, std::make_shared<MemoryTable>(name, schema));
  return OkStatus();
}

Status MemoryStorageEngine::DropTable(const std::string& name) {
  std::lock_guard lock(table_mutex_);
  auto it = tables_.find(name);
  if (it == tables_.end()) return NotFoundError("file does not exist");
  // The table leaves the map only if it closed successfully.
  BV_TRY(it->second->Close());
  tables_.erase(it);
  return OkStatus();
}

Status MemoryStorageEngine::AlterTable(const std::string& name, const TableAlteration& change) {
  std::lock_guard lock(table_mutex_);
  auto it = tables_.find(name);
  if (it == tables_.end()) return NotFoundError("file does not exist");
  const std::shared_ptr<MemoryTable> table = it->second;
  // The new schema is checked before any row is touched, so an invalid change alters nothing.
  BV_ASSIGN_OR_RETURN(storage::Schema schema, AlterSchema(table->Schema(), change, name));
  std::string new_name = name;
  std::function<void(RowMap&)> alter_row = [](RowMap&) {};
  switch (change.kind) {
    using enum TableAlteration::Kind;
    case KindAddColumn:
      // These lambdas capture `change` by reference. This works because Altered calls them before
      // AlterTable returns.
      alter_row = [&](RowMap& row) { row[change.column.Name] = change.column.Default; };
      break;
    case KindDropColumn:
      alter_row = [&](RowMap& row) { row.erase(change.name); };
      break;
    case KindRenameColumn:
      alter_row = [&](RowMap& row) {
        // Any existing entry under the new name is dropped, then the old entry is moved in under
        // that name. A row without the old column keeps neither.
        auto node = row.extract(change.name);
        row.erase(change.new_name);
        if (!node.empty()) {
          node.key() = change.new_name;
          row.insert(std::move(node));
        }
      };
      break;
    case KindRenameTable:
      if (tables_.contains(change.new_name)) return AlreadyExistsError("table " + change.new_name + " already exists");
      new_name = change.new_name;
      break;
    case KindAddKey:
    // Only the schema changes here, and Altered rebuilds the index from it.
    case KindDropKey:
      break;
  }
  BV_ASSIGN_OR_RETURN(std::shared_ptr<MemoryTable> altered, table->Altered(new_name, std::move(schema), alter_row));
  // Holders of a pointer from an earlier GetTable keep the old table and its rows.
  tables_.erase(it);
  tables_[new_name] = std::move(altered);
  return OkStatus();
}

Result<std::shared_ptr<Table>> MemoryStorageEngine::GetTable(const std::string& name) {
  std::lock_guard lock(table_mutex_);
  auto it = tables_.find(name);
  if (it == tables_.end()) return NotFoundError("file does not exist");
  return std::shared_ptr<Table>(it->second);
}

Result<std::vector<std::string>> MemoryStorageEngine::ListTables() {
  std::lock_guard lock(table_mutex_);
  std::vector<std::string> names;
  names.reserve(tables_.size());
  for (const auto& [name, table] : tables_) names.push_back(name);
  return names;
}

Result<std::unique_ptr<MemoryStorageEngine>> NewStorageEngine(StorageConfig config) {
  // A failure to create the data directory is returned, and no engine is made.
  BV_TRY(CreateDirs(config.DataDir));
  return std::make_unique<MemoryStorageEngine>(std::move(config));
}

}  // namespace brevault::storage
