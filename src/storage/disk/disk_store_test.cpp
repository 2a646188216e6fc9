/*
 * Runs the disk storage engine end to end against a temporary data directory. Databases and tables
 * are made, filled, dropped and reopened, and the results are checked both through the table API
 * and byte for byte in the files under the data directory. The fixture owns one engine at a time,
 * and Reopen destroys it and starts a new one on the same directory to stand for a restart that
 * replays the log over the column files. Dump and Cell turn rows into short strings, so a whole
 * table compares with one EXPECT_EQ. Tests that keep a table handle release it before Reopen.
 */
#include "storage/disk/disk_store.h"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "storage/disk/file_names.h"
#include "storage/disk/test_dir.h"
#include "storage/io/fault_injector.h"
#include "storage/io/file.h"

namespace brevault::storage {
namespace {

// One cell as "<kind letter>:<text>": i:1 f:2.5 s:Alice b:true, and null as "null".
std::string Cell(const Value& value) {
  if (value.IsNull()) return "null";
  // Only the first letter of the kind name is kept, so an integer cell of 25 prints as i:25, as
  // the dumps below expect.
  return std::string(1, value.KindName()[0]) + ":" + value.ToText();
}

// Every row of `table` in row order, cells joined by blanks, rows by "; ".
std::string Dump(const DiskTable& table) {
  // A null condition pointer makes Query keep every row that is not marked deleted. An error is
  // folded into the string, so a failed read shows up as a mismatch instead of a crash.
  auto result = table.Query(nullptr);
  if (!result) return "error: " + result.error().Message();
  std::string out;
  for (const Row& row : result->Rows) {
    // The separator goes only between rows, so an empty table dumps as "", which several tests
    // compare against.
    if (!out.empty()) out += "; ";
    for (std::size_t i = 0; i < row.size(); ++i) out += (i ? " " : "") + Cell(row[i]);
  }
  return out;
}

// id is the only NOT NULL column (the third Column field is false). That is why inserts that leave
// out id are refused, and rows given only an id dump as "i:N null null".
Schema UsersSchema() {
  Schema schema;
  schema.Columns = {Column{"id", "Int64", false, Value()}, Column{"name", "String", true, Value()},
                    Column{"age", "Int64", true, Value()}};
  return schema;
}

class DiskStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.DataDir = dir_.Join("data");
    Reopen();
  }

  void Reopen() {
    // The old engine is destroyed before the new one opens the same directory, so two engines
    // never hold its files at once.
    store_.reset();
    auto store = NewDiskStorageEngine(config_);
    // On failure this returns from Reopen only, leaving store_ empty. The message carries the
    // engine's error.
    ASSERT_TRUE(store.has_value()) << store.error().Message();
    store_ = std::move(*store);
  }

  // This uses EXPECT rather than ASSERT because gtest's fatal assertions need a void function. On
  // failure the helper reports it and returns nullptr.
  std::shared_ptr<DiskTable> Table(const std::string& database, const std::string& table) {
    auto db = store_->UseDatabase(database);
    EXPECT_TRUE(db.has_value()) << db.error().Message();
    if (!db) return nullptr;
    auto found = (*db)->GetTable(table);
    EXPECT_TRUE(found.has_value()) << found.error().Message();
    return found ? *found : nullptr;
  }

  std::shared_ptr<DiskTable> MakeUsers(const std::string& database = "shop") {
    // UseDatabase fails when the database is absent, so MakeUsers works whether or not the test
    // created the database first.
    if (!store_->UseDatabase(database)) {
      EXPECT_TRUE(store_->CreateDatabase(database).has_value());
    }
    auto db = store_->UseDatabase(database);
    Status created = (*db)->CreateTable("users", UsersSchema());
    EXPECT_TRUE(created.has_value()) << created.error().Message();
    return Table(database, "users");
  }

  void Insert(DiskTable& table, RowMap row) {
    // The ASSERT ends only this helper on failure, so a test that goes on after a failed insert
    // sees fewer rows.
    Status status = table.Insert(row);
    ASSERT_TRUE(status.has_value()) << status.error().Message();
  }

