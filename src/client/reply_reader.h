#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "client/connection.h"
#include "common/error.h"

namespace brevault::client {

// How the server's replies begin or end: a failed request is one line starting
// kReplyErrorPrefix; any other reply ends in a line of kAffectedRowsPrefix and a count.
inline constexpr std::string_view kReplyErrorPrefix = "Error: ";
inline constexpr std::string_view kAffectedRowsPrefix = "Affected rows: ";

// The length of the first whole reply at the start of `bytes`, or nullopt while it is
// incomplete. A reply is one line beginning "Error: ", or anything ending in
// "\nAffected rows: <n>\n" where that line starts the reply or follows a line end.
// (Replies carry no length: a cell text or error message holding these patterns itself
// would cut the reply short.) `resume_at` lets a caller that already searched a prefix of
// `bytes` without success skip most of it; 0 searches everything.
std::optional<std::size_t> FindReplyEnd(std::string_view bytes, std::size_t resume_at = 0);

// Reads whole replies off a connection, however the bytes are split into reads; bytes
// after one reply stay for the next. `connection` must outlive the reader.
class ReplyReader {
 public:
  explicit ReplyReader(Connection& connection) : connection_(connection) {}

  // The greeting line the server sends first, with its newline.
  [[nodiscard]] Result<std::string> ReadGreeting();
  // The next whole reply. Fails with "EOF" when the server closes the connection first,
  // else with the read error.
  [[nodiscard]] Result<std::string> ReadReply();

 private:
  // Reads more bytes into buffer_; fails with "EOF" at the end of the stream.
  Status readMore();
  std::string takeFront(std::size_t length);

  Connection& connection_;
  std::string buffer_;
};

}  // namespace brevault::client
