#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "engine/engine.h"

namespace brevault::server {

// The reply to a statement that succeeded: the header line when there are columns, one
// line per row (cells in their text form, tab-separated, sent raw), then
// "\nAffected rows: <n>\n".
std::string RenderResult(const engine::QueryResult& result);

// The line that ends every successful reply: "\nAffected rows: <n>\n".
std::string RenderAffectedRows(std::int64_t affected_rows);

// Writes the reply to a SELECT while its rows are produced: the header line, then the rows,
// sent in pieces of about `chunk_bytes` so a large answer is never held whole. Nothing is
// sent before the first piece is full, so a statement that fails early still answers with
// its error line alone (the session ends the connection after a failure that comes later).
class ReplyStream final : public engine::RowStream {
 public:
  explicit ReplyStream(int fd, std::size_t chunk_bytes = kDefaultChunkBytes) : fd_(fd), chunk_bytes_(chunk_bytes) {}

  Status Columns(const std::vector<std::string>& names) override;
  Status Rows(std::vector<engine::Row>& rows) override;

  // Whether Columns() was called: the reply is this stream's.
  bool Started() const { return started_; }
  // Sends what is left, then `tail` (for a started stream, the affected-rows line or the
  // error line). Fails when the peer is gone.
  [[nodiscard]] Status Finish(std::string_view tail);
  // Whether any of the reply went out already.
  bool Sent() const { return sent_; }
  // Drops what is not yet sent.
  void Discard() { buffer_.clear(); }

  static constexpr std::size_t kDefaultChunkBytes = 256 * 1024;

 private:
  const int fd_;
  const std::size_t chunk_bytes_;
  std::string buffer_;
  bool started_ = false;
  bool sent_ = false;
};

// The reply to a request that failed: "Error: <message>\n".
std::string RenderError(std::string_view message);

// Writes all of `bytes` to the socket `fd`, across partial writes and interrupted calls;
// never raises SIGPIPE. Fails with the socket error when the peer is gone.
[[nodiscard]] Status SendAll(int fd, std::string_view bytes);

}  // namespace brevault::server