  TestDir dir_;
  StorageConfig config_;
  std::unique_ptr<DiskStorageEngine> store_;
};

TEST_F(DiskStoreTest, FreshDirectoryHasNoDatabasesAndOneLogFile) {
  EXPECT_TRUE(store_->ListDatabases().empty());
  // The wal directory with its first log file exists as soon as the engine starts, before any
  // database is made.
  auto entries = ListDir(dir_.Join("data", "wal"));
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 1u);
  // The header, then nothing but the zeroed tail.
  const std::string log = Contents(dir_.Join("data", "wal", (*entries)[0].name));
  EXPECT_EQ(Hex(log.substr(0, 16)), "00 4c 41 57 01 00 00 00 00 00 00 00 00 00 00 00");
  EXPECT_EQ(log.find_first_not_of('\0', 16), std::string::npos);
}

TEST_F(DiskStoreTest, DatabasesSurviveRestartAndDropRemovesEverything) {
  ASSERT_TRUE(store_->CreateDatabase("shop").has_value());
  ASSERT_TRUE(store_->CreateDatabase("empty").has_value());
  // A second create under an existing name fails and leaves the first database untouched.
  auto again = store_->CreateDatabase("shop");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "database shop already exists");
  auto users = MakeUsers();
  Insert(*users, {{"id", Value::Int(1)}});
  // The table handle is released before the restart, so the old engine's table is not kept alive.
  users.reset();
  Reopen();
  auto names = store_->ListDatabases();
  // The names are sorted first, so the comparison does not depend on listing order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"empty", "shop"}));

  ASSERT_TRUE(store_->DropDatabase("shop").has_value());
  // Dropping a database removes its whole directory, not just its tables.
  EXPECT_FALSE(PathExists(dir_.Join("data", "shop")));
  auto missing = store_->DropDatabase("shop");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "database shop not found");
  // UseDatabase gives the same not-found message as DropDatabase.
  EXPECT_EQ(store_->UseDatabase("shop").error().Message(), "database shop not found");
}

TEST_F(DiskStoreTest, RefusesNamesThatAreNotOnePlainPathComponent) {
  ASSERT_TRUE(store_->CreateDatabase("shop").has_value());
  auto shop = *store_->UseDatabase("shop");
  // Each name breaks one rule: it is empty, a dot entry, holds a separator, climbs out of the
  // directory, holds a zero byte (the three-argument constructor keeps it), or is 201 characters
  // long.
  for (const std::string& name : {std::string(""), std::string("."), std::string(".."),
                                  std::string("a/b"), std::string("../x"),
                                  std::string("a\0b", 3), std::string(201, 'x')}) {
    // SCOPED_TRACE adds the name to any failure, since the loop would otherwise hide which name
    // failed.
    SCOPED_TRACE(name);
    EXPECT_FALSE(store_->CreateDatabase(name).has_value());
    EXPECT_FALSE(store_->DropDatabase(name).has_value());
    EXPECT_FALSE(shop->CreateTable(name, UsersSchema()).has_value());
    EXPECT_FALSE(shop->DropTable(name).has_value());
    Schema bad_column;
    // Column names are held to the same rule as database and table names.
    bad_column.Columns = {Column{name, "Int64", true, Value()}};
    EXPECT_FALSE(shop->CreateTable("t", bad_column).has_value());
  }
  EXPECT_EQ(store_->CreateDatabase("a/b").error().Message(),
            "invalid database name \"a/b\": it holds \"/\"");
  // wal names the log's directory beside the databases, so it cannot become a database.
  EXPECT_FALSE(store_->CreateDatabase("wal").has_value());
  // Nothing was made or removed.
  EXPECT_EQ(ListDir(dir_.Join("data"))->size(), 2u);  // shop, wal
  // shop stays empty, because none of the refused CreateTable calls left a table directory behind.
  EXPECT_TRUE(ListDir(dir_.Join("data", "shop"))->empty());
  EXPECT_TRUE(PathExists(dir_.Join("data", "wal")));
}

