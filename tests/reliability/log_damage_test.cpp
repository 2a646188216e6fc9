// A damaged write-ahead log read back by a starting engine: the log cut at every byte of
// its last statements, and every bit of a record in the middle flipped in turn. The engine
// always starts; it never shows a row that was not sent or a statement in part; rows lost
// behind real damage are reported at the start, never silently dropped.
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reliability/engine_harness.h"

namespace brevault::reliability {
namespace {

namespace fs = std::filesystem;

const std::string kAffectedNone = "\nAffected rows: 0\n";

// One statement of the log, its rows as SELECT shows them, and where its records end.
struct Logged {
  std::string sql;
  std::vector<std::string> rows;
  std::uintmax_t end = 0;
};

fs::path LogFile(const fs::path& data_dir) {
  for (const auto& entry : fs::directory_iterator(data_dir / "wal")) return entry.path();
  return {};
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Where the records of a log file end, before its zeroed tail (a record ends in its
// timestamp, whose last byte is not zero).
std::uintmax_t RecordsEnd(const fs::path& log_file) {
  const std::string bytes = ReadAll(log_file);
  return bytes.find_last_not_of('\0') + 1;
}

void WriteAll(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The damaged image: column files as they were after the first statement (the later rows
// never reached them), the log holding every statement, then damaged by the caller.
class LogDamageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.Path().empty());
    const fs::path data = dir_.Path() / "origin";
    EngineHarness harness(data);
    engine::Session session;
    for (std::string_view sql : {"CREATE DATABASE shop", "USE shop", "CREATE TABLE t (id INT, name TEXT)"}) {
      ASSERT_EQ(harness.Run(session, sql), kAffectedNone);
    }
    for (std::size_t i = 0; i < statements_.size(); ++i) {
      Logged& statement = statements_[i];
      ASSERT_FALSE(harness.Run(session, statement.sql).starts_with("Error: ")) << statement.sql;
      statement.end = RecordsEnd(LogFile(data));
      if (i == 0) fs::copy(data, image_, fs::copy_options::recursive);
    }
    // The writer's zeroed tail, cut to a few blocks: every start writes the log anew.
    log_ = ReadAll(LogFile(data));
    ASSERT_EQ(log_.find_first_not_of('\0', statements_.back().end), std::string::npos);
    log_.resize(std::min<std::size_t>(log_.size(), statements_.back().end + 4096));
    log_name_ = LogFile(data).filename();
  }

  // Starts an engine over the image with `log` as its log; returns the rows of t (sorted
  // by id as inserted) and whether the start printed a warning.
  std::pair<std::vector<std::string>, bool> Start(const std::string& log) {
    const fs::path copy = dir_.Path() / "copy";
    fs::remove_all(copy);
    fs::copy(image_, copy, fs::copy_options::recursive);
    WriteAll(copy / "wal" / log_name_, log);
    ::testing::internal::CaptureStdout();
    std::string reply;
    {
      EngineHarness harness(copy);
      engine::Session session;
      EXPECT_EQ(harness.Run(session, "USE shop"), kAffectedNone);
      reply = harness.Run(session, "SELECT id, name FROM t");
    }
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(reply.ends_with(kAffectedNone)) << reply;
    std::vector<std::string> rows;
    std::size_t start = reply.find('\n') + 1;
    for (std::size_t end; (end = reply.find('\n', start)) != std::string::npos && end > start; start = end + 1) {
      rows.push_back(reply.substr(start, end - start));
    }
    return {rows, printed.find("Warning: ") != std::string::npos};
  }

  // The rows of the first `n` statements.
  std::vector<std::string> RowsOf(std::size_t n) const {
    std::vector<std::string> rows;
    for (std::size_t i = 0; i < n; ++i) rows.insert(rows.end(), statements_[i].rows.begin(), statements_[i].rows.end());
    return rows;
  }

  // Every row shown is one that was sent, whole, and every statement is there whole or not
  // at all; returns how many statements, counted from the first, are there in a row.
  std::size_t CheckShown(const std::vector<std::string>& shown) const {
    std::set<std::string> present(shown.begin(), shown.end());
    EXPECT_EQ(present.size(), shown.size()) << "a row shown twice";
    std::set<std::string> sent;
    std::size_t prefix = 0;
    bool gap = false;
    for (const Logged& statement : statements_) {
      std::size_t here = 0;
      for (const std::string& row : statement.rows) {
        sent.insert(row);
        here += present.contains(row);
      }
      EXPECT_TRUE(here == 0 || here == statement.rows.size()) << "part of: " << statement.sql;
      if (here == 0) gap = true;
      if (!gap) ++prefix;
    }
    for (const std::string& row : shown) EXPECT_TRUE(sent.contains(row)) << "never sent: " << row;
    return prefix;
  }

  // Each case starts an engine over a fresh copy; in memory when the machine has a RAM
  // disk, so that the syncs of a thousand starts cost nothing.
  struct ScratchDir {
    ScratchDir() {
      std::string base = fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string();
      std::string name = base + "/brevault_log_damage_XXXXXX";
      path = ::mkdtemp(name.data()) != nullptr ? fs::path(name) : fs::path();
    }
    ~ScratchDir() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
    fs::path Path() const { return path; }
    fs::path path;
  } dir_;
  fs::path image_ = dir_.Path() / "image";
  std::string log_;
  fs::path log_name_;
  std::vector<Logged> statements_ = {
      {"INSERT INTO t VALUES (1, 'one')", {"1\tone"}},
      {"INSERT INTO t VALUES (2, NULL), (3, 'three')", {"2\t<nil>", "3\tthree"}},
      {"INSERT INTO t VALUES (4, 'four')", {"4\tfour"}},
      {"INSERT INTO t VALUES (5, 'five'), (6, '')", {"5\tfive", "6\t"}},
      {"INSERT INTO t VALUES (7, 'seven')", {"7\tseven"}},
  };
};

// A crash cuts the log anywhere in its last statements (six records: a row, two rows and
// their commit, a row... ): the start shows exactly the statements whose records are whole.
// The log either ends at the cut or, as when the overwrite of its zeroed tail was cut
// short, keeps its length with zeros from the cut on.
TEST_F(LogDamageTest, CutAtEveryByteOfTheLastStatements) {
  const std::uintmax_t from = statements_[1].end;  // the last three statements' records
  const std::uintmax_t end = statements_.back().end;
  ASSERT_GT(log_.size(), end);  // the writer's zeroed tail
  int cuts = 0;
  for (bool zeroed : {false, true}) {
    // Zeroed at every fourth byte, which keeps the run short: the reader meets the same
    // kinds of head, payload and tail damage.
    for (std::uintmax_t cut = from; cut <= end; cut += zeroed ? 4 : 1) {
      SCOPED_TRACE("log cut at byte " + std::to_string(cut) + (zeroed ? ", zeroed after" : ""));
      std::string log = log_.substr(0, cut);
      if (zeroed) log.resize(log_.size(), '\0');
      auto [shown, warned] = Start(log);
      std::size_t whole = 0;
      while (whole < statements_.size() && statements_[whole].end <= cut) ++whole;
      EXPECT_EQ(shown, RowsOf(whole));
      CheckShown(shown);
      // A cut inside a record is reported; a cut at a record boundary may be a clean end.
      if (cut != statements_[whole - 1].end && cut != end) EXPECT_TRUE(warned);
      ++cuts;
    }
  }
  std::cout << "log cut at " << cuts << " byte positions (cut off or zeroed) over its last "
            << statements_.size() - 2 << " statements\n";
}

// Every bit of the middle statement's record flipped in turn: the rows before it are
// always there, no row is ever changed or invented, and when rows are missing the start
// said so.
TEST_F(LogDamageTest, EveryBitOfAMiddleRecordFlipped) {
  const std::uintmax_t begin = statements_[1].end;  // the record of statement 3
  const std::uintmax_t end = statements_[2].end;
  std::map<std::string, int> outcomes;
  for (std::uintmax_t byte = begin; byte < end; ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      SCOPED_TRACE("bit " + std::to_string(bit) + " of byte " + std::to_string(byte) + " flipped");
      std::string damaged = log_;
      damaged[byte] = static_cast<char>(damaged[byte] ^ (1 << bit));
      auto [shown, warned] = Start(damaged);
      const std::size_t prefix = CheckShown(shown);
      EXPECT_GE(prefix, 2u);
      const bool all = shown == RowsOf(statements_.size());
      if (!all) EXPECT_TRUE(warned) << "rows dropped without a word";
      ++outcomes[all ? (warned ? "all rows, damage reported" : "all rows, damage unseen")
                     : "rows from the damage on dropped and reported"];
    }
  }
  std::cout << (end - begin) * 8 << " bits flipped:";
  for (const auto& [outcome, count] : outcomes) std::cout << " " << outcome << " " << count << ";";
  std::cout << "\n";
}

}  // namespace
}  // namespace brevault::reliability
