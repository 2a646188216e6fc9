/*
 * Drives a crash test in which several client threads write to a real server over TCP while the
 * main thread kills it with SIGKILL at a random moment. It then restarts the server and checks
 * that what it reads back matches what was acknowledged. Each statement is recorded under mu_ in
 * rows_, tables_ or own_tables_ before it is sent, and settled when its reply comes. A statement
 * whose reply never arrives stays in flight until verify decides from the data whether it took
 * effect, whole or not at all. Column values are derived from the row id, so sqlTuple and
 * expectedRow need no stored copy. Run repeats run, kill, join, restart and verify, and ends its
 * last round with SIGTERM.
 */
#include "tools/crashtest/crash_workload.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <thread>
#include <utility>

#include "common/value.h"
#include "testutil/tcp_client.h"

namespace brevault::crashtest {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kColumns = "(id BIGINT PRIMARY KEY, name TEXT, score INT, ratio DOUBLE)";
// noteProblem keeps only this many messages; the report's counters still count every case.
constexpr std::size_t kMaxProblemsKept = 20;
// How long the last round's clients run before the server is stopped with SIGTERM.
constexpr auto kCleanRoundTime = 200ms;

// Text after the last newline is dropped: "a\n\nb\n" gives {"a", "", "b"}.
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t newline; (newline = text.find('\n', start)) != std::string_view::npos; start = newline + 1) {
    lines.emplace_back(text.substr(start, newline - start));
  }
  return lines;
}

// The body lines of a successful reply: everything between the header line and the blank
// line before "Affected rows". nullopt for an error reply.
std::optional<std::vector<std::string>> bodyLines(const std::string& reply) {
  if (reply.starts_with("Error: ")) return std::nullopt;
  std::vector<std::string> lines = splitLines(reply);
  // For "h\nr1\n\nAffected rows: 1\n" the lines are h, r1, empty and the count, so the body is
  // {r1}; fewer than three lines cannot hold a header, a blank line and a count.
  if (lines.size() < 3 || !lines.back().starts_with("Affected rows: ") || !lines[lines.size() - 2].empty()) {
    return std::nullopt;
  }
  return std::vector<std::string>(lines.begin() + 1, lines.end() - 2);
}

// Replies are compared with this exactly; a USE or CREATE that succeeds must reply with
// affected(0) and nothing else.
std::string affected(std::int64_t count) { return "\nAffected rows: " + std::to_string(count) + "\n"; }

// The name column's value for row `id`: nulls, empty and quoted strings, non-ASCII text,
// blanks, a long value and comment-like text, in turn.
std::optional<std::string> nameFor(std::int64_t id) {
  // Ids come from one counter shared by all clients, so each case recurs every eighth id: id 12
  // gives "n12" and id 10 gives O'Brien.
  switch (id % 8) {
    case 0: return std::nullopt;
    case 1: return "";
    case 2: return "O'Brien";
    case 3: return "na\xc3\xafve \xe5\x90\x8d\xe5\x89\x8d \xe2\x9c\x93";
    case 4: return "n" + std::to_string(id);
    case 5: return "  spaced  out  ";
    case 6: return std::string(200, 'x') + std::to_string(id);
    default: return "semi;colon -- not a comment /* " + std::to_string(id);
  }
}

std::optional<std::int64_t> scoreFor(std::int64_t id) {
  if (id % 7 == 0) return std::nullopt;
  // For id 3 this is 93 % 2001 - 1000 = -907; non-negative ids give -1000..1000, and multiples of
  // 7 are null.
  return (id * 31) % 2001 - 1000;
}

std::optional<double> ratioFor(std::int64_t id) {
  if (id % 5 == 0) return std::nullopt;
  double whole = static_cast<double>(id % 1000);
  // Id 9 gives -9.25 and id 7 gives 7.5; quarters and halves are exact binary fractions.
  return id % 3 == 0 ? -(whole + 0.25) : whole + 0.5;
}

std::string sqlString(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    // SQL quoting doubles each single quote: O'Brien becomes 'O''Brien'.
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

}  // namespace

