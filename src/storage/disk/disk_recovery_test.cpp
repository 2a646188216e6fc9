// Crash recovery of the disk store, simulated in-process: the store is dropped without
// Close() (as a killed process would leave it), its files are damaged the way a crash can
// damage them, and a new store is built over them.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "storage/disk/disk_store.h"
#include "storage/disk/file_names.h"
#include "storage/disk/test_dir.h"
#include "storage/io/fault_injector.h"
#include "storage/io/power_loss_disk.h"
#include "storage/io/file.h"
#include "storage/wal/wal_manager.h"
#include "storage/wal/wal_test_util.h"

namespace brevault::storage {
namespace {

Schema ItemsSchema() {
  Schema schema;
  schema.Columns = {Column{"id", "Int64", false, Value()}, Column{"name", "String", true, Value()},
                    Column{"score", "Float64", true, Value()}};
  return schema;
}

RowMap Item(int id) {
  return {{"id", Value::Int(id)},
          {"name", id % 3 == 0 ? Value() : Value::Text("item" + std::to_string(id))},
          {"score", Value::Float(id * 0.5)}};
}

std::vector<RowMap> ItemRange(int from, int to) {
  std::vector<RowMap> rows;
  for (int id = from; id < to; ++id) rows.push_back(Item(id));
  return rows;
}

// "" when `table` holds exactly the items 0 .. count - 1, else what is wrong.
std::string CheckItems(const DiskTable& table, int count) {
  auto rows = table.ReadRows(0, static_cast<std::uint64_t>(table.RowCount()));
  if (!rows) return rows.error().Message();
  if (static_cast<int>(rows->size()) != count) {
    return "expected " + std::to_string(count) + " rows, found " + std::to_string(rows->size());
  }
  for (int id = 0; id < count; ++id) {
    RowMap want = Item(id);
    const Row& row = (*rows)[static_cast<std::size_t>(id)];
    if (!(row[0] == want["id"] && row[1] == want["name"] && row[2] == want["score"])) {
      return "row " + std::to_string(id) + " differs: " + row[0].ToText() + " " +
             row[1].ToText() + " " + row[2].ToText();
    }
  }
  return "";
}

class DiskRecoveryTest : public ::testing::Test {
 protected:
  void TearDown() override { FaultInjector::Instance().Reset(); }

  std::unique_ptr<DiskStorageEngine> Open(const std::string& data_dir) {
    StorageConfig config;
    config.DataDir = data_dir;
    auto store = NewDiskStorageEngine(config);
    EXPECT_TRUE(store.has_value()) << store.error().Message();
    return store ? std::move(*store) : nullptr;
  }

  std::shared_ptr<DiskTable> Items(DiskStorageEngine& store) {
    auto db = store.UseDatabase("shop");
    if (!db) return nullptr;
    auto table = (*db)->GetTable("items");
    return table ? *table : nullptr;
  }

  std::shared_ptr<DiskTable> CreateItems(DiskStorageEngine& store) {
    EXPECT_TRUE(store.CreateDatabase("shop").has_value());
    EXPECT_TRUE((*store.UseDatabase("shop"))->CreateTable("items", ItemsSchema()).has_value());
    return Items(store);
  }

  // The one log file of a store that has checkpointed since it started.
  static std::string LogFile(const std::string& data_dir) {
    auto entries = ListDir(JoinPath(data_dir, "wal"));
    EXPECT_TRUE(entries.has_value());
    EXPECT_EQ(entries->size(), 1u);
    return JoinPath(JoinPath(data_dir, "wal"), entries->back().name);
  }

  // Where the records of a log file end, before its zeroed tail.
  static std::uint64_t RecordsEnd(const std::string& log_file) {
    auto bytes = ReadFile(log_file);
    EXPECT_TRUE(bytes.has_value());
    return bytes ? bytes->find_last_not_of('\0') + 1 : 0;
  }

  // Cuts every column of the items table back to `rows` rows, the way the column files
  // look when a crash came before the writes of the later rows.
  static void CutColumns(const std::string& data_dir, std::uint64_t rows) {
    std::string dir = JoinPath(JoinPath(data_dir, "shop"), "items");
    for (const Column& column : ItemsSchema().Columns) {
      auto file = ColumnFile::Open(dir, column.Name, *ParseColumnType(column.Type));
      ASSERT_TRUE(file.has_value());
      ASSERT_TRUE((*file)->Truncate(rows).has_value());
    }
  }

