/*
 * Tests PersistenceManager against a real temporary directory. Each test gets a fresh mkdtemp root
 * whose "data" subdirectory is left for the manager to create. TearDown resets the process-wide
 * FaultInjector and removes the root. Helpers open managers on that directory, read or atomically
 * write metadata.json directly, and build small tables, views and functions. The cases cover the
 * exact file format, round trips through a new manager, identity and ordering, errors on
 * construction and drop, and that a failed or interrupted write leaves both the old file and the
 * old memory.
 */
#include "catalog/persistence_manager.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "catalog/udf_manager.h"
#include "catalog/view_manager.h"
#include "storage/io/fault_injector.h"
#include "storage/io/file.h"

namespace brevault::catalog {
namespace {

using storage::FaultInjector;
using storage::FileOp;

class PersistenceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "bv_catalog_XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so pattern becomes the path of the created directory.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // Not created here, so New has to create it, as the first step of every test that opens a
    // manager.
    dir_ = root_ + "/data";
  }
  void TearDown() override {
    // The injector is one shared instance, and resetting it keeps an armed fault or recording from
    // carrying into the next test.
    FaultInjector::Instance().Reset();
    std::filesystem::remove_all(root_);
  }

  std::unique_ptr<PersistenceManager> Open() {
    auto manager = NewPersistenceManager(dir_);
    // Uses EXPECT, since ASSERT can only be used in functions returning void. Callers get nullptr
    // on failure and check it themselves.
    EXPECT_TRUE(manager.has_value()) << manager.error().Message();
    return manager ? std::move(*manager) : nullptr;
  }
  std::string Path() const { return dir_ + "/metadata.json"; }
  // A missing or unreadable file reads as "<missing>", so a comparison simply fails and shows that
  // text.
  std::string Read() const { return storage::ReadFile(Path()).value_or("<missing>"); }
  void Write(std::string_view text) const {
    ASSERT_TRUE(storage::CreateDirs(dir_).has_value());
    // Puts content in place without the manager, such as the corrupt text used in the refusal
    // tests.
    ASSERT_TRUE(storage::WriteFileAtomically(Path(), text).has_value());
  }

  static std::shared_ptr<storage::TableSchema> Table(std::string name) {
    // Gives every test table one non-null Int64 column named id.
    auto schema = std::make_shared<storage::TableSchema>(std::move(name));
    schema->Columns.push_back(std::make_shared<storage::ColumnDef>(
        storage::ColumnDef{"id", "Int64", false, ""}));
    return schema;
  }
  static std::shared_ptr<View> MakeView(std::string database, std::string name) {
    auto view = std::make_shared<View>();
    view->Database = std::move(database);
    view->Name = std::move(name);
    view->QueryText = "SELECT * FROM t";
    return view;
  }
  static std::shared_ptr<UDF> MakeFunction(std::string database, std::string name) {
    auto udf = std::make_shared<UDF>();
    udf->Database = std::move(database);
    udf->Name = std::move(name);
    udf->SQLExpression = "$1 + 1";
    return udf;
  }
  // Qualified names let order and identity be checked in a single vector comparison.
  static std::vector<std::string> Names(const std::vector<std::shared_ptr<View>>& views) {
    std::vector<std::string> out;
    for (const auto& v : views) out.push_back(v->Database + "." + v->Name);
    return out;
  }

  std::string root_;
  std::string dir_;
};

constexpr std::string_view kExampleFile = R"json({
  "tables": [
    {
      "Name": "users",
      "Database": "",
      "Columns": [
        {
          "Name": "id",
          "DataType": "Int64",
          "Nullable": false,
          "Default": ""
        },
        {
          "Name": "name",
          "DataType": "String",
          "Nullable": true,
          "Default": ""
        },
        {
          "Name": "age",
          "DataType": "Int64",
          "Nullable": true,
          "Default": ""
        }
      ]
    }
  ],
  "views": [
    {
      "Name": "adults",
      "Database": "default",
      "Type": 0,
      "CreatedAt": "<time>",
      "LastUpdated": "<time>",
      "QueryText": "SELECT * FROM users WHERE (age \u003e 18)",
      "TargetTable": "",
      "TargetDatabase": "",
      "Schema": null,
      "Data": null,
      "Subscribers": {},
      "IsPersisted": true,
      "Comment": ""
    }
  ],
  "functions": [
    {
      "Name": "add_tax",
      "Database": "default",
      "Description": "",
      "CreatedAt": "<time>",
      "UpdatedAt": "<time>",
      "Type": 0,
      "SQLExpression": "$1 * 1.2",
      "Executable": "",
      "HTTPURL": "",
      "HTTPMethod": "",
      "HTTPTimeout": 0,
      "Arguments": [
        {
          "Name": "price",
          "Type": "FLOAT64",
          "Default": null
        }
      ],
      "ReturnType": "FLOAT64",
      "IsVariadic": false,
      "IsPersisted": true,
      "Language": "SQL",
      "Version": "1.0",
      "Comment": ""
    }
  ]
})json";

