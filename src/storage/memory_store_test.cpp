/*
 * Exercises the memory store through its public engine and table calls. Each fixture test starts
 * from a store holding one table "t" with a NOT NULL Int64 id, a nullable String name and a
 * nullable Float64 score whose default is 1.5. Scan turns a query's rows into one comparable
 * string, so most checks compare a whole table's contents at once. Scan also checks that an
 * exhausted iterator yields null and closes without error. Separate tests cover the iterator's
 * bounds and NewStorageEngine's creation of the data directory.
 */
#include "storage/memory_store.h"

#include <filesystem>

#include <gtest/gtest.h>

namespace brevault::storage {
namespace {

// Renders every row a query yields as "name=value" pairs in schema order, rows joined by
// "; ".
std::string Scan(Table& table, const RowMap* conditions = nullptr) {
  // A failed query is flagged by the EXPECT and renders as an empty string, so the caller's
  // comparison also fails instead of dereferencing an error.
  auto it = table.Query(conditions);
  EXPECT_TRUE(it.has_value());
  if (!it) return "";
  std::string out;
  while ((*it)->Next()) {
    if (!out.empty()) out += "; ";
    const RowMap* row = (*it)->Value();
    bool first = true;
    for (const Column& column : table.Schema().Columns) {
      if (!first) out += ' ';
      first = false;
      auto cell = row->find(column.Name);
      // A column absent from the row prints "-", which keeps it apart from a stored null; these
      // tests expect ToText to render a null as "<nil>".
      out += column.Name + "=" + (cell == row->end() ? "-" : cell->second.ToText());
    }
  }
  // Checked on every scan: once Next has returned false, Value must be null.
  EXPECT_EQ((*it)->Value(), nullptr);
  EXPECT_TRUE((*it)->Close().has_value());
  return out;
}

class MemoryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Rows lacking score show its 1.5 default. The id column is NOT NULL and has no default, so an
    // insert without id is refused.
    Schema schema;
    schema.Columns = {Column{"id", "Int64", false, Value()},
                      Column{"name", "String", true, Value()},
                      Column{"score", "Float64", true, Value::Float(1.5)}};
    ASSERT_TRUE(store_.CreateTable("t", schema).has_value());
    auto table = store_.GetTable("t");
    ASSERT_TRUE(table.has_value());
    table_ = *table;
  }

  // The engine is built directly with a default config, which skips NewStorageEngine and its
  // directory creation.
  MemoryStorageEngine store_{StorageConfig{}};
  std::shared_ptr<Table> table_;
};

TEST_F(MemoryStoreTest, TableNamesAreUniqueAndDroppable) {
  // The second CreateTable uses an empty schema, so only the name clash can make it fail.
  auto again = store_.CreateTable("t", Schema{});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "file already exists");
  EXPECT_EQ(again.error().Code(), ErrorCode::ErrorCodeAlreadyExists);
  auto drop = store_.DropTable("nope");
  ASSERT_FALSE(drop.has_value());
  EXPECT_EQ(drop.error().Message(), "file does not exist");
  auto get = store_.GetTable("nope");
  ASSERT_FALSE(get.has_value());
  EXPECT_EQ(get.error().Message(), "file does not exist");
  EXPECT_EQ(get.error().Code(), ErrorCode::ErrorCodeNotFound);
  // With a single table, the unordered listing can only come back in one order.
  EXPECT_EQ(*store_.ListTables(), std::vector<std::string>{"t"});
  EXPECT_TRUE(store_.DropTable("t").has_value());
  EXPECT_TRUE(store_.ListTables()->empty());
}

TEST_F(MemoryStoreTest, MissingColumnsTakeDefaultsOrNull) {
  // Row 1 gets a null name, since name has no default, and a score of 1.5 from its default.
  ASSERT_TRUE(table_->Insert({{"id", Value::Int(1)}}).has_value());
  // Text "2" is converted to Int 2 for id, and Int 7 in the String column renders as 7. An
  // explicit null score stays null rather than taking the default. The key "extra" names no
  // column.
  ASSERT_TRUE(table_->Insert({{"id", Value::Text("2")}, {"name", Value::Int(7)},
                              {"score", Value()}, {"extra", Value::Bool(true)}})
                  .has_value());
  EXPECT_EQ(Scan(*table_), "id=1 name=<nil> score=1.5; id=2 name=7 score=<nil>");

  // Scan prints schema columns only, so the stored "extra" entry is read from the second row
  // directly.
  auto it = table_->Query(nullptr);
  ASSERT_TRUE((*it)->Next() && (*it)->Next());
  EXPECT_EQ((*it)->Value()->at("extra"), Value::Bool(true));
  EXPECT_EQ((*it)->Value()->at("id"), Value::Int(2));
}

