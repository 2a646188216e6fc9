#pragma once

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
};

// The one object through which every statement runs. Shared by all connection threads;
// ExecuteSQL may be called concurrently with different sessions.
class Engine {
 public:
  virtual ~Engine() = default;

  // Parses and executes one statement in `session`. A failed statement is an error whose
  // message is what the client sees after "Error: ".
  [[nodiscard]] virtual Result<QueryResult> ExecuteSQL(Session& session, std::string_view sql) = 0;

  // Makes everything written so far durable and releases the stores (shutdown).
  [[nodiscard]] virtual Status Close() = 0;
};

}  // namespace brevault::engine
