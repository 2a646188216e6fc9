/*
 * Tests ReplayLog on log files written through the WAL manager and then cut, damaged, or mixed
 * with files that are not logs. The fixture's Log writes each inner vector as one batch into a
 * fresh log file. Replay runs ReplayLog over dir_ and renders each applied statement as text. Each
 * test then compares a list of strings and, where it matters, the ReplayReport counters and
 * problem lines. The expected statement order follows the order of the Log calls.
 */
#include "storage/wal/wal_replay.h"

#include <gtest/gtest.h>

#include "storage/wal/wal_manager.h"
#include "storage/wal/wal_test_util.h"

namespace brevault::storage::wal {
namespace {

class WALReplayTest : public WALTestBase {
 protected:
  // Encoded insert payload for one row of database "db" whose id and row number both equal `id`;
  // the dereference assumes encoding succeeds.
  static std::string Row(std::string_view table, int id) {
    return *EncodeInsertPayload(InsertPayload{.database = "db", .table = std::string(table),
                                              .row = {{"id", Value::Int(id)}},
                                              .row_number = id});
  }

  // Each applied statement as "table:id,id".
  std::vector<std::string> Replay(ReplayReport* report_out = nullptr) {
    std::vector<std::string> statements;
    ReplayReport report = ReplayLog(dir_, [&](std::span<const InsertPayload> rows, std::span<const DeletePayload> deletes) {
      // A statement's table is taken from its first row, or from its first delete when it inserted
      // nothing, so this relies on at least one span being non-empty.
      std::string text = (rows.empty() ? deletes.front().table : rows.front().table) + ":";
      for (const InsertPayload& row : rows) {
        // Ids are joined with commas and none after the last row (found by address), e.g. rows 2
        // and 3 of table a give "a:2,3".
        text += row.row.at("id").ToText() + (&row == &rows.back() ? "" : ",");
      }
      for (const DeletePayload& removed : deletes) {
        // Each deleted range appends " -first+count", so deleting rows 0 and 1 reads "a: -0+2" and
        // an UPDATE reads "a:2 -1+1".
        for (const RowRange& range : removed.ranges) {
          text += " -" + std::to_string(range.first) + "+" + std::to_string(range.count);
        }
      }
      statements.push_back(text);
    });
    if (report_out) *report_out = report;
    return statements;
  }

