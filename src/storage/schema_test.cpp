/*
 * Tests that pin the schema file's text: EncodeTableSchema's exact indented JSON,
 * DecodeTableSchema's round trip, its lenient member names and its refusal of wrongly typed
 * members, and the keys and defaults carried through SchemaFromTableSchema and
 * TableSchemaFromSchema. UsersSchema is the shared two-column fixture that most tests start from.
 */
#include "storage/schema.h"

#include <gtest/gtest.h>

namespace brevault::storage {
namespace {

TableSchema UsersSchema() {
  Schema schema;
  // The Int(7) given here does not reach the file: the expected text below shows an empty
  // "Default" for both columns.
  schema.Columns.push_back(Column{"id", "Int64", true, Value::Int(7)});
  schema.Columns.push_back(Column{"name", "String", false, Value()});
  return TableSchemaFromSchema("users", schema);
}

TEST(TableSchemaTest, EncodesTheSchemaFileByteForByte) {
  // Two-space indentation, one member per line and no newline after the last brace; any change to
  // the layout fails this exact comparison.
  EXPECT_EQ(EncodeTableSchema(UsersSchema()),
            "{\n"
            "  \"Name\": \"users\",\n"
            "  \"Columns\": [\n"
            "    {\n"
            "      \"Name\": \"id\",\n"
            "      \"DataType\": \"Int64\",\n"
            "      \"Nullable\": true,\n"
            "      \"Default\": \"\"\n"
            "    },\n"
            "    {\n"
            "      \"Name\": \"name\",\n"
            "      \"DataType\": \"String\",\n"
            "      \"Nullable\": false,\n"
            "      \"Default\": \"\"\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(TableSchemaTest, EscapesMarkupCharactersAndEmptyColumnList) {
  EXPECT_EQ(EncodeTableSchema(TableSchema("a<b>&c")),
            "{\n  \"Name\": \"a\\u003cb\\u003e\\u0026c\",\n  \"Columns\": []\n}");
}

TEST(TableSchemaTest, DecodesRoundTripAndLenientMemberNames) {
  auto decoded = DecodeTableSchema(EncodeTableSchema(UsersSchema()));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(EncodeTableSchema(*decoded), EncodeTableSchema(UsersSchema()));

  // Any letter case is accepted, unknown members such as "extra" and "other" are skipped, and a
  // column without "Nullable" or "Default" reads as false and the empty string.
  auto lenient = DecodeTableSchema(
      R"({"name":"t","COLUMNS":[{"name":"a","datatype":"Int64","extra":1}],"other":[]})");
  ASSERT_TRUE(lenient.has_value());
  EXPECT_EQ(lenient->Name, "t");
  ASSERT_EQ(lenient->Columns.size(), 1u);
  EXPECT_EQ(lenient->Columns[0]->Name, "a");
  EXPECT_EQ(lenient->Columns[0]->DataType, "Int64");
  EXPECT_FALSE(lenient->Columns[0]->Nullable);
  EXPECT_EQ(lenient->Columns[0]->Default, "");
}

// Keys are written only for a table that has them; a file without "Keys" has none.
TEST(TableSchemaTest, KeysRoundTrip) {
  TableSchema keyed = UsersSchema();
  keyed.Keys = {TableKey{"", {"id"}, true, true}, TableKey{"by_name", {"name", "id"}, false, false}};
  const std::string text = EncodeTableSchema(keyed);
  EXPECT_NE(text.find("\"Keys\": ["), std::string::npos);
  auto decoded = DecodeTableSchema(text);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(EncodeTableSchema(*decoded), text);
  ASSERT_EQ(decoded->Keys.size(), 2u);
  EXPECT_TRUE(decoded->Keys[0].Primary);
  EXPECT_EQ(decoded->Keys[1].Columns, (std::vector<std::string>{"name", "id"}));
  EXPECT_FALSE(decoded->Keys[1].Unique);
  EXPECT_EQ(SchemaFromTableSchema(*decoded).Keys.size(), 2u);
  EXPECT_EQ(TableSchemaFromSchema("u", SchemaFromTableSchema(*decoded)).Keys.size(), 2u);
  EXPECT_EQ(EncodeTableSchema(UsersSchema()).find("Keys"), std::string::npos);
}

TEST(TableSchemaTest, RefusesMalformedText) {
  // Each text fails for its own reason: empty or cut short, a top level that is not an object, or
  // a member of the wrong JSON type, down to a key column given as a number.
  for (std::string_view text : {"", "{", "[]", R"({"Name":3})", R"({"Columns":{}})",
                                R"({"Columns":[{"Nullable":"yes"}]})",
                                R"({"Keys":{}})", R"({"Keys":[{"Columns":"id"}]})", R"({"Keys":[{"Columns":[1]}]})"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(DecodeTableSchema(text).has_value());
  }
}

TEST(TableSchemaTest, SchemaFromTableSchemaDropsDefaults) {
  Schema schema = SchemaFromTableSchema(UsersSchema());
  ASSERT_EQ(schema.Columns.size(), 2u);
  EXPECT_EQ(schema.Columns[1].Name, "name");
  EXPECT_EQ(schema.Columns[1].Type, "String");
  EXPECT_FALSE(schema.Columns[1].Nullable);
  EXPECT_TRUE(schema.Columns[0].Default.IsNull());
}

}  // namespace
}  // namespace brevault::storage
