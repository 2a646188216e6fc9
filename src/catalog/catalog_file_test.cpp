/*
 * Tests the catalog file codec: the exact text of an empty catalog, and a round trip of a catalog
 * holding one table, one materialized view with data and one HTTP function. Further tests cover
 * lenient reading of odd member case, nulls and unknown members, rejection of members of the wrong
 * JSON kind, and the write failure for a NaN cell. FullCatalog builds the round-trip fixture, and
 * Encode wraps EncodeMetadata, flagging a failure and returning an empty string for it.
 */
#include "catalog/catalog_file.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace brevault::catalog {
namespace {

// One nullable string column named city, enough to give both the table and the view data a
// non-empty Columns array.
std::shared_ptr<storage::TableSchema> Schema(std::string name) {
  auto schema = std::make_shared<storage::TableSchema>(std::move(name));
  schema->Columns.push_back(std::make_shared<storage::ColumnDef>(
      storage::ColumnDef{"city", "string", true, ""}));
  return schema;
}

Metadata FullCatalog() {
  Metadata metadata;
  metadata.Tables.push_back({"shop", Schema("orders")});
  auto view = std::make_shared<View>();
  view->Name = "totals";
  view->Database = "sales";
  view->Type = ViewType::ViewTypeMaterialized;
  // A fractional second and a nonzero offset, so the time text checked below carries both.
  view->CreatedAt = {1765791727, 120000000, 3600};
  view->LastUpdated = {1765791728, 0, 0};
  view->QueryText = "SELECT city FROM orders";
  view->TargetTable = "t";
  view->TargetDatabase = "sales";
  view->Data = std::make_shared<storage::SimpleTable>(Schema("totals"));
  view->Data->Rows = {{Value::Text("Oslo"), Value::Float(2.5), Value::Null(), Value::Bool(true)}};
  view->Data->RowCount = 1;
  metadata.Views.push_back(view);
  auto udf = std::make_shared<UDF>();
  udf->Name = "score";
  udf->Database = "default";
  udf->CreatedAt = {1765791727, 1, 0};
  udf->UpdatedAt = {1765791727, 2, 0};
  udf->Type = UDFType::UDFTypeHTTP;
  udf->HTTPURL = "http://127.0.0.1:1/score?a=1&b=2";
  udf->HTTPMethod = "POST";
  udf->HTTPTimeout = kDefaultHTTPTimeout;
  // A default of Value() is written as null and read back as an absent default, so re-encoding
  // still matches.
  udf->Arguments = {{"x", "FLOAT64", Value()}};
  udf->ReturnType = "FLOAT64";
  udf->Version = "1.0";
  metadata.Functions.push_back(udf);
  return metadata;
}

std::string Encode(const Metadata& metadata) {
  auto text = EncodeMetadata(metadata);
  EXPECT_TRUE(text.has_value()) << text.error().Message();
  return text.value_or("");
}

TEST(CatalogFileTest, EmptyCatalog) {
  // Empty arrays are written as [], the indentation is two blanks and there is no final newline.
  EXPECT_EQ(Encode(Metadata{}), "{\n  \"tables\": [],\n  \"views\": [],\n  \"functions\": []\n}");
}

TEST(CatalogFileTest, EveryRecordReadsBackAsWritten) {
  std::string text = Encode(FullCatalog());
  EXPECT_NE(text.find("\"HTTPURL\": \"http://127.0.0.1:1/score?a=1\\u0026b=2\""), std::string::npos);
  EXPECT_NE(text.find("\"HTTPTimeout\": 5000000000"), std::string::npos);
  EXPECT_NE(text.find("\"CreatedAt\": \"2025-12-15T10:42:07.12+01:00\""), std::string::npos);
  EXPECT_NE(text.find("\"Type\": 1"), std::string::npos);

  Metadata read;
  auto decoded = DecodeMetadata(text, read);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
  ASSERT_EQ(read.Tables.size(), 1u);
  EXPECT_EQ(read.Tables[0].Database, "shop");
  ASSERT_EQ(read.Views.size(), 1u);
  // Query is not part of the file, so a decoded view has none.
  EXPECT_EQ(read.Views[0]->Query, nullptr);
  ASSERT_NE(read.Views[0]->Data, nullptr);
  EXPECT_EQ(read.Views[0]->Data->Rows[0][1], Value::Float(2.5));
  // Re-encoding the decoded catalog must reproduce the text byte for byte.
  EXPECT_EQ(Encode(read), text);
}

TEST(CatalogFileTest, ReadingIsLenient) {
  // Other letter case, unknown members, a file without the table's "Database", integers in
  // rows, null lists and null list elements.
  std::string text = R"({
    "Tables": [{"NAME": "users", "columns": [{"name": "id", "datatype": "Int64"}]}, null],
    "VIEWS": [{"name": "v", "Query": {"anything": 1}, "Type": 2,
               "Data": {"Rows": [[1, "a", null]], "RowCount": 1}, "Subscribers": null}],
    "functions": null,
    "extra": true
  })";
  Metadata read;
  // A function placed here before decoding shows that "functions": null empties the list.
  read.Functions.push_back(std::make_shared<UDF>());
  auto decoded = DecodeMetadata(text, read);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
  ASSERT_EQ(read.Tables.size(), 1u);
  EXPECT_EQ(read.Tables[0].Database, "");
  EXPECT_EQ(read.Tables[0].Schema->Name, "users");
  EXPECT_EQ(read.Tables[0].Schema->Columns[0]->DataType, "Int64");
  ASSERT_EQ(read.Views.size(), 1u);
  EXPECT_EQ(read.Views[0]->Type, ViewType::ViewTypeLive);
  // The integer 1 in Rows reads back as a float.
  EXPECT_EQ(read.Views[0]->Data->Rows[0][0], Value::Float(1));
  EXPECT_EQ(read.Views[0]->CreatedAt.ToRfc3339(), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(read.Functions.empty());

  // A member that is missing leaves the list as it was.
  Metadata kept;
  kept.Functions.push_back(std::make_shared<UDF>());
  ASSERT_TRUE(DecodeMetadata(R"({"tables": []})", kept).has_value());
  EXPECT_EQ(kept.Functions.size(), 1u);
}

