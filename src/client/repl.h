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
  // Whether the last line read was dropped with Ctrl-C (it then reads as empty).
  virtual bool LastLineDropped() const { return false; }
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
  // Starts over on a new connection (after Ctrl-C, or when the server went away). This
  // default cannot.
  [[nodiscard]] virtual Status Reconnect() { return IoError("cannot reconnect"); }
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
  // Whether "\timing", "\x", "\pset" and the describe words are the client's own (a
  // person at a terminal, or a command line with options); otherwise they go to the
  // server like any other line.
  bool own_words = false;
  // The clock behind "\timing"; steady_clock::now when empty.
  std::function<std::chrono::steady_clock::time_point()> now;
  // Statements may span lines (a person at a terminal): see StatementBuffer. Otherwise
  // every line is one statement.
  bool multi_line = false;
  // Json shows every value as a string, as the text replies give them (--json-strings).
  bool json_strings = false;
  // What NULL shows as in a table (--null).
  std::string null_text = {};
  // \copy FROM shows a progress line while it runs (a person at a terminal).
  bool progress = false;
  // Ctrl-C while a statement runs cancels it: the sender reconnects, the database in use is
  // restored with USE, and kCanceled is shown. A request that fails on the connection
  // reconnects once the same way (kReconnected) and is sent again; only when that fails is
  // the failure shown.
  bool reconnect = false;
  // A table taller than the terminal goes through the pager (PAGER, else "less -SRFX");
  // "\\pset pager on|off" and --no-pager change it. Only set at a terminal.
  bool pager = false;
};

// The request that switches a connection's replies to the typed form, and back.
inline constexpr std::string_view kJsonRepliesRequest = "SET reply_format = 'json'";
inline constexpr std::string_view kTextRepliesRequest = "SET reply_format = 'text'";

// The read loop: prompts, reads a line, trims it, and either acts on a client word
// ("\q", "quit", "exit" leave; "\h", "help", "?" show the help; an empty line does
// nothing; with own_words, "\timing" and "\x" toggle the round-trip time after each
// answer and the vertical display of rows, "\pset format|null" change the display, and
// "\d", "\dt", "\dv", "\df", "\l", "\c db" ask the server about its objects) or sends
// the line and prints the answer as RenderReply shows it. A failed request is printed as
// "错误：<message>" and the loop goes on. Leaves on a quit word or at the end of input,
// printing "再见！".
//
// With multi_line, a statement runs once a line ends in ';' (StatementBuffer); until then
// the prompt is kContinuationPrompt. Client words count only at the start of a statement,
// and "exit;", "quit;" and "\q;" leave too.
//
// Formats other than Raw (and Json without json_strings) ask the server for typed replies
// first (kJsonRepliesRequest) and show them with RenderTypedReply; switching back to Raw
// asks for text replies again.
class Repl {
 public:
  Repl(StatementSender& sender, LineSource& input, std::ostream& out, ReplSettings settings = {})
      : sender_(sender), input_(input), out_(out), settings_(std::move(settings)) {}
  void Run();
  // Runs one client word or statement as if typed at the start of a statement (for
  // ~/.sqltermrc and -d).
  void RunWord(std::string_view line);

 private:
  // Handles `word` if it is one of the toggles; false when it is not.
  bool toggle(std::string_view word);
  // Handles a "\pset" or describe word; false when `word` is none.
  bool metaCommand(std::string_view word);
  // Sends `statement` in the reply format the display needs and prints the answer.
  void run(std::string_view statement);
  // Whether the display needs typed replies.
  bool wantsTypedReplies() const;
  // Asks the server for typed (or text) replies unless the connection sends them already.
  void useTypedReplies(bool typed);
  // "\copy" (see copy_command.h).
  void copy(std::string_view argument);
  // Sends `statement`; with `reconnect`, handles Ctrl-C and a lost connection (see
  // ReplSettings). nullopt after a cancel, which has been reported.
  std::optional<Result<std::string>> send(std::string_view statement);
  // A new connection in the state of the old one; false when it could not be made.
  bool startOver();
  // Prints an answer, through the pager when it is on and `text` is taller than the terminal.
  void show(const std::string& text);
  std::chrono::steady_clock::time_point now() const;

  StatementSender& sender_;
  LineSource& input_;
  std::ostream& out_;
  ReplSettings settings_;
  bool timing_ = false;
  bool vertical_ = false;
  bool typed_replies_ = false;  // the connection sends json replies
  std::string current_db_;      // the last database a USE chose, restored on reconnecting
};

}  // namespace brevault::client
