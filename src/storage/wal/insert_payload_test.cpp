#include "storage/wal/insert_payload.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/json_writer.h"

namespace brevault::storage::wal {
namespace {

// Builds a payload for shop.users with row_number defaulting to 0; passing std::nullopt leaves the
// member out of the JSON.
InsertPayload Users(ValueObject row, std::optional<std::int64_t> row_number = 0) {
  return InsertPayload{.database = "shop", .table = "users", .row = std::move(row),
                       .row_number = row_number};
}

TEST(InsertPayloadTest, EncodesCompactSortedJson) {
  struct Case {
    InsertPayload payload;
    std::string_view json;
  };
  // Each case pairs a payload with its exact expected text. The second case shows floats in
  // shortest form, with 3.0 written as 3 and 1e21 as 1e+21. The third shows row_number omitted,
  // and the HTML-sensitive characters escaped in both names and values, while the quote keeps its
  // short escape.
  for (const Case& c : std::initializer_list<Case>{
           {Users({{"id", Value::Int(1)}, {"name", Value::Text("Alice")}, {"age", Value::Int(25)}}),
            R"({"database":"shop","row":{"age":25,"id":1,"name":"Alice"},"row_number":0,"table":"users","type":"insert"})"},
           {Users({{"f", Value::Float(2.5)}, {"g", Value::Float(1e-7)}, {"h", Value::Float(1e21)},
                   {"i", Value::Float(3.0)}, {"n", Value::Null()}, {"b", Value::Bool(true)}},
                  41),
            R"({"database":"shop","row":{"b":true,"f":2.5,"g":1e-7,"h":1e+21,"i":3,"n":null},"row_number":41,"table":"users","type":"insert"})"},
           {InsertPayload{.database = "d", .table = "<t&>", .row = {{"s", Value::Text("a<b>&\"")}}, .row_number = std::nullopt},
            R"({"database":"d","row":{"s":"a\u003cb\u003e\u0026\""},"table":"\u003ct\u0026\u003e","type":"insert"})"},
       }) {
    auto json = EncodeInsertPayload(c.payload);
    ASSERT_TRUE(json.has_value());
    EXPECT_EQ(*json, c.json);
  }
}

TEST(InsertPayloadTest, ValuesJsonCannotHoldAreRefused) {
  // NaN and infinity have no JSON literal, so encoding fails with an invalid-argument error
  // instead of writing text that would not parse back.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    auto json = EncodeInsertPayload(Users({{"x", Value::Float(bad)}}));
    ASSERT_FALSE(json.has_value());
    EXPECT_EQ(json.error().Code(), ErrorCode::ErrorCodeInvalidArgument);
  }
}

// The encoder for a table writes exactly what the general encoder writes for the same row:
// members in name order whatever the column order, escapes, every kind of value.
TEST(InsertPayloadTest, TableEncoderMatchesTheGeneralEncoder) {
  // The columns are out of name order and mix letter cases and punctuation, so the table encoder
  // must order members exactly as the general encoder's ValueObject does.
  const std::vector<std::string> columns = {"name", "id", "Age", "zz", "a<b", "f", "list"};
  InsertPayloadEncoder encoder("shop", "us&ers", columns);
  // Both rows together cover every cell kind, including a list; the second row adds escapes, an
  // invalid UTF-8 byte, INT64_MIN, the empty string and a large float.
  const std::vector<std::vector<Value>> rows = {
      {Value::Text("Alice"), Value::Int(1), Value::Int(25), Value::Null(), Value::Bool(true), Value::Float(2.5),
       Value::List({Value::Int(1), Value::Text("x")})},
      {Value::Text("<\"\\\n\xff>"), Value::Int(INT64_MIN), Value::Int(0), Value::Bool(false), Value::Text(""),
       Value::Float(1e21), Value::Null()},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The two rows get row_number 7 and 8, converted to the optional field here and cast
    // explicitly for Encode below.
    InsertPayload payload{.database = "shop", .table = "us&ers", .row = {}, .row_number = 7 + i};
    for (std::size_t c = 0; c < columns.size(); ++c) payload.row.emplace(columns[c], rows[i][c]);
    auto expected = EncodeInsertPayload(payload);
    auto got = encoder.Encode(rows[i], static_cast<std::int64_t>(7 + i));
    ASSERT_TRUE(expected.has_value() && got.has_value());
    EXPECT_EQ(*got, *expected);
  }
  // A single non-finite cell refuses the whole row, with the same error code as the general
  // encoder.
  auto refused = InsertPayloadEncoder("d", "t", std::vector<std::string>{"x"}).Encode(
      std::vector<Value>{Value::Float(std::nan(""))}, 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Code(), ErrorCode::ErrorCodeInvalidArgument);
}

