// Start-up replay of the write-ahead log into the disk store.
//
// Every insert record names its database, table and row number, and a table's records
// are logged in row order (rows get their numbers and their place in the log under the
// table's write lock). Rows reach the column files only after their records are on stable
// storage, and log files are removed only by a checkpoint, after the rows logged before it
// have been synced into the column files. So for each table the logged rows still in the
// log are the newest ones, and everything before them is durably in the column files.
//
// The replay therefore cuts each table back to the first row of its newest unbroken run
// of logged rows and writes that run again. Rows the column files held already are
// written with the same values at the same places (after a power loss their unsynced
// bytes cannot be trusted anyway); rows they lacked are added. Nothing is applied twice,
// and no acknowledged row is lost.
//
// Row numbers restart at 0 when a table is dropped and created again, and the old table's
// records may still be in the log: CREATE TABLE logs a "table_created" record before the
// new table appears, and the replay forgets the rows of that name logged before it. A record
// whose row number is not above the previous one of its table also starts the table's rows
// afresh.

#include <cstdio>

#include "storage/disk/disk_store.h"
#include "storage/disk/file_names.h"
#include "storage/io/file.h"
#include "storage/wal/wal_replay.h"

namespace brevault::storage {

void DiskStorageEngine::replayWAL() {
  wal::ReplayReport report =
      wal::ReplayLog(JoinPath(config_.DataDir, kWALDirName), [this](std::span<const wal::InsertPayload> rows, std::span<const wal::DeletePayload> deletes) {
        for (const wal::DeletePayload& payload : deletes) replayDelete(payload);
        for (const wal::InsertPayload& payload : rows) replayInsert(payload);
      });
  replay_.rows_dropped += report.rows_dropped;
  // A record cut short or damaged ends what is read of its file: the rows behind it are
  // lost to this start, which must say so rather than come up as if nothing happened.
  for (const std::string& problem : report.problems) warn("log replay: " + problem);
  applyReplayed();
  applyReplayedDeletes();
  replayed_.clear();
  replayed_deletes_.clear();
  if (Status checkpointed = Checkpoint(); !checkpointed) {
    warn("checkpoint after replay failed: " + checkpointed.error().Message());
  }
}

void DiskStorageEngine::replayInsert(const wal::InsertPayload& payload) {
  if (payload.table_created) {
    replayed_.erase({payload.database, payload.table});
    replayed_deletes_.erase({payload.database, payload.table});
    return;
  }
  if (!payload.row_number || *payload.row_number < 0 || !payload.has_row) {
    ++replay_.rows_dropped;
    return;
  }
  auto& rows = replayed_[{payload.database, payload.table}];
  auto number = static_cast<std::uint64_t>(*payload.row_number);
  if (!rows.empty() && number <= rows.back().number) rows.clear();
  rows.push_back(LoggedRow{number, payload.row});
}

// Deletions are kept by row number, which no later statement changes, so they are
// gathered in any order and added once the table's rows are back (applyReplayed).
void DiskStorageEngine::replayDelete(const wal::DeletePayload& payload) {
  auto& ranges = replayed_deletes_[{payload.database, payload.table}];
  ranges.insert(ranges.end(), payload.ranges.begin(), payload.ranges.end());
}

// After applyReplayed, so the rows the replay wrote again are there to be deleted.
void DiskStorageEngine::applyReplayedDeletes() {
  for (const auto& [key, ranges] : replayed_deletes_) {
    const auto& [database_name, table_name] = key;
    auto database = UseDatabase(database_name);
    if (!database) continue;
    auto table = (*database)->GetTable(table_name);
    if (!table) continue;
    (*table)->ApplyLoggedDeletes(ranges);
  }
}

void DiskStorageEngine::applyReplayed() {

  for (auto& [key, logged] : replayed_) {
    const auto& [database_name, table_name] = key;
    std::string label = database_name + "." + table_name;
    // Names from the log are checked like names from a statement.
    if (!CheckPlainName("database", database_name) || !CheckPlainName("table", table_name)) {
      replay_.rows_dropped += static_cast<int>(logged.size());
      continue;
    }
    std::shared_ptr<DiskDatabase> database;
    std::shared_ptr<DiskTable> table;
    if (auto found = UseDatabase(database_name)) database = *found;
    if (database) {
      if (auto found = database->GetTable(table_name)) table = *found;
    }
    // Rows kept in the log for a later start (see HeldRows), from `from` on.
    auto hold = [&](std::shared_ptr<DiskTable> held_table, std::size_t from) {
      HeldRows held{database, std::move(held_table), {}};
      for (std::size_t i = from; i < logged.size(); ++i) {
        held.rows.push_back(wal::InsertPayload{database_name, table_name, std::move(logged[i].row),
                                               static_cast<std::int64_t>(logged[i].number)});
      }
      held_.push_back(std::move(held));
    };
    if (!table) {
      if (skipped_databases_.contains(database_name) ||
          skipped_tables_.contains({database_name, table_name})) {
        warn("the log holds " + std::to_string(logged.size()) + " rows for table " + label +
             ", which did not load; they stay in the log");
        hold(nullptr, 0);
      }
      replay_.rows_dropped += static_cast<int>(logged.size());
      continue;
    }

    // The newest unbroken run of row numbers.
    std::size_t start = logged.size() - 1;
    while (start > 0 && logged[start - 1].number + 1 == logged[start].number) --start;
    if (start > 0) replay_.rows_dropped += static_cast<int>(start);
    std::uint64_t first = logged[start].number;
    auto stored = static_cast<std::uint64_t>(table->RowCount());
    if (first > stored) {
      warn("table " + label + ": the log holds rows from " + std::to_string(first) +
           " on, but the column files end at row " + std::to_string(stored) +
           "; the logged rows are not applied");
      replay_.rows_dropped += static_cast<int>(logged.size() - start);
      continue;
    }
    std::vector<Row> rows;
    rows.reserve(logged.size() - start);
    Status converted = OkStatus();
    for (std::size_t i = start; i < logged.size() && converted; ++i) {
      auto row = table->ConvertRow(logged[i].row);
      if (!row) {
        converted = Propagate(row.error(), "logged row " + std::to_string(logged[i].number));
      } else {
        rows.push_back(std::move(*row));
      }
    }
    if (converted) {
      converted = table->ApplyLoggedRows(first, rows);
      // The rows could not be written (a full disk): they stay in the log for the next
      // start, and the table refuses writes until then.
      if (!converted) hold(table, start);
    }
    if (!converted) {
      warn("table " + label + ": replaying the log failed: " + converted.error().Message());
      replay_.rows_dropped += static_cast<int>(logged.size() - start);
      continue;
    }
    std::uint64_t present = std::min<std::uint64_t>(stored - first, rows.size());
    replay_.rows_present += static_cast<int>(present);
    replay_.rows_applied += static_cast<int>(rows.size() - present);
  }
}

}  // namespace brevault::storage