TEST_F(DiskStoreTest, CreateTableWritesTheSchemaFileAndRefusesUnstorableTypes) {
  auto users = MakeUsers();
  // The schema file is indented JSON in column order, and a Value() default is written as an empty
  // string.
  EXPECT_EQ(Contents(dir_.Join("data", "shop", "users/schema.json")),
            "{\n  \"Name\": \"users\",\n  \"Columns\": [\n    {\n      \"Name\": \"id\",\n"
            "      \"DataType\": \"Int64\",\n      \"Nullable\": false,\n      \"Default\": \"\"\n"
            "    },\n    {\n      \"Name\": \"name\",\n      \"DataType\": \"String\",\n"
            "      \"Nullable\": true,\n      \"Default\": \"\"\n    },\n    {\n"
            "      \"Name\": \"age\",\n      \"DataType\": \"Int64\",\n      \"Nullable\": true,\n"
            "      \"Default\": \"\"\n    }\n  ]\n}");
  auto shop = *store_->UseDatabase("shop");
  auto taken = shop->CreateTable("users", UsersSchema());
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().Message(), "table users already exists");
  Schema dated;
  dated.Columns = {Column{"d", "DATE", true, Value()}};
  auto refused = shop->CreateTable("events", dated);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "unsupported data type: DATE");
  // The unsupported type is refused before any table directory is made.
  EXPECT_FALSE(PathExists(dir_.Join("data", "shop", "events")));
  Schema twice;
  twice.Columns = {Column{"a", "Int64", true, Value()}, Column{"a", "String", true, Value()}};
  // Duplicate column names are refused, as DiskTable::Open also checks with its set of seen names.
  EXPECT_FALSE(shop->CreateTable("t2", twice).has_value());
  EXPECT_EQ(shop->GetTable("nope").error().Message(), "table nope not found");
  EXPECT_EQ(shop->DropTable("nope").error().Message(), "table nope not found");
}

TEST_F(DiskStoreTest, InsertWritesTheColumnFilesByteForByte) {
  auto users = MakeUsers();
  Insert(*users, {{"id", Value::Int(1)}, {"name", Value::Text("Alice")}, {"age", Value::Int(25)}});
  // Number literals arrive as text; they are stored as the numbers they spell.
  Insert(*users, {{"id", Value::Text("2")}, {"name", Value::Text("Bob")}, {"age", Value::Text("30")}});
  std::string table = dir_.Join("data", "shop", "users");
  // id.bin and age.bin hold each value as eight little-endian bytes per row: 1 and 2 for id, and
  // 25 (0x19) and 30 (0x1e) for age.
  EXPECT_EQ(Hex(Contents(JoinPath(table, "id.bin"))),
            "01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00");
  // Strings are stored back to back with no separator. Row boundaries are kept in a separate
  // name.offsets file, which appears in the last test.
  EXPECT_EQ(Contents(JoinPath(table, "name.bin")), "AliceBob");
  EXPECT_EQ(Hex(Contents(JoinPath(table, "age.bin"))),
            "19 00 00 00 00 00 00 00 1e 00 00 00 00 00 00 00");
  // Reading the files back shows that the texts "2" and "30" became integers.
  EXPECT_EQ(Dump(*users), "i:1 s:Alice i:25; i:2 s:Bob i:30");
}