std::string CrashTestReport::Summary() const {
  // snprintf truncates the summary if it ever exceeds this buffer, rather than writing past it.
  char line[1152];
  std::snprintf(line, sizeof line,
                "crash rounds %d, statements acknowledged %lld, rows acknowledged %lld, rows in flight at a kill "
                "%lld (kept %lld, torn statements %lld), updates acknowledged %lld, deletes acknowledged %lld, "
                "changes in flight at a kill %lld (applied %lld), tables created %lld, duplicate keys refused "
                "%lld, alters acknowledged %lld, truncates acknowledged %lld, own-table statements in flight "
                "at a kill %lld (applied %lld); rows lost %lld, "
                "duplicates %lld, ghost rows %lld, wrong values %lld, tables lost %lld, error replies %lld",
                rounds, static_cast<long long>(statements_acknowledged), static_cast<long long>(rows_acknowledged),
                static_cast<long long>(rows_in_flight), static_cast<long long>(rows_in_flight_kept),
                static_cast<long long>(torn_statements), static_cast<long long>(updates_acknowledged),
                static_cast<long long>(deletes_acknowledged), static_cast<long long>(changes_in_flight),
                static_cast<long long>(changes_in_flight_applied), static_cast<long long>(tables_created),
                static_cast<long long>(duplicate_keys_refused), static_cast<long long>(alters_acknowledged),
                static_cast<long long>(truncates_acknowledged), static_cast<long long>(own_changes_in_flight),
                static_cast<long long>(own_changes_in_flight_applied), static_cast<long long>(rows_lost), static_cast<long long>(duplicates), static_cast<long long>(ghosts),
                static_cast<long long>(wrong_values), static_cast<long long>(tables_lost),
                static_cast<long long>(error_replies));
  return line;
}

CrashWorkload::CrashWorkload(CrashTestOptions options) : options_(std::move(options)) {}

std::string CrashWorkload::expectedRow(std::int64_t id, const std::optional<std::string>& renamed) {
  // A name set by an acknowledged or settled UPDATE replaces the id-derived one; the workload
  // never changes score or ratio.
  std::optional<std::string> name = renamed ? renamed : nameFor(id);
  std::optional<std::int64_t> score = scoreFor(id);
  std::optional<double> ratio = ratioFor(id);
  // Fields are tab-separated and nulls and numbers go through Value::ToText, giving the form
  // verify compares with each SELECT line.
  return std::to_string(id) + "\t" + (name ? *name : Value::Null().ToText()) + "\t" +
         (score ? Value::Int(*score) : Value::Null()).ToText() + "\t" +
         (ratio ? Value::Float(*ratio) : Value::Null()).ToText();
}

std::string CrashWorkload::sqlTuple(std::int64_t id) {
  std::optional<std::string> name = nameFor(id);
  std::optional<std::int64_t> score = scoreFor(id);
  std::optional<double> ratio = ratioFor(id);
  // The ratio literal uses the same Value::Float text that expectedRow expects back.
  return "(" + std::to_string(id) + ", " + (name ? sqlString(*name) : "NULL") + ", " +
         (score ? std::to_string(*score) : "NULL") + ", " + (ratio ? Value::Float(*ratio).ToText() : "NULL") + ")";
}

void CrashWorkload::noteProblem(std::string problem) {
  // Every caller holds mu_, because report_ is shared with the client threads; verbose mode prints
  // even after the kept list is full.
  if (options_.verbose) std::fprintf(stderr, "crashtest: %s\n", problem.c_str());
  if (report_.problems.size() < kMaxProblemsKept) report_.problems.push_back(std::move(problem));
}

Status CrashWorkload::setUp(testutil::ServerProcess& server) {
  BV_ASSIGN_OR_RETURN(testutil::TcpClient client, server.Connect(port_));
  // The first line the server sends on a new connection is read and discarded before any request.
  BV_TRY(client.ReadLine());
  for (const std::string& db : databases_) {
    BV_ASSIGN_OR_RETURN(std::string reply, client.Ask("CREATE DATABASE " + db));
    if (reply != affected(0)) return InternalError("CREATE DATABASE " + db + ": " + reply);
  }
  return OkStatus();
}

