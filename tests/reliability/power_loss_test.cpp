// Power cuts at every point of a run. The engine runs a workload from several sessions at
// once (inserts from two, while a third creates and drops tables, databases and views)
// over a fresh data directory, while a fourth updates and deletes rows of another table, with every change it makes to the disk recorded by the
// file layer (FaultInjector::RecordFileCalls). Then, for every point of that recording,
// the disk is rebuilt as a power cut there would leave it on a strict POSIX file system
// (PowerLossDisk: file data durable up to its last sync, directory entries up to their
// directory's last sync), once as is and once keeping a random prefix of the changes not
// yet synced; the engine starts over it, and what it holds is compared with what had been
// acknowledged before the cut: no acknowledged row, table, database or view is missing, no
// row is there twice, none is there that was never inserted, and a statement's rows are
// all there or none; of the updates and deletes, every acknowledged one is there whole, the
// one under way whole or not at all, and no later one.
//
// BREVAULT_POWER_LOSS_RUNS=<n> plays n runs, each with its own interleaving and its own
// draws of unsynced prefixes (one by default: a few seconds).
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "reliability/engine_harness.h"
#include "storage/disk/test_dir.h"
#include "storage/io/fault_injector.h"
#include "storage/io/power_loss_disk.h"

namespace brevault::reliability {
namespace {

using storage::FaultInjector;
using storage::PowerLossDisk;

const std::string kAffectedNone = "\nAffected rows: 0\n";

// One statement of the run: when it was issued and when it returned, in recorded calls.
struct Statement {
  std::string sql;
  std::size_t issued = 0;
  std::size_t returned = 0;
  bool ok = false;
  std::vector<int> ids;  // inserts: the ids of their rows
};

// Something the run creates and may drop again: a database, a table or a view.
struct Object {
  std::string kind;  // "database", "table", "view"
  std::string database;
  std::string name;
  const Statement* created = nullptr;
  const Statement* dropped = nullptr;  // its DROP, or its database's
  std::vector<const Statement*> inserts = {};