TEST_F(DiskStoreTest, RefusedRowsStoreNothingAndBatchesAreAllOrNothing) {
  auto users = MakeUsers();
  struct Case {
    std::vector<RowMap> rows;
    std::string error;
  };
  // The cases are a text that is no number, a float with a fraction going into an integer column,
  // a missing NOT NULL id, and a three-row batch whose last row fails.
  for (const Case& c : std::initializer_list<Case>{
           {{{{"id", Value::Text("abc")}}},
            "cannot store string \"abc\" in column id of type Int64"},
           {{{{"id", Value::Int(1)}, {"age", Value::Float(2.5)}}},
            "cannot store float64 2.5 in column age of type Int64"},
           {{{{"name", Value::Text("x")}}}, "cannot store null in NOT NULL column id"},
           {{{{"id", Value::Int(1)}}, {{"id", Value::Int(2)}}, {{"id", Value::Bool(true)}}},
            "cannot store bool true in column id of type Int64"},
       }) {
    Status status = users->InsertRows(c.rows);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().Message(), c.error);
  }
  // A count of 0 shows that even the two valid rows of the last batch were not stored. insertRows
  // converts every row before insertConverted logs or writes any of them.
  EXPECT_EQ(users->RowCount(), 0);
  ASSERT_TRUE(users->InsertRows(std::vector<RowMap>{{{"id", Value::Int(1)}}, {{"id", Value::Int(2)}}}));
  users.reset();
  Reopen();
  // The accepted batch survives the restart, and the name and age it left out are stored as nulls.
  EXPECT_EQ(Dump(*Table("shop", "users")), "i:1 null null; i:2 null null");
}

// Rows given by position take the same checks and the same log as rows given as maps.
TEST_F(DiskStoreTest, RowsByPositionAreCheckedLoggedAndReplayed) {
  auto users = MakeUsers();
  struct Case {
    std::vector<Row> rows;
    std::string error;
  };
  // The cases are a wrong kind, a null id in the second of two rows, and a row one value short,
  // which the length check rejects before any conversion.
  for (const Case& c : std::initializer_list<Case>{
           {{{Value::Text("abc"), Value(), Value()}}, "cannot store string \"abc\" in column id of type Int64"},
           {{{Value::Int(1), Value(), Value()}, {Value(), Value(), Value()}},
            "cannot store null in NOT NULL column id"},
           {{{Value::Int(1), Value()}}, "row of 2 values for 3 columns of table users"},
       }) {
    // InsertTuples checks each row's length and converts its values in place before
    // insertConverted, so the valid first row of the second case is refused with its batch.
    Status status = users->InsertTuples(c.rows);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().Message(), c.error);
  }
  EXPECT_EQ(users->RowCount(), 0);
  // The column conversions turn Float(2) into integer 2 and Text("7") into 7, as the expected dump
  // shows.
  ASSERT_TRUE(users->InsertTuples(std::vector<Row>{{Value::Int(1), Value::Text("a<&>"), Value::Text("7")},
                                                   {Value::Float(2), Value(), Value::Int(-3)}}));
  const std::string expected = "i:1 s:a<&> i:7; i:2 null i:-3";
  EXPECT_EQ(Dump(*users), expected);
  users.reset();
  Reopen();
  // The dump is unchanged after the restart: the logged rows replay to the same values.
  EXPECT_EQ(Dump(*Table("shop", "users")), expected);
}