void CrashWorkload::runClient(int client, int round, std::uint64_t seed) {
  // Each thread has its own generator, seeded by Run, so its choices repeat for a given run seed
  // even though timing between threads varies.
  std::mt19937_64 rng(seed);
  Result<testutil::TcpClient> connection = testutil::TcpClient::Connect("127.0.0.1", port_, 20s);
  // A failed connect or a missing greeting means the server is already down for this round; the
  // thread just ends.
  if (!connection || !connection->ReadLine()) return;  // the server is gone already
  // Clients rotate over the databases by round: with two databases, client 0 uses crash_a in round
  // 0 and crash_b in round 1.
  const std::string db = databases_[static_cast<std::size_t>(client + round) % databases_.size()];
  Result<std::string> used = connection->Ask("USE " + db);
  // A failed Ask means the connection died, which is expected once the kill lands; only an
  // unexpected reply counts as an error.
  if (!used) return;
  if (*used != affected(0)) {
    std::lock_guard lock(mu_);
    ++report_.error_replies;
    noteProblem("USE " + db + ": " + *used);
    return;
  }
  for (;;) {
    std::vector<std::string> candidates;
    {
      std::lock_guard lock(mu_);
      // Rows go only into tables whose CREATE was acknowledged, or that verify found present after
      // a cut-off CREATE.
      for (const auto& [key, table] : tables_) {
        if (table.db == db && table.state == TableState::TableStateCreated) candidates.push_back(key);
      }
    }
    // A new table is made when this database has none yet, and otherwise in about one iteration in
    // 40.
    if (candidates.empty() || rng() % 40 == 0) {
      std::string name;
      std::string key;
      {
        std::lock_guard lock(mu_);
        // next_table_ is shared across clients and databases, so no table name repeats during a
        // run.
        name = "t" + std::to_string(next_table_++);
        key = db + "." + name;
        tables_[key] = TableRecord{db, name, TableState::TableStateCreating};
      }
      Result<std::string> reply = connection->Ask("CREATE TABLE " + name + " " + std::string(kColumns));
      if (!reply) return;  // killed before the reply: settled after the restart
      std::lock_guard lock(mu_);
      if (*reply == affected(0)) {
        tables_[key].state = TableState::TableStateCreated;
        ++report_.tables_created;
      } else {
        // A refused CREATE marks the table Gone, so verify reports it if it ever appears.
        tables_[key].state = TableState::TableStateGone;
        ++report_.error_replies;
        noteProblem("CREATE TABLE " + key + ": " + *reply);
      }
      continue;
    }

    // About one iteration in five works on the client's private table instead of the shared ones.
    if (rng() % 5 == 0) {
      if (!changeOwnTable(*connection, client, db, rng)) return;
      continue;
    }
    const std::string& key = candidates[rng() % candidates.size()];
    // key is db + "." + name, so skipping the database name and the dot leaves the table name.
    const std::string table_name = key.substr(db.size() + 1);
    // About 40% of iterations try an UPDATE or DELETE; when sent stays false (no eligible row),
    // the iteration falls through to the next choices.
    if (rng() % 10 < 4) {
      bool sent = false;
      if (!changeRows(*connection, client, key, table_name, rng, sent)) return;
      if (sent) continue;
    }
    // About one in ten re-inserts an acknowledged id to check that the primary key refuses it.
    if (rng() % 10 == 0) {
      bool sent = false;
      if (!insertAgain(*connection, client, key, table_name, rng, sent)) return;
      if (sent) continue;
    }
    // 60% are single-row inserts; the rest insert 2 to 6 rows, so a kill can cut a multi-row
    // statement.
    const std::int64_t count = rng() % 10 < 6 ? 1 : 2 + static_cast<std::int64_t>(rng() % 5);
    std::int64_t first_id;
    {
      std::lock_guard lock(mu_);
      // Ids are reserved from one counter under the lock, so they are unique across threads,
      // tables and databases, and verify can look a row up by id alone.
      first_id = next_row_id_;
      next_row_id_ += count;
      // All rows of one INSERT share a statement number, which verify uses to spot a statement
      // that came back only in part.
      const std::int64_t statement = next_statement_++;
      for (std::int64_t id = first_id; id < first_id + count; ++id) {
        rows_[id] = RowRecord{key, statement, RowState::RowStateInFlight, client};
      }
    }
    std::string sql = "INSERT INTO " + table_name;
    // Half the statements name the columns, in an order of their own.
    bool named = rng() % 2 == 0;
    // Named or not, sqlTuple supplies the values in id, name, score, ratio order.
    if (named) sql += " (id, name, score, ratio)";
    sql += " VALUES ";
    for (std::int64_t id = first_id; id < first_id + count; ++id) {
      if (id != first_id) sql += ", ";
      sql += sqlTuple(id);
    }
    Result<std::string> reply = connection->Ask(sql);
    if (!reply) return;  // killed before the reply: these rows stay in flight
    std::lock_guard lock(mu_);
    // Success must report exactly count rows; any other reply marks every row Gone, so verify
    // counts them as ghosts if they appear.
    const bool ok = *reply == affected(count);
    for (std::int64_t id = first_id; id < first_id + count; ++id) {
      rows_[id].state = ok ? RowState::RowStateAcked : RowState::RowStateGone;
    }
    if (ok) {
      ++report_.statements_acknowledged;
      report_.rows_acknowledged += count;
    } else {
      ++report_.error_replies;
      noteProblem("INSERT into " + key + ": " + *reply);
    }
  }
}

