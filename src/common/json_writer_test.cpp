/*
 * Tests JsonWriter's indented and compact layouts, the string escapes and float forms, and
 * FindMember's lookup order. Each case is compared with exact expected text.
 */
#include "common/json_writer.h"

#include <initializer_list>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json_reader.h"

namespace brevault {
namespace {

TEST(JsonWriterTest, IndentedLayout) {
  JsonWriter w(2);
  w.BeginObject();
  w.Key("name");
  w.String("users");
  w.Key("columns");
  w.BeginArray();
  w.BeginObject();
  w.Key("Name");
  w.String("id");
  w.Key("Nullable");
  w.Bool(false);
  w.EndObject();
  w.EndArray();
  w.Key("empty");
  w.BeginArray();
  w.EndArray();
  w.Key("none");
  w.BeginObject();
  w.EndObject();
  w.EndObject();
  // Expected text: two blanks per level, a blank after each colon, no newline inside the empty []
  // and {}, and no final newline.
  EXPECT_EQ(w.Text(),
            "{\n  \"name\": \"users\",\n  \"columns\": [\n    {\n      \"Name\": \"id\",\n"
            "      \"Nullable\": false\n    }\n  ],\n  \"empty\": [],\n  \"none\": {}\n}");
}

TEST(JsonWriterTest, CompactValues) {
  JsonWriter w;
  w.WriteValue(Value::Object({{"z", Value::List({Value::Int(1), Value::Null()})},
                              {"a", Value::Float(2.5)},
                              {"t", Value::Bool(true)}}));
  // Compact output has no blanks, and object members come out sorted by key although given as z,
  // a, t.
  EXPECT_EQ(w.Text(), R"({"a":2.5,"t":true,"z":[1,null]})");
}

TEST(JsonWriterTest, StringEscapes) {
  struct Case {
    std::string_view text;
    std::string_view json;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"plain", R"("plain")"},
           {"a\"b\\c", R"("a\"b\\c")"},
           {"<a>&", R"("\u003ca\u003e\u0026")"},
           {"\n\r\t\x01\x1f\x7f", "\"\\n\\r\\t\\u0001\\u001f\x7f\""},
           {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
           {"caf\xc3\xa9 \xe5\x90\x8d", "\"caf\xc3\xa9 \xe5\x90\x8d\""},
           {"bad\xff\xc3", R"("bad\ufffd\ufffd")"},
           {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate is not valid UTF-8
       }) {
    // The expected JSON is the trace label, so a failure names its case.
    SCOPED_TRACE(c.json);
    std::string out;
    AppendJsonString(out, c.text);
    EXPECT_EQ(out, c.json);
  }
}

TEST(JsonWriterTest, FloatForm) {
  struct Case {
    double value;
    std::string_view json;
  };
  // The cases sit on both sides of each switch point: 1e20 and 0.000001 stay fixed, 1e21 and 1e-7
  // turn scientific, and 0.0 stays "0".
  for (const Case& c : std::initializer_list<Case>{
           {2.5, "2.5"},
           {3, "3"},
           {1e6, "1000000"},
           {1e20, "100000000000000000000"},
           {1e21, "1e+21"},
           {1.5e300, "1.5e+300"},
           {0.000001, "0.000001"},
           {1e-7, "1e-7"},
           {1.25e-10, "1.25e-10"},
           {-0.1, "-0.1"},
           {0.0, "0"},
       }) {
    SCOPED_TRACE(c.json);
    std::string out;
    AppendJsonFloat(out, c.value);
    EXPECT_EQ(out, c.json);
  }
}

TEST(JsonReaderTest, FindMemberPrefersExactThenIgnoresCase) {
  // The document holds both "name" and "NAME", so looking up "NAME" must return the exact match
  // "b" rather than the case-insensitive "name".
  auto doc = nlohmann::json::parse(R"({"name":"a","NAME":"b","Port":1})");
  ASSERT_NE(FindMember(doc, "NAME"), nullptr);
  EXPECT_EQ(*FindMember(doc, "NAME"), "b");
  EXPECT_EQ(*FindMember(doc, "port"), 1);
  EXPECT_EQ(FindMember(doc, "host"), nullptr);
  // A non-object gives nullptr.
  EXPECT_EQ(FindMember(nlohmann::json::array(), "x"), nullptr);
}

}  // namespace
}  // namespace brevault