  // Whether it must be there after a cut after `cut` calls, must not be, or may be.
  bool MustExist(std::size_t cut) const {
    return created->ok && created->returned <= cut && (dropped == nullptr || dropped->issued > cut);
  }
  bool MayExist(std::size_t cut) const {
    return created->issued <= cut && !(dropped != nullptr && dropped->ok && dropped->returned <= cut);
  }
};

// What the run did, written by the sessions as they go.
class History {
 public:
  Statement& Run(EngineHarness& harness, engine::Session& session, std::string sql, std::vector<int> ids = {}) {
    auto statement = std::make_unique<Statement>();
    statement->sql = std::move(sql);
    statement->ids = std::move(ids);
    statement->issued = FaultInjector::Instance().RecordedCalls();
    const std::string reply = harness.Run(session, statement->sql);
    statement->returned = FaultInjector::Instance().RecordedCalls();
    statement->ok = !reply.starts_with("Error: ");
    EXPECT_TRUE(statement->ok) << statement->sql << ": " << reply;
    std::lock_guard lock(mu_);
    statements_.push_back(std::move(statement));
    return *statements_.back();
  }
  Object& Add(Object object) {
    std::lock_guard lock(mu_);
    objects_.push_back(std::make_unique<Object>(std::move(object)));
    return *objects_.back();
  }
  const std::vector<std::unique_ptr<Object>>& Objects() const { return objects_; }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<Statement>> statements_;
  std::vector<std::unique_ptr<Object>> objects_;
};

// The inserts of one session into shop.t: `statements` statements of 1 to 3 rows, with
// ids from `first_id` up.
void InsertIntoShop(EngineHarness& harness, History& history, Object& table, int first_id, int statements,
                    std::mt19937 rng) {
  engine::Session session;
  history.Run(harness, session, "USE shop");
  int id = first_id;
  for (int i = 0; i < statements; ++i) {
    const int rows = std::uniform_int_distribution(1, 3)(rng);
    std::string sql = "INSERT INTO t VALUES ";
    std::vector<int> ids;
    for (int r = 0; r < rows; ++r, ++id) {
      sql += (r == 0 ? "(" : ", (") + std::to_string(id) + ", 'n" + std::to_string(id) + "', " +
             std::to_string(id) + ".5)";
      ids.push_back(id);
    }
    const Statement& insert = history.Run(harness, session, sql, ids);
    table.inserts.push_back(&insert);
  }
}

// The session that changes the schema while the others insert: each round makes database
// tmp with table u, a view over shop.t and table shop.w, puts rows into u and w, and drops
// w, the view before, and tmp again.
void ChangeSchemas(EngineHarness& harness, History& history, int rounds, int first_id) {
  engine::Session session;
  int id = first_id;
  Object* last_view = nullptr;
  auto insert = [&](Object& table) {
    std::vector<int> ids{id, id + 1};
    const Statement& statement = history.Run(
        harness, session, "INSERT INTO " + table.name + " VALUES (" + std::to_string(id) + "), (" + std::to_string(id + 1) + ")", ids);
    table.inserts.push_back(&statement);
    id += 2;
  };
  for (int round = 0; round < rounds; ++round) {
    Object& tmp = history.Add({"database", "", "tmp", &history.Run(harness, session, "CREATE DATABASE tmp")});
    history.Run(harness, session, "USE tmp");
    Object& u = history.Add({"table", "tmp", "u", &history.Run(harness, session, "CREATE TABLE u (id INT)")});
    insert(u);
    history.Run(harness, session, "USE shop");
    const std::string view = "v" + std::to_string(round);
    Object& v = history.Add(
        {"view", "shop", view, &history.Run(harness, session, "CREATE VIEW " + view + " AS SELECT id FROM t")});
    Object& w = history.Add({"table", "shop", "w", &history.Run(harness, session, "CREATE TABLE w (id INT)")});
    insert(w);
    w.dropped = &history.Run(harness, session, "DROP TABLE w");
    if (last_view != nullptr) last_view->dropped = &history.Run(harness, session, "DROP VIEW " + last_view->name);
    last_view = &v;
    const Statement& drop_tmp = history.Run(harness, session, "DROP DATABASE tmp");
    tmp.dropped = &drop_tmp;
    u.dropped = &drop_tmp;
  }
}

// Table shop.c, changed by one session with UPDATE and DELETE statements one after another
// (enough deletions to make its compaction due): after a cut it holds the ids left by
// every statement acknowledged before it, and the one under way counts all or not at all.
struct ChangedRows {
  struct Step {
    const Statement* statement;
    std::vector<int> ids;  // the ids after it, ascending
  };
  const Statement* created = nullptr;
  std::vector<Step> steps;  // the first one fills the table
};

void ChangeRows(EngineHarness& harness, History& history, ChangedRows& changed) {
  engine::Session session;
  history.Run(harness, session, "USE shop");
  changed.created = &history.Run(harness, session, "CREATE TABLE c (id INT, v INT)");
  std::vector<int> ids = {1, 2, 3, 4, 5, 6, 7, 8};
  struct Change {
    std::string sql;
    std::function<void(std::vector<int>&)> apply;
  };
  auto drop = [](std::vector<int> gone) {
    return [gone](std::vector<int>& ids) { std::erase_if(ids, [&](int id) { return std::ranges::count(gone, id) > 0; }); };
  };
  auto move = [](std::vector<int> moved) {
    return [moved](std::vector<int>& ids) {
      for (int& id : ids) {
        if (std::ranges::count(moved, id) > 0) id += 100;
      }
      std::ranges::sort(ids);
    };
  };
  const std::vector<Change> changes = {
      {"INSERT INTO c VALUES (1, 0), (2, 0), (3, 0), (4, 0), (5, 0), (6, 0), (7, 0), (8, 0)", [](std::vector<int>&) {}},
      {"UPDATE c SET id = id + 100 WHERE id IN (1, 2)", move({1, 2})},
      {"DELETE FROM c WHERE id = 3", drop({3})},
      {"UPDATE c SET v = v + 1", [](std::vector<int>&) {}},  // every row: a torn one shows twice or not at all
      {"DELETE FROM c WHERE id BETWEEN 4 AND 5", drop({4, 5})},
      {"UPDATE c SET id = id + 100 WHERE id = 6", move({6})},
      {"DELETE FROM c WHERE id = 101", drop({101})},
      {"UPDATE c SET v = v + 1 WHERE id > 100", [](std::vector<int>&) {}},
  };
  for (const Change& change : changes) {
    change.apply(ids);
    changed.steps.push_back({&history.Run(harness, session, change.sql), ids});
  }
}

// The ids in a reply of "SELECT id FROM ...".
std::vector<int> Ids(const std::string& reply) {
  std::vector<int> ids;
  std::size_t line = reply.find('\n');
  while (line != std::string::npos && line + 1 < reply.size() && reply[line + 1] != '\n') {
    std::size_t next = reply.find('\n', line + 1);
    ids.push_back(std::stoi(reply.substr(line + 1, next - line - 1)));
    line = next;
  }
  return ids;
}

struct Tally {
  long cuts = 0;
  long starts = 0;
  long starts_with_warnings = 0;
  long rows_checked = 0;
  long lost = 0;
  long duplicated = 0;
  long invented = 0;
  long torn = 0;  // statements with some of their rows there and some not
  long lost_objects = 0;
  long invented_objects = 0;
  std::vector<std::string> first_problems;