bool CrashWorkload::changeRows(testutil::TcpClient& connection, int client, const std::string& key,
                               const std::string& table_name, std::mt19937_64& rng, bool& sent) {
  std::vector<std::int64_t> ids;
  std::int64_t statement = 0;
  const bool remove = rng() % 2 == 0;
  {
    std::lock_guard lock(mu_);
    std::vector<std::int64_t> mine;
    for (const auto& [id, row] : rows_) {
      // Only this client's acknowledged, undeleted rows with no change pending qualify, so two
      // statements never change the same row at once.
      if (row.table == key && row.client == client && row.state == RowState::RowStateAcked && !row.deleted &&
          row.pending_change == 0) {
        mine.push_back(id);
      }
    }
    if (mine.empty()) return true;
    // Up to three distinct rows, fewer when fewer qualify: want 3 with two eligible rows picks
    // both.
    const std::size_t want = 1 + rng() % 3;
    for (std::size_t i = 0; i < want && !mine.empty(); ++i) {
      const std::size_t at = rng() % mine.size();
      ids.push_back(mine[at]);
      mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(at));
    }
    // The statement number doubles as the new name u<number>, so verify can tell an applied UPDATE
    // from the old name.
    statement = next_statement_++;
    for (std::int64_t id : ids) {
      // A nonzero pending_change also keeps the row from being chosen again until the reply or
      // verify settles it.
      rows_[id].pending_change = statement;
      rows_[id].pending_delete = remove;
    }
  }
  std::string where = " WHERE id IN (";
  for (std::size_t i = 0; i < ids.size(); ++i) where += (i ? ", " : "") + std::to_string(ids[i]);
  where += ")";
  const std::string new_name = "u" + std::to_string(statement);
  const std::string sql = remove ? "DELETE FROM " + table_name + where
                                 : "UPDATE " + table_name + " SET name = '" + new_name + "'" + where;
  // sent is set before Ask, so runClient skips its other choices whether or not a reply arrives.
  sent = true;
  Result<std::string> reply = connection.Ask(sql);
  if (!reply) return false;  // killed before the reply: settled by the next verify
  std::lock_guard lock(mu_);
  const bool ok = *reply == affected(static_cast<std::int64_t>(ids.size()));
  for (std::int64_t id : ids) {
    RowRecord& row = rows_[id];
    // A refused change clears the mark and leaves the row's recorded state as it was.
    row.pending_change = 0;
    if (!ok) continue;
    if (remove) {
      row.deleted = true;
    } else {
      row.name = new_name;
    }
  }
  if (ok) {
    ++(remove ? report_.deletes_acknowledged : report_.updates_acknowledged);
  } else {
    ++report_.error_replies;
    noteProblem(sql + " in " + key + ": " + *reply);
  }
  return true;
}

bool CrashWorkload::insertAgain(testutil::TcpClient& connection, int client, const std::string& key,
                                const std::string& table_name, std::mt19937_64& rng, bool& sent) {
  std::int64_t id = 0;
  {
    std::lock_guard lock(mu_);
    std::vector<std::int64_t> mine;
    for (const auto& [row_id, row] : rows_) {
      if (row.table == key && row.client == client && row.state == RowState::RowStateAcked && !row.deleted &&
          row.pending_change == 0) {
        mine.push_back(row_id);
      }
    }
    if (mine.empty()) return true;
    // The row is one the server acknowledged, so inserting its id again must be refused.
    id = mine[rng() % mine.size()];
  }
  const std::string sql = "INSERT INTO " + table_name + " VALUES " + sqlTuple(id);
  sent = true;
  Result<std::string> reply = connection.Ask(sql);
  if (!reply) return false;  // killed before the reply: refused or not, the row is there once
  std::lock_guard lock(mu_);
  // The exact duplicate-key error is expected; a success means the key now has a second copy,
  // which is counted as a duplicate.
  if (reply->starts_with("Error: duplicate key value violates unique constraint on " + table_name + " (id)")) {
    ++report_.duplicate_keys_refused;
  } else if (*reply == affected(1)) {
    ++report_.duplicates;
    noteProblem("row " + std::to_string(id) + " inserted a second time into " + key);
  } else {
    ++report_.error_replies;
    noteProblem(sql + " in " + key + ": " + *reply);
  }
  return true;
}