  TestDir dir_;
};

TEST_F(DiskRecoveryTest, StatementCutAnywhereInTheLogIsAllOrNothing) {
  std::string origin = dir_.Join("origin");
  std::uint64_t before = 0, after = 0;
  {
    auto store = Open(origin);
    auto items = CreateItems(*store);
    ASSERT_TRUE(items->InsertRows(ItemRange(0, 2)));
    ASSERT_TRUE(items->InsertRows(ItemRange(2, 3)));
    before = RecordsEnd(LogFile(origin));
    ASSERT_TRUE(items->InsertRows(ItemRange(3, 5)));  // two insert records and a commit record
    after = RecordsEnd(LogFile(origin));
  }
  ASSERT_GT(after, before);
  const std::uint64_t file_size = *FileSize(LogFile(origin));
  std::string copy = dir_.Join("copy");
  // Cut off (the file ended there) or zeroed from there on (the rest of an overwrite of the
  // zeroed tail never reached the disk).
  for (bool zeroed : {false, true}) {
    for (std::uint64_t cut = before; cut <= after; ++cut) {
      SCOPED_TRACE("log cut at byte " + std::to_string(cut) + (zeroed ? ", zeroed after" : ""));
      std::filesystem::remove_all(copy);
      std::filesystem::copy(origin, copy, std::filesystem::copy_options::recursive);
      std::filesystem::resize_file(LogFile(copy), cut);
      if (zeroed) std::filesystem::resize_file(LogFile(copy), file_size);
      CutColumns(copy, 3);
      auto store = Open(copy);
      ASSERT_NE(store, nullptr);
      EXPECT_EQ(CheckItems(*Items(*store), cut == after ? 5 : 3), "");
    }
  }
}

// The ids of the rows a reader sees, in row order.
std::vector<std::int64_t> LiveIds(const DiskTable& table) {
  const DiskTable::Snapshot snapshot = table.TakeSnapshot();
  auto rows = table.ReadRows(0, snapshot.rows);
  EXPECT_TRUE(rows.has_value());
  std::vector<std::int64_t> ids;
  for (std::uint64_t i = 0; rows && i < rows->size(); ++i) {
    if (!std::ranges::binary_search(*snapshot.deleted, i)) ids.push_back((*rows)[i][0].AsInt());
  }
  return ids;
}

// Deletions and updates come back from the log after a crash (logged in no row order),
// and from the deleted-rows file that the start's checkpoint writes before it trims the
// log, at every point a power cut may stop that checkpoint.
TEST_F(DiskRecoveryTest, DeletionsSurviveACrashAndAPowerCutAnywhereInTheCheckpoint) {
  std::string data = dir_.Join("data");
  {
    auto store = Open(data);
    auto items = CreateItems(*store);
    ASSERT_TRUE(items->InsertRows(ItemRange(0, 10)));
    ASSERT_TRUE(items->ReplaceRows({7}, {}));
    ASSERT_TRUE(items->ReplaceRows({2, 3}, {}));
    auto updated = items->ConvertRow(Item(100));
    ASSERT_TRUE(updated.has_value());
    ASSERT_TRUE(items->ReplaceRows({5}, {*updated}));
    // Enough rows that the deleted ones stay under a quarter: no compaction.
    ASSERT_TRUE(items->InsertRows(ItemRange(10, 20)));
  }  // dropped without a checkpoint: everything since the table was made is in the log only
  const std::vector<std::int64_t> want = {0, 1, 4, 6, 8, 9, 100, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
  ASSERT_TRUE(FaultInjector::Instance().RecordFileCalls(dir_.Path()).has_value());
  {
    auto store = Open(data);  // replays, then checkpoints: rows.deleted, then the log trimmed
    EXPECT_EQ(LiveIds(*Items(*store)), want);
  }
  PowerLossDisk disk(FaultInjector::Instance().StopRecording());
  std::mt19937_64 unsynced(7);
  for (std::size_t cut = 0; cut <= disk.Calls(); ++cut) {
    disk.AdvanceTo(cut);
    for (bool keep_unsynced : {false, true}) {
      SCOPED_TRACE("cut after " + std::to_string(cut) + " calls" + (keep_unsynced ? ", unsynced kept" : ""));
      const std::string image = dir_.Join("cut" + std::to_string(cut) + (keep_unsynced ? "u" : ""));
      ASSERT_TRUE(disk.Materialize(image, keep_unsynced ? &unsynced : nullptr).has_value());
      auto store = Open(JoinPath(image, "data"));
      ASSERT_NE(store, nullptr);
      EXPECT_EQ(LiveIds(*Items(*store)), want);
      store.reset();
      std::filesystem::remove_all(image);
    }
  }
  // And once more from the deleted-rows file alone.
  auto store = Open(data);
  EXPECT_TRUE(PathExists(JoinPath(JoinPath(JoinPath(data, "shop"), "items"), std::string(kDeletedRowsFileName))));
  EXPECT_EQ(LiveIds(*Items(*store)), want);
}

class CompactionTest : public DiskRecoveryTest {
 protected:
  // A store whose items table holds 40 rows, 12 of them deleted and one updated: more
  // than a quarter deleted, so compaction is due.
  std::unique_ptr<DiskStorageEngine> OpenDue(const std::string& data) {
    auto store = Open(data);
    auto items = CreateItems(*store);
    EXPECT_TRUE(items->InsertRows(ItemRange(0, 40)));
    // The rows in the column files only: the log holds just the changes below.
    EXPECT_TRUE(store->Checkpoint().has_value());
    std::vector<std::uint64_t> deleted;
    for (std::uint64_t row = 0; row < 24; row += 2) deleted.push_back(row);
    EXPECT_TRUE(items->ReplaceRows(deleted, {}));
    auto updated = items->ConvertRow(Item(100));
    EXPECT_TRUE(updated.has_value());
    EXPECT_TRUE(items->ReplaceRows({1}, {*updated}));
    EXPECT_TRUE(items->CompactionDue());
    return store;
  }

  static std::vector<std::int64_t> Want() {
    std::vector<std::int64_t> ids;
    for (std::int64_t id = 3; id < 24; id += 2) ids.push_back(id);
    for (std::int64_t id = 24; id < 40; ++id) ids.push_back(id);
    ids.push_back(100);
    return ids;
  }

  static Status Compact(DiskStorageEngine& store) {
    auto db = store.UseDatabase("shop");
    if (!db) return std::unexpected(db.error());
    auto items = (*db)->GetTable("items");
    if (!items) return std::unexpected(items.error());
    return (*db)->CompactTable(*items);
  }

  std::string ItemsFile(const std::string& data, const std::string& name) const {
    return JoinPath(JoinPath(JoinPath(data, "shop"), "items"), name);
  }
};

// Compaction rewrites the column files without the deleted rows: they shrink, the rows
// read the same (renumbered), a reader's earlier snapshot still reads its rows, statements
// after it are numbered afresh, and all of it reads the same after a crash.
TEST_F(CompactionTest, SpaceComesBackAndRowsReadTheSame) {
  const std::string data = dir_.Join("data");
  const std::vector<std::int64_t> want = Want();
  {
    auto store = OpenDue(data);
    auto items = Items(*store);
    const DiskTable::Snapshot reader = items->TakeSnapshot();
    ASSERT_EQ(*FileSize(ItemsFile(data, "id.bin")), 41u * 8);
    ASSERT_TRUE(Compact(*store).has_value());
    EXPECT_FALSE(items->CompactionDue());
    EXPECT_EQ(items->RowCount(), static_cast<std::int64_t>(want.size()));
    EXPECT_EQ(*FileSize(ItemsFile(data, "id.bin")), want.size() * 8);
    EXPECT_FALSE(PathExists(ItemsFile(data, std::string(kDeletedRowsFileName))));
    EXPECT_EQ(LiveIds(*items), want);
    // The reader's snapshot: the old numbering, read from the old files.
    const std::vector<std::size_t> id_column = {0};
    auto old = DiskTable::ReadColumns(reader, 0, reader.rows, id_column);
    ASSERT_TRUE(old.has_value());
    std::vector<std::int64_t> old_ids;
    for (std::uint64_t row = 0; row < reader.rows; ++row) {
      if (!std::ranges::binary_search(*reader.deleted, row)) old_ids.push_back((*old)[0].ValueAt(row).AsInt());
    }
    EXPECT_EQ(old_ids, want);
    // New rows and deletions, in the new numbering, logged after the compaction's mark.
    ASSERT_TRUE(items->InsertRows(ItemRange(200, 202)));
    ASSERT_TRUE(items->ReplaceRows({0}, {}));  // id 3
  }  // a crash: the log holds the records of both generations
  auto store = Open(data);
  std::vector<std::int64_t> after(want.begin() + 1, want.end());
  after.push_back(200);
  after.push_back(201);
  EXPECT_EQ(LiveIds(*Items(*store)), after);
}

// A power cut at any point of the compaction leaves the old table or the new, whole.
TEST_F(CompactionTest, PowerCutAnywhereLeavesTheOldTableOrTheNew) {
  const std::string data = dir_.Join("data");
  {
    auto store = OpenDue(data);
    ASSERT_TRUE(FaultInjector::Instance().RecordFileCalls(dir_.Path()).has_value());
    ASSERT_TRUE(Compact(*store).has_value());
  }
  PowerLossDisk disk(FaultInjector::Instance().StopRecording());
  std::mt19937_64 unsynced(11);
  for (std::size_t cut = 0; cut <= disk.Calls(); ++cut) {
    disk.AdvanceTo(cut);
    for (bool keep_unsynced : {false, true}) {
      SCOPED_TRACE("cut after " + std::to_string(cut) + " calls" + (keep_unsynced ? ", unsynced kept" : ""));
      const std::string image = dir_.Join("cut" + std::to_string(cut) + (keep_unsynced ? "u" : ""));
      ASSERT_TRUE(disk.Materialize(image, keep_unsynced ? &unsynced : nullptr).has_value());
      auto store = Open(JoinPath(image, "data"));
      ASSERT_NE(store, nullptr);
      EXPECT_EQ(LiveIds(*Items(*store)), Want());
      // The start compacts a table that is still due; no leftover stays.
      EXPECT_FALSE(Items(*store)->CompactionDue());
      EXPECT_FALSE(PathExists(JoinPath(JoinPath(JoinPath(image, "data"), "shop"), "items.compacting.creating")));
      store.reset();
      std::filesystem::remove_all(image);
    }
  }
}

// A compaction that fails at any file call keeps every row: the table reads the same, the
// statements it then acknowledges are kept, and so is all of it after a restart.
TEST_F(CompactionTest, FailureAtAnyFileCallKeepsEveryRow) {
  std::map<FileOp, std::uint64_t> calls;
  {
    auto store = OpenDue(dir_.Join("count"));
    FaultInjector::Instance().Reset();
    ASSERT_TRUE(Compact(*store).has_value());
    for (FileOp op : {FileOp::FileOpOpen, FileOp::FileOpRead, FileOp::FileOpWrite, FileOp::FileOpSync,
                      FileOp::FileOpSyncDir, FileOp::FileOpRename, FileOp::FileOpRemove, FileOp::FileOpMkdir}) {
      calls[op] = FaultInjector::Instance().Count(op);
    }
  }
  int failed = 0;
  for (const auto& [op, count] : calls) {
    for (std::uint64_t nth = 1; nth <= count; ++nth) {
      SCOPED_TRACE("op " + std::to_string(static_cast<int>(op)) + ", call " + std::to_string(nth));
      const std::string data = dir_.Join("fail" + std::to_string(static_cast<int>(op)) + "_" + std::to_string(nth));
      std::vector<std::int64_t> want = Want();
      {
        auto store = OpenDue(data);
        FaultInjector::Instance().FailNth(op, nth, EIO);
        if (!Compact(*store)) ++failed;
        FaultInjector::Instance().Reset();
        EXPECT_EQ(LiveIds(*Items(*store)), want);
        if (Items(*store)->InsertRows(ItemRange(300, 301))) want.push_back(300);
      }
      auto store = Open(data);
      ASSERT_NE(store, nullptr);
      EXPECT_EQ(LiveIds(*Items(*store)), want);
    }
  }
  EXPECT_GT(failed, 10);
}

// A checkpoint that cannot write the deleted rows (at any of the file calls of that
// write) fails and keeps the log, so the deletions are still there after a crash.
TEST_F(DiskRecoveryTest, CheckpointThatCannotWriteTheDeletionsKeepsTheLog) {
  for (FileOp op : {FileOp::FileOpOpen, FileOp::FileOpWrite, FileOp::FileOpSync, FileOp::FileOpRename}) {
    SCOPED_TRACE(static_cast<int>(op));
    const std::string data = dir_.Join("data" + std::to_string(static_cast<int>(op)));
    {
      auto store = Open(data);
      auto items = CreateItems(*store);
      ASSERT_TRUE(items->InsertRows(ItemRange(0, 4)));
      ASSERT_TRUE(items->ReplaceRows({1, 2}, {}));
      FaultInjector::Instance().FailNth(op, 1, EIO, std::string(kDeletedRowsFileName));
      EXPECT_FALSE(store->Checkpoint().has_value());
      FaultInjector::Instance().Reset();
    }
    auto store = Open(data);
    EXPECT_EQ(LiveIds(*Items(*store)), (std::vector<std::int64_t>{0, 3}));
  }
}

TEST_F(DiskRecoveryTest, UnequalColumnFilesAreCutAndCompletedFromTheLog) {
  std::string data = dir_.Join("data");
  {
    auto store = Open(data);
    auto items = CreateItems(*store);
    ASSERT_TRUE(items->InsertRows(ItemRange(0, 4)));
    ASSERT_TRUE(items->InsertRows(ItemRange(4, 9)));
  }
  // The crash came in the middle of writing rows 4 to 8: the id column holds them all, the
  // name column part of the text of row 4, the score column none.
  std::string dir = JoinPath(JoinPath(data, "shop"), "items");
  std::filesystem::resize_file(JoinPath(dir, "name.bin"), 4 * 5 + 3);
  std::filesystem::resize_file(JoinPath(dir, "score.bin"), 4 * 8);
  auto store = Open(data);
  EXPECT_EQ(CheckItems(*Items(*store), 9), "");
  EXPECT_EQ(store->LastReplay().rows_applied, 5);
  EXPECT_EQ(store->LastReplay().rows_present, 4);

  // Without the log the torn rows are cut: the table ends at the last complete row.
  std::filesystem::resize_file(JoinPath(dir, "score.bin"), 7 * 8 + 3);
  std::filesystem::remove_all(JoinPath(data, "wal"));
  store.reset();
  store = Open(data);
  EXPECT_EQ(CheckItems(*Items(*store), 7), "");
}

// Rows inserted after an ADD COLUMN are logged under the new shape: a crash before their
// column writes, the added column's among them, brings them back from the log with the
// values the statements gave, while the rows from before read the DEFAULT written by the ALTER.
TEST_F(DiskRecoveryTest, RowsInsertedAfterAnAddedColumnComeBackWithItsValues) {
  std::string data = dir_.Join("data");
  const Column stock{"stock", "Int64", true, Value::Int(7)};
  auto stock_of = [](int id) { return id == 6 ? Value() : Value::Int(id * 10); };
  {
    auto store = Open(data);
    auto items = CreateItems(*store);
    ASSERT_TRUE(items->InsertRows(ItemRange(0, 4)));
    TableAlteration change;
    change.kind = TableAlteration::Kind::KindAddColumn;
    change.column = stock;
    ASSERT_TRUE((*store->UseDatabase("shop"))->AlterTable("items", change).has_value());
    items = Items(*store);
    for (int id = 4; id < 9; ++id) {
      RowMap row = Item(id);
      row["stock"] = stock_of(id);
      ASSERT_TRUE(items->Insert(row));
    }
  }
  // The crash came before any column write of rows 4 to 8.
  std::string dir = JoinPath(JoinPath(data, "shop"), "items");
  std::vector<Column> columns = ItemsSchema().Columns;
  columns.push_back(stock);
  for (const Column& column : columns) {
    auto file = ColumnFile::Open(dir, column.Name, *ParseColumnType(column.Type));
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE((*file)->Truncate(4).has_value());
  }
  for (int round = 0; round < 2; ++round) {
    auto store = Open(data);
    auto items = Items(*store);
    ASSERT_NE(items, nullptr);
    EXPECT_EQ(CheckItems(*items, 9), "");
    auto rows = items->ReadRows(0, static_cast<std::uint64_t>(items->RowCount()));
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 9u);
    for (int id = 0; id < 9; ++id) {
      const Row& row = (*rows)[static_cast<std::size_t>(id)];
      ASSERT_EQ(row.size(), 4u);
      EXPECT_EQ(row[3], id < 4 ? Value::Int(7) : stock_of(id)) << "round " << round << ", row " << id;
    }
  }
}

TEST_F(DiskRecoveryTest, LogCoveringStoredRowsAddsNoDuplicates) {
  std::string data = dir_.Join("data");
  {
    auto store = Open(data);
    auto items = CreateItems(*store);
    for (int id = 0; id < 6; ++id) ASSERT_TRUE(items->Insert(Item(id)));
  }
  for (int round = 0; round < 3; ++round) {
    auto store = Open(data);
    EXPECT_EQ(CheckItems(*Items(*store), 6), "");
  }
}

TEST_F(DiskRecoveryTest, PowerLossKeepsEveryAcknowledgedRow) {
  std::string data = dir_.Join("data");
  {
    auto store = Open(data);
    CreateItems(*store);
  }
  ASSERT_TRUE(FaultInjector::Instance().RecordFileCalls(dir_.Path()).has_value());
  {
    auto store = Open(data);
    auto items = Items(*store);
    for (int id = 0; id < 5; ++id) ASSERT_TRUE(items->Insert(Item(id)));
    ASSERT_TRUE(items->InsertRows(ItemRange(5, 12)));
  }
  // Column data was never synced; only the log was.
  ASSERT_TRUE(FaultInjector::Instance().SimulatePowerLoss());
  auto store = Open(data);
  EXPECT_EQ(CheckItems(*Items(*store), 12), "");
}

// The first run of a new server makes the data directory: a power cut after a row was
// acknowledged must not take the directory, and the row with it, away.
TEST_F(DiskRecoveryTest, PowerLossInTheFirstRunKeepsTheDataDirectory) {
  std::string data = dir_.Join("new/data");
  ASSERT_TRUE(FaultInjector::Instance().RecordFileCalls(dir_.Path()).has_value());
  {
    auto store = Open(data);
    auto items = CreateItems(*store);
    ASSERT_TRUE(items->InsertRows(ItemRange(0, 3)));
  }
  ASSERT_TRUE(FaultInjector::Instance().SimulatePowerLoss());
  auto store = Open(data);
  auto items = Items(*store);
  ASSERT_NE(items, nullptr) << "the acknowledged table is gone";
  EXPECT_EQ(CheckItems(*items, 3), "");
}

// Every column file is made with its table, so one that is missing was lost. The start
// must not "repair" the table by cutting the other columns to match: it skips the table
// with a warning naming the file and leaves the files as they are, so that the table loads
// whole once the file is back.
TEST_F(DiskRecoveryTest, TableMissingAColumnFileIsLeftAsItIs) {
  std::string data = dir_.Join("data");
  std::string table_dir = JoinPath(JoinPath(data, "shop"), "items");
  {
    auto store = Open(data);
    ASSERT_TRUE(CreateItems(*store)->InsertRows(ItemRange(0, 5)));
    ASSERT_TRUE(store->Close());
  }
  const std::string moved = dir_.Join("score.bin");
  std::filesystem::rename(JoinPath(table_dir, "score.bin"), moved);
  auto sizes = [&] {
    std::map<std::string, std::uintmax_t> out;
    for (const auto& entry : std::filesystem::directory_iterator(table_dir)) {
      out[entry.path().filename().string()] = entry.file_size();
    }
    return out;
  };
  const auto before = sizes();
  {
    ::testing::internal::CaptureStdout();
    auto store = Open(data);
    const std::string output = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(output.find("Warning: skipping table items of database shop: missing column file " +
                          JoinPath(table_dir, "score.bin")),
              std::string::npos)
        << output;
    EXPECT_EQ(Items(*store), nullptr);
  }
  EXPECT_EQ(sizes(), before);
  std::filesystem::rename(moved, JoinPath(table_dir, "score.bin"));
  auto store = Open(data);
  ASSERT_NE(Items(*store), nullptr);
  EXPECT_EQ(CheckItems(*Items(*store), 5), "");
}

// What drops and creates cut short leave (a directory renamed for dropping, a table being
// built) is removed at the start and never loaded; the names are free again.
TEST_F(DiskRecoveryTest, LeftoversOfDropsAndCreatesAreRemovedAtStart) {
  std::string data = dir_.Join("data");
  {
    auto store = Open(data);
    ASSERT_TRUE(CreateItems(*store)->InsertRows(ItemRange(0, 2)));
    ASSERT_TRUE(store->CreateDatabase("gone"));
    ASSERT_TRUE((*store->UseDatabase("gone"))->CreateTable("t", ItemsSchema()));
  }
  std::filesystem::rename(JoinPath(data, "gone"), JoinPath(data, DroppedName("gone")));
  std::filesystem::rename(JoinPath(data, "shop/items"), JoinPath(data, "shop/" + DroppedName("items")));
  std::filesystem::create_directories(JoinPath(data, "shop/" + CreatingName("half")));
  std::ofstream(JoinPath(data, "shop/" + CreatingName("half") + "/id.bin")) << "12345678";
  {
    ::testing::internal::CaptureStdout();
    auto store = Open(data);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(store->ListDatabases(), std::vector<std::string>{"shop"});
    auto shop = store->UseDatabase("shop");
    EXPECT_EQ((*shop)->ListTables()->size(), 0u);
    EXPECT_TRUE((*shop)->CreateTable("items", ItemsSchema()));
    EXPECT_TRUE((*shop)->CreateTable("half", ItemsSchema()));
    EXPECT_EQ(Items(*store)->RowCount(), 0);
  }
  EXPECT_EQ(ListDir(data)->size(), 2u);  // shop, wal
  EXPECT_EQ(ListDir(JoinPath(data, "shop"))->size(), 2u);  // half, items
}

TEST_F(DiskRecoveryTest, FailedLogFlushFailsTheStatementAndLaterWrites) {
  std::string data = dir_.Join("data");
  {
    auto store = Open(data);
    auto items = CreateItems(*store);
    ASSERT_TRUE(items->Insert(Item(0)));
    FaultInjector::Instance().FailNth(FileOp::FileOpSync, 1, EIO, "/wal/");
    Status failed = items->Insert(Item(1));
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().Message().find("writing the log"), std::string::npos)
        << failed.error().Message();
    Status refused = items->Insert(Item(1));
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().Message().find(wal::kWALFailedMessage), std::string::npos)
        << refused.error().Message();
    EXPECT_EQ(CheckItems(*items, 1), "");
  }
  FaultInjector::Instance().Reset();
  auto store = Open(data);
  // Whether the failed statement's record reached the disk is unknown; row 0 is certain.
  EXPECT_GE(Items(*store)->RowCount(), 1);
  ASSERT_TRUE(Items(*store)->Insert(Item(Items(*store)->RowCount())));
}