  void Problem(std::string what) {
    if (first_problems.size() < 10) first_problems.push_back(std::move(what));
  }
};

// Starts the engine over `data_dir` as a cut after `cut` calls left it, and checks it
// against the history.
void CheckStart(const std::filesystem::path& data_dir, const History& history, const ChangedRows& changed,
                std::size_t cut, const std::string& label, Tally& tally) {
  ::testing::internal::CaptureStdout();
  std::optional<EngineHarness> harness;
  harness.emplace(data_dir);
  const std::string output = ::testing::internal::GetCapturedStdout();
  ++tally.starts;
  if (output.find("Warning: ") != std::string::npos) ++tally.starts_with_warnings;
  auto problem = [&](std::string what) { tally.Problem(label + ": " + what + (output.empty() ? "" : "; start printed: " + output)); };

  std::set<std::pair<std::string, std::string>> seen;  // the objects found, by database and name
  for (const auto& object : history.Objects()) {
    if (!seen.insert({object->database, object->kind + ":" + object->name}).second) continue;
    // Every incarnation of this name: at most one may be there.
    std::vector<const Object*> same;
    for (const auto& other : history.Objects()) {
      if (other->kind == object->kind && other->database == object->database && other->name == object->name) {
        same.push_back(other.get());
      }
    }
    engine::Session session;
    std::string reply;
    if (object->kind == "database") {
      reply = harness->Run(session, "USE " + object->name);
    } else if (harness->Run(session, "USE " + object->database) != kAffectedNone) {
      reply = "Error: no database";
    } else {
      reply = harness->Run(session, "SELECT id FROM " + object->name);
    }
    const bool exists = !reply.starts_with("Error: ");
    const std::string name =
        object->kind + " " + (object->database.empty() ? "" : object->database + ".") + object->name;
    if (!exists) {
      for (const Object* incarnation : same) {
        if (!incarnation->MustExist(cut)) continue;
        ++tally.lost_objects;
        problem(name + " is missing: " + reply);
        for (const Statement* insert : incarnation->inserts) {
          if (insert->ok && insert->returned <= cut) tally.lost += static_cast<long>(insert->ids.size());
        }
      }
      continue;
    }
    std::vector<const Object*> candidates;
    for (const Object* incarnation : same) {
      if (incarnation->MayExist(cut)) candidates.push_back(incarnation);
    }
    if (candidates.empty()) {
      ++tally.invented_objects;
      problem(name + " is there, but was never created or its drop was acknowledged");
      continue;
    }
    if (object->kind != "table") continue;

    std::vector<int> ids = Ids(reply);
    tally.rows_checked += static_cast<long>(ids.size());
    std::map<int, int> count;
    for (int id : ids) ++count[id];
    // The incarnation the rows belong to: the one that inserted them, or for an empty table
    // one that may be empty.
    const Object* table = nullptr;
    for (const Object* candidate : candidates) {
      bool holds_rows = false;
      bool acknowledged_rows = false;
      for (const Statement* insert : candidate->inserts) {
        for (int id : insert->ids) holds_rows = holds_rows || count.contains(id);
        acknowledged_rows = acknowledged_rows || (insert->ok && insert->returned <= cut);
      }
      if (ids.empty() ? !acknowledged_rows : holds_rows) table = candidate;
    }
    if (table == nullptr) table = candidates.back();
    std::set<int> attempted;
    for (const Statement* insert : table->inserts) {
      if (insert->issued > cut) continue;
      std::size_t present = 0;
      for (int id : insert->ids) {
        attempted.insert(id);
        if (count.contains(id)) ++present;
      }
      if (insert->ok && insert->returned <= cut && present < insert->ids.size()) {
        tally.lost += static_cast<long>(insert->ids.size() - present);
        problem(name + ": acknowledged rows of \"" + insert->sql + "\" are missing");
      } else if (present != 0 && present != insert->ids.size()) {
        ++tally.torn;
        problem(name + ": only some rows of \"" + insert->sql + "\" are there");
      }
    }
    for (const auto& [id, n] : count) {
      if (n > 1) {
        tally.duplicated += n - 1;
        problem(name + ": row " + std::to_string(id) + " is there " + std::to_string(n) + " times");
      }
      if (!attempted.contains(id)) {
        ++tally.invented;
        problem(name + ": row " + std::to_string(id) + " was never inserted before the cut");
      }
    }
  }
  if (changed.created != nullptr && changed.created->issued <= cut) {
    engine::Session session;
    const std::string reply = harness->Run(session, "SELECT id FROM shop.c");
    if (reply.starts_with("Error: ")) {
      if (changed.created->returned <= cut) {
        ++tally.lost_objects;
        problem("table shop.c is missing: " + reply);
      }
    } else {
      std::vector<int> ids = Ids(reply);
      std::ranges::sort(ids);
      tally.rows_checked += static_cast<long>(ids.size());
      // The ids the cut may leave: those after the last acknowledged statement, or after
      // the one under way; before the first, none.
      std::vector<std::vector<int>> allowed = {{}};
      for (const ChangedRows::Step& step : changed.steps) {
        if (step.statement->returned <= cut) allowed = {step.ids};
        if (step.statement->issued <= cut && cut < step.statement->returned) allowed.push_back(step.ids);
      }
      if (std::ranges::find(allowed, ids) == allowed.end()) {
        ++tally.torn;
        std::string text;
        for (int id : ids) text += " " + std::to_string(id);
        problem("table shop.c holds ids" + text + ", which no acknowledged prefix of its changes leaves");
      }
    }
  }
  harness.reset();
}

int RunsFromEnvironment() {
  const char* runs = std::getenv("BREVAULT_POWER_LOSS_RUNS");
  return runs != nullptr && std::atoi(runs) > 0 ? std::atoi(runs) : 1;
}

class PowerLossTest : public ::testing::Test {
 protected:
  void TearDown() override { FaultInjector::Instance().Reset(); }
};

TEST_F(PowerLossTest, EveryCutKeepsWhatWasAcknowledged) {
  const int runs = RunsFromEnvironment();
  Tally tally;
  for (int run = 0; run < runs; ++run) {
    storage::TestDir dir;
    const std::filesystem::path root = dir.Path();
    auto& faults = FaultInjector::Instance();
    ASSERT_TRUE(faults.RecordFileCalls(root.string()).has_value());
    History history;
    ChangedRows changed;
    {
      // The first start of a new server is recorded too: its data directory is made here.
      ::testing::internal::CaptureStdout();
      EngineHarness harness(root / "data");
      engine::Session session;
      history.Add({"database", "", "shop", &history.Run(harness, session, "CREATE DATABASE shop")});
      history.Run(harness, session, "USE shop");
      Object& t = history.Add(
          {"table", "shop", "t", &history.Run(harness, session, "CREATE TABLE t (id INT, name TEXT, score FLOAT)")});
      std::mt19937 rng(static_cast<unsigned>(run));
      std::thread first(InsertIntoShop, std::ref(harness), std::ref(history), std::ref(t), 1000, 8,
                        std::mt19937(rng()));
      Object second{"table", "shop", "t", t.created};
      std::thread second_thread(InsertIntoShop, std::ref(harness), std::ref(history), std::ref(second), 2000, 8,
                                std::mt19937(rng()));
      std::thread changer(ChangeRows, std::ref(harness), std::ref(history), std::ref(changed));
      ChangeSchemas(harness, history, 2, 5000);
      changer.join();
      first.join();
      second_thread.join();
      t.inserts.insert(t.inserts.end(), second.inserts.begin(), second.inserts.end());
      ::testing::internal::GetCapturedStdout();
    }
    PowerLossDisk disk(faults.StopRecording());
    std::mt19937_64 unsynced(static_cast<std::uint64_t>(run) + 1);
    for (std::size_t cut = 0; cut <= disk.Calls(); ++cut) {
      disk.AdvanceTo(cut);
      ++tally.cuts;
      for (bool keep_unsynced : {false, true}) {
        const std::filesystem::path image = root / ("cut" + std::to_string(cut) + (keep_unsynced ? "u" : ""));
        ASSERT_TRUE(disk.Materialize(image.string(), keep_unsynced ? &unsynced : nullptr).has_value());
        const std::string label = "run " + std::to_string(run) + ", cut after " + std::to_string(cut) + " of " +
                                  std::to_string(disk.Calls()) + " calls" + (keep_unsynced ? " with unsynced changes" : "");
        CheckStart(image / "data", history, changed, cut, label, tally);
        std::filesystem::remove_all(image);
      }
    }
  }
  std::cout << "power cuts: " << tally.cuts << " cuts in " << runs << " runs, " << tally.starts << " starts ("
            << tally.starts_with_warnings << " with warnings), " << tally.rows_checked << " rows checked: "
            << tally.lost << " lost, " << tally.duplicated << " duplicated, " << tally.invented << " invented, "
            << tally.torn << " torn statements, " << tally.lost_objects << " lost and " << tally.invented_objects
            << " invented tables, databases or views\n";
  for (const std::string& problem : tally.first_problems) ADD_FAILURE() << problem;
  EXPECT_EQ(tally.lost, 0);
  EXPECT_EQ(tally.duplicated, 0);
  EXPECT_EQ(tally.invented, 0);
  EXPECT_EQ(tally.torn, 0);
  EXPECT_EQ(tally.lost_objects, 0);
  EXPECT_EQ(tally.invented_objects, 0);
}

}  // namespace
}  // namespace brevault::reliability
