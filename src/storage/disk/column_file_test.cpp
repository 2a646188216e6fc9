/*
 * Checks ColumnFile's on-disk layout and its reads back. Int, float and bool values take 8-byte
 * little-endian slots in a .bin file, and a null still takes a zeroed slot. String values are
 * stored as plain text with cumulative end positions in an .offsets file. The .nulls file lists
 * the row numbers of null rows. The tests also cover reopening after torn writes, truncation,
 * appending selected rows and an empty column.
 */
#include "storage/disk/column_file.h"

#include <initializer_list>

#include <gtest/gtest.h>

#include "storage/disk/test_dir.h"

namespace brevault::storage {
namespace {

using enum ColumnType;

// When Open fails, this records a non-fatal failure carrying the error message and yields nullptr.
std::unique_ptr<ColumnFile> OpenColumn(const TestDir& dir, std::string name, ColumnType type) {
  auto column = ColumnFile::Open(dir.Path(), std::move(name), type);
  EXPECT_TRUE(column.has_value()) << column.error().Message();
  return column ? std::move(*column) : nullptr;
}

// Each value becomes a one-value row, and column 0 of those rows is appended, so a single
// AppendColumn call writes values.size() rows.
void Append(ColumnFile& column, std::vector<Value> values) {
  std::vector<std::vector<Value>> rows;
  for (Value& value : values) rows.push_back({std::move(value)});
  Status status = column.AppendColumn(rows, 0);
  ASSERT_TRUE(status.has_value()) << status.error().Message();
}

// Renders each value as "kind:text" joined by commas, such as "int64:1,nil:<nil>". A read error
// becomes a string, so comparisons fail showing its message.
std::string ReadAll(const ColumnFile& column, std::uint64_t begin = 0) {
  auto vector = column.Read(begin, column.Rows());
  if (!vector) return "error: " + vector.error().Message();
  std::string out;
  for (std::size_t i = 0; i < vector->size; ++i) {
    if (i > 0) out += ',';
    Value value = vector->ValueAt(i);
    out += std::string(value.KindName()) + ":" + value.ToText();
  }
  return out;
}

TEST(ColumnFileTest, NumericSlotsAreEightLittleEndianBytes) {
  TestDir dir;
  auto id = OpenColumn(dir, "id", ColumnTypeInt);
  auto score = OpenColumn(dir, "score", ColumnTypeFloat);
  auto flag = OpenColumn(dir, "flag", ColumnTypeBool);
  EXPECT_FALSE(PathExists(dir.Join("id.bin")));  // created by the first append
  Append(*id, {Value::Int(1), Value::Int(-2), Value()});
  Append(*score, {Value::Float(2.5), Value(), Value::Float(-0.0)});
  Append(*flag, {Value::Bool(true), Value::Bool(false), Value()});
  // The value -2 is 0xfffffffffffffffe in two's complement, so its slot is fe followed by seven ff
  // bytes. The null third row still occupies eight zero bytes.
  EXPECT_EQ(Hex(Contents(dir.Join("id.bin"))),
            "01 00 00 00 00 00 00 00 fe ff ff ff ff ff ff ff 00 00 00 00 00 00 00 00");
  // The value 2.5 is 0x4004000000000000 stored low byte first. The value -0.0 differs from the
  // null slot only in its sign bit, the final 80.
  EXPECT_EQ(Hex(Contents(dir.Join("score.bin"))),
            "00 00 00 00 00 00 04 40 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 80");
  EXPECT_EQ(Hex(Contents(dir.Join("flag.bin"))),
            "01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
  // Each null row is recorded as its 8-byte row number: row 2 for id and row 1 for score.
  EXPECT_EQ(Hex(Contents(dir.Join("id.nulls"))), "02 00 00 00 00 00 00 00");
  EXPECT_EQ(Hex(Contents(dir.Join("score.nulls"))), "01 00 00 00 00 00 00 00");
  EXPECT_FALSE(PathExists(dir.Join("id.offsets")));
  EXPECT_EQ(ReadAll(*id), "int64:1,int64:-2,nil:<nil>");
  EXPECT_EQ(ReadAll(*score), "float64:2.5,nil:<nil>,float64:-0");
  EXPECT_EQ(ReadAll(*flag), "bool:true,bool:false,nil:<nil>");
}

TEST(ColumnFileTest, StringsAreBareTextWithEndOffsets) {
  TestDir dir;
  auto name = OpenColumn(dir, "name", ColumnTypeString);
  Append(*name, {Value::Text("Alice"), Value(), Value::Text("Bo"), Value::Text("")});
  // A null row's text is the five bytes "<nil>", told apart from real text only by the nulls file.
  // An empty string adds no bytes, so the ends run 5, 10, 12, 12.
  EXPECT_EQ(Contents(dir.Join("name.bin")), "Alice<nil>Bo");
  EXPECT_EQ(Hex(Contents(dir.Join("name.offsets"))),
            "05 00 00 00 00 00 00 00 0a 00 00 00 00 00 00 00 "
            "0c 00 00 00 00 00 00 00 0c 00 00 00 00 00 00 00");
  EXPECT_EQ(Hex(Contents(dir.Join("name.nulls"))), "01 00 00 00 00 00 00 00");
  EXPECT_EQ(ReadAll(*name), "string:Alice,nil:<nil>,string:Bo,string:");
  EXPECT_EQ(ReadAll(*name, 2), "string:Bo,string:");
}

TEST(ColumnFileTest, ReopenCountsCompleteRowsAndTruncateCutsEveryFile) {
  TestDir dir;
  {
    auto name = OpenColumn(dir, "name", ColumnTypeString);
    auto id = OpenColumn(dir, "id", ColumnTypeInt);
    Append(*name, {Value::Text("ab"), Value(), Value::Text("cd")});
    Append(*id, {Value::Int(1), Value::Int(2), Value()});
  }
  // A crash tore the last text and left half a slot behind.
  ASSERT_TRUE(std::filesystem::exists(dir.Join("name.bin")));
  // Before the cut, name.bin held "ab<nil>cd", 9 bytes with ends 2, 7 and 9. Cutting it to 8 bytes
  // tears the third text. Cutting id.bin from 24 to 20 bytes leaves two whole slots and half of a
  // third.
  std::filesystem::resize_file(dir.Join("name.bin"), 8);
  std::filesystem::resize_file(dir.Join("id.bin"), 20);
  auto name = OpenColumn(dir, "name", ColumnTypeString);
  auto id = OpenColumn(dir, "id", ColumnTypeInt);
  // Only rows whose bytes are fully present are counted.
  EXPECT_EQ(name->Rows(), 2u);
  EXPECT_EQ(id->Rows(), 2u);
  // Cutting to one row removes null row 1, so the nulls file empties and the offsets keep only the
  // end 2.
  ASSERT_TRUE(name->Truncate(1).has_value());
  ASSERT_TRUE(id->Truncate(2).has_value());
  EXPECT_EQ(Contents(dir.Join("name.bin")), "ab");
  EXPECT_EQ(Hex(Contents(dir.Join("name.offsets"))), "02 00 00 00 00 00 00 00");
  EXPECT_EQ(Contents(dir.Join("name.nulls")), "");
  EXPECT_EQ(Contents(dir.Join("id.bin")).size(), 16u);
  // The new text lands after "ab", at the truncated end, rather than after the torn bytes.
  Append(*name, {Value::Text("xyz")});
  EXPECT_EQ(ReadAll(*name), "string:ab,string:xyz");
  EXPECT_EQ(ReadAll(*id), "int64:1,int64:2");
}

// A compaction copies the live values of a column with AppendSelected: it writes the bytes
// AppendColumn writes for the same values, of every type, nulls included.
TEST(ColumnFileTest, AppendSelectedWritesWhatAppendColumnWrites) {
  struct Case {
    ColumnType type;
    std::vector<Value> values;  // rows 1 and 4 are left out
  };
  for (const Case& c : std::initializer_list<Case>{
           {ColumnTypeInt, {Value::Int(-5), Value::Int(9), Value(), Value::Int(1), Value()}},
           {ColumnTypeFloat, {Value(), Value::Float(1.5), Value::Float(-0.0), Value::Float(2.25), Value::Float(3)}},
           {ColumnTypeBool, {Value::Bool(true), Value(), Value::Bool(false), Value(), Value::Bool(true)}},
           {ColumnTypeString, {Value::Text("Alice"), Value::Text("x"), Value(), Value::Text(""), Value::Text("<nil>")}},
       }) {
    // Tags any failure with the numeric type, telling the four cases apart.
    SCOPED_TRACE(static_cast<int>(c.type));
    TestDir dir;
    auto source = OpenColumn(dir, "a", c.type);
    Append(*source, c.values);
    auto read = source->Read(0, source->Rows());
    ASSERT_TRUE(read.has_value());
    auto copied = OpenColumn(dir, "b", c.type);
    // For the int case this copies -5, null and 1, skipping rows 1 and 4.
    const std::vector<std::uint32_t> places = {0, 2, 3};
    ASSERT_TRUE(copied->AppendSelected(*read, places).has_value());
    ASSERT_TRUE(copied->AppendSelected(*read, places).has_value());  // a second chunk follows on
    auto expected = OpenColumn(dir, "c", c.type);
    Append(*expected, {c.values[0], c.values[2], c.values[3], c.values[0], c.values[2], c.values[3]});
    // Existence is compared first because numeric columns have no offsets file, and int has no
    // nulls file unless some row is null.
    for (std::string_view file : {".bin", ".offsets", ".nulls"}) {
      EXPECT_EQ(PathExists(dir.Join("b" + std::string(file))), PathExists(dir.Join("c" + std::string(file)))) << file;
      if (!PathExists(dir.Join("c" + std::string(file)))) continue;
      EXPECT_EQ(Hex(Contents(dir.Join("b" + std::string(file)))), Hex(Contents(dir.Join("c" + std::string(file)))))
          << file;
    }
    EXPECT_EQ(ReadAll(*copied), ReadAll(*expected));
  }
}

TEST(ColumnFileTest, EmptyColumnReadsNothing) {
  TestDir dir;
  auto name = OpenColumn(dir, "name", ColumnTypeString);
  EXPECT_EQ(name->Rows(), 0u);
  EXPECT_EQ(ReadAll(*name), "");
  // Sync succeeds even though no append has yet created the column's files.
  ASSERT_TRUE(name->Sync().has_value());
}

}  // namespace
}  // namespace brevault::storage