TEST_F(PersistenceManagerTest, WritesTheCatalogFileExactly) {
  auto catalog = Open();
  ASSERT_NE(catalog, nullptr);
  auto users = std::make_shared<storage::TableSchema>("users");
  // Three columns matching the users entry of kExampleFile, in the same order.
  for (auto [name, type, nullable] : {std::tuple{"id", "Int64", false}, {"name", "String", true},
                                      {"age", "Int64", true}}) {
    users->Columns.push_back(
        std::make_shared<storage::ColumnDef>(storage::ColumnDef{name, type, nullable, ""}));
  }
  // An empty database string is stored as it is and appears as "Database": "" in the file.
  ASSERT_TRUE(catalog->SaveTable("", users).has_value());

  ViewManager views;
  ASSERT_TRUE(views.CreateView("default", "adults", "SELECT * FROM users WHERE (age > 18)",
                               ViewType::ViewTypeNormal, "")
                  .has_value());
  // The view comes from a real ViewManager, so its fields, timestamps included, carry the values
  // that manager sets.
  ASSERT_TRUE(catalog->SaveView(*views.GetView("default", "adults")).has_value());

  UDFManager functions;
  ASSERT_TRUE(functions.CreateSQLUDF("default", "add_tax", "$1 * 1.2", {{"price", "FLOAT64", {}}},
                                     "FLOAT64")
                  .has_value());
  // Likewise, the function comes from a real UDFManager, so its stored form matches what the
  // engine produces.
  ASSERT_TRUE(catalog->SaveFunction(*functions.GetUDF("default", "add_tax")).has_value());

  std::string text = Read();
  // Matches a time as ToRfc3339 writes it: an optional fraction of 1 to 9 digits, then Z or a
  // +HH:MM or -HH:MM offset.
  static const std::regex kTime(
      R"re("(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d))")re");
  EXPECT_EQ(std::regex_replace(text, kTime, "\"<time>\""), kExampleFile);
  // The rename leaves no temp file behind.
  EXPECT_FALSE(storage::PathExists(Path() + ".tmp"));
}

TEST_F(PersistenceManagerTest, FreshDirectoryHasNoFileUntilClose) {
  auto catalog = Open();
  ASSERT_NE(catalog, nullptr);
  // Opening a fresh directory writes nothing.
  EXPECT_FALSE(storage::PathExists(Path()));
  ASSERT_TRUE(catalog->Close().has_value());
  // Close on an empty catalog writes all three lists, each empty.
  EXPECT_EQ(Read(), "{\n  \"tables\": [],\n  \"views\": [],\n  \"functions\": []\n}");
}

TEST_F(PersistenceManagerTest, DefinitionsComeBackInANewManager) {
  auto catalog = Open();
  ASSERT_TRUE(catalog->SaveTable("shop", Table("orders")).has_value());
  auto view = MakeView("default", "v");
  // A materialized view with stored rows checks that Data survives the round trip, not only the
  // definition.
  view->Type = ViewType::ViewTypeMaterialized;
  view->CreatedAt = Timestamp::Now();
  view->Data = std::make_shared<storage::SimpleTable>(Table("v"));
  view->Data->Rows.push_back({Value::Text("7")});
  view->Data->RowCount = 1;
  ASSERT_TRUE(catalog->SaveView(view).has_value());
  ASSERT_TRUE(catalog->SaveFunction(MakeFunction("sales", "f")).has_value());
  std::string written = Read();

  auto reopened = Open();
  ASSERT_NE(reopened, nullptr);
  ASSERT_EQ(reopened->ListTables().size(), 1u);
  EXPECT_EQ(reopened->ListTables()[0].Database, "shop");
  auto views = reopened->ListViews("");
  ASSERT_EQ(views.size(), 1u);
  // CreatedAt comes back equal in every field, including the local offset that Now recorded.
  EXPECT_EQ(views[0]->CreatedAt, view->CreatedAt);
  // Query does not come back from the file and stays null.
  EXPECT_EQ(views[0]->Query, nullptr);
  EXPECT_EQ(views[0]->Data->Rows[0][0], Value::Text("7"));
  ASSERT_EQ(reopened->ListFunctions("sales").size(), 1u);
  EXPECT_EQ(reopened->ListFunctions("sales")[0]->SQLExpression, "$1 + 1");
  ASSERT_TRUE(reopened->Close().has_value());
  // Writing back what was read gives the same bytes, so reading and writing are inverse on this
  // content.
  EXPECT_EQ(Read(), written);
}

