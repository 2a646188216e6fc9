#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/value.h"
#include "storage/schema.h"

namespace brevault::storage {

// Column name to cell value: the unit of insert into a table and of iteration over it.
using RowMap = std::unordered_map<std::string, Value>;

// Walks the rows of one query. Calling order: Next(); while it returns true, Value(); then
// Close(). One iterator is used by one thread at a time.
class Iterator {
 public:
  virtual ~Iterator() = default;

  [[nodiscard]] virtual Status Close() = 0;
  // The error that ended the walk early, if any.
  [[nodiscard]] virtual Status Error() const = 0;
  // Advances; true while a row is available.
  virtual bool Next() = 0;
  // The current row, or nullptr before the first Next() and after Next() returned false.
  // The pointer stays valid until the next call of Next() or Close().
  virtual const RowMap* Value() const = 0;
};

// What an UPDATE, DELETE or TRUNCATE does to a table: the rows it removes, by the numbers
// ModifyRows gave them, and the rows it adds (one value per column, in column order).
struct RowEdit {
  std::vector<std::uint64_t> deleted;  // ascending
  std::vector<Row> inserted;
};

// Decides a RowEdit from the table's rows (`rows[i]` is numbered `numbers[i]`, in column
// order); an error leaves the table as it is. A table may call it several times, with its
// rows in batches in row order, and apply the edits of all calls together.
using RowEditFn =
    std::function<Result<RowEdit>(std::span<const Row> rows, std::span<const std::uint64_t> numbers)>;

// One table of a store. Every operation may be called from any thread.
class Table {
 public:
  virtual ~Table() = default;

  // Inserts all of `rows` or none of them: every row is checked before any is stored.
  [[nodiscard]] virtual Status BatchInsert(std::vector<RowMap> rows) = 0;
  // As BatchInsert, with every row holding one value per column of Schema(), in column
  // order. Tables that store rows by position take them without a map per row.
  [[nodiscard]] virtual Status BatchInsertTuples(std::vector<Row> rows) {
    const storage::Schema schema = Schema();
    std::vector<RowMap> maps;
    maps.reserve(rows.size());
    for (Row& row : rows) {
      RowMap map;
      for (std::size_t c = 0; c < row.size() && c < schema.Columns.size(); ++c) {
        map[schema.Columns[c].Name] = std::move(row[c]);
      }
      maps.push_back(std::move(map));
    }
    return BatchInsert(std::move(maps));
  }
  // Calls `decide` with the table's rows as they stand, then applies its edit as one
  // statement: the inserted rows are converted and checked like BatchInsert's, and the
  // edit is applied whole or not at all. Such statements run one at a time per table;
  // inserts go on beside them.
  [[nodiscard]] virtual Status ModifyRows(const RowEditFn& decide) = 0;
  // As ModifyRows, for a statement that can change only rows whose key number `key` (of
  // Schema().Keys) has one of `tuples`: a table with an index for the key shows `decide`
  // just those rows, any other table all of them.
  [[nodiscard]] virtual Status ModifyKeyedRows(std::size_t key, std::span<const Row> tuples,
                                               const RowEditFn& decide) {
    return ModifyRows(decide);
  }
  // The live rows whose key number `key` (of Schema().Keys) has one of `tuples` (one value
  // per key column), read through the key's index: of each, the columns numbered `columns`,
  // in that order. Fails when the table holds no index for the key or a value does not fit
  // its column as it is; the caller then reads the whole table.
  [[nodiscard]] virtual Result<std::vector<Row>> FindKeyRows(std::size_t key, std::span<const Row> tuples,
                                                             std::span<const std::size_t> columns) {
    return InvalidArgumentError("table " + Name() + " has no index for key number " + std::to_string(key));
  }
  [[nodiscard]] virtual Status Close() = 0;
  [[nodiscard]] virtual Status Insert(RowMap row) = 0;
  virtual std::string Name() const = 0;
  // The rows whose cells equal every condition (same kind and same value; a name the row
  // lacks counts as null). `conditions` may be null: every row, in insertion order.
  [[nodiscard]] virtual Result<std::unique_ptr<Iterator>> Query(const RowMap* conditions) = 0;
  virtual storage::Schema Schema() const = 0;
};

// A set of named tables. Every operation may be called from any thread.
class StorageEngine {
 public:
  virtual ~StorageEngine() = default;

  [[nodiscard]] virtual Status Close() = 0;
  [[nodiscard]] virtual Status CreateTable(const std::string& name, const storage::Schema& schema) = 0;
  [[nodiscard]] virtual Status DropTable(const std::string& name) = 0;
  // ALTER TABLE: changes the table's columns (AlterSchema's errors) or its name (fails with
  // ErrorCodeAlreadyExists when taken), the rows kept: an added column reads its default
  // (already converted for it) in every row there, a dropped one is gone from every row
  // (a column added later under its name reads its own values). A statement holding the
  // table from before may fail or not see the change.
  [[nodiscard]] virtual Status AlterTable(const std::string& name, const TableAlteration& change) = 0;
  [[nodiscard]] virtual Result<std::shared_ptr<Table>> GetTable(const std::string& name) = 0;
  [[nodiscard]] virtual Result<std::vector<std::string>> ListTables() = 0;
};

// Whether `row` satisfies every condition of `conditions` (null or empty: always). A
// condition holds when the row's cell of that name (null when absent) has the same kind as
// the condition's value and equals it.
bool RowMatches(const RowMap& row, const RowMap* conditions);

}  // namespace brevault::storage
