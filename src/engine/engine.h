#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/value.h"

namespace brevault::engine {

using Row = std::vector<Value>;

// The result of one statement: column names and rows for a query, the number of rows
// written for INSERT; a definition statement returns no columns, no rows and 0.
struct QueryResult {
  std::vector<std::string> columns;
  std::vector<Row> rows;
  std::int64_t affected_rows = 0;

  std::int64_t AffectedRows() const { return affected_rows; }
  const std::vector<std::string>& Columns() const { return columns; }
  const std::vector<Row>& Rows() const { return rows; }
};

// What the engine keeps per client connection. The current database belongs to the
// connection: USE in one connection never changes where another's statements go.
struct Session {
  std::string current_db;
  // The client's socket, watched while a statement runs: when the client closes it the
  // statement stops. -1: nothing to watch.
  int client_fd = -1;
  // Set while the server stops: it then shuts the socket's reading side itself, which the
  // watch must not take for the client going. Null: the server never does.
  const std::atomic<bool>* server_stopping = nullptr;
  // Whether the connection may create and drop databases and functions: false for a user
  // signed in without the admin role.
  bool administrator = true;
};

// Takes the answer of a SELECT as it is produced, so that a large answer never has to be
// held whole.
class RowStream {
 public:
  virtual ~RowStream() = default;
  // The column names, once, before any row.
  [[nodiscard]] virtual Status Columns(const std::vector<std::string>& names) = 0;
  // Whether the stream shows the columns' types; only then is ColumnTypes() called.
  virtual bool WantsColumnTypes() const { return false; }
  // The columns' types as the statement tells them before it runs (ResultColumnTypes in
  // engine/result_types.h), one per column, just before Columns().
  virtual void ColumnTypes(std::vector<std::string> types) { (void)types; }
  // The next rows, in order (the stream may move them out). An error stops the statement,
  // which then fails with it.
  [[nodiscard]] virtual Status Rows(std::vector<Row>& rows) = 0;
};

// The one object through which every statement runs. Shared by all connection threads;
// ExecuteSQL may be called concurrently with different sessions.
class Engine {
 public:
  virtual ~Engine() = default;

  // Parses and executes one statement in `session`. A failed statement is an error whose
  // message is what the client sees after "Error: ".
  [[nodiscard]] virtual Result<QueryResult> ExecuteSQL(Session& session, std::string_view sql) = 0;

  // Like ExecuteSQL, except that a SELECT may hand its column names and rows to `stream` as
  // they are produced; its result then carries neither. When Columns() was not called the
  // result is whole, as ExecuteSQL gives it (which is all this default does).
  [[nodiscard]] virtual Result<QueryResult> ExecuteSQLStreaming(Session& session, std::string_view sql,
                                                                RowStream& stream) {
    (void)stream;
    return ExecuteSQL(session, sql);
  }

  // Makes everything written so far durable and releases the stores (shutdown).
  [[nodiscard]] virtual Status Close() = 0;
};

}  // namespace brevault::engine