  // Writes the statements into one new log file and returns its path.
  std::string Log(const std::vector<std::vector<std::string>>& statements) {
    // A fresh manager per call is what puts each Log call in its own file; the manager is
    // destroyed on return, after its path is taken.
    auto manager = NewWALManager(dir_, 0);
    EXPECT_TRUE(manager.has_value());
    // Each inner vector is one AppendBatch call, that is one statement with its own commit; a
    // failed append is recorded and the loop goes on.
    for (const auto& rows : statements) EXPECT_TRUE((*manager)->AppendBatch(rows).has_value());
    return (*manager)->CurrentPath();
  }
};

TEST_F(WALReplayTest, AppliesCompleteStatementsInLogOrderAcrossFiles) {
  Log({{Row("a", 1)}, {Row("a", 2), Row("a", 3)}});
  Log({{Row("b", 4), Row("b", 5), Row("b", 6)}, {Row("a", 7)}});
  ASSERT_TRUE(CreateDirs(dir_ + "/sub").has_value());
  WriteAll(JoinPath(dir_, "zz_notes.txt"), "some notes, not a log");
  // Log files cut off while they were made (empty, or part of the header): nothing to say.
  WriteAll(JoinPath(dir_, "wal_98.log"), "");
  WriteAll(JoinPath(dir_, "wal_99.log"), std::string(7, '\x01'));
  ReplayReport report;
  // Only the two real logs yield statements; the sub-directory, the empty and 7-byte wal files and
  // the text file add nothing.
  EXPECT_EQ(Replay(&report), (std::vector<std::string>{"a:1", "a:2,3", "b:4,5,6", "a:7"}));
  EXPECT_EQ(report.files_read, 2);
  // Three skipped: the text file and both cut-off wal files, while the directory is not counted;
  // only the text file earns a problem line.
  EXPECT_EQ(report.files_skipped, 3);
  EXPECT_EQ(report.statements_applied, 4);
  EXPECT_EQ(report.rows_applied, 7);
  EXPECT_EQ(report.problems,
            std::vector<std::string>{"zz_notes.txt: invalid WAL magic number: file skipped"});
}

TEST_F(WALReplayTest, StatementCutAnywhereIsDroppedWhole) {
  std::string path = Log({{Row("a", 1)}, {Row("a", 2), Row("a", 3), Row("a", 4)}});
  std::string whole = ReadRecords(path);
  // Offset derived from the first statement's size; every cut from here to the last byte must
  // leave only the first statement applied.
  std::size_t batch_start = 16 + 33 + Row("a", 1).size();
  // ReadRecords dropped the zeroed tail, so each pass rewrites the file with a prefix of real
  // record bytes only.
  for (std::size_t cut = batch_start; cut < whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    WriteAll(path, std::string_view(whole).substr(0, cut));
    ReplayReport report;
    EXPECT_EQ(Replay(&report), std::vector<std::string>{"a:1"});
    EXPECT_EQ(report.rows_applied, 1);
  }
  // One example of what gets reported: the torn commit record and the dropped rows.
  ReplayReport report;
  // Replays the file as the last pass left it, one byte short of whole, so the commit is torn and
  // statement 1's three rows are dropped.
  Replay(&report);
  EXPECT_EQ(report.rows_dropped, 3);
  std::string name = std::filesystem::path(path).filename();
  EXPECT_EQ(report.problems,
            (std::vector<std::string>{
                name + ": unexpected end of file in record after sequence 4: rest of the file skipped",
                name + ": statement 1 has no commit record: 3 rows dropped"}));
}

TEST_F(WALReplayTest, DamagedRecordEndsItsFileOnly) {
  std::string first = Log({{Row("a", 1)}, {Row("a", 2)}, {Row("a", 3)}});
  Log({{Row("b", 4)}});
  std::string bytes = ReadAll(first);
  // Offset inside the second record's payload, derived from the first statement's size plus a
  // fixed amount; flipping one bit there fails record 2's checksum.
  std::size_t second_payload = 16 + 33 + Row("a", 1).size() + 21;
  bytes[second_payload + 3] ^= 1;
  WriteAll(first, bytes);
  ReplayReport report;
  // a:1 before the damage survives, a:2 and a:3 after it are lost, and the second file is read as
  // normal.
  EXPECT_EQ(Replay(&report), (std::vector<std::string>{"a:1", "b:4"}));
  ASSERT_EQ(report.problems.size(), 1u);
  EXPECT_TRUE(report.problems[0].ends_with(": checksum mismatch for record 2: rest of the file skipped"))
      << report.problems[0];
}

TEST_F(WALReplayTest, BadPayloadsAreDroppedAndMissingDirectoryReplaysNothing) {
  ReplayReport report;
  // dir_ is not created until the first log is written, so this first replay lists no directory
  // and reports exactly one problem.
  EXPECT_TRUE(Replay(&report).empty());
  EXPECT_EQ(report.files_read, 0);
  ASSERT_EQ(report.problems.size(), 1u);

  // Four statements: a lone non-JSON row, a good row, a good row paired with a JSON array that is
  // no payload, and a good row.
  Log({{"not json"}, {Row("a", 1)}, {Row("a", 2), "[1,2]"}, {Row("a", 3)}});
  EXPECT_EQ(Replay(&report), (std::vector<std::string>{"a:1", "a:3"}));
  EXPECT_EQ(report.rows_dropped, 3);  // the bad row, and both rows of the statement holding one
}

TEST_F(WALReplayTest, DeletesAreAppliedWithTheirStatementOrNotAtAll) {
  auto manager = NewWALManager(dir_, 0);
  ASSERT_TRUE(manager.has_value());
  // Builds one statement from typed records, so delete-only and mixed delete-and-insert statements
  // can be written, which Log cannot do.
  auto append = [&](const std::vector<std::pair<WALRecordType, std::string>>& records) {
    RecordBatch batch;
    for (const auto& [type, data] : records) ASSERT_TRUE(batch.AddRecord(type, data).has_value());
    ASSERT_TRUE((*manager)->AppendBatch(batch).has_value());
  };
  auto removal = [](std::vector<RowRange> ranges) {
    std::string out;
    AppendDeletePayload(out, DeletePayload{"db", "a", std::move(ranges)});
    return out;
  };
  append({{WALRecordType::WALRecordTypeInsert, Row("a", 1)}});
  append({{WALRecordType::WALRecordTypeDelete, removal({{0, 2}})}});
  // An UPDATE: the old version out, the new one in, one statement.
  append({{WALRecordType::WALRecordTypeDelete, removal({{1, 1}})}, {WALRecordType::WALRecordTypeInsert, Row("a", 2)}});
  const std::string path = (*manager)->CurrentPath();
  ASSERT_TRUE((*manager)->Close().has_value());
  EXPECT_EQ(Replay(), (std::vector<std::string>{"a:1", "a: -0+2", "a:2 -1+1"}));

  // Cut inside the UPDATE's commit record: the statement is dropped whole, delete included.
  std::string whole = ReadRecords(path);
  WriteAll(path, std::string_view(whole).substr(0, whole.size() - 3));
  // The UPDATE is gone entirely; the insert and the delete-only statement before it are still
  // applied.
  EXPECT_EQ(Replay(), (std::vector<std::string>{"a:1", "a: -0+2"}));
}

}  // namespace
}  // namespace brevault::storage::wal