std::vector<std::string> CrashWorkload::OwnState::Lines() const {
  // An absent table is one marker line, the same that verifyOwnTables builds from an error reply,
  // so the two compare equal.
  if (!exists) return {"<absent>"};
  std::string header = "id\tv";
  // Added columns follow in model order: row 5 with v 5 and column c2 of value 22 renders as
  // "5\t5\t22".
  for (const Added& column : added) header += "\t" + column.name;
  std::vector<std::string> lines = {header};
  for (const auto& [id, v] : rows) {
    std::string line = std::to_string(id) + "\t" + std::to_string(v);
    for (const Added& column : added) line += "\t" + std::to_string(column.value);
    lines.push_back(std::move(line));
  }
  return lines;
}

bool CrashWorkload::changeOwnTable(testutil::TcpClient& connection, int client, const std::string& db,
                                   std::mt19937_64& rng) {
  const std::string name = ownTableName(client);
  std::string sql;
  std::int64_t expected_affected = 0;
  enum class Kind : std::uint8_t { KindOther, KindAlter, KindTruncate } kind = Kind::KindOther;
  {
    std::lock_guard lock(mu_);
    OwnTable& own = own_tables_[{db, client}];
    // After a refused statement or a mismatch on read, the table is no longer modeled and is left
    // alone.
    if (own.unknown) return true;
    // Changes go into a copy that becomes acked only on the expected reply; until then it is kept
    // as in_flight for verify.
    OwnState next = own.acked;
    std::vector<std::size_t> renamable;
    for (std::size_t i = 0; i < next.added.size(); ++i) {
      // Only columns still named c<number> can be renamed, so each is renamed at most once: c3
      // becomes r3.
      if (next.added[i].name.starts_with("c")) renamable.push_back(i);
    }
    const std::uint64_t pick = rng() % 10;
    // A table not yet there is created first; otherwise pick 4 adds a column (up to three), 5
    // renames, 6 drops, 7 truncates, 8-9 update a row, and any other pick or failed condition
    // inserts rows.
    if (!next.exists) {
      sql = "CREATE TABLE " + name + " (id BIGINT PRIMARY KEY, v INT)";
      next.exists = true;
    } else if (pick == 4 && next.added.size() < 3) {
      const int number = next.next_column++;
      // Column n defaults to n * 11, so c2 defaults to 22, the value every row of the model shows
      // for it.
      next.added.push_back({"c" + std::to_string(number), number * 11});
      sql = "ALTER TABLE " + name + " ADD COLUMN c" + std::to_string(number) + " INT DEFAULT " +
            std::to_string(number * 11);
      kind = Kind::KindAlter;
    } else if (pick == 5 && !renamable.empty()) {
      OwnState::Added& column = next.added[renamable[rng() % renamable.size()]];
      const std::string renamed = "r" + column.name.substr(1);
      sql = "ALTER TABLE " + name + " RENAME COLUMN " + column.name + " TO " + renamed;
      column.name = renamed;
      kind = Kind::KindAlter;
    } else if (pick == 6 && !next.added.empty()) {
      const auto at = next.added.begin() + static_cast<std::ptrdiff_t>(rng() % next.added.size());
      sql = "ALTER TABLE " + name + " DROP COLUMN " + at->name;
      next.added.erase(at);
      kind = Kind::KindAlter;
    } else if (pick == 7) {
      sql = "TRUNCATE TABLE " + name;
      // TRUNCATE must report every row it removed as affected.
      expected_affected = static_cast<std::int64_t>(next.rows.size());
      next.rows.clear();
      kind = Kind::KindTruncate;
    } else if (pick >= 8 && !next.rows.empty()) {
      auto row = next.rows.begin();
      std::advance(row, static_cast<std::ptrdiff_t>(rng() % next.rows.size()));
      sql = "UPDATE " + name + " SET v = v + 1 WHERE id = " + std::to_string(row->first);
      ++row->second;
      expected_affected = 1;
    } else {
      // New rows name their columns and give the added ones their DEFAULT's value. (An
      // INSERT that leaves an added column out stores null in it on a disk table: disk
      // tables do not keep column defaults.)
      const std::int64_t count = 1 + static_cast<std::int64_t>(rng() % 3);
      std::string columns = "id, v";
      std::string added;
      for (const OwnState::Added& column : next.added) {
        columns += ", " + column.name;
        added += ", " + std::to_string(column.value);
      }
      sql = "INSERT INTO " + name + " (" + columns + ") VALUES ";
      for (std::int64_t i = 0; i < count; ++i) {
        const std::int64_t id = next_row_id_++;
        // Ids come from the same counter as the shared tables; v is id % 97, so id 200 gets v 6.
        sql += (i ? ", (" : "(") + std::to_string(id) + ", " + std::to_string(id % 97) + added + ")";
        next.rows[id] = id % 97;
      }
      expected_affected = count;
    }
    own.in_flight = std::move(next);
  }
  Result<std::string> reply = connection.Ask(sql);
  if (!reply) return false;  // killed before the reply: settled by the next verify
  std::lock_guard lock(mu_);
  OwnTable& own = own_tables_[{db, client}];
  // Any other reply, a different count included, makes the table unknown instead of guessing what
  // the server did.
  if (*reply == affected(expected_affected)) {
    own.acked = std::move(*own.in_flight);
    if (kind == Kind::KindAlter) ++report_.alters_acknowledged;
    if (kind == Kind::KindTruncate) ++report_.truncates_acknowledged;
  } else {
    own.unknown = true;
    ++report_.error_replies;
    noteProblem(sql + " in " + db + ": " + *reply);
  }
  // Cleared either way; only a missing reply returns early and leaves in_flight for verify.
  own.in_flight.reset();
  return true;
}

