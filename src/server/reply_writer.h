#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "engine/engine.h"
#include "server/connection.h"

namespace brevault::server {

// How a connection's successful replies carry their rows (SET reply_format = 'text' |
// 'json'). Text is the default; error replies and the affected-rows line are the same in
// both.
//
// Json: when there are columns, three kinds of lines before the affected-rows line, each
// one JSON array on one line:
//   ["id","name","score"]             the column names
//   ["Int64","String","Float64"]      the columns' types: a stored column's type, the type
//                                     an expression is known to give, "Any" when unknown
//   [1,"Alice",2.0]                   one per row: null, integers exact, floats always with
//                                     a point or an exponent ("NaN", "+Inf", "-Inf" as
//                                     strings), booleans, strings, lists as arrays and
//                                     maps as objects
// A cell whose kind differs from its column's type (an integer sum that overflowed into a
// float) is written as its own kind.
enum class ReplyFormat : std::uint8_t { ReplyFormatText, ReplyFormatJson };

// Whether `request` sets the reply format: nullopt when it is no SET reply_format
// statement (the engine takes it), else the format asked for, or the error
// "reply_format must be 'text' or 'json'". Accepts SET reply_format = 'json' (or TO, any
// letter case, an optional ';').
std::optional<Result<ReplyFormat>> ParseReplyFormatSetting(std::string_view request);

// The reply to a statement that succeeded: the header line when there are columns, one
// line per row (cells in their text form, tab-separated, sent raw), then
// "\nAffected rows: <n>\n". In Json the types are each column's one kind of non-null
// cell ("Any" when its cells differ or are all null).
std::string RenderResult(const engine::QueryResult& result, ReplyFormat format = ReplyFormat::ReplyFormatText);

// The line that ends every successful reply: "\nAffected rows: <n>\n".
std::string RenderAffectedRows(std::int64_t affected_rows);

// Writes the reply to a SELECT while its rows are produced: the header line, then the rows,
// sent in pieces of about `chunk_bytes` so a large answer is never held whole. Nothing is
// sent before the first piece is full, so a statement that fails early still answers with
// its error line alone (the session ends the connection after a failure that comes later).
class ReplyStream final : public engine::RowStream {
 public:
  explicit ReplyStream(Connection& connection, std::size_t chunk_bytes = kDefaultChunkBytes,
                       ReplyFormat format = ReplyFormat::ReplyFormatText)
      : connection_(connection), chunk_bytes_(chunk_bytes), format_(format) {}

  Status Columns(const std::vector<std::string>& names) override;
  bool WantsColumnTypes() const override { return format_ == ReplyFormat::ReplyFormatJson; }
  void ColumnTypes(std::vector<std::string> types) override { types_ = std::move(types); }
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
  Connection& connection_;
  const std::size_t chunk_bytes_;
  const ReplyFormat format_;
  std::vector<std::string> types_;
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