TEST_F(DiskStoreTest, RestartKeepsEveryRowOnceWithTypesAndNulls) {
  ASSERT_TRUE(store_->CreateDatabase("shop").has_value());
  Schema schema;
  // There is one column of each of four types, all nullable, so the second row can be all nulls.
  schema.Columns = {Column{"name", "String", true, Value()}, Column{"n", "Int8", true, Value()},
                    Column{"x", "Float64", true, Value()}, Column{"ok", "Boolean", true, Value()}};
  ASSERT_TRUE((*store_->UseDatabase("shop"))->CreateTable("t", schema));
  auto t = Table("shop", "t");
  // Int(300) in the Int8 column comes back as 300, Int(3) in the Float64 column as 3, and the text
  // "TRUE" as true.
  Insert(*t, {{"name", Value::Text("a<b>&\"c\"")}, {"n", Value::Int(300)}, {"x", Value::Int(3)},
              {"ok", Value::Text("TRUE")}});
  Insert(*t, {{"name", Value()}, {"n", Value()}, {"x", Value()}, {"ok", Value()}});
  // The text "-1e2" becomes integer -100, and "NaN" becomes a float NaN, which the log holds as
  // text because its JSON cannot hold it. Int(0) becomes false.
  Insert(*t, {{"name", Value::Text("<nil>")}, {"n", Value::Text("-1e2")},
              {"x", Value::Text("NaN")}, {"ok", Value::Int(0)}});
  // Int(42) in the String column is stored as the text "42", and Float(7) as integer 7.
  Insert(*t, {{"name", Value::Int(42)}, {"n", Value::Float(7)}, {"x", Value::Float(-1.5e-7)},
              {"ok", Value::Bool(true)}});
  std::string expected =
      "s:a<b>&\"c\" i:300 f:3 b:true; null null null null; s:<nil> i:-100 f:NaN b:false; "
      "s:42 i:7 f:-1.5e-07 b:true";
  EXPECT_EQ(Dump(*t), expected);
  t.reset();
  // Each start replays the rows logged since the previous one over rows already stored.
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    Reopen();
    EXPECT_EQ(Dump(*Table("shop", "t")), expected);
    // Each pass appends one row with only a name, so after five passes the dump holds the four
    // starting rows followed by r0 to r4.
    Insert(*Table("shop", "t"), {{"name", Value::Text("r" + std::to_string(i))}});
    expected += "; s:r" + std::to_string(i) + " null null null";
  }
  Reopen();
  EXPECT_EQ(Dump(*Table("shop", "t")), expected);
  // The total is 4 rows before the loop plus one per pass, which gives 9.
  EXPECT_EQ(Table("shop", "t")->RowCount(), 9);
}

// Inserts fill the row cache only once a reader has used it; rows beyond it come back
// from the column files.
TEST_F(DiskStoreTest, RowsBeyondTheCacheComeBackFromTheColumnFiles) {
  auto users = MakeUsers();
  auto insert = [&](int from, int to) {
    std::vector<RowMap> rows;
    for (int i = from; i < to; ++i) {
      // Ages are null on multiples of 7, so row 7's age is null and row 298's is 298*2 = 596.
      rows.push_back({{"id", Value::Int(i)}, {"name", Value::Text("n" + std::to_string(i))},
                      {"age", i % 7 == 0 ? Value() : Value::Int(i * 2)}});
    }
    ASSERT_TRUE(users->InsertRows(rows));
  };
  insert(0, 150);
  // No reader has used the cache yet, so publish left all 150 rows out of it.
  EXPECT_EQ(users->Cache().Size(), 0);
  auto old = users->GetRow(7);  // read from the files
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(Cell((*old)[0]) + " " + Cell((*old)[1]) + " " + Cell((*old)[2]), "i:7 s:n7 null");
  // This read also marks the cache as in use (GetRow sets cache_in_use_), so the next insert fills
  // it.
  EXPECT_EQ(users->Cache().Misses(), 1);
  insert(150, 300);
  // Once the cache is in use, publish puts only the last rows of a batch, up to the cache's
  // capacity. Of these 150 rows, the last 100 are cached and row 7 is pushed out.
  EXPECT_EQ(users->Cache().Size(), 100);
  auto recent = users->GetRow(298);
  ASSERT_TRUE(recent.has_value());
  // Row 298 is among the cached last rows, so this read is a hit.
  EXPECT_EQ((*recent)[2], Value::Int(596));
  EXPECT_EQ(users->Cache().Hits(), 1);
  ASSERT_TRUE(users->GetRow(7).has_value());  // evicted by the second insert
  EXPECT_EQ(users->Cache().Misses(), 2);
  // The previous miss put row 7 back into the cache, so this read hits.
  ASSERT_TRUE(users->GetRow(7).has_value());
  EXPECT_EQ(users->Cache().Hits(), 2);
  // Row 300 lies past the 300 stored rows (0 to 299), so it is reported not found instead of being
  // read.
  EXPECT_FALSE(users->GetRow(300).has_value());
}