TEST_F(DiskRecoveryTest, FailedColumnWriteIsReportedAndTheLoggedRowsComeBackAtRestart) {
  std::string data = dir_.Join("data");
  {
    auto store = Open(data);
    auto items = CreateItems(*store);
    ASSERT_TRUE(items->Insert(Item(0)));
    FaultInjector::Instance().FailNth(FileOp::FileOpWrite, 1, ENOSPC, "score.bin");
    Status failed = items->InsertRows(ItemRange(1, 3));
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().Message().find("will be stored at the next start"), std::string::npos)
        << failed.error().Message();
    EXPECT_EQ(CheckItems(*items, 1), "");  // no half rows visible
    EXPECT_FALSE(items->Insert(Item(3)).has_value());
  }
  FaultInjector::Instance().Reset();
  auto store = Open(data);
  EXPECT_EQ(CheckItems(*Items(*store), 3), "");
}

// Statements that share a flush are stored with one write per column. When that write
// fails, every statement of the group hears that its rows are in the log, later inserts are
// refused, and the next start stores each logged row once.
TEST_F(DiskRecoveryTest, FailedColumnWriteOfStatementsSharingAFlushFailsThemAllAndRestartStores) {
  std::string data = dir_.Join("data");
  constexpr int kWriters = 6;
  {
    auto store = Open(data);
    auto items = CreateItems(*store);
    ASSERT_TRUE(items->Insert(Item(0)));
    ASSERT_TRUE((*store->UseDatabase("shop"))->CreateTable("other", ItemsSchema()).has_value());
    auto other = *(*store->UseDatabase("shop"))->GetTable("other");
    auto& faults = FaultInjector::Instance();
    // An insert into another table holds its flush until every writer is queued behind
    // it, so that all of them share the next one.
    wal::HoldNextLogFlushUntilQueued(store->WALManager(), kWriters + 1);
    faults.FailNth(FileOp::FileOpWrite, 1, ENOSPC, "items/score.bin");
    std::atomic<int> score_writes{0};
    faults.SetHook(FileOp::FileOpWrite, [&](std::string_view path) {
      if (path.ends_with("items/score.bin")) ++score_writes;
    });
    const std::uint64_t syncs_before = faults.Count(FileOp::FileOpSync);
    std::thread holder([&] { EXPECT_TRUE(other->Insert(Item(0)).has_value()); });
    while (store->WALManager().QueuedWriters() == 0) std::this_thread::yield();
    std::vector<std::string> errors(kWriters);
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        Status status = items->Insert(Item(w + 1));
        errors[static_cast<std::size_t>(w)] = status ? "stored" : status.error().Message();
      });
    }
    for (auto& thread : threads) thread.join();
    holder.join();
    EXPECT_EQ(faults.Count(FileOp::FileOpSync) - syncs_before, 2u);  // the six shared one
    EXPECT_EQ(score_writes.load(), 1);  // their rows went in one write
    for (const std::string& error : errors) {
      // Each of them was in the failed write (not refused after it).
      EXPECT_NE(error.find("will be stored at the next start, but writing the column files failed"),
                std::string::npos)
          << error;
    }
    EXPECT_EQ(CheckItems(*items, 1), "");  // no half rows visible
    EXPECT_FALSE(items->Insert(Item(kWriters + 1)).has_value());
  }
  FaultInjector::Instance().Reset();
  auto store = Open(data);
  auto items = Items(*store);
  ASSERT_EQ(items->RowCount(), kWriters + 1);
  auto rows = items->ReadRows(0, kWriters + 1);
  ASSERT_TRUE(rows.has_value());
  std::set<std::int64_t> ids;
  for (const Row& row : *rows) {
    RowMap want = Item(static_cast<int>(row[0].AsInt()));
    EXPECT_TRUE(row[1] == want["name"] && row[2] == want["score"]) << row[0].ToText();
    ids.insert(row[0].AsInt());
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kWriters + 1));
  EXPECT_EQ(*ids.rbegin(), kWriters);
}