TEST_F(PersistenceManagerTest, SavingReplacesInPlaceAndIdentityIncludesTheDatabase) {
  auto catalog = Open();
  ASSERT_TRUE(catalog->SaveView(MakeView("default", "a")).has_value());
  ASSERT_TRUE(catalog->SaveView(MakeView("sales", "a")).has_value());
  ASSERT_TRUE(catalog->SaveView(MakeView("default", "b")).has_value());
  auto replacement = MakeView("default", "a");
  replacement->Comment = "new";
  // Replacing default.a keeps it in first place instead of moving it to the end.
  ASSERT_TRUE(catalog->SaveView(replacement).has_value());
  EXPECT_EQ(Names(catalog->ListViews("")),
            (std::vector<std::string>{"default.a", "sales.a", "default.b"}));
  EXPECT_EQ(catalog->ListViews("default")[0]->Comment, "new");
  EXPECT_EQ(Names(catalog->ListViews("sales")), (std::vector<std::string>{"sales.a"}));

  ASSERT_TRUE(catalog->DropView("sales", "a").has_value());
  EXPECT_EQ(Names(catalog->ListViews("")), (std::vector<std::string>{"default.a", "default.b"}));

  // Tables of one name in two databases are two entries.
  ASSERT_TRUE(catalog->SaveTable("", Table("t")).has_value());
  // Saving shop.t twice replaces it, so two entries remain: one in "" and one in shop.
  ASSERT_TRUE(catalog->SaveTable("shop", Table("t")).has_value());
  ASSERT_TRUE(catalog->SaveTable("shop", Table("t")).has_value());
  ASSERT_EQ(catalog->ListTables().size(), 2u);
  ASSERT_TRUE(catalog->DropTable("", "t").has_value());
  ASSERT_EQ(catalog->ListTables().size(), 1u);
  EXPECT_EQ(catalog->ListTables()[0].Database, "shop");
  // A second manager reads the file, which shows the drop was written and not only applied in
  // memory.
  EXPECT_EQ(Open()->ListTables().size(), 1u);
}

TEST_F(PersistenceManagerTest, DroppingWhatIsNotStoredFailsWithoutWriting) {
  auto catalog = Open();
  ASSERT_TRUE(catalog->SaveTable("", Table("t")).has_value());
  // Counts renames as a measure of file writes, since each successful write ends with one rename.
  std::uint64_t renames = FaultInjector::Instance().Count(FileOp::FileOpRename);
  struct Case {
    Status status;
    std::string_view message;
  };
  // All four drops run while this list is built, before the loop checks them. shop.t fails because
  // only "".t is stored, since identity includes the database.
  for (const Case& c : {Case{catalog->DropTable("", "nope"), "table nope not found"},
                        Case{catalog->DropTable("shop", "t"), "table t not found"},
                        Case{catalog->DropView("default", "v"), "view default.v not found"},
                        Case{catalog->DropFunction("default", "f"), "function default.f not found"}}) {
    ASSERT_FALSE(c.status.has_value());
    EXPECT_EQ(c.status.error().Message(), c.message);
  }
  // No rename happened, so none of the failed drops touched the file.
  EXPECT_EQ(FaultInjector::Instance().Count(FileOp::FileOpRename), renames);
}

