#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "storage/wal/delete_payload.h"
#include "storage/wal/insert_payload.h"

namespace brevault::storage::wal {

// What a replay read and what it left out.
struct ReplayReport {
  int files_read = 0;
  int files_skipped = 0;       // unreadable, or not a log file (short header, wrong magic)
  int statements_applied = 0;
  int rows_applied = 0;
  int rows_dropped = 0;        // bad payloads and rows of statements without their commit
  // One line per file skipped or cut short and per record dropped, e.g.
  // "wal_1.log: checksum mismatch for record 7: rest of the file skipped".
  std::vector<std::string> problems;
};

// Called once per complete statement, in log order, with the rows it inserted and the rows
// it deleted (an INSERT has no deletes, a DELETE no rows, an UPDATE both).
using ApplyStatement =
    std::function<void(std::span<const InsertPayload> rows, std::span<const DeletePayload> deletes)>;

// Reads every log file in `wal_dir` in name order (creation order) and hands each complete
// statement to `apply`. Sub-directories are ignored; a file that cannot be opened or does
// not begin with a log header is skipped. A cut-off or damaged record ends its file: the
// records after it are not read, and the rows of a statement whose commit record was not
// reached are dropped, so a statement is applied whole or not at all. Records of unknown
// types are skipped. Never fails: a missing or unlistable directory replays nothing (noted
// in the report).
ReplayReport ReplayLog(const std::string& wal_dir, const ApplyStatement& apply);

}  // namespace brevault::storage::wal