// Rows logged for a table that fails to load stay in the log while the log is trimmed
// (a drop's checkpoint, checkpoints, restarts) and are stored once the table loads again;
// dropping the table's database lets them go.
TEST_F(DiskRecoveryTest, RowsOfATableThatDidNotLoadWaitInTheLogUntilItLoads) {
  std::string data = dir_.Join("data");
  std::string schema = JoinPath(JoinPath(JoinPath(data, "shop"), "items"), "schema.json");
  auto break_items = [&](int rows_stored) {
    // As after a crash that kept only the log's copy of the last rows, with the table's
    // schema file gone astray meanwhile.
    CutColumns(data, static_cast<std::uint64_t>(rows_stored));
    std::filesystem::rename(schema, schema + ".aside");
  };
  {
    auto store = Open(data);
    ASSERT_TRUE(CreateItems(*store)->InsertRows(ItemRange(0, 3)));
  }
  break_items(0);
  for (int start = 0; start < 2; ++start) {
    auto store = Open(data);
    EXPECT_EQ(Items(*store), nullptr);
    EXPECT_EQ(store->LastReplay().warnings.back(),
              "the log holds 3 rows for table shop.items, which did not load; they stay in the log");
    auto shop = *store->UseDatabase("shop");
    ASSERT_TRUE(shop->CreateTable("other", ItemsSchema()).has_value());
    ASSERT_TRUE((*shop->GetTable("other"))->Insert(Item(0)).has_value());
    ASSERT_TRUE(shop->DropTable("other").has_value());
    ASSERT_TRUE(store->Checkpoint().has_value());
    ASSERT_TRUE(store->Close().has_value());
    EXPECT_EQ(ListDir(JoinPath(data, "wal"))->size(), 1u);  // the log was trimmed
  }
  std::filesystem::rename(schema + ".aside", schema);
  {
    auto store = Open(data);
    EXPECT_EQ(CheckItems(*Items(*store), 3), "");
    ASSERT_TRUE(Items(*store)->InsertRows(ItemRange(3, 5)).has_value());
  }
  break_items(3);
  {
    auto store = Open(data);
    EXPECT_EQ(Items(*store), nullptr);
    ASSERT_TRUE(store->DropDatabase("shop").has_value());
    EXPECT_EQ(CreateItems(*store)->RowCount(), 0);
    ASSERT_TRUE(store->Close().has_value());
  }
  auto store = Open(data);
  EXPECT_EQ(Items(*store)->RowCount(), 0);  // the new table got none of the old rows
  EXPECT_TRUE(store->LastReplay().warnings.empty());
}

