// Faults injected through the file layer under real statements: each write, sync, rename,
// directory creation and removal a statement makes is failed in turn (ENOSPC or EIO). The
// statement then either fails with one "Error: ..." line, or succeeds and its effect survives
// a restart; rows acknowledged before are never lost or doubled, metadata.json is never left
// empty or torn, and the engine starts again over whatever the fault left behind.
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "reliability/engine_harness.h"
#include "storage/io/fault_injector.h"

namespace brevault::reliability {
namespace {

using storage::FaultInjector;
using storage::FileOp;

const std::string kAffectedNone = "\nAffected rows: 0\n";

struct Probe {
  std::string name;
  std::string statement;
  // A query whose reply after a restart shows whether the statement took effect, and that
  // reply when it did.
  std::string check;
  std::string done;
};

// The statements under test, each run in database "shop" whose table t holds rows 1, 2, 3.
const std::vector<Probe>& Probes() {
  static const std::vector<Probe> probes = {
      {"insert one row", "INSERT INTO t VALUES (99, 'f')", "SELECT id, name FROM t WHERE id = 99",
       "id\tname\n99\tf\n" + kAffectedNone},
      {"insert two rows", "INSERT INTO t VALUES (97, 'a'), (98, NULL)", "SELECT id, name FROM t WHERE id > 96",
       "id\tname\n97\ta\n98\t<nil>\n" + kAffectedNone},
      {"create table", "CREATE TABLE u (a INT, b TEXT)", "SELECT a, b FROM u", "a\tb\n" + kAffectedNone},
      {"create database", "CREATE DATABASE other", "USE other", kAffectedNone},
      {"drop table", "DROP TABLE t", "SELECT id FROM t", "Error: table not found: t\n"},
  };
  return probes;
}

constexpr FileOp kOps[] = {FileOp::FileOpOpen,     FileOp::FileOpWrite,  FileOp::FileOpSync,
                           FileOp::FileOpSyncDir,  FileOp::FileOpTruncate, FileOp::FileOpRename,
                           FileOp::FileOpRemove,   FileOp::FileOpMkdir};
constexpr const char* kOpNames[] = {"open", "read", "write", "sync", "syncdir", "truncate",
                                    "rename", "remove", "mkdir", "list"};
// Calls of one kind failed per statement: the first few are where the work is.
constexpr std::uint64_t kMaxNth = 4;

const std::string kBaseRows = "id\tname\n1\tone\n2\t<nil>\n3\tthree\n" + kAffectedNone;

void SetUpShop(EngineHarness& harness, engine::Session& session) {
  for (std::string_view sql : {"CREATE DATABASE shop", "USE shop", "CREATE TABLE t (id INT, name TEXT)"}) {
    ASSERT_EQ(harness.Run(session, sql), kAffectedNone) << sql;
  }
  ASSERT_EQ(harness.Run(session, "INSERT INTO t VALUES (1, 'one'), (2, NULL)"), "\nAffected rows: 2\n");
  ASSERT_EQ(harness.Run(session, "INSERT INTO t VALUES (3, 'three')"), "\nAffected rows: 1\n");
}

// metadata.json, when present, is whole JSON.
void ExpectCatalogWhole(const EngineHarness& harness) {
  const std::filesystem::path path = harness.DataDir() / "metadata.json";
  if (!std::filesystem::exists(path)) return;
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(text.empty()) << "metadata.json is empty";
  EXPECT_TRUE(nlohmann::json::accept(text)) << "metadata.json is not whole: " << text.substr(0, 200);
}

class FaultInjectionTest : public ::testing::Test {
 protected:
  void TearDown() override { FaultInjector::Instance().Reset(); }
};

TEST_F(FaultInjectionTest, EveryFailedFileCallFailsTheStatementOrKeepsItsEffect) {
  auto& faults = FaultInjector::Instance();
  int injected = 0;
  std::map<std::string, int> outcomes;
  for (const Probe& probe : Probes()) {
    // How many calls of each kind the statement makes when nothing fails.
    std::map<FileOp, std::uint64_t> calls;
    {
      EngineHarness harness;
      engine::Session session;
      SetUpShop(harness, session);
      faults.Reset();
      ASSERT_FALSE(harness.Run(session, probe.statement).starts_with("Error: ")) << probe.statement;
      for (FileOp op : kOps) calls[op] = faults.Count(op);
      faults.Reset();
    }
    for (FileOp op : kOps) {
      for (std::uint64_t nth = 1; nth <= std::min(calls[op], kMaxNth); ++nth) {
        const int error = nth % 2 == 1 ? ENOSPC : EIO;
        const std::string what = probe.name + ", " + kOpNames[static_cast<int>(op)] + " call " +
                                 std::to_string(nth) + " fails with " + (error == ENOSPC ? "ENOSPC" : "EIO");
        SCOPED_TRACE(what);
        EngineHarness harness;
        engine::Session session;
        SetUpShop(harness, session);
        faults.FailNth(op, nth, error);
        const std::string reply = harness.Run(session, probe.statement);
        faults.Reset();
        ++injected;
        const bool failed = reply.starts_with("Error: ");
        if (failed) {
          EXPECT_EQ(reply.find('\n'), reply.size() - 1) << reply;
        }
        // The engine answers the next statement, whatever state the fault left.
        const std::string after = harness.Run(session, "SELECT id, name FROM t");
        EXPECT_TRUE(after.starts_with("Error: ") || after.ends_with(kAffectedNone)) << after;
        ExpectCatalogWhole(harness);

        harness.Restart();
        engine::Session fresh;
        ASSERT_EQ(harness.Run(fresh, "USE shop"), kAffectedNone);
        const std::string effect = harness.Run(fresh, probe.check);
        if (!failed) {
          EXPECT_EQ(effect, probe.done) << "acknowledged, then lost in a restart";
        }
        engine::Session in_shop;  // the check may have moved `fresh` to another database
        ASSERT_EQ(harness.Run(in_shop, "USE shop"), kAffectedNone);
        const std::string rows = harness.Run(in_shop, "SELECT id, name FROM t WHERE id < 10");
        if (probe.statement != "DROP TABLE t" || (failed && !rows.starts_with("Error: "))) {
          EXPECT_EQ(rows, kBaseRows) << "acknowledged rows changed";
        }
        ExpectCatalogWhole(harness);
        ++outcomes[std::string(failed ? "error reply" : "success") + (effect == probe.done ? ", effect kept" : ", no effect")];
      }
    }
  }
  std::cout << injected << " faults injected:";
  for (const auto& [outcome, count] : outcomes) std::cout << " " << outcome << " " << count << ";";
  std::cout << "\n";
  EXPECT_GT(injected, 20);
}

// CREATE DATABASE and CREATE TABLE with each of their file calls failed in turn: an error
// reply leaves nothing behind, neither in this run nor after a restart (the name is free
// again); a success survives the restart.
TEST_F(FaultInjectionTest, FailedCreateLeavesNothingBehind) {
  struct Case {
    std::string statement;
    std::string created;  // the directory it makes, under the data directory
  };
  const Case cases[] = {{"CREATE DATABASE other", "other"}, {"CREATE TABLE u (a INT, b TEXT)", "shop/u"}};
  auto& faults = FaultInjector::Instance();
  for (const Case& c : cases) {
    std::map<FileOp, std::uint64_t> calls;
    {
      EngineHarness harness;
      engine::Session session;
      SetUpShop(harness, session);
      faults.Reset();
      ASSERT_EQ(harness.Run(session, c.statement), kAffectedNone);
      for (FileOp op : kOps) calls[op] = faults.Count(op);
      faults.Reset();
    }
    int failed_calls = 0;
    for (FileOp op : kOps) {
      for (std::uint64_t nth = 1; nth <= calls[op]; ++nth) {
        SCOPED_TRACE(c.statement + ", " + kOpNames[static_cast<int>(op)] + " call " + std::to_string(nth) + " fails");
        ++failed_calls;
        EngineHarness harness;
        engine::Session session;
        SetUpShop(harness, session);
        faults.FailNth(op, nth, EIO);
        const std::string reply = harness.Run(session, c.statement);
        faults.Reset();
        const bool failed = reply.starts_with("Error: ");
        EXPECT_TRUE(failed || reply == kAffectedNone) << reply;
        EXPECT_EQ(std::filesystem::exists(harness.DataDir() / c.created), !failed);
        harness.Restart();
        engine::Session fresh;
        ASSERT_EQ(harness.Run(fresh, "USE shop"), kAffectedNone);
        const std::string again = harness.Run(fresh, c.statement);
        if (failed) {
          EXPECT_EQ(again, kAffectedNone) << "the failed statement left its name taken";
        } else {
          EXPECT_TRUE(again.find("already exists") != std::string::npos) << again;
        }
      }
    }
    std::cout << c.statement << ": " << failed_calls << " file calls failed in turn\n";
    EXPECT_GE(failed_calls, 2);
  }
}

// A crash inside CREATE TABLE while its schema file was being written leaves a directory
// with only the schema's temporary file: the start clears it without a warning and the
// name can be used.
TEST_F(FaultInjectionTest, UnfinishedCreateTableIsClearedAtStart) {
  EngineHarness harness;
  {
    engine::Session session;
    SetUpShop(harness, session);
  }
  std::filesystem::create_directories(harness.DataDir() / "shop" / "half");
  std::ofstream(harness.DataDir() / "shop" / "half" / "schema.json.tmp") << "{\"na";
  ::testing::internal::CaptureStdout();
  harness.Restart();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  engine::Session session;
  ASSERT_EQ(harness.Run(session, "USE shop"), kAffectedNone);
  EXPECT_EQ(harness.Run(session, "SHOW TABLES"), "Tables\nt\n" + kAffectedNone);
  EXPECT_EQ(harness.Run(session, "CREATE TABLE half (a INT)"), kAffectedNone);
}

// Once a log flush has failed, nothing more is acknowledged until a restart (the disk state
// is unknown), and the restart brings back every row acknowledged before the failure.
TEST_F(FaultInjectionTest, FailedLogFlushRefusesLaterWritesUntilRestart) {
  auto& faults = FaultInjector::Instance();
  EngineHarness harness;
  engine::Session session;
  SetUpShop(harness, session);
  faults.FailNth(FileOp::FileOpSync, 1, EIO, "wal");
  EXPECT_TRUE(harness.Run(session, "INSERT INTO t VALUES (50, 'x')").starts_with("Error: "));
  faults.Reset();
  EXPECT_TRUE(harness.Run(session, "INSERT INTO t VALUES (51, 'y')").starts_with("Error: "));
  harness.Restart();
  engine::Session fresh;
  ASSERT_EQ(harness.Run(fresh, "USE shop"), kAffectedNone);
  EXPECT_EQ(harness.Run(fresh, "SELECT id, name FROM t WHERE id < 10"), kBaseRows);
  EXPECT_EQ(harness.Run(fresh, "INSERT INTO t VALUES (52, 'z')"), "\nAffected rows: 1\n");
}

// Starting on a disk with no room for a new log file: the engine starts and serves reads,
// writes fail with an error while the disk stays full and work again, without a restart,
// once there is room.
TEST_F(FaultInjectionTest, StartsOnAFullDiskAndWritesOnceThereIsRoom) {
  auto& faults = FaultInjector::Instance();
  EngineHarness harness;
  {
    engine::Session session;
    SetUpShop(harness, session);
  }
  faults.FailNth(FileOp::FileOpWrite, 1, ENOSPC, "/wal/", FaultInjector::kForever);
  harness.Restart();
  engine::Session session;
  ASSERT_EQ(harness.Run(session, "USE shop"), kAffectedNone);
  EXPECT_EQ(harness.Run(session, "SELECT id, name FROM t"), kBaseRows);
  for (std::string_view sql : {"INSERT INTO t VALUES (4, 'four')", "INSERT INTO t VALUES (5, 'a'), (6, 'b')"}) {
    const std::string reply = harness.Run(session, sql);
    EXPECT_TRUE(reply.starts_with("Error: ") && reply.find("No space left on device") != std::string::npos) << reply;
  }
  EXPECT_EQ(harness.Run(session, "SELECT id, name FROM t"), kBaseRows);

  faults.Reset();  // room again
  EXPECT_EQ(harness.Run(session, "INSERT INTO t VALUES (4, 'four')"), "\nAffected rows: 1\n");
  EXPECT_EQ(harness.Run(session, "CREATE TABLE u (a INT)"), kAffectedNone);
  EXPECT_EQ(harness.Run(session, "INSERT INTO u VALUES (1), (2)"), "\nAffected rows: 2\n");
  harness.Restart();
  engine::Session fresh;
  ASSERT_EQ(harness.Run(fresh, "USE shop"), kAffectedNone);
  EXPECT_EQ(harness.Run(fresh, "SELECT id FROM t"), "id\n1\n2\n3\n4\n" + kAffectedNone);
  EXPECT_EQ(harness.Run(fresh, "SELECT a FROM u"), "a\n1\n2\n" + kAffectedNone);
}

// When the start-up cannot store the logged rows of a table in its column files (no room
// at all), the table refuses writes until a restart instead of giving new rows the numbers
// of the logged ones, and the log keeps them: the next start with room has every row.
TEST_F(FaultInjectionTest, ReplayWithoutRoomKeepsTheLoggedRows) {
  auto& faults = FaultInjector::Instance();
  EngineHarness harness;
  {
    engine::Session session;
    SetUpShop(harness, session);
  }
  faults.FailNth(FileOp::FileOpWrite, 1, ENOSPC, "", FaultInjector::kForever);
  harness.Restart();
  faults.Reset();  // room again, without a restart
  engine::Session session;
  ASSERT_EQ(harness.Run(session, "USE shop"), kAffectedNone);
  const std::string refused = harness.Run(session, "INSERT INTO t VALUES (4, 'four')");
  EXPECT_TRUE(refused.starts_with("Error: ") && refused.find("refuses writes until restart") != std::string::npos)
      << refused;
  // Other tables take writes, and their checkpoints and the shutdown keep the log.
  EXPECT_EQ(harness.Run(session, "CREATE TABLE u (a INT)"), kAffectedNone);
  EXPECT_EQ(harness.Run(session, "INSERT INTO u VALUES (1)"), "\nAffected rows: 1\n");
  for (int round = 0; round < 2; ++round) {
    harness.Restart();
    engine::Session fresh;
    ASSERT_EQ(harness.Run(fresh, "USE shop"), kAffectedNone);
    EXPECT_EQ(harness.Run(fresh, "SELECT id, name FROM t"), kBaseRows);
    EXPECT_EQ(harness.Run(fresh, "SELECT a FROM u"), "a\n1\n" + kAffectedNone);
  }
  engine::Session fresh;
  ASSERT_EQ(harness.Run(fresh, "USE shop"), kAffectedNone);
  EXPECT_EQ(harness.Run(fresh, "INSERT INTO t VALUES (4, 'four')"), "\nAffected rows: 1\n");
}

// A real, small file system filled up: inserts go on until it is full, then fail with an
// error; a restart on the still-full disk serves every acknowledged row and refuses writes;
// once the file system has grown, writes work again without a restart.
TEST_F(FaultInjectionTest, FullFileSystem) {
  testutil::TempDir dir;
  const std::filesystem::path mount_point = dir.Path() / "small";
  std::filesystem::create_directories(mount_point);
  if (::geteuid() != 0 || ::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=512k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here";
  }
  struct Unmount {
    std::filesystem::path path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{mount_point};

  std::vector<int> acknowledged;
  int refused = 0;
  EngineHarness harness(mount_point / "data");
  const std::string filler(200, 'f');
  auto insert = [&](engine::Session& session, int id) {
    return harness.Run(session, "INSERT INTO t VALUES (" + std::to_string(id) + ", '" + filler + "')");
  };
  {
    engine::Session session;
    ASSERT_EQ(harness.Run(session, "CREATE DATABASE shop"), kAffectedNone);
    ASSERT_EQ(harness.Run(session, "USE shop"), kAffectedNone);
    ASSERT_EQ(harness.Run(session, "CREATE TABLE t (id INT, name TEXT)"), kAffectedNone);
    for (int id = 1; id <= 20000 && refused < 20; ++id) {
      std::string reply = insert(session, id);
      if (reply == "\nAffected rows: 1\n") {
        acknowledged.push_back(id);
      } else {
        EXPECT_TRUE(reply.starts_with("Error: ")) << reply;
        ++refused;
      }
    }
    ASSERT_GT(refused, 0) << "the file system never filled up";
    std::cout << "full file system: " << acknowledged.size() << " rows acknowledged before it filled\n";
    ExpectCatalogWhole(harness);
  }
  auto expected_ids = [&] {
    std::string expected = "id\n";
    for (int id : acknowledged) expected += std::to_string(id) + "\n";
    return expected + kAffectedNone;
  };

  harness.Restart();
  engine::Session on_full_disk;
  ASSERT_EQ(harness.Run(on_full_disk, "USE shop"), kAffectedNone);
  EXPECT_EQ(harness.Run(on_full_disk, "SELECT id FROM t"), expected_ids());
  const std::string refused_reply = insert(on_full_disk, 30000);
  EXPECT_TRUE(refused_reply.starts_with("Error: ")) << refused_reply;

  // The file system grows: the same server takes writes again.
  ASSERT_EQ(::mount("tmpfs", mount_point.c_str(), "tmpfs", MS_REMOUNT, "size=8m"), 0);
  ASSERT_EQ(insert(on_full_disk, 30001), "\nAffected rows: 1\n");
  acknowledged.push_back(30001);
  ASSERT_EQ(harness.Run(on_full_disk, "CREATE TABLE u (a INT)"), kAffectedNone);
  EXPECT_EQ(harness.Run(on_full_disk, "INSERT INTO u VALUES (1)"), "\nAffected rows: 1\n");

  harness.Restart();
  engine::Session fresh;
  ASSERT_EQ(harness.Run(fresh, "USE shop"), kAffectedNone);
  EXPECT_EQ(harness.Run(fresh, "SELECT id FROM t"), expected_ids());
  EXPECT_EQ(harness.Run(fresh, "SELECT a FROM u"), "a\n1\n" + kAffectedNone);
  ExpectCatalogWhole(harness);
}

// How many log flushes 16 sessions inserting at once need per row: a figure for the report
// (group commit lets concurrent statements share a flush), not a pass mark.
TEST_F(FaultInjectionTest, LogFlushesPerInsertWithSixteenSessions) {
  constexpr int kSessions = 16;
  constexpr int kInsertsEach = 40;
  EngineHarness harness;
  {
    engine::Session session;
    SetUpShop(harness, session);
  }
  auto& faults = FaultInjector::Instance();
  faults.Reset();
  std::vector<std::thread> threads;
  std::vector<int> failures(kSessions, 0);
  for (int s = 0; s < kSessions; ++s) {
    threads.emplace_back([&, s] {
      engine::Session session;
      if (harness.Run(session, "USE shop") != kAffectedNone) ++failures[s];
      for (int i = 0; i < kInsertsEach; ++i) {
        const std::string id = std::to_string(1000 + s * kInsertsEach + i);
        if (harness.Run(session, "INSERT INTO t VALUES (" + id + ", 'r')") != "\nAffected rows: 1\n") ++failures[s];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int s = 0; s < kSessions; ++s) EXPECT_EQ(failures[s], 0);
  const double syncs = static_cast<double>(faults.Count(FileOp::FileOpSync));
  std::cout << "log flushes per insert with " << kSessions << " concurrent sessions: "
            << syncs / (kSessions * kInsertsEach) << " (" << syncs << " syncs for " << kSessions * kInsertsEach
            << " single-row inserts)\n";
}

}  // namespace
}  // namespace brevault::reliability