Status CrashWorkload::verifyOwnTables(testutil::TcpClient& client, const std::string& db) {
  for (auto& [key, own] : own_tables_) {
    // Tables given up on are not read again.
    if (key.first != db || own.unknown) continue;
    const std::string name = db + "." + ownTableName(key.second);
    // ORDER BY id puts the lines in id order for the comparison with Lines().
    BV_ASSIGN_OR_RETURN(std::string reply, client.Ask("SELECT * FROM " + ownTableName(key.second) + " ORDER BY id"));
    std::vector<std::string> lines;
    if (reply.starts_with("Error: ")) {
      // An error reply is read as the table being absent, matching Lines() for a table never
      // created.
      lines = {"<absent>"};
    } else {
      lines = splitLines(reply);
      if (lines.size() < 3 || !lines.back().starts_with("Affected rows: ")) {
        noteProblem("after restart, SELECT from " + name + ": " + reply.substr(0, 300));
        own.unknown = true;
        continue;
      }
      // Removing the blank line and the count leaves the header and the rows, the shape Lines()
      // produces.
      lines.resize(lines.size() - 2);
    }
    if (own.in_flight) {
      ++report_.own_changes_in_flight;
      // A cut-off statement must show whole or not at all: a match adopts the in-flight state,
      // otherwise the acked state is checked below.
      if (lines == own.in_flight->Lines()) {
        ++report_.own_changes_in_flight_applied;
        own.acked = std::move(*own.in_flight);
      }
      own.in_flight.reset();
    }
    // A mismatch is reported once, and the table is then left out of later checks.
    if (lines != own.acked.Lines()) {
      ++report_.wrong_values;
      std::string got;
      for (const std::string& line : lines) got += line + " | ";
      std::string want;
      for (const std::string& line : own.acked.Lines()) want += line + " | ";
      noteProblem("own table " + name + " reads \"" + got.substr(0, 300) + "\", expected \"" + want.substr(0, 300) +
                  "\" (or the statement cut off, whole)");
      own.unknown = true;
    }
  }
  return OkStatus();
}

