#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "client/connection.h"
#include "client/reply_format.h"
#include "client/reply_reader.h"
#include "common/error.h"

namespace brevault::client {

// Where the client's input lines come from: standard input, or a line editor on a terminal.
class LineSource {
 public:
  virtual ~LineSource() = default;
  // Shows `prompt` and returns the next line, its line end included when it had one;
  // nullopt at the end of input. After a failure the caller may ask again.
  [[nodiscard]] virtual Result<std::optional<std::string>> ReadLine(std::string_view prompt) = 0;
};

// Lines from a file descriptor, read in blocks of 4096 bytes; a line may be any length.
// The prompt goes to `out`, flushed before each read.
class FdLineSource : public LineSource {
 public:
  FdLineSource(int fd, std::ostream& out) : fd_(fd), out_(out) {}
  Result<std::optional<std::string>> ReadLine(std::string_view prompt) override;

 private:
  int fd_;
  std::ostream& out_;
  std::string pending_;
  bool at_end_ = false;
};

// Sends one statement and returns the reply to it.
class StatementSender {
 public:
  virtual ~StatementSender() = default;
  [[nodiscard]] virtual Result<std::string> SendSQL(std::string_view statement) = 0;
};

// Sends statements over a server connection: the statement and "\n" in one write, then
// the whole reply. Fails with "发送 SQL 失败：<cause>" or "读取响应失败：<cause>" (the cause
// is "EOF" when the server has closed the connection). `connection` and `replies` must
// outlive the sender.
class ConnectionSender : public StatementSender {
 public:
  ConnectionSender(Connection& connection, ReplyReader& replies)
      : connection_(connection), replies_(replies) {}
  Result<std::string> SendSQL(std::string_view statement) override;

 private:
  Connection& connection_;
  ReplyReader& replies_;
};

// `text` without leading and trailing white space: ASCII blanks, tabs, line ends and the
// other Unicode space characters (U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000).
std::string_view TrimSpace(std::string_view text);

// How the read loop shows answers and which extra words it knows.
struct ReplSettings {
  ReplyFormat format = ReplyFormat::ReplyFormatRaw;
  // Whether "\timing" and "\x" are the client's own words (a person at a terminal, or a
  // command line with options); otherwise they go to the server like any other line.
  bool own_words = false;
  // The clock behind "\timing"; steady_clock::now when empty.
  std::function<std::chrono::steady_clock::time_point()> now;
};

// The read loop: prompts, reads a line, trims it, and either acts on a client word
// ("\q", "quit", "exit" leave; "\h", "help", "?" show the help; an empty line does
// nothing; with own_words, "\timing" and "\x" toggle the round-trip time after each
// answer and the vertical display of rows) or sends the line and prints the answer as
// RenderReply shows it. A failed request is printed as "错误：<message>" and the loop
// goes on. Leaves on a quit word or at the end of input, printing "再见！".
class Repl {
 public:
  Repl(StatementSender& sender, LineSource& input, std::ostream& out, ReplSettings settings = {})
      : sender_(sender), input_(input), out_(out), settings_(std::move(settings)) {}
  void Run();

 private:
  // Handles `word` if it is one of the toggles; false when it is not.
  bool toggle(std::string_view word);
  std::chrono::steady_clock::time_point now() const;

  StatementSender& sender_;
  LineSource& input_;
  std::ostream& out_;
  ReplSettings settings_;
  bool timing_ = false;
  bool vertical_ = false;
};

}  // namespace brevault::client