// The table encoder against the general JSON writer, an independent implementation of the
// same layout, over values that are easy to get wrong.
TEST(InsertPayloadTest, TableEncoderMatchesTheJsonWriterOnTrickyValues) {
  const std::vector<std::string> columns = {"s", "i", "f", "n", "b", "\u00e9t\u00e9", "obj"};
  // Database and table names containing a quote and a backslash check that the fixed parts of the
  // payload are escaped too.
  InsertPayloadEncoder encoder("d\"b", "t\\1", columns);
  const std::vector<Value> texts = {
      Value::Text(""), Value::Text("<script>&amp;</script>"), Value::Text("tab\tcr\rnl\nquote\"back\\"),
      Value::Text(std::string("nul\0ctl\x01\x1f\x7f", 10)), Value::Text("\u00e9\u4e2d\U0001F600"),
      Value::Text("\xe2\x80\xa8 \xe2\x80\xa9"), Value::Text("bad \xff\xc0\x80 \xed\xa0\x80 utf8")};
  const std::vector<Value> ints = {Value::Int(0), Value::Int(-1), Value::Int(INT64_MIN), Value::Int(INT64_MAX)};
  // Floats near the points where the text form switches to exponent notation, a signed zero, the
  // smallest subnormal and the largest double, with one Int mixed in.
  const std::vector<Value> floats = {Value::Float(0.1),     Value::Float(-0.0),  Value::Float(1e-6),
                                     Value::Float(9.99e-7), Value::Float(1e21),  Value::Float(999999999999999999999.0),
                                     Value::Float(5e-324),  Value::Float(1.7976931348623157e308),
                                     Value::Float(123456.75), Value::Int(3)};
  std::string batch;
  // There are 70 rows, and each column is indexed by r modulo a different list size, so the values
  // recombine. For example, r = 9 takes texts[2], ints[1] and floats[9], a false Bool, Null in the
  // sixth column because 9 is a multiple of 3, and floats[1] inside the object.
  for (std::size_t r = 0; r < texts.size() * floats.size(); ++r) {
    std::vector<Value> row = {texts[r % texts.size()],
                              ints[r % ints.size()],
                              floats[r % floats.size()],
                              Value::Null(),
                              Value::Bool(r % 2 == 0),
                              r % 3 == 0 ? Value::Null() : texts[(r + 1) % texts.size()],
                              Value::Object({{"z", Value::List({Value::Int(1), Value::Null()})},
                                             {"a", floats[(r + 2) % floats.size()]}})};
    // Multiplying by 1'000'003 gives row numbers of many digits, up to 69'000'207 for r = 69.
    const std::int64_t row_number = static_cast<std::int64_t>(r) * 1'000'003;
    // The reference writes the top-level keys by hand in sorted order and leaves the row's member
    // order to WriteValue on a ValueObject.
    JsonWriter reference;
    reference.BeginObject();
    reference.Key("database");
    reference.String("d\"b");
    reference.Key("row");
    ValueObject members;
    for (std::size_t c = 0; c < columns.size(); ++c) members.emplace(columns[c], row[c]);
    reference.WriteValue(Value::Object(members));
    reference.Key("row_number");
    reference.Int(row_number);
    reference.Key("table");
    reference.String("t\\1");
    reference.Key("type");
    reference.String("insert");
    reference.EndObject();

    // Prints the expected text alongside any failed check below.
    SCOPED_TRACE(reference.Text());
    auto alone = encoder.Encode(row, row_number);
    ASSERT_TRUE(alone.has_value());
    EXPECT_EQ(*alone, reference.Text());
    // Appending to a buffer that already holds payloads adds exactly the same bytes.
    std::size_t before = batch.size();
    // AppendTo on a buffer already holding earlier rows' payloads must add exactly the standalone
    // bytes, which is checked on the suffix after the old size.
    ASSERT_TRUE(encoder.AppendTo(batch, row, row_number).has_value());
    EXPECT_EQ(batch.substr(before), reference.Text());
  }
}

