/*
 * Tests ViewManager: one record per database and name, the rule that a query must parse as a
 * SELECT, materialized views with and without an executor, drop and lookup errors, restoring
 * stored records, and the names of view types. FakeExecutor ignores its query and either fails or
 * returns a table with one column and one row, so the tests can show what CreateView keeps from a
 * result.
 */
#include "catalog/view_manager.h"

#include <gtest/gtest.h>

namespace brevault::catalog {
namespace {

// Success maps to "<ok>", so one comparison covers both outcomes.
std::string ErrorOf(const Status& status) {
  return status.has_value() ? "<ok>" : status.error().Message();
}

class FakeExecutor : public ViewQueryExecutor {
 public:
  Result<std::shared_ptr<storage::SimpleTable>> ExecuteSelect(const sql::SelectStatement&) override {
    // This message reappears after the "execute view query error: " prefix in MaterializedViews.
    if (fail) return NotFoundError("table not found: t");
    auto schema = std::make_shared<storage::TableSchema>("result");
    schema->Columns.push_back(std::make_shared<storage::ColumnDef>(
        storage::ColumnDef{"city", "string", true, ""}));
    auto table = std::make_shared<storage::SimpleTable>(schema);
    // The row is there so the test can show that creation keeps the schema but drops the rows.
    table->Rows.push_back({Value::Text("Oslo")});
    table->RowCount = 1;
    return table;
  }
  bool fail = false;
};

TEST(ViewManagerTest, CreateRegistersOneRecordPerDatabaseAndName) {
  ViewManager views;
  // A live view given a target table "x": the target is dropped because the view is not
  // materialized.
  ASSERT_EQ(ErrorOf(views.CreateView("default", "v", "SELECT * FROM t", ViewType::ViewTypeLive, "x")),
            "<ok>");
  auto view = views.GetView("default", "v");
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ((*view)->QueryText, "SELECT * FROM t");
  ASSERT_NE((*view)->Query, nullptr);
  // Query is parsed from QueryText and renders back to the same text.
  EXPECT_EQ((*view)->Query->String(), "SELECT * FROM t");
  EXPECT_EQ((*view)->Type, ViewType::ViewTypeLive);
  EXPECT_EQ((*view)->TargetTable, "");
  EXPECT_TRUE((*view)->Subscribers.empty());
  EXPECT_TRUE((*view)->IsPersisted);
  // Two lookups return the same object, not copies.
  EXPECT_EQ(views.GetView("default", "v")->get(), view->get());

  // A duplicate name is rejected even when its query differs.
  auto again = views.CreateView("default", "v", "SELECT a FROM t", ViewType::ViewTypeNormal, "");
  EXPECT_EQ(ErrorOf(again), "view default.v already exists");
  EXPECT_EQ(again.error().Code(), ErrorCode::ErrorCodeAlreadyExists);
  EXPECT_EQ(ErrorOf(views.CreateView("sales", "v", "SELECT * FROM t", ViewType::ViewTypeNormal, "")),
            "<ok>");
}

TEST(ViewManagerTest, QueryMustParseAsASelect) {
  ViewManager views;
  // INSERT parses but is not a SELECT, so the type check rejects it rather than the parser.
  EXPECT_EQ(ErrorOf(views.CreateView("d", "v", "INSERT INTO t VALUES (1)", ViewType::ViewTypeNormal, "")),
            "view query must be a SELECT statement");
  EXPECT_EQ(ErrorOf(views.CreateView("d", "v", "SHOW TABLES", ViewType::ViewTypeNormal, "")),
            "view query must be a SELECT statement");
  // Only the prefix is compared; the parser's own message follows it.
  EXPECT_TRUE(ErrorOf(views.CreateView("d", "v", "SELECT FROM WHERE", ViewType::ViewTypeNormal, ""))
                  .starts_with("parse view query error: "));
  // Creations that failed their query checks made no database.
  EXPECT_EQ(ErrorOf(views.DropView("d", "v")), "database d not found");
}

TEST(ViewManagerTest, MaterializedViews) {
  ViewManager plain;
  // With no executor, the target is kept and TargetDatabase is the view's own database, but Schema
  // and Data stay null.
  ASSERT_EQ(ErrorOf(plain.CreateView("sales", "mv", "SELECT city FROM t",
                                     ViewType::ViewTypeMaterialized, "totals")),
            "<ok>");
  auto view = *plain.GetView("sales", "mv");
  EXPECT_EQ(view->TargetTable, "totals");
  EXPECT_EQ(view->TargetDatabase, "sales");
  EXPECT_EQ(view->Schema, nullptr);
  EXPECT_EQ(view->Data, nullptr);

  FakeExecutor executor;
  ViewManager with_executor(&executor);
  // With an executor, Data carries the result's schema but none of its rows, even though the fake
  // returned one row.
  ASSERT_EQ(ErrorOf(with_executor.CreateView("d", "mv", "SELECT city FROM t",
                                             ViewType::ViewTypeMaterialized, "")),
            "<ok>");
  view = *with_executor.GetView("d", "mv");
  ASSERT_NE(view->Data, nullptr);
  EXPECT_EQ(view->Data->Schema->Columns[0]->Name, "city");
  EXPECT_TRUE(view->Data->Rows.empty());
  EXPECT_EQ(view->Data->RowCount, 0);

  executor.fail = true;
  // The executor's error is wrapped with the prefix, and no view is registered.
  EXPECT_EQ(ErrorOf(with_executor.CreateView("e", "mv", "SELECT city FROM t",
                                             ViewType::ViewTypeMaterialized, "")),
            "execute view query error: table not found: t");
  // The database "e" exists after the failure, so the message names the view rather than the
  // database.
  EXPECT_EQ(ErrorOf(with_executor.DropView("e", "mv")), "view e.mv not found");
}

TEST(ViewManagerTest, DropAndGetErrors) {
  ViewManager views;
  // Before any creation, even the default database is unknown.
  auto missing = views.GetView("default", "v");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "database default not found");
  EXPECT_EQ(missing.error().Code(), ErrorCode::ErrorCodeNotFound);
  ASSERT_EQ(ErrorOf(views.CreateView("default", "v", "SELECT 1", ViewType::ViewTypeNormal, "")), "<ok>");
  // The database is known now, so a missing name gets the view message.
  EXPECT_EQ(ErrorOf(views.DropView("default", "w")), "view default.w not found");
  EXPECT_EQ(ErrorOf(views.DropView("default", "v")), "<ok>");
  // A second drop of the same view fails with the view message.
  EXPECT_EQ(ErrorOf(views.DropView("default", "v")), "view default.v not found");
}

TEST(ViewManagerTest, RestoreKeepsTheStoredRecord) {
  auto stored = std::make_shared<View>();
  stored->Name = "mv";
  stored->Database = "default";
  stored->Type = ViewType::ViewTypeMaterialized;
  // A fixed creation time, so the test can check that restoring keeps it.
  stored->CreatedAt = {1765791727, 0, 0};
  stored->QueryText = "SELECT a FROM t";
  stored->Data = std::make_shared<storage::SimpleTable>();
  ViewManager views;
  std::string ignored;
  // The text parses whole, so `ignored` stays empty.
  ASSERT_EQ(ErrorOf(views.RestoreView(stored, ignored)), "<ok>");
  EXPECT_EQ(ignored, "");
  auto view = *views.GetView("default", "mv");
  // The restored record is the caller's object itself.
  EXPECT_EQ(view.get(), stored.get());
  ASSERT_NE(view->Query, nullptr);
  EXPECT_EQ(view->CreatedAt.seconds, 1765791727);

  auto broken = std::make_shared<View>();
  broken->Name = "bad";
  broken->QueryText = "SELEC 1";
  // Neither parse yields a SELECT with a dropped rest, so the strict parse error is returned.
  EXPECT_TRUE(ErrorOf(views.RestoreView(broken, ignored)).starts_with("parse view query error: "));

  // Earlier versions stored texts whose end was ignored; they still load, and say so.
  auto trailing = std::make_shared<View>();
  trailing->Name = "old";
  trailing->Database = "default";
  // The strict parser rejects the WHERE after LIMIT; the lenient parse stops before it.
  trailing->QueryText = "SELECT a FROM t LIMIT 1 WHERE a = 1";
  ASSERT_EQ(ErrorOf(views.RestoreView(trailing, ignored)), "<ok>");
  // The reported text is the error a new CREATE VIEW with this query would get.
  EXPECT_EQ(ignored, "unexpected token after statement: Token(Keyword, \"WHERE\", 1:25)");
  // Query holds only the part before the ignored rest.
  EXPECT_EQ(trailing->Query->String(), "SELECT a FROM t LIMIT 1");
}

TEST(ViewManagerTest, TypeNames) {
  EXPECT_EQ(ViewTypeName(ViewType::ViewTypeNormal), "Normal");
  EXPECT_EQ(ViewTypeName(ViewType::ViewTypeMaterialized), "Materialized");
  EXPECT_EQ(ViewTypeName(ViewType::ViewTypeLive), "Live");
  // A number outside the enumerators is named "Unknown".
  EXPECT_EQ(ViewTypeName(static_cast<ViewType>(7)), "Unknown");
}

}  // namespace
}  // namespace brevault::catalog
