/*
 * Tests CatalogServices over a real temporary data directory by comparing statement results,
 * warnings written to a captured stream and the catalog file on disk. Each test builds the object
 * with Start, which also reloads the catalog into a new memory store, and feeds it parsed SQL
 * through Run. Calling Start again over the same directory stands for a restart. Fault injection
 * is process-wide and is reset after each test, so an armed failure never reaches the next one.
 */
#include "catalog/catalog_services.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "sql/parser.h"
#include "storage/io/fault_injector.h"
#include "storage/io/file.h"
#include "storage/memory_store.h"

namespace brevault::catalog {
namespace {

using storage::FaultInjector;
using storage::FileOp;

// Answers every query with the same rows, or fails.
class FakeRunner : public SelectRunner {
 public:
  // Records each query's text before answering, so a test can check what a view handed the runner
  // even when the answer is an error.
  Result<SelectOutput> RunSelect(const sql::SelectStatement& query) override {
    queries.push_back(query.String());
    if (fail) return NotFoundError("table not found: t");
    // Two columns, one row: a refresh stores Oslo and 3, and a later reload finds the Int column
    // typed "string".
    return SelectOutput{{"city", "n"}, {{Value::Text("Oslo"), Value::Int(3)}}};
  }
  std::vector<std::string> queries;
  bool fail = false;
};

class CatalogServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so after the call the buffer holds the
    // created directory's path.
    std::string pattern = (std::filesystem::temp_directory_path() / "bv_services_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // Cleared before the directory goes, since a fault armed with kForever would otherwise stay
    // armed for the next test in the same process.
    FaultInjector::Instance().Reset();
    std::filesystem::remove_all(dir_);
  }

  // A fresh start over the data directory: a new object, the catalog reloaded.
  std::unique_ptr<CatalogServices> Start() {
    // Cleared so a test sees only the warnings of this start and after it, such as those of the
    // reload.
    out_.str("");
    storage::StorageConfig config;
    config.DataDir = dir_;
    memory_ = std::make_unique<storage::MemoryStorageEngine>(config);
    // No SQL evaluator: these tests create SQL functions but never call one.
    auto services = std::make_unique<CatalogServices>(dir_, nullptr, out_);
    services->LoadPersistedObjects(*memory_);
    return services;
  }

  // Runs one statement of the catalog side.
  static std::string Run(CatalogServices& services, std::string_view sql, SelectRunner* runner = nullptr) {
    auto parsed = sql::ParseSQL(sql);
    if (!parsed) return "parse: " + parsed.error().Message();
    const sql::Node& node = **parsed;
    Status status;
    if (auto* f = dynamic_cast<const sql::CreateFunctionStatement*>(&node)) {
      status = services.CreateFunction(*f);
    } else if (auto* df = dynamic_cast<const sql::DropFunctionStatement*>(&node)) {
      status = services.DropFunction(*df);
    } else if (auto* dv = dynamic_cast<const sql::DropViewStatement*>(&node)) {
      status = services.DropView(*dv);
    } else if (auto* r = dynamic_cast<const sql::RefreshMaterializedViewStatement*>(&node)) {
      status = services.RefreshMaterializedView(*r, *runner);
    } else {
      // Any other node goes to CreateView, which takes the three CREATE VIEW forms and fails for
      // the rest.
      status = services.CreateView(node);
    }
    return status.has_value() ? "ok" : status.error().Message();
  }

  std::string CatalogText() const {
    return storage::ReadFile(dir_ + "/metadata.json").value_or("<missing>");
  }

