#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "common/error.h"
#include "testutil/server_process.h"
#include "testutil/tcp_client.h"

namespace brevault::crashtest {

struct CrashTestOptions {
  int rounds = 3;
  int clients = 8;
  std::uint64_t seed = 1;
  // The server is killed at a moment drawn uniformly from [min_kill_ms, max_kill_ms] after
  // the clients start.
  int min_kill_ms = 50;
  int max_kill_ms = 400;
  bool verbose = false;
};

struct CrashTestReport {
  int rounds = 0;
  std::int64_t statements_acknowledged = 0;
  std::int64_t rows_acknowledged = 0;
  std::int64_t rows_in_flight = 0;         // sent, the server killed before the reply
  std::int64_t rows_in_flight_kept = 0;    // of those, present after the restart
  std::int64_t torn_statements = 0;        // in-flight statements only partly present or applied
  std::int64_t updates_acknowledged = 0;   // UPDATE statements
  std::int64_t deletes_acknowledged = 0;   // DELETE statements
  std::int64_t changes_in_flight = 0;      // UPDATE/DELETE sent, the server killed before the reply
  std::int64_t changes_in_flight_applied = 0;
  std::int64_t tables_created = 0;
  std::int64_t alters_acknowledged = 0;     // ALTER TABLE ADD, RENAME and DROP COLUMN
  std::int64_t truncates_acknowledged = 0;  // TRUNCATE TABLE
  std::int64_t own_changes_in_flight = 0;   // statements on a client's own table cut off by a kill
  std::int64_t own_changes_in_flight_applied = 0;
  std::int64_t rows_lost = 0;
  std::int64_t duplicates = 0;
  std::int64_t duplicate_keys_refused = 0;  // an acknowledged row's id inserted again, refused
  std::int64_t ghosts = 0;                 // rows present that were never sent, or came back
  std::int64_t wrong_values = 0;
  std::int64_t tables_lost = 0;
  std::int64_t error_replies = 0;          // "Error: ..." to a statement that should succeed
  std::vector<std::string> problems;       // the first few faults, described

  bool Clean() const {
    return rows_lost == 0 && duplicates == 0 && ghosts == 0 && wrong_values == 0 && tables_lost == 0 &&
           error_replies == 0 && problems.empty();
  }
  std::string Summary() const;
};

// Runs the real server in a scratch directory and, round after round, lets `clients`
// connections create tables in two databases and insert rows with unique keys (one or
// several rows per statement, nulls and awkward strings among the values), rename rows
// with UPDATE and remove them with DELETE (each client only its own rows, so every row has
// one line of history), kills the server with SIGKILL at a random moment, restarts it and
// checks every table against what the clients were told: each acknowledged row is there
// exactly once with the values of its last acknowledged UPDATE, unless a DELETE of it was
// acknowledged; nothing appears that was never sent; a row that was missing after one
// restart never comes back; a statement cut off by the kill is there whole or not at all.
// The tables have a primary key on id: now and then a client inserts one of its
// acknowledged rows again, and the server must refuse it.
// Besides, each client keeps a table of its own in each database, which it alone fills,
// updates, alters (ADD COLUMN with a DEFAULT, RENAME COLUMN, DROP COLUMN) and truncates,
// one statement after another: after each restart that table reads exactly as its
// acknowledged statements left it, or as the one cut off by the kill left it, whole.
// A last round stops the server with SIGTERM instead and checks again.
//
// The server binary is found through BREVAULT_BUILD_DIR (see testutil::BuildBinary).
class CrashWorkload {
 public:
  explicit CrashWorkload(CrashTestOptions options);

  // Fails only when the test could not be run (the server would not start, say); faults
  // found are counted in the report.
  [[nodiscard]] Result<CrashTestReport> Run();

 private:
  enum class RowState : std::uint8_t {
    RowStateInFlight,  // sent, no reply yet
    RowStateAcked,     // "Affected rows" received, or found present after a restart
    RowStateGone,      // refused, or in flight and missing after a restart: must stay away
  };
  enum class TableState : std::uint8_t { TableStateCreating, TableStateCreated, TableStateGone };

  struct RowRecord {
    std::string table;  // "db.table"
    std::int64_t statement = 0;
    RowState state = RowState::RowStateInFlight;
    int client = 0;  // the only one that changes it
    // After an acknowledged UPDATE: the name it set ("u" and the statement's number).
    std::optional<std::string> name;
    bool deleted = false;  // an acknowledged DELETE removed it
    // An UPDATE or DELETE of it sent and not answered (the server was killed): settled by
    // the next verify.
    std::int64_t pending_change = 0;
    bool pending_delete = false;
  };
  struct TableRecord {
    std::string db;
    std::string name;
    TableState state = TableState::TableStateCreating;
  };

  // A client's own table as its statements leave it.
  struct OwnState {
    struct Added {
      std::string name;
      std::int64_t value;  // its DEFAULT, which every row holds
    };
    bool exists = false;
    std::vector<Added> added;                    // the columns after id and v, in order
    std::map<std::int64_t, std::int64_t> rows;   // id -> v
    int next_column = 1;
    // The lines "SELECT * ... ORDER BY id" shows: the header, then the rows; or "<absent>".
    std::vector<std::string> Lines() const;
  };
  struct OwnTable {
    OwnState acked;
    std::optional<OwnState> in_flight;  // a statement sent and not answered (killed)
    bool unknown = false;  // an unexpected reply: its state is no longer known
  };

  [[nodiscard]] Status setUp(testutil::ServerProcess& server);
  void runClient(int client, int round, std::uint64_t seed);
  [[nodiscard]] Status verify(testutil::ServerProcess& server);
  void noteProblem(std::string problem);

  // Sends one UPDATE or DELETE of some of `client`'s rows in `key`; false when the
  // connection is gone (or the client has no row to change there: nothing sent).
  bool changeRows(testutil::TcpClient& connection, int client, const std::string& key,
                  const std::string& table_name, std::mt19937_64& rng, bool& sent);

  // Inserts one of `client`'s acknowledged rows of `key` again, which the primary key on id
  // must refuse; false when the connection is gone (or the client has no such row:
  // nothing sent).
  bool insertAgain(testutil::TcpClient& connection, int client, const std::string& key,
                   const std::string& table_name, std::mt19937_64& rng, bool& sent);

  // Sends one statement on `client`'s own table in `db`; false when the connection is gone.
  bool changeOwnTable(testutil::TcpClient& connection, int client, const std::string& db, std::mt19937_64& rng);
  // Checks the own tables of `db` against what their statements left. REQUIRES: mu_ held.
  [[nodiscard]] Status verifyOwnTables(testutil::TcpClient& client, const std::string& db);
  static std::string ownTableName(int client) { return "own" + std::to_string(client); }

  // The text a SELECT of the row's columns shows for row `id` (with `name` in place of its
  // inserted name, when given), and the SQL tuple inserting it.
  static std::string expectedRow(std::int64_t id, const std::optional<std::string>& name = std::nullopt);
  static std::string sqlTuple(std::int64_t id);

  const CrashTestOptions options_;
  int port_ = 0;
  std::vector<std::string> databases_;

  std::mutex mu_;  // guards everything below
  CrashTestReport report_;
  std::map<std::int64_t, RowRecord> rows_;
  std::map<std::string, TableRecord> tables_;  // by "db.table"
  std::map<std::pair<std::string, int>, OwnTable> own_tables_;  // by database and client
  std::int64_t next_row_id_ = 1;
  std::int64_t next_statement_ = 1;
  std::int64_t next_table_ = 1;
};

}  // namespace brevault::crashtest
