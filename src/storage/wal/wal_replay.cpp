/*
 * Replays every entry of a WAL directory that is not a directory, in listing order, reading each
 * file with WALReader and passing the decoded rows and deletes to apply. Records with txn id 0 are
 * applied at once as one-record statements. Records with any other txn id are gathered per file
 * until their commit record arrives, and a statement with any undecodable record is dropped whole.
 * Problems are added to report.problems as text and replay goes on; a read error ends only the
 * current file.
 */
#include "storage/wal/wal_replay.h"

#include <map>

#include "storage/io/file.h"
#include "storage/wal/wal_reader.h"

namespace brevault::storage::wal {

namespace {

// A log file shorter than its header was cut off while it was being made: it never held a
// record (records follow a header that reached the disk with them), so it is passed over
// without a warning.
bool cutWhileMade(const std::string& path) {
  auto file = File::Open(path, OpenMode::OpenModeRead);
  if (!file) return false;
  auto size = file->Size();
  // When the size cannot be read this returns false, so the file goes on to NewWALReader, which
  // then reports the problem.
  return size && *size < kWALHeaderSize;
}

void replayFile(const std::string& path, const std::string& name, const ApplyStatement& apply,
                ReplayReport& report) {
  if (cutWhileMade(path)) {
    ++report.files_skipped;
    return;
  }
  auto reader = NewWALReader(path);
  if (!reader) {
    ++report.files_skipped;
    report.problems.push_back(name + ": " + reader.error().Message() + ": file skipped");
    return;
  }
  ++report.files_read;

  // Records of multi-record statements, by txn id, until their commit record arrives.
  struct OpenStatement {
    std::vector<InsertPayload> rows;
    std::vector<DeletePayload> deletes;
  };
  std::map<std::uint64_t, OpenStatement> open;
  // A statement with a bad row is dropped whole, like one cut off by a crash.
  std::map<std::uint64_t, int> poisoned;
  auto drop = [&](std::uint64_t sequence, const std::string& why) {
    ++report.rows_dropped;
    report.problems.push_back(name + ": record " + std::to_string(sequence) + ": " + why +
                              ": record dropped");
  };

  for (;;) {
    auto next = (*reader)->ReadNext();
    if (!next) {
      report.problems.push_back(name + ": " + next.error().Message() +
                                ": rest of the file skipped");
      break;
    }
    if (!next->has_value()) break;
    const WALRecord& record = **next;
    switch (record.Type) {
      using enum WALRecordType;
      case WALRecordTypeInsert: {
        auto payload = DecodeInsertPayload(record.Data);
        if (!payload) {
          drop(record.Sequence, payload.error().Message());
          // Only whether a txn id is present here matters at its commit; the count itself is never
          // read.
          if (record.TxnID != 0) ++poisoned[record.TxnID];
          break;
        }
        if (record.TxnID == 0) {
          // The one-element span points at the local payload, so it is valid only for the length
          // of this call.
          apply(std::span<const InsertPayload>(&*payload, 1), {});
          ++report.statements_applied;
          ++report.rows_applied;
        } else {
          open[record.TxnID].rows.push_back(std::move(*payload));
        }
        break;
      }
      case WALRecordTypeDelete: {
        auto payload = DecodeDeletePayload(record.Data);
        if (!payload) {
          drop(record.Sequence, payload.error().Message());
          if (record.TxnID != 0) ++poisoned[record.TxnID];
          break;
        }
        if (record.TxnID == 0) {
          apply({}, std::span<const DeletePayload>(&*payload, 1));
          ++report.statements_applied;
        } else {
          open[record.TxnID].deletes.push_back(std::move(*payload));
        }
        break;
      }
      case WALRecordTypeCommit: {
        // Both entries are removed, so a second commit for the same txn id finds nothing and is
        // ignored. When every record of a statement failed to decode, open has no entry for it;
        // the poisoned entry is discarded here and only the per-record drops are reported.
        auto statement = open.extract(record.TxnID);
        auto bad = poisoned.extract(record.TxnID);
        if (statement.empty()) break;
        const std::vector<InsertPayload>& rows = statement.mapped().rows;
        if (!bad.empty()) {
          // Only the rows that decoded are added here, because the bad ones were already counted
          // by drop; deletes never count as rows.
          report.rows_dropped += static_cast<int>(rows.size());
          report.problems.push_back(name + ": statement " + std::to_string(record.TxnID) +
                                    " has a bad row: statement dropped");
          break;
        }
        apply(rows, statement.mapped().deletes);
        ++report.statements_applied;
        report.rows_applied += static_cast<int>(rows.size());
        break;
      }
      default:
        report.problems.push_back(name + ": record " + std::to_string(record.Sequence) +
                                  ": unknown type " +
                                  std::to_string(static_cast<int>(record.Type)) + ": skipped");
        break;
    }
  }
  // Statements still open here never reached a commit record in this file. Only their insert rows
  // are counted as dropped.
  for (const auto& [txn_id, statement] : open) {
    report.rows_dropped += static_cast<int>(statement.rows.size());
    report.problems.push_back(name + ": statement " + std::to_string(txn_id) + " has no commit record: " +
                              std::to_string(statement.rows.size()) + " rows dropped");
  }
}

}  // namespace

ReplayReport ReplayLog(const std::string& wal_dir, const ApplyStatement& apply) {
  ReplayReport report;
  auto entries = ListDir(wal_dir);
  if (!entries) {
    report.problems.push_back(entries.error().Message() + ": nothing replayed");
    return report;
  }
  for (const DirEntry& entry : *entries) {
    // Any other file, a log or not, goes to replayFile. A file that NewWALReader refuses, for
    // example one without the magic number, is counted as skipped and reported.
    if (entry.kind == EntryKind::EntryKindDirectory) continue;
    replayFile(JoinPath(wal_dir, entry.name), entry.name, apply, report);
  }
  return report;
}

}  // namespace brevault::storage::wal