  std::string dir_;
  std::ostringstream out_;
  std::unique_ptr<storage::MemoryStorageEngine> memory_;
};

TEST_F(CatalogServicesTest, DefinitionsComeBackAfterARestart) {
  FakeRunner runner;
  {
    // This object is destroyed at the end of the block, so the second Start finds only what
    // reached metadata.json.
    auto services = Start();
    EXPECT_EQ(Run(*services, "CREATE VIEW v AS SELECT * FROM t"), "ok");
    EXPECT_EQ(Run(*services, "CREATE MATERIALIZED VIEW sales.mv TO totals AS SELECT city FROM t"), "ok");
    EXPECT_EQ(Run(*services, "REFRESH MATERIALIZED VIEW sales.mv", &runner), "ok");
    EXPECT_EQ(Run(*services, "CREATE FUNCTION add_tax AS SQL '$1 * 1.2' RETURNS Float64 "
                             "ARGUMENTS (price Float64)"), "ok");
    EXPECT_EQ(Run(*services, "CREATE FUNCTION sales.f AS HTTP 'http://127.0.0.1:1/f' METHOD GET"), "ok");
    // Three table entries: one for the memory store (empty database) and two in database shop.
    ASSERT_TRUE(services->PersistTable("", storage::TableSchema("mem")).has_value());
    ASSERT_TRUE(services->PersistTable("shop", storage::TableSchema("mem")).has_value());
    ASSERT_TRUE(services->PersistTable("shop", storage::TableSchema("disk")).has_value());
  }
  auto services = Start();
  // An empty output means every entry was reloaded without a warning.
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(services->Views().GetView("default", "v").value()->QueryText, "SELECT * FROM t");
  auto mv = services->Views().GetView("sales", "mv").value();
  EXPECT_EQ(mv->TargetTable, "totals");
  ASSERT_NE(mv->Data, nullptr);
  EXPECT_EQ(mv->Data->Rows.size(), 1u);
  // Column n held an Int, yet the refresh stored every column as "string".
  EXPECT_EQ(mv->Data->Schema->Columns[1]->DataType, "string");
  EXPECT_EQ(services->Functions().GetUDF("default", "add_tax").value()->Arguments[0].Type, "FLOAT64");
  auto http = services->Functions().GetUDF("sales", "f").value();
  EXPECT_EQ(http->HTTPMethod, "GET");
  EXPECT_EQ(http->HTTPTimeout, std::chrono::seconds(5));
  // Only the memory store's table is made again; the database's tables are the disk's.
  EXPECT_EQ(memory_->ListTables().value(), std::vector<std::string>{"mem"});
  EXPECT_EQ(services->Catalog()->ListTables().size(), 3u);
}

TEST_F(CatalogServicesTest, IfExistsAndIfNotExists) {
  auto services = Start();
  EXPECT_EQ(Run(*services, "CREATE FUNCTION f AS SQL '1'"), "ok");
  // Without IF NOT EXISTS a second definition fails with the manager's message unchanged.
  EXPECT_EQ(Run(*services, "CREATE FUNCTION f AS SQL '2'"), "UDF default.f already exists");
  EXPECT_EQ(Run(*services, "CREATE FUNCTION IF NOT EXISTS f AS SQL '2'"), "ok");
  EXPECT_EQ(services->Functions().GetUDF("default", "f").value()->SQLExpression, "1");
  EXPECT_EQ(Run(*services, "DROP FUNCTION f"), "ok");
  EXPECT_EQ(Run(*services, "DROP FUNCTION f"), "UDF default.f not found");
  EXPECT_EQ(Run(*services, "DROP FUNCTION IF EXISTS f"), "ok");
  EXPECT_EQ(Run(*services, "DROP FUNCTION IF EXISTS nowhere.f"), "ok");

  EXPECT_EQ(Run(*services, "CREATE VIEW v AS SELECT 1"), "ok");
  EXPECT_EQ(Run(*services, "CREATE LIVE VIEW v AS SELECT 2"), "view default.v already exists");
  // The direct overload with if_not_exists set succeeds over the existing view, even with an empty
  // database name.
  EXPECT_TRUE(services->CreateView("", "v", "SELECT 2", ViewType::ViewTypeNormal, "", true).has_value());
  for (std::string_view sql : {"CREATE VIEW IF NOT EXISTS v AS SELECT 3",
                               "CREATE MATERIALIZED VIEW IF NOT EXISTS v AS SELECT 3",
                               "CREATE LIVE VIEW IF NOT EXISTS v AS SELECT 3"}) {
    // Each kind of CREATE VIEW with IF NOT EXISTS succeeds over the normal view v, and none
    // replaces its query.
    EXPECT_EQ(Run(*services, sql), "ok") << sql;
  }
  EXPECT_EQ(services->Views().GetView("default", "v").value()->QueryText, "SELECT 1");
  // DROP MATERIALIZED VIEW removes the normal view v: the drop does not look at the view's kind.
  EXPECT_EQ(Run(*services, "DROP MATERIALIZED VIEW v"), "ok");
  EXPECT_EQ(Run(*services, "DROP VIEW v"), "view default.v not found");
  EXPECT_EQ(Run(*services, "DROP VIEW IF EXISTS v"), "ok");
  EXPECT_EQ(CatalogText().find("\"Name\": \"v\""), std::string::npos);
}

TEST_F(CatalogServicesTest, Refresh) {
  auto services = Start();
  FakeRunner runner;
  // The view manager's error becomes the cause: no view was ever made, so not even database
  // default exists.
  EXPECT_EQ(Run(*services, "REFRESH MATERIALIZED VIEW mv", &runner),
            "materialized view default.mv not found: database default not found");
  EXPECT_EQ(Run(*services, "CREATE VIEW v AS SELECT a FROM t"), "ok");
  EXPECT_EQ(Run(*services, "REFRESH MATERIALIZED VIEW v", &runner), "default.v is not a materialized view");
  EXPECT_EQ(Run(*services, "CREATE MATERIALIZED VIEW mv AS SELECT a FROM t"), "ok");
  runner.fail = true;
  // The runner's error is appended as the cause, and the view keeps no Data from the failed run.
  EXPECT_EQ(Run(*services, "REFRESH MATERIALIZED VIEW mv", &runner),
            "failed to refresh materialized view: table not found: t");
  EXPECT_EQ(services->Views().GetView("default", "mv").value()->Data, nullptr);
}

TEST_F(CatalogServicesTest, SelectingFromViews) {
  auto services = Start();
  FakeRunner runner;
  EXPECT_EQ(Run(*services, "CREATE VIEW v AS SELECT city FROM t"), "ok");
  EXPECT_EQ(Run(*services, "CREATE MATERIALIZED VIEW mv AS SELECT city FROM t"), "ok");
  EXPECT_EQ(Run(*services, "CREATE VIEW shop.only_here AS SELECT city FROM t"), "ok");
  EXPECT_EQ(services->FindView("", "nothing"), nullptr);
  // With no current database only "default" is searched, so shop's view stays hidden.
  EXPECT_EQ(services->FindView("", "only_here"), nullptr);
  ASSERT_NE(services->FindView("shop", "only_here"), nullptr);
  // Searched in shop first, then in "default", where v lives.
  ASSERT_NE(services->FindView("shop", "v"), nullptr);  // "default" as well

  auto rows = services->ViewRows(*services->FindView("", "v"), runner);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->RowCount, 1);
  EXPECT_EQ(runner.queries.back(), "SELECT city FROM t");

