#include "storage/key_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>

#include "storage/key_table.h"

namespace brevault::storage {
namespace {

// A random mix of inserts, erases and finds over few keys (long runs of neighbouring slots,
// erases that shift slots back, keys of several rows, arena holes) agrees with a plain map.
template <typename Keys, typename MakeKey>
void AgreesWithAMap(bool unique, MakeKey make_key) {
  KeyTable<Keys> table;
  std::map<int, std::multiset<std::uint64_t>> model;
  std::mt19937 random(unique ? 7 : 11);
  std::uint64_t next_row = 0;
  for (int step = 0; step < 60'000; ++step) {
    const int k = static_cast<int>(random() % 3'000);
    const auto key = make_key(k);
    std::multiset<std::uint64_t>& rows = model[k];
    switch (random() % 4) {
      case 0:
      case 1: {
        const bool entered = table.Insert(key, next_row, unique);
        ASSERT_EQ(entered, !unique || rows.empty()) << k;
        if (entered) rows.insert(next_row);
        ++next_row;
        break;
      }
      case 2: {
        // A row the key has, or one it has not.
        const std::uint64_t row = !rows.empty() && random() % 4 != 0 ? *rows.begin() : next_row + 1;
        const std::uint64_t taken = table.Erase(key, row, unique);
        if (rows.empty() || (!unique && !rows.contains(row))) {
          ASSERT_EQ(taken, ~std::uint64_t{0}) << k;
        } else {
          ASSERT_TRUE(rows.contains(taken)) << k;
          rows.erase(rows.find(taken));
        }
        break;
      }
      default: {
        std::vector<std::uint64_t> found;
        table.Find(key, found);
        ASSERT_EQ(std::multiset<std::uint64_t>(found.begin(), found.end()), rows) << k;
      }
    }
    if (step % 1'000 == 0) table.Reserve(0);  // between statements: arena holes are closed
  }
  std::size_t keys = 0;
  for (const auto& [k, rows] : model) {
    keys += rows.empty() ? 0 : 1;
    std::vector<std::uint64_t> found;
    table.Find(make_key(k), found);
    EXPECT_EQ(std::multiset<std::uint64_t>(found.begin(), found.end()), rows) << k;
  }
  EXPECT_EQ(table.Size(), keys);
}

TEST(KeyTableTest, AgreesWithAMap) {
  for (bool unique : {true, false}) {
    SCOPED_TRACE(unique ? "unique" : "not unique");
    // Integers a multiple of a large power of two apart, to crowd a weak hash.
    AgreesWithAMap<IntegerKeys>(unique, [](int k) { return std::int64_t{k} << 40; });
    AgreesWithAMap<ByteKeys>(unique, [](int k) { return std::string(static_cast<std::size_t>(k % 40), 'k') + std::to_string(k); });
  }
}

Schema TwoKeys() {
  Schema schema;
  schema.Columns = {Column{"id", "Int64", true, Value()}, Column{"name", "String", true, Value()}};
  schema.Keys = {TableKey{"", {"id"}, true, true}, TableKey{"", {"name"}, false, true}};
  return schema;
}

std::vector<std::uint64_t> Rows(const KeyIndex& index, std::size_t key, const Value& value) {
  std::vector<std::uint64_t> rows;
  index.Find(key, std::span(&value, 1), rows);
  return rows;
}

// A statement a unique key refuses leaves the index as it was: the keys it entered before
// the refused one are out again, and those of the rows it was to replace are back.
TEST(KeyIndexTest, ARefusedStatementChangesNothing) {
  KeyIndex index("t", TwoKeys());
  auto row = [](std::int64_t id, const char* name) { return Row{Value::Int(id), Value::Text(name)}; };
  ASSERT_TRUE(index.Take(std::vector<Row>{row(1, "a"), row(2, "b"), row(3, "c")}, RowNumbers{10, {}}));
  struct Case {
    const char* what;
    std::vector<Row> added;
    std::vector<Row> removed;
  };
  const std::vector<Case> cases = {
      {"a key of the table", {row(4, "x"), row(2, "y")}, {}},
      {"a key twice in the statement", {row(5, "x"), row(5, "y")}, {}},
      {"the second key, the first entered", {row(6, "x"), row(7, "c")}, {}},
      {"a replaced row's key, then a taken one", {row(1, "z"), row(3, "d")}, {row(1, "a")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::uint64_t> removed_numbers(c.removed.size(), 10);
    EXPECT_FALSE(index.Take(c.added, RowNumbers{20, {}}, c.removed, removed_numbers));
    for (std::int64_t id = 1; id <= 7; ++id) {
      const std::vector<std::uint64_t> want =
          id <= 3 ? std::vector<std::uint64_t>{static_cast<std::uint64_t>(9 + id)} : std::vector<std::uint64_t>{};
      EXPECT_EQ(Rows(index, 0, Value::Int(id)), want) << id;
    }
    EXPECT_EQ(Rows(index, 1, Value::Text("a")), std::vector<std::uint64_t>{10});
    EXPECT_EQ(Rows(index, 1, Value::Text("c")), std::vector<std::uint64_t>{12});
    for (const char* name : {"x", "y", "z", "d"}) EXPECT_EQ(Rows(index, 1, Value::Text(name)).size(), 0U) << name;
  }
  // Replacing row 10 by one of its id is no clash, and nulls are never one.
  ASSERT_TRUE(index.Take(std::vector<Row>{row(1, "z"), Row{Value(), Value::Text("n")}, Row{Value(), Value()}},
                         RowNumbers{30, {}}, std::vector<Row>{row(1, "a")}, std::vector<std::uint64_t>{10}));
  EXPECT_EQ(Rows(index, 0, Value::Int(1)), std::vector<std::uint64_t>{30});
  EXPECT_EQ(Rows(index, 1, Value::Text("z")), std::vector<std::uint64_t>{30});
  EXPECT_EQ(Rows(index, 1, Value::Text("a")).size(), 0U);
  EXPECT_EQ(Rows(index, 0, Value()).size(), 0U);
}

}  // namespace
}  // namespace brevault::storage