TEST(InsertPayloadTest, NonFiniteFloatsAreRefusedOrLoggedAsText) {
  const std::vector<std::string> columns = {"a", "x"};
  const std::vector<Value> row = {Value::Int(1), Value::Float(-std::numeric_limits<double>::infinity())};
  // The buffer is seeded with text so the test can show that a refused append leaves it as it was.
  std::string out = "kept";
  auto refused = InsertPayloadEncoder("d", "t", columns).AppendTo(out, row, 0);
  ASSERT_FALSE(refused.has_value());
  // The error names the column whose cell could not be written.
  EXPECT_EQ(refused.error().Message(), "value of column x cannot be written as JSON");
  EXPECT_EQ(out, "kept");

  // NonFiniteAsText writes a non-finite cell as a JSON string, here -Inf, instead of refusing the
  // row.
  InsertPayloadEncoder as_text("d", "t", columns, InsertPayloadEncoder::NonFinite::NonFiniteAsText);
  EXPECT_EQ(*as_text.Encode(row, 2),
            R"({"database":"d","row":{"a":1,"x":"-Inf"},"row_number":2,"table":"t","type":"insert"})");
  // Only cells: a NaN inside a list is still refused.
  EXPECT_FALSE(as_text.Encode(std::vector<Value>{Value::List({Value::Float(std::nan(""))}), Value::Null()}, 0)
                   .has_value());
}

TEST(InsertPayloadTest, DecodesWhatWasEncoded) {
  // The row includes INT64_MAX and 0.1, values that a lossy number round trip would change.
  InsertPayload original = Users({{"id", Value::Int(-7)}, {"big", Value::Int(INT64_MAX)},
                                  {"f", Value::Float(0.1)}, {"s", Value::Text("<x>")},
                                  {"n", Value::Null()}, {"b", Value::Bool(false)}},
                                 12);
  auto decoded = DecodeInsertPayload(*EncodeInsertPayload(original));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->database, "shop");
  EXPECT_EQ(decoded->table, "users");
  EXPECT_EQ(decoded->row_number, 12);
  EXPECT_TRUE(decoded->has_row);
  // Rows are compared as whole Value objects, so member names, kinds and values must all match.
  EXPECT_EQ(Value::Object(decoded->row), Value::Object(original.row));
}

TEST(InsertPayloadTest, DecodingIsLenient) {
  // The older record shape, member names in other letter cases, odd member types.
  auto old = DecodeInsertPayload(R"({"Row":{"a":1.5,"b":[1,"x"]},"TABLE":"t","type":"insert"})");
  ASSERT_TRUE(old.has_value());
  // The decoder accepted a row member spelled Row and a table member spelled TABLE. It gives an
  // empty database and no row_number when they are absent, and keeps the nested list, as ToText
  // shows.
  EXPECT_EQ(old->table, "t");
  EXPECT_EQ(old->database, "");
  EXPECT_EQ(old->row_number, std::nullopt);
  EXPECT_EQ(Value::Object(old->row).ToText(), "map[a:1.5 b:[1 x]]");

  // Members of the wrong type are treated as absent: a numeric table gives an empty name, a list
  // row leaves has_row false, and a fractional row_number gives nullopt.
  auto odd = DecodeInsertPayload(R"({"table":5,"row":[1],"row_number":1.5})");
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(odd->table, "");
  EXPECT_FALSE(odd->has_row);
  EXPECT_EQ(odd->row_number, std::nullopt);

  // Empty input, a top-level array or string, truncated JSON and a misspelled literal all fail as
  // corruption.
  for (std::string_view bad : {"", "[1]", "\"x\"", "{\"table\":", "nul"}) {
    SCOPED_TRACE(bad);
    auto decoded = DecodeInsertPayload(bad);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().Code(), ErrorCode::ErrorCodeCorruption);
  }
}

}  // namespace
}  // namespace brevault::storage::wal