  // A materialized view shows its last refresh: nothing before the first.
  rows = services->ViewRows(*services->FindView("", "mv"), runner);
  ASSERT_TRUE(rows.has_value());
  // Before the first refresh a materialized view has no rows, though its schema has two columns.
  EXPECT_EQ(rows->RowCount, 0);
  EXPECT_EQ(rows->Schema->Columns.size(), 2u);
  EXPECT_EQ(Run(*services, "REFRESH MATERIALIZED VIEW mv", &runner), "ok");
  rows = services->ViewRows(*services->FindView("", "mv"), runner);
  EXPECT_EQ(rows->RowCount, 1);
}

TEST_F(CatalogServicesTest, DefinitionsThatCannotBeWrittenAreNotMade) {
  auto services = Start();
  EXPECT_EQ(Run(*services, "CREATE FUNCTION kept AS SQL '1'"), "ok");
  std::string before = CatalogText();
  auto& faults = FaultInjector::Instance();
  // From the first rename of metadata.json on, every rename fails with EIO until Reset.
  faults.FailNth(FileOp::FileOpRename, 1, EIO, "metadata.json", FaultInjector::kForever);

  std::string view = Run(*services, "CREATE VIEW v AS SELECT 1");
  // The statement fails with the catalog file's own error, the rename step named first.
  EXPECT_TRUE(view.starts_with("renaming metadata file: ")) << view;
  EXPECT_FALSE(services->Views().GetView("default", "v").has_value());
  EXPECT_TRUE(Run(*services, "CREATE FUNCTION f AS SQL '1'").starts_with("renaming metadata file: "));
  EXPECT_FALSE(services->Functions().GetUDF("default", "f").has_value());
  EXPECT_FALSE(services->PersistTable("", storage::TableSchema("t")).has_value());
  std::string out = out_.str();
  // Each failure printed its warning; the later ones start on a new line because every warning
  // ends with a newline.
  EXPECT_TRUE(out.starts_with("Warning: Failed to persist view default.v: renaming metadata file: ")) << out;
  EXPECT_NE(out.find("\nWarning: Failed to persist function default.f: renaming metadata file: "),
            std::string::npos);
  EXPECT_NE(out.find("\nWarning: Failed to persist table t: renaming metadata file: "), std::string::npos);

  faults.Reset();
  // The failed writes left the catalog file exactly as it was before them.
  EXPECT_EQ(CatalogText(), before);
  EXPECT_EQ(Run(*services, "CREATE VIEW v AS SELECT 1"), "ok");
  EXPECT_EQ(services->Catalog()->ListFunctions("").size(), 1u);
}