TEST_F(MemoryStoreTest, RefusedRowsStoreNothing) {
  // The NOT NULL id is missing and has no default, which gives "invalid argument".
  auto missing = table_->Insert({{"name", Value::Text("x")}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "invalid argument");
  auto bad = table_->Insert({{"id", Value::Text("abc")}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "cannot store string \"abc\" in column id of type Int64");
  // The first row is valid, but the second row's null id fails the whole batch, so the Scan that
  // follows finds no row.
  auto batch = table_->BatchInsert({{{"id", Value::Int(1)}}, {{"id", Value()}}});
  ASSERT_FALSE(batch.has_value());
  EXPECT_EQ(batch.error().Message(), "cannot store null in NOT NULL column id");
  EXPECT_EQ(Scan(*table_), "");
  ASSERT_TRUE(table_->BatchInsert({{{"id", Value::Int(1)}}, {{"id", Value::Int(2)}}}));
  EXPECT_EQ(Scan(*table_), "id=1 name=<nil> score=1.5; id=2 name=<nil> score=1.5");
}

TEST_F(MemoryStoreTest, ConditionsMatchKindAndValue) {
  // Row 1's score is Float 1, which renders as "1", and row 2's name is the text "1", so the
  // conditions below can only tell them apart by kind.
  ASSERT_TRUE(table_->Insert({{"id", Value::Int(1)}, {"score", Value::Float(1)}}));
  ASSERT_TRUE(table_->Insert({{"id", Value::Int(2)}, {"name", Value::Text("1")}}));
  struct Case {
    RowMap conditions;
    std::string rows;
  };
  // Conditions compare kind as well as value, so Float 1 does not match the Int id 1. A null
  // condition on name matches row 1's null. A condition on an absent column matches every row when
  // it is null and no row otherwise. An empty map matches all rows.
  for (const Case& c : std::initializer_list<Case>{
           {{}, "id=1 name=<nil> score=1; id=2 name=1 score=1.5"},
           {{{"id", Value::Int(1)}}, "id=1 name=<nil> score=1"},
           {{{"id", Value::Float(1)}}, ""},
           {{{"name", Value::Text("1")}}, "id=2 name=1 score=1.5"},
           {{{"name", Value()}}, "id=1 name=<nil> score=1"},
           {{{"score", Value::Float(1)}, {"id", Value::Int(1)}}, "id=1 name=<nil> score=1"},
           {{{"nothere", Value()}}, "id=1 name=<nil> score=1; id=2 name=1 score=1.5"},
           {{{"nothere", Value::Int(0)}}, ""},
       }) {
    EXPECT_EQ(Scan(*table_, &c.conditions), c.rows);
  }
}

TEST(MemoryIteratorTest, ValueOutsideTheRowsIsNull) {
  // A one-row iterator: Value is null both before the first Next and after the last.
  MemoryIterator it({std::make_shared<const RowMap>(RowMap{{"a", Value::Int(1)}})});
  EXPECT_EQ(it.Value(), nullptr);
  ASSERT_TRUE(it.Next());
  ASSERT_NE(it.Value(), nullptr);
  EXPECT_FALSE(it.Next());
  EXPECT_EQ(it.Value(), nullptr);
}

TEST(NewStorageEngineTest, CreatesTheDataDirectory) {
  auto dir = std::filesystem::path(::testing::TempDir()) / "brevault_memory_store" / "a" / "b";
  // Clears what a previous run left behind, so both "a" and "b" must be created, two levels deep.
  std::filesystem::remove_all(dir.parent_path().parent_path());
  StorageConfig config;
  config.DataDir = dir.string();
  auto store = NewStorageEngine(config);
  ASSERT_TRUE(store.has_value());
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  std::filesystem::remove_all(dir.parent_path().parent_path());

  // The test expects a directory under /proc to be impossible to create, so NewStorageEngine must
  // return an error.
  config.DataDir = "/proc/brevault_cannot_create";
  EXPECT_FALSE(NewStorageEngine(config).has_value());
}

}  // namespace
}  // namespace brevault::storage