TEST_F(DiskStoreTest, QueryKeepsRowsEqualToEveryCondition) {
  auto users = MakeUsers();
  // Row 1 leaves age null, while row 2 has age 1.
  Insert(*users, {{"id", Value::Int(1)}, {"name", Value::Text("a")}});
  Insert(*users, {{"id", Value::Int(2)}, {"name", Value::Text("b")}, {"age", Value::Int(1)}});
  struct Case {
    RowMap conditions;
    std::size_t rows;
  };
  // The cases are as follows. No conditions keeps both rows. Float(1) against the integer id
  // matches neither row, because cells compare by kind as well as value. A null condition matches
  // row 1's null age. Two conditions must both hold. An unknown column returns an empty result at
  // once.
  for (const Case& c : std::initializer_list<Case>{{{}, 2},
                                                   {{{"id", Value::Int(1)}}, 1},
                                                   {{{"id", Value::Float(1)}}, 0},
                                                   {{{"age", Value()}}, 1},
                                                   {{{"id", Value::Int(2)}, {"age", Value::Int(1)}}, 1},
                                                   {{{"nosuch", Value()}}, 0}}) {
    auto result = users->Query(&c.conditions);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->Rows.size(), c.rows);
    EXPECT_EQ(result->RowCount, static_cast<std::int64_t>(c.rows));
  }
}

TEST_F(DiskStoreTest, ColumnarScanReadsSelectedColumns) {
  auto users = MakeUsers();
  // Row i gets id i and a name of i x's.
  for (int i = 0; i < 5; ++i) Insert(*users, {{"id", Value::Int(i)}, {"name", Value::Text(std::string(i, 'x'))}});
  std::vector<std::size_t> columns = {1, 0};
  // This reads rows 1 to 3 (the end is excluded) of the name and id columns, in the order asked.
  auto vectors = users->ReadColumns(1, 4, columns);
  ASSERT_TRUE(vectors.has_value());
  ASSERT_EQ(vectors->size(), 2u);
  // Index 2 within the range is row 3, whose name is three x's.
  EXPECT_EQ((*vectors)[0].TextAt(2), "xxx");
  EXPECT_EQ((*vectors)[1].ints, (std::vector<std::int64_t>{1, 2, 3}));
  // A three-column table has no column 3, so ReadColumnsInto refuses the request.
  EXPECT_FALSE(users->ReadColumns(0, 1, std::vector<std::size_t>{3}).has_value());
}

TEST_F(DiskStoreTest, BrokenTablesAreSkippedWithAWarningAndLeftAsTheyAre) {
  auto users = MakeUsers();
  Insert(*users, {{"id", Value::Int(1)}});
  std::string shop = dir_.Join("data", "shop");
  // Three broken tables sit beside users: malformed JSON, an unsupported type, and a directory
  // with no schema file.
  ASSERT_TRUE(CreateDirs(JoinPath(shop, "bad_json")));
  ASSERT_TRUE(WriteFileAtomically(JoinPath(shop, "bad_json/schema.json"), "{not json"));
  ASSERT_TRUE(CreateDirs(JoinPath(shop, "bad_type")));
  ASSERT_TRUE(WriteFileAtomically(JoinPath(shop, "bad_type/schema.json"),
                                  R"({"Name":"bad_type","Columns":[{"Name":"d","DataType":"DATE"}]})"));
  ASSERT_TRUE(CreateDirs(JoinPath(shop, "no_schema")));
  users.reset();
  // The warnings go to stdout, which is captured across the restart.
  testing::internal::CaptureStdout();
  Reopen();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Warning: skipping table bad_json of database shop: loading schema for "
                     "table bad_json: unmarshaling schema: invalid JSON\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Warning: skipping table bad_type of database shop: unsupported data type: DATE\n"),
            std::string::npos)
      << out;
  // Only the prefix is matched, because the rest of the message comes from the failed read.
  EXPECT_NE(out.find("Warning: skipping table no_schema of database shop: loading schema for "
                     "table no_schema: reading schema file: "),
            std::string::npos)
      << out;
  EXPECT_EQ(Dump(*Table("shop", "users")), "i:1 null null");
  // The broken table's files are left on disk unchanged.
  EXPECT_EQ(Contents(JoinPath(shop, "bad_json/schema.json")), "{not json");
  // Skipped tables are not listed but still hold their names, so bad_json cannot be created again.
  EXPECT_EQ(*(*store_->UseDatabase("shop"))->ListTables(), std::vector<std::string>{"users"});
  EXPECT_FALSE((*store_->UseDatabase("shop"))->CreateTable("bad_json", UsersSchema()).has_value());
  // The empty directory of a CREATE TABLE cut off early holds nothing: the name is free.
  EXPECT_TRUE((*store_->UseDatabase("shop"))->CreateTable("no_schema", UsersSchema()).has_value());
}