TEST_F(CatalogServicesTest, CorruptCatalogIsNeverWrittenOver) {
  // A catalog file cut off inside the views array, which cannot be parsed.
  ASSERT_TRUE(storage::WriteFileAtomically(dir_ + "/metadata.json", "{\"views\": [").has_value());
  auto services = Start();
  EXPECT_TRUE(out_.str().starts_with(
      "Warning: Failed to initialize persistence manager: unmarshaling metadata: "))
      << out_.str();
  // Unreadable at start, the catalog is left out and the object runs with none.
  EXPECT_EQ(services->Catalog(), nullptr);
  EXPECT_EQ(Run(*services, "CREATE FUNCTION f AS SQL '1'"), "ok");
  EXPECT_TRUE(services->Functions().GetUDF("default", "f").has_value());
  EXPECT_EQ(CatalogText(), "{\"views\": [");
}

TEST_F(CatalogServicesTest, ReloadGoesOnPastBrokenEntries) {
  // Two entries named t (the second fails as the file exists), a view whose query does not parse,
  // a view of unknown type 9, an executable function with a missing tool, a function of unknown
  // type 7 and one good SQL function.
  ASSERT_TRUE(storage::WriteFileAtomically(dir_ + "/metadata.json", R"({
    "tables": [{"Name": "t", "Columns": []}, {"Name": "t", "Database": "", "Columns": []}],
    "views": [{"Name": "bad", "Database": "default", "QueryText": "SELEC 1"},
              {"Name": "good", "Database": "default", "QueryText": "SELECT 1", "Type": 9}],
    "functions": [{"Name": "x", "Database": "default", "Type": 1, "Executable": "bv-no-such-tool"},
                  {"Name": "odd", "Database": "default", "Type": 7},
                  {"Name": "s", "Database": "default", "Type": 0, "SQLExpression": "1"}]
  })").has_value());
  auto services = Start();
  std::string out = out_.str();
  EXPECT_NE(out.find("Warning: Failed to recreate table t: file already exists\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Warning: Failed to recreate view default.bad: parse view query error: "),
            std::string::npos);
  EXPECT_NE(out.find("Warning: Failed to recreate function default.x: executable bv-no-such-tool not found: "),
            std::string::npos);
  // The unknown type 9 reloads as a normal view.
  EXPECT_EQ(services->Views().GetView("default", "good").value()->Type, ViewType::ViewTypeNormal);
  EXPECT_TRUE(services->Functions().GetUDF("default", "s").has_value());
  EXPECT_FALSE(services->Functions().GetUDF("default", "odd").has_value());
}

}  // namespace
}  // namespace brevault::catalog