Status CrashWorkload::verify(testutil::ServerProcess& server) {
  // Called after the clients have joined and the server has restarted; the lock is held for the
  // whole check.
  BV_ASSIGN_OR_RETURN(testutil::TcpClient client, server.Connect(port_));
  BV_TRY(client.ReadLine());
  std::lock_guard lock(mu_);

  std::map<std::string, std::vector<std::int64_t>> rows_by_table;
  // Row ids are grouped by table key so each table's rows can be settled after its SELECT.
  for (const auto& [id, row] : rows_) rows_by_table[row.table].push_back(id);
  // In-flight statements: how many of their rows came back (or were changed), how many did not.
  std::map<std::int64_t, std::pair<int, int>> in_flight_statements;

  for (const std::string& db : databases_) {
    BV_ASSIGN_OR_RETURN(std::string used, client.Ask("USE " + db));
    if (used != affected(0)) {
      noteProblem("after restart, USE " + db + ": " + used);
      continue;
    }
    BV_ASSIGN_OR_RETURN(std::string shown, client.Ask("SHOW TABLES"));
    std::optional<std::vector<std::string>> listed = bodyLines(shown);
    if (!listed) {
      noteProblem("after restart, SHOW TABLES in " + db + ": " + shown);
      continue;
    }
    std::set<std::string> present(listed->begin(), listed->end());
    BV_TRY(verifyOwnTables(client, db));

    // Each recorded table here is settled: Created must exist, Creating becomes whatever SHOW
    // TABLES shows, and Gone must not reappear.
    for (auto& [key, table] : tables_) {
      if (table.db != db) continue;
      const bool exists = present.contains(table.name);
      switch (table.state) {
        case TableState::TableStateCreated:
          if (!exists) {
            ++report_.tables_lost;
            noteProblem("table " + key + " was created and is missing after the restart");
          }
          break;
        case TableState::TableStateCreating:
          // A CREATE cut off by the kill is accepted either way, and counted as created if the
          // table survived.
          table.state = exists ? TableState::TableStateCreated : TableState::TableStateGone;
          if (exists) ++report_.tables_created;
          break;
        case TableState::TableStateGone:
          if (exists) noteProblem("table " + key + " was missing after a restart and is back");
          break;
      }
      if (!exists) continue;

      // Naming the columns fixes their order to the one expectedRow builds.
      BV_ASSIGN_OR_RETURN(std::string selected, client.Ask("SELECT id, name, score, ratio FROM " + table.name));
      std::optional<std::vector<std::string>> lines = bodyLines(selected);
      if (!lines) {
        noteProblem("after restart, SELECT from " + key + ": " + selected.substr(0, 300));
        continue;
      }
      std::map<std::int64_t, int> seen;
      for (const std::string& line : *lines) {
        std::int64_t id = 0;
        std::size_t tab = line.find('\t');
        try {
          // The id is the text before the first tab; a line whose id does not parse counts as a
          // ghost.
          id = std::stoll(line.substr(0, tab));
        } catch (const std::exception&) {
          ++report_.ghosts;
          noteProblem("row in " + key + " with no readable id: " + line.substr(0, 200));
          continue;
        }
        auto it = rows_.find(id);
        // A ghost has an id never inserted into this table, an insert settled as not applied, or
        // an acknowledged delete; a row under a cut-off DELETE may still be present.
        if (it == rows_.end() || it->second.table != key || it->second.state == RowState::RowStateGone ||
            (it->second.deleted && it->second.pending_change == 0)) {
          ++report_.ghosts;
          noteProblem("row " + std::to_string(id) + " in " + key + " was never acknowledged there, was gone or deleted");
          continue;
        }
        // Only the second copy of an id is counted; a third copy falls through to the value check.
        if (++seen[id] == 2) {
          ++report_.duplicates;
          noteProblem("row " + std::to_string(id) + " appears more than once in " + key);
          continue;
        }
        RowRecord& row = it->second;
        if (row.pending_change != 0 && !row.pending_delete) {
          // The cut-off UPDATE is there whole or not at all: this row has its old name or the new one.
          const std::string renamed = "u" + std::to_string(row.pending_change);
          auto& [applied, not_applied] = in_flight_statements[row.pending_change];
          // Matching the new name settles the row as updated: pending statement 42 expects the
          // name "u42".
          if (line == expectedRow(id, renamed)) {
            ++applied;
            row.name = renamed;
            continue;
          }
          // Without the new name, the row counts as not updated and must read as before, which is
          // checked next.
          ++not_applied;
        }
        if (line != expectedRow(id, row.name)) {
          ++report_.wrong_values;
          noteProblem("row " + std::to_string(id) + " in " + key + " reads \"" + line + "\", expected \"" +
                      expectedRow(id, row.name) + "\"");
        }
      }
      // This pass covers every recorded row, found or not, to settle pending changes and in-flight
      // inserts.
      for (std::int64_t id : rows_by_table[key]) {
        RowRecord& row = rows_[id];
        const bool found = seen.contains(id);
        if (row.pending_change != 0) {
          ++report_.changes_in_flight;
          if (row.pending_delete) {
            // The cut-off DELETE: the row is gone (applied) or still there (not).
            auto& [applied, not_applied] = in_flight_statements[row.pending_change];
            // A present row counts against the DELETE and an absent one for it; deleted then
            // follows what the data shows.
            ++(found ? not_applied : applied);
            row.deleted = !found;
          } else if (!found) {
            ++report_.rows_lost;
            noteProblem("row " + std::to_string(id) + " of a cut-off UPDATE is missing from " + key);
          }
          // An UPDATE counts as applied when the row is present and the first pass gave it the new
          // name.
          const bool applied = row.pending_delete ? !found : found && row.name == "u" + std::to_string(row.pending_change);
          if (applied) ++report_.changes_in_flight_applied;
          // Cleared so the row can be chosen again next round.
          row.pending_change = 0;
          continue;
        }
        if (row.deleted) continue;
        // An acknowledged, undeleted row must be found.
        if (row.state == RowState::RowStateAcked && !found) {
          ++report_.rows_lost;
          noteProblem("acknowledged row " + std::to_string(id) + " is missing from " + key);
        } else if (row.state == RowState::RowStateInFlight) {
          auto& [kept, dropped] = in_flight_statements[row.statement];
          ++report_.rows_in_flight;
          if (found) {
            ++kept;
            ++report_.rows_in_flight_kept;
          } else {
            ++dropped;
          }
          // A row that survived is as good as acknowledged from now on; one that did not
          // must never come back.
          row.state = found ? RowState::RowStateAcked : RowState::RowStateGone;
        }
      }
    }
  }
  // Rows in flight into tables that never came to exist.
  for (auto& [id, row] : rows_) {
    if (row.state != RowState::RowStateInFlight) continue;
    ++report_.rows_in_flight;
    row.state = RowState::RowStateGone;
  }
  for (const auto& [statement, counts] : in_flight_statements) {
    // A statement is torn when some of its rows show it applied and others do not: a three-row
    // INSERT with two rows back counts one.
    if (counts.first > 0 && counts.second > 0) ++report_.torn_statements;
  }
  return OkStatus();
}