TEST_F(DiskStoreTest, DroppedTableLeavesNoRowsForATableOfTheSameName) {
  auto users = MakeUsers();
  Insert(*users, {{"id", Value::Int(1)}});
  Insert(*users, {{"id", Value::Int(2)}});
  auto shop = *store_->UseDatabase("shop");
  ASSERT_TRUE(shop->DropTable("users"));
  EXPECT_FALSE(PathExists(dir_.Join("data", "shop", "users")));
  // The handle taken before the drop now refuses inserts, because the table is marked dropped.
  EXPECT_FALSE(users->Insert({{"id", Value::Int(3)}}).has_value());
  ASSERT_TRUE(shop->CreateTable("users", UsersSchema()));
  users.reset();
  Reopen();
  // The recreated table is empty after the restart: rows logged for the dropped table do not
  // replay into the new table of the same name.
  EXPECT_EQ(Dump(*Table("shop", "users")), "");

  // The same holds when the whole database is dropped and made again.
  ASSERT_TRUE(store_->DropDatabase("shop"));
  MakeUsers();
  Reopen();
  EXPECT_EQ(Dump(*Table("shop", "users")), "");
}

// Drops at the same time share checkpoints; each must still wait for one that began after
// it marked its table dropped, or rows logged just before it would reach the next table
// of that name at the restart.
TEST_F(DiskStoreTest, ConcurrentDropsLeaveNoRowsForTheirSuccessors) {
  constexpr int kTables = 8;
  constexpr int kRounds = 10;
  ASSERT_TRUE(store_->CreateDatabase("shop"));
  for (int t = 0; t < kTables; ++t) {
    ASSERT_TRUE((*store_->UseDatabase("shop"))->CreateTable("t" + std::to_string(t), UsersSchema()));
  }
  // Each round every thread fills its table, drops it and makes it again, and the restart
  // must find it empty.
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    auto shop = *store_->UseDatabase("shop");
    // Each thread has its own failure slot, so no two threads write one string. An empty string
    // means success.
    std::vector<std::string> failures(kTables);
    std::vector<std::thread> threads;
    for (int t = 0; t < kTables; ++t) {
      // t is copied because the loop variable changes, while the rest is captured by reference and
      // outlives the join.
      threads.emplace_back([&, t] {
        const std::string name = "t" + std::to_string(t);
        auto fail = [&](const Status& status) { failures[t] = name + ": " + status.error().Message(); };
        auto table = shop->GetTable(name);
        for (int i = 0; i < 3 && table; ++i) {
          // The inserted ids are 100, 101 and 102, skipped when GetTable failed.
          if (Status s = (*table)->Insert({{"id", Value::Int(100 + i)}}); !s) return fail(s);
        }
        if (Status s = shop->DropTable(name); !s) return fail(s);
        if (Status s = shop->CreateTable(name, UsersSchema()); !s) return fail(s);
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (const std::string& failure : failures) ASSERT_EQ(failure, "");
    // The database handle is released before the restart, like the tables.
    shop.reset();
    Reopen();
    for (int t = 0; t < kTables; ++t) {
      EXPECT_EQ(Dump(*Table("shop", "t" + std::to_string(t))), "") << "t" << t;
    }
  }
}

TEST_F(DiskStoreTest, ConcurrentCreatesOfOneNameMakeOneTable) {
  constexpr int kThreads = 8;
  ASSERT_TRUE(store_->CreateDatabase("shop"));
  auto shop = *store_->UseDatabase("shop");
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> outcomes(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        Status created = shop->CreateTable("users", UsersSchema());
        // Each thread records either "ok" or its error message.
        outcomes[t] = created ? "ok" : created.error().Message();
      });
    }
    for (std::thread& thread : threads) thread.join();
    // "ok" sorts before "table ..." ('o' < 't'), so a correct round sorts to one "ok" followed by
    // seven already-exists messages.
    std::sort(outcomes.begin(), outcomes.end());
    std::vector<std::string> expected(kThreads - 1, "table users already exists");
    expected.insert(expected.begin(), "ok");
    EXPECT_EQ(outcomes, expected);
    // The table is dropped at the end of each round, so the next round races again for a free
    // name.
    ASSERT_TRUE(shop->DropTable("users"));
  }
}