TEST(CatalogFileTest, WrongKindsFailTheRead) {
  // Each text fails for one reason: invalid JSON, a non-object root, a non-array list, a string or
  // fractional Type, an unparsable time, an array of Subscribers, a non-array row, a string
  // timeout, a number for a boolean or a string, and a number Database.
  for (std::string_view text : {
           R"(not json)",
           R"([])",
           R"({"tables": {}})",
           R"({"views": [{"Type": "0"}]})",
           R"({"views": [{"Type": 1.5}]})",
           R"({"views": [{"CreatedAt": "yesterday"}]})",
           R"({"views": [{"Subscribers": []}]})",
           R"({"views": [{"Data": {"Rows": [1]}}]})",
           R"({"functions": [{"HTTPTimeout": "5s"}]})",
           R"({"functions": [{"IsVariadic": 0}]})",
           R"({"functions": [{"Arguments": [{"Name": 1}]}]})",
           R"({"tables": [{"Name": "t", "Database": 3}]})",
       }) {
    SCOPED_TRACE(text);
    Metadata read;
    EXPECT_FALSE(DecodeMetadata(text, read).has_value());
  }
}

TEST(CatalogFileTest, FloatsJsonCannotCarryFailTheWrite) {
  Metadata metadata = FullCatalog();
  // A NaN cell in the view's rows makes the whole encode fail, with the value named in the
  // message.
  metadata.Views[0]->Data->Rows[0][1] = Value::Float(std::numeric_limits<double>::quiet_NaN());
  auto text = EncodeMetadata(metadata);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().Message(), "unsupported value: NaN");
}

}  // namespace
}  // namespace brevault::catalog