Result<CrashTestReport> CrashWorkload::Run() {
  // One port serves every restart, since the config is written once with it.
  port_ = testutil::FreeLoopbackPort();
  databases_ = {"crash_a", "crash_b"};
  testutil::ServerProcess server(testutil::LoopbackConfig(port_));
  BV_TRY(server.Start());
  BV_TRY(setUp(server));

  std::mt19937_64 rng(options_.seed);
  // The loop runs rounds + 1 times: rounds killed rounds and one clean round; with rounds 0 only
  // the clean round runs.
  for (int round = 0; round <= options_.rounds; ++round) {
    const bool clean_stop = round == options_.rounds;
    std::vector<std::thread> clients;
    for (int c = 0; c < options_.clients; ++c) {
      // Client seeds are drawn from the run generator in a fixed order, so one run seed reproduces
      // all of them.
      clients.emplace_back([this, c, round, seed = rng()] { runClient(c, round, seed); });
    }
    // The upper bound is raised to the lower one when it is smaller, since the distribution needs
    // min <= max: min 50 and max 20 always wait 50 ms.
    std::uniform_int_distribution<int> delay(options_.min_kill_ms, std::max(options_.min_kill_ms, options_.max_kill_ms));
    const auto run_time = clean_stop ? kCleanRoundTime : std::chrono::milliseconds(delay(rng));
    std::this_thread::sleep_for(run_time);
    // Starts as an ok value; one of the branches below always replaces it.
    Result<int> status = 0;
    if (clean_stop) {
      status = server.Terminate();
    } else {
      server.Process().Signal(SIGKILL);
      status = server.Process().Wait(testutil::kTestWait);
    }
    // Joined only after the stop: with the server gone, each client's next Ask fails or times out
    // and its thread returns.
    for (std::thread& t : clients) t.join();
    if (!status) return Propagate(status.error(), "stopping the server");
    // A nonzero status after SIGTERM is noted but does not end the run.
    if (clean_stop && *status != 0) {
      std::lock_guard lock(mu_);
      noteProblem("server exited with status " + std::to_string(*status) + " after SIGTERM; stderr: " +
                  server.Process().Stderr());
    }

    // The server must come back by itself, whatever the moment of the kill was.
    if (Status started = server.Start(); !started) {
      std::lock_guard lock(mu_);
      // A server that will not come back ends the run with the report so far, the problem noted in
      // it, instead of an error.
      noteProblem("server did not restart after round " + std::to_string(round) + ": " + started.error().Message());
      return report_;
    }
    // The clean round is verified too, after its restart.
    BV_TRY(verify(server));
    std::lock_guard lock(mu_);
    // rounds counts only the killed rounds.
    if (!clean_stop) ++report_.rounds;
    if (options_.verbose) {
      std::fprintf(stderr, "round %d (%s after %lld ms): %s\n", round, clean_stop ? "SIGTERM" : "SIGKILL",
                   static_cast<long long>(run_time.count()), report_.Summary().c_str());
    }
  }
  (void)server.Terminate();
  std::lock_guard lock(mu_);
  return report_;
}

}  // namespace brevault::crashtest