// Rows waiting in the log for a table that did not load never reach a table made later
// under the same name: not after a database made over the directory that did not load was
// dropped, nor when a table is made over the emptied directory of the one that did not load.
TEST_F(DiskRecoveryTest, RowsWaitingForATableThatDidNotLoadNeverReachANewTableOfItsName) {
  struct Case {
    const char* name;
    std::function<void(const std::string& data)> break_shop;  // before the start
    std::function<void(DiskStorageEngine& store)> make_new_items;
  };
  const Case cases[] = {
      {"database recreated and dropped",
       [](const std::string& data) {
         FaultInjector::Instance().FailNth(FileOp::FileOpList, 1, EIO, JoinPath(data, "shop"));
       },
       [this](DiskStorageEngine& store) {
         FaultInjector::Instance().Reset();
         ASSERT_TRUE(store.CreateDatabase("shop").has_value());
         ASSERT_TRUE(store.DropDatabase("shop").has_value());
         CreateItems(store);
       }},
      {"table made over its emptied directory",
       [](const std::string& data) {
         std::string items = JoinPath(JoinPath(data, "shop"), "items");
         std::filesystem::remove_all(items);
         std::filesystem::create_directory(items);
       },
       [](DiskStorageEngine& store) {
         ASSERT_TRUE((*store.UseDatabase("shop"))->CreateTable("items", ItemsSchema()).has_value());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data = dir_.Join("data" + std::to_string(&c - cases));
    {
      auto store = Open(data);
      ASSERT_TRUE(CreateItems(*store)->InsertRows(ItemRange(0, 3)));
    }  // no Close: the rows stay in the log
    c.break_shop(data);
    {
      auto store = Open(data);
      ASSERT_EQ(Items(*store), nullptr);
      c.make_new_items(*store);
      ASSERT_NE(Items(*store), nullptr);
      ASSERT_TRUE(Items(*store)->Insert(Item(0)).has_value());
      ASSERT_TRUE(store->Checkpoint().has_value());
      ASSERT_TRUE(store->Close().has_value());
    }
    auto store = Open(data);
    EXPECT_EQ(CheckItems(*Items(*store), 1), "");
  }
}

// The same with the process killed right after the new table was made: the rows waiting
// for the old table still do not reach it.
TEST_F(DiskRecoveryTest, TableMadeOverAnEmptiedDirectoryStartsEmptyAfterACrash) {
  std::string data = dir_.Join("data");
  {
    auto store = Open(data);
    ASSERT_TRUE(CreateItems(*store)->InsertRows(ItemRange(0, 3)));
  }
  std::string items = JoinPath(JoinPath(data, "shop"), "items");
  std::filesystem::remove_all(items);
  std::filesystem::create_directory(items);
  {
    auto store = Open(data);
    ASSERT_EQ(Items(*store), nullptr);
    ASSERT_TRUE((*store->UseDatabase("shop"))->CreateTable("items", ItemsSchema()).has_value());
  }  // no Close
  auto store = Open(data);
  EXPECT_EQ(Items(*store)->RowCount(), 0);
}

// DROP TABLE leaves the table's rows and deletions in the log until the next checkpoint. A
// crash after the name was made again gives none of them to the new table, whether it logged
// rows of its own or not, and a crash right after the drop brings nothing back.
TEST_F(DiskRecoveryTest, RowsOfADroppedTableNeverReachANewTableOfItsName) {
  for (int new_rows : {-1, 0, 2}) {  // -1: the name is not made again
    SCOPED_TRACE(new_rows);
    std::string data = dir_.Join("data" + std::to_string(new_rows));
    {
      auto store = Open(data);
      ASSERT_TRUE(CreateItems(*store)->InsertRows(ItemRange(0, 5)).has_value());
      // A deletion of the old table's row 1 is in the log too: it must not reach the new one.
      ASSERT_TRUE(Items(*store)->ReplaceRows({1}, {}).has_value());
      auto shop = *store->UseDatabase("shop");
      ASSERT_TRUE(shop->DropTable("items").has_value());
      if (new_rows >= 0) {
        ASSERT_TRUE(shop->CreateTable("items", ItemsSchema()).has_value());
        if (new_rows > 0) {
          ASSERT_TRUE(Items(*store)->InsertRows(ItemRange(0, new_rows)).has_value());
        }
      }
    }  // no Close: a crash, with every row still in the log
    auto store = Open(data);
    if (new_rows < 0) {
      EXPECT_EQ(Items(*store), nullptr);
    } else {
      ASSERT_NE(Items(*store), nullptr);
      EXPECT_EQ(CheckItems(*Items(*store), new_rows), "");
    }
  }
}

// A drop that fails after its checkpoint left out the rows waiting in the log for the
// table (its directory could not be removed) puts them back in the log: a crash right
// after it loses none of them.
TEST_F(DiskRecoveryTest, RowsWaitingInTheLogOutlastAFailedDrop) {
  struct Case {
    const char* name;
    bool table_loads;  // false: its schema file is gone astray; true: storing its rows fails
    std::function<Status(DiskStorageEngine& store)> drop;
  };
  const Case cases[] = {
      {"database", false, [](DiskStorageEngine& store) { return store.DropDatabase("shop"); }},
      {"table", true,
       [](DiskStorageEngine& store) { return (*store.UseDatabase("shop"))->DropTable("items"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data = dir_.Join(std::string("data_") + c.name);
    std::string shop = JoinPath(data, "shop");
    std::string schema = JoinPath(JoinPath(shop, "items"), "schema.json");
    {
      auto store = Open(data);
      ASSERT_TRUE(CreateItems(*store)->InsertRows(ItemRange(0, 3)));
    }  // no Close: the rows stay in the log
    CutColumns(data, 0);
    auto& faults = FaultInjector::Instance();
    if (c.table_loads) {
      faults.FailNth(FileOp::FileOpWrite, 1, ENOSPC, JoinPath(shop, "items"));
    } else {
      std::filesystem::rename(schema, schema + ".aside");
    }
    {
      auto store = Open(data);
      faults.Reset();
      faults.FailNth(FileOp::FileOpRemove, 1, EIO, shop);
      EXPECT_FALSE(c.drop(*store).has_value());
      faults.Reset();
    }  // a crash
    if (!c.table_loads) std::filesystem::rename(schema + ".aside", schema);
    auto store = Open(data);
    EXPECT_EQ(CheckItems(*Items(*store), 3), "");
  }
}

TEST_F(DiskRecoveryTest, SizeLimitCheckpointRemovesOldLogFiles) {
  std::string data = dir_.Join("data");
  StorageConfig config;
  config.DataDir = data;
  config.WalSizeLimit = 2000;
  auto store = NewDiskStorageEngine(config);
  ASSERT_TRUE(store.has_value());
  auto items = CreateItems(**store);
  for (int id = 0; id < 60; ++id) ASSERT_TRUE(items->Insert(Item(id)));
  EXPECT_LE(ListDir(JoinPath(data, "wal"))->size(), 2u);
  items.reset();
  store->reset();
  auto reopened = Open(data);
  EXPECT_EQ(CheckItems(*Items(*reopened), 60), "");
}

// "" when every row of `table` is a whole item and each statement's rows lie together in
// row order (statements of `per_statement` rows of consecutive ids), else what is wrong.
std::string CheckStatements(const DiskTable& table, int per_statement) {
  auto count = static_cast<std::uint64_t>(table.RowCount());
  if (count % static_cast<std::uint64_t>(per_statement) != 0) return "a statement is half visible";
  auto rows = table.ReadRows(0, count);
  if (!rows) return rows.error().Message();
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const Row& row = (*rows)[i];
    RowMap want = Item(static_cast<int>(row[0].AsInt()));
    if (!(row[1] == want["name"] && row[2] == want["score"])) return "row " + std::to_string(i) + " is torn";
    if (i % per_statement != 0 && row[0].AsInt() != (*rows)[i - 1][0].AsInt() + 1) {
      return "statement rows apart at row " + std::to_string(i);
    }
  }
  return "";
}

TEST_F(DiskRecoveryTest, ScansSeeAConsistentPrefixWhileStatementsShareFlushes) {
  std::string data = dir_.Join("data");
  constexpr int kWriters = 4, kStatements = 15, kRowsPerStatement = 4;
  {
    auto store = Open(data);
    auto items = CreateItems(*store);
    std::atomic<int> next_id{0};
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&] {
        for (int s = 0; s < kStatements; ++s) {
          int first = next_id.fetch_add(kRowsPerStatement);
          if (!items->InsertRows(ItemRange(first, first + kRowsPerStatement))) ++failures;
        }
      });
    }
    std::thread scanner([&] {
      while (!done.load()) {
        if (!CheckStatements(*items, kRowsPerStatement).empty()) ++failures;
      }
    });
    for (auto& thread : threads) thread.join();
    done = true;
    scanner.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(items->RowCount(), kWriters * kStatements * kRowsPerStatement);
    EXPECT_EQ(CheckStatements(*items, kRowsPerStatement), "");
  }
  // The log has them in the same order: replaying over lost column data gives them back.
  std::filesystem::resize_file(JoinPath(JoinPath(JoinPath(data, "shop"), "items"), "score.bin"), 0);
  auto store = Open(data);
  EXPECT_EQ(Items(*store)->RowCount(), kWriters * kStatements * kRowsPerStatement);
  EXPECT_EQ(CheckStatements(*Items(*store), kRowsPerStatement), "");
}

}  // namespace
}  // namespace brevault::storage