// Every DROP TABLE checkpoints, and a checkpoint flushes every table: those not written
// since the last one cost no sync.
TEST_F(DiskStoreTest, CheckpointSyncsOnlyTheColumnFilesWrittenSinceTheLast) {
  ASSERT_TRUE(store_->CreateDatabase("shop"));
  auto shop = *store_->UseDatabase("shop");
  for (const char* name : {"a", "b", "c", "d"}) {
    ASSERT_TRUE(shop->CreateTable(name, UsersSchema()));
    Insert(**shop->GetTable(name), {{"id", Value::Int(1)}, {"name", Value::Text("x")}, {"age", Value::Int(2)}});
  }
  FaultInjector& faults = FaultInjector::Instance();
  // This first checkpoint syncs the four tables' inserts. The counter is cumulative, so only the
  // difference across the second call is compared, and that call syncs nothing.
  ASSERT_TRUE(store_->Checkpoint());
  std::uint64_t before = faults.Count(FileOp::FileOpSync);
  ASSERT_TRUE(store_->Checkpoint());
  EXPECT_EQ(faults.Count(FileOp::FileOpSync) - before, 0u);

  // Only table b is written before the third checkpoint.
  Insert(**shop->GetTable("b"), {{"id", Value::Int(2)}, {"name", Value::Text("y")}, {"age", Value::Int(3)}});
  before = faults.Count(FileOp::FileOpSync);
  ASSERT_TRUE(store_->Checkpoint());
  // b's id, name (text and offsets) and age files, and the log file the checkpoint starts.
  EXPECT_EQ(faults.Count(FileOp::FileOpSync) - before, 5u);
}

TEST_F(DiskStoreTest, RowsGoToTheirOwnDatabase) {
  auto a = MakeUsers("a");
  auto b = MakeUsers("b");
  Insert(*a, {{"id", Value::Int(1)}});
  Insert(*b, {{"id", Value::Int(2)}});
  Insert(*a, {{"id", Value::Int(3)}});
  a.reset();
  b.reset();
  // Lose the column data: only the log knows the rows now.
  for (std::string db : {"a", "b"}) {
    // These are all of users' column files, including name.offsets and the .nulls files.
    for (std::string file : {"id.bin", "name.bin", "name.offsets", "age.bin", "id.nulls", "name.nulls", "age.nulls"}) {
      // With every column file gone, DiskTable::Open treats users as an empty table instead of
      // refusing it. It refuses only when some, but not all, of the required files are missing.
      std::filesystem::remove(dir_.Join("data", db, "users/" + file));
    }
  }
  store_.reset();  // no Close: the log still holds every row
  Reopen();
  // The replay sends each logged row to the database named in its record: rows 1 and 3 to a, and
  // row 2 to b.
  EXPECT_EQ(Dump(*Table("a", "users")), "i:1 null null; i:3 null null");
  EXPECT_EQ(Dump(*Table("b", "users")), "i:2 null null");
}

}  // namespace
}  // namespace brevault::storage