TEST_F(PersistenceManagerTest, CorruptFileIsRefusedAndLeftAlone) {
  // Truncated JSON, written without the manager.
  Write("{\"tables\": [tru");
  auto manager = NewPersistenceManager(dir_);
  ASSERT_FALSE(manager.has_value());
  EXPECT_TRUE(manager.error().Message().starts_with("unmarshaling metadata: "))
      << manager.error().Message();
  // This must not read as NotFound, or New would treat the file as an empty catalog and a later
  // save would overwrite it.
  EXPECT_NE(manager.error().Code(), ErrorCode::ErrorCodeNotFound);
  // The refused file is left exactly as it was.
  EXPECT_EQ(Read(), "{\"tables\": [tru");

  // Well-formed JSON with a string where the view's Type is numeric fails decoding too, not only
  // broken syntax.
  Write(R"({"views": [{"Type": "normal"}]})");
  manager = NewPersistenceManager(dir_);
  ASSERT_FALSE(manager.has_value());
  EXPECT_TRUE(manager.error().Message().starts_with("unmarshaling metadata: "));
}

TEST_F(PersistenceManagerTest, UnreadableFileIsAnError) {
  ASSERT_TRUE(storage::CreateDirs(Path()).has_value());  // a directory where the file belongs
  // Reading a directory as a file fails, and New reports that error instead of starting with an
  // empty catalog.
  EXPECT_FALSE(NewPersistenceManager(dir_).has_value());
}

TEST_F(PersistenceManagerTest, DataDirectoryThatCannotBeMade) {
  Write("{}");
  // A data directory below an existing regular file cannot be created, so New fails at its first
  // step.
  auto manager = NewPersistenceManager(Path() + "/below");
  ASSERT_FALSE(manager.has_value());
  EXPECT_TRUE(manager.error().Message().starts_with("creating data directory: "));
}

TEST_F(PersistenceManagerTest, FailedWriteKeepsTheOldFileAndTakesTheSaveBack) {
  auto catalog = Open();
  ASSERT_TRUE(catalog->SaveFunction(MakeFunction("default", "kept")).has_value());
  std::string before = Read();
  auto& faults = FaultInjector::Instance();

  struct Case {
    FileOp op;
    std::string_view prefix;
    bool temp_left;
  };
  // For temp_left, a failed open means no temp file was made. The later steps fail after it
  // exists, so it stays in place.
  for (const Case& c : {Case{FileOp::FileOpRename, "renaming metadata file: ", true},
                        Case{FileOp::FileOpWrite, "writing metadata temp file: ", true},
                        Case{FileOp::FileOpSync, "writing metadata temp file: ", true},
                        Case{FileOp::FileOpOpen, "writing metadata temp file: ", false}}) {
    SCOPED_TRACE(c.prefix);
    // Clears the temp file from the previous case so that temp_left checks this case alone.
    std::filesystem::remove(Path() + ".tmp");
    // Makes the first c.op matched by "metadata.json" fail with EIO during the save below.
    faults.FailNth(c.op, 1, EIO, "metadata.json");
    auto saved = catalog->SaveFunction(MakeFunction("default", "lost"));
    // Disarmed at once so that nothing after the save is affected.
    faults.Reset();
    ASSERT_FALSE(saved.has_value());
    EXPECT_TRUE(saved.error().Message().starts_with(c.prefix)) << saved.error().Message();
    // The file on disk is unchanged byte for byte.
    EXPECT_EQ(Read(), before);
    EXPECT_EQ(storage::PathExists(Path() + ".tmp"), c.temp_left);
    // The failed definition is not in memory either: the next save does not write it.
    EXPECT_EQ(catalog->ListFunctions("").size(), 1u);
  }
  // Close writes only what survived, so the file equals its state after the first save.
  ASSERT_TRUE(catalog->Close().has_value());
  EXPECT_EQ(Read(), before);
}

TEST_F(PersistenceManagerTest, ASavedCatalogSurvivesPowerLoss) {
  auto catalog = Open();
  ASSERT_TRUE(catalog->SaveTable("", Table("t1")).has_value());
  auto& faults = FaultInjector::Instance();
  // Starts recording file calls under root_, which SimulatePowerLoss then acts on.
  ASSERT_TRUE(faults.RecordFileCalls(root_).has_value());
  ASSERT_TRUE(catalog->SaveTable("", Table("t2")).has_value());
  ASSERT_TRUE(faults.SimulatePowerLoss().has_value());
  // Both tables are present after the simulated power loss, so the second save was durable by the
  // time it returned.
  EXPECT_EQ(Open()->ListTables().size(), 2u);
}

}  // namespace
}  // namespace brevault::catalog
