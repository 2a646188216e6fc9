#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "client/repl.h"
#include "common/error.h"

namespace brevault::client {

// \copy, which moves rows between a CSV file on the client's machine and the server:
//   \copy t FROM 'file.csv' [HEADER]
//   \copy t TO 'file.csv' [HEADER]
//   \copy (SELECT ...) TO 'file.csv' [HEADER]
// Keywords in any letter case; a ';' at the end is allowed.
struct CopyCommand {
  bool from_file = true;
  std::string table;  // empty when `query` is set
  std::string query;  // the SELECT written in parentheses
  std::string path;
  bool header = false;
};

inline constexpr std::string_view kCopyWord = "\\copy";

// The command after the word "\copy". Fails with the message to show after "\copy: ".
[[nodiscard]] Result<CopyCommand> ParseCopyCommand(std::string_view argument);

// Appends `text` as an E'...' literal: backslash, quote, line feed, carriage return and tab
// escaped, so any text fits on the one line a request is.
void AppendEscapeLiteral(std::string& out, std::string_view text);
// Appends `text` as a plain '...' literal when it holds none of the bytes AppendEscapeLiteral
// escapes (the server then reads it without a copy), as an E'...' literal otherwise.
void AppendTextLiteral(std::string& out, std::string_view text);

// Called after each batch with the rows sent so far and the fraction of the file read.
using CopyProgress = std::function<void(std::size_t rows, double fraction)>;

// Rows per INSERT of \copy FROM, and the request size at which a batch ends sooner. Each
// batch waits for its flush to the server's log, which on a disk takes longer than the
// server needs for the rows of a few thousand: fewer, larger batches load faster. The byte
// bound keeps a batch of long rows well inside the server's request limit (16 MiB unless
// configured).
inline constexpr std::size_t kCopyBatchRows = 10000;
inline constexpr std::size_t kCopyBatchBytes = 4 << 20;

// \copy FROM: reads the CSV file (the first record skipped with HEADER) and sends its
// records as INSERT INTO t VALUES (...), ... of kCopyBatchRows rows each (fewer when the
// statement reaches kCopyBatchBytes first), every value a text literal (AppendTextLiteral;
// NULL for a NULL field) that the table converts to its column type, except that a plain
// decimal number for a numeric column goes as the bare number, which the table stores as
// it would the text (the column types come from one DESCRIBE first; without an answer
// every value is a text literal). Each batch is built
// while the server runs the one before, and sent once that one has succeeded. Stops at
// the first bad record (CSV it cannot read, or a field count other than the first
// record's) or refused batch, which inserts nothing; what earlier batches inserted stays.
// Returns the rows inserted; fails with the message naming the line.
[[nodiscard]] Result<std::size_t> CopyFromFile(const CopyCommand& command, StatementSender& sender,
                                               const CopyProgress& progress);

// \copy TO: runs the query (SELECT * FROM t for a table) and writes its rows as CSV (see
// RenderTypedReply): the header line with HEADER. REQUIRES: `sender`'s connection sends
// json replies. Returns the rows written.
[[nodiscard]] Result<std::size_t> CopyToFile(const CopyCommand& command, StatementSender& sender);

}  // namespace brevault::client
