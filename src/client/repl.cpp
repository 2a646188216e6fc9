/*
 * Runs the interactive and piped client loop. Lines come from a LineSource and are trimmed with
 * TrimSpace. Client words are handled locally, and multi-line statements collect in a
 * StatementBuffer. Every statement goes through run: it asks the connection for typed or text
 * replies as the display needs, sends through send, records a successful USE, renders the reply,
 * and optionally prints the round-trip time. typed_replies_ records which reply form the
 * connection was last switched to, and current_db_ holds the last database chosen. startOver
 * resets the first and replays the second after a reconnect. FdLineSource buffers raw reads so
 * that a single read may serve several lines.
 */
#include "client/repl.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "client/copy_command.h"
#include "client/interrupt.h"
#include "client/messages.h"
#include "client/statement_buffer.h"
#include "common/ascii.h"
#include "common/unicode.h"

namespace brevault::client {
namespace {

// Input is read in blocks of this size; a line may span any number of blocks.
constexpr std::size_t kInputBlock = 4096;
// A read error is reported and the prompt shown again; when reading keeps failing the
// input is gone for good and the client ends as at the end of input, instead of
// reporting the same failure forever.
constexpr int kMaxInputFailures = 3;

bool isQuitWord(std::string_view line) { return line == "\\q" || line == "quit" || line == "exit"; }
bool isHelpWord(std::string_view line) { return line == "\\h" || line == "help" || line == "?"; }

// Besides the range U+2000..U+200A, these are exactly the code points that TrimSpace's header
// lists.
bool isSpace(char32_t c) {
  switch (c) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

// Trimming stops at the first byte sequence that does not decode, so invalid UTF-8 is never
// removed from either end.
std::string_view TrimSpace(std::string_view text) {
  while (!text.empty()) {
    unicode::DecodedChar first = unicode::DecodeUtf8(text, 0);
    if (!first.valid || !isSpace(first.code)) break;
    text.remove_prefix(first.size);
  }
  while (!text.empty()) {
    // Step back over continuation bytes to the start of the last character.
    std::size_t start = text.size() - 1;
    // A UTF-8 character is at most four bytes long, so at most three continuation bytes (10xxxxxx)
    // are stepped over. For example, U+3000 is E3 80 80, and start moves back two bytes to E3.
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    unicode::DecodedChar last = unicode::DecodeUtf8(text, start);
    // If the decoded character does not end exactly at the end of the text, as happens with a
    // stray continuation byte, trimming stops.
    if (!last.valid || start + last.size != text.size() || !isSpace(last.code)) break;
    text.remove_suffix(last.size);
  }
  return text;
}

// The prompt is flushed before any read, so it appears even while input is still on its way.
Result<std::optional<std::string>> FdLineSource::ReadLine(std::string_view prompt) {
  out_ << prompt << std::flush;
  for (;;) {
    // A line is returned with its '\n'. Bytes after it stay in pending_ for the next call.
    if (std::size_t newline = pending_.find('\n'); newline != std::string::npos) {
      std::string line = pending_.substr(0, newline + 1);
      pending_.erase(0, newline + 1);
      return line;
    }
    if (at_end_) {
      // A last line without a line end is still a line.
      if (pending_.empty()) return std::nullopt;
      // Emptying pending_ here means the next call returns nullopt.
      return std::optional<std::string>(std::exchange(pending_, std::string()));
    }
    std::array<char, kInputBlock> block;
    ssize_t received = ::read(fd_, block.data(), block.size());
    if (received < 0) {
      // A read interrupted by a signal is retried. Any other error is returned with pending_ kept,
      // so a later call can go on.
      if (errno == EINTR) continue;
      return IoError(std::strerror(errno));
    }
    // A read of zero bytes marks the end of input, and the loop then drains whatever is left in
    // pending_.
    if (received == 0) at_end_ = true;
    pending_.append(block.data(), static_cast<std::size_t>(received));
  }
}

// The statement and its terminating '\n' go out in a single Write, and then one whole reply is
// read.
Result<std::string> ConnectionSender::SendSQL(std::string_view statement) {
  std::string request(statement);
  request.push_back('\n');
  if (Status sent = connection_.Write(request); !sent) {
    return IoError(std::string(kSendFailed) + sent.error().Message());
  }
  Result<std::string> reply = replies_.ReadReply();
  if (!reply) return IoError(std::string(kReceiveFailed) + reply.error().Message());
  return reply;
}

void Repl::Run() {
  // Counts read failures in a row. Any successful read resets it to 0.
  int failures_in_a_row = 0;
  StatementBuffer pending;
  for (;;) {
    // The prompt shows whether a statement is still open.
    Result<std::optional<std::string>> line = input_.ReadLine(pending.Empty() ? kPrompt : kContinuationPrompt);
    if (!line) {
      out_ << kInputFailedPrefix << line.error().Message() << '\n';
      // On the third failure in a row, the loop ends as it would at the end of input and still
      // prints the goodbye.
      if (++failures_in_a_row >= kMaxInputFailures) break;
      continue;
    }
    failures_in_a_row = 0;
    if (input_.LastLineDropped()) {
      // Ctrl-C drops the whole statement being typed, not only its last line.
      (void)pending.TakeRest();
      continue;
    }
    if (!line->has_value()) {
      // End of input ends the client as a quit word does; a statement left open still runs.
      if (std::string rest = pending.TakeRest(); !rest.empty()) run(rest);
      break;
    }
    std::string_view statement = TrimSpace(**line);
    // Client words count only at the start of a statement. Inside a statement, "exit" is ordinary
    // text.
    if (pending.Empty()) {
      if (isQuitWord(statement)) break;
      // At a terminal a quit word may end like a statement: "exit;", "\\q;".
      if (settings_.multi_line && statement.ends_with(';') &&
          isQuitWord(TrimSpace(statement.substr(0, statement.size() - 1)))) {
        break;
      }
      if (isHelpWord(statement)) {
        out_ << kHelp;
        continue;
      }
      // A blank line at the start is ignored. In multi-line mode, a blank line inside a statement
      // still goes to the buffer.
      if (statement.empty()) continue;
      if (settings_.own_words && (toggle(statement) || metaCommand(statement))) continue;
    }
    // Without multi_line, each trimmed line is a complete statement.
    if (!settings_.multi_line) {
      run(statement);
      continue;
    }
    // The line as typed: inside a quote its blanks belong to the value.
    std::string_view typed = **line;
    while (typed.ends_with('\n') || typed.ends_with('\r')) typed.remove_suffix(1);
    // AddLine returns text only once the statement is complete.
    if (std::optional<std::string> whole = pending.AddLine(typed)) run(*whole);
  }
  out_ << kGoodbye << std::flush;
}

// Client words are handled here whatever own_words says. An empty line does nothing.
void Repl::RunWord(std::string_view line) {
  std::string_view word = TrimSpace(line);
  if (word.empty() || toggle(word) || metaCommand(word)) return;
  run(word);
}

// Raw needs text replies, and so does Json with json_strings. Every other format needs typed ones;
// for example, Csv needs typed replies.
bool Repl::wantsTypedReplies() const {
  using enum ReplyFormat;
  if (settings_.format == ReplyFormatRaw) return false;
  return settings_.format != ReplyFormatJson || !settings_.json_strings;
}

void Repl::useTypedReplies(bool typed) {
  if (typed == typed_replies_) return;
  Result<std::string> switched = sender_.SendSQL(typed ? kJsonRepliesRequest : kTextRepliesRequest);
  // The mode is recorded only when the server accepted the switch. After an error, the next run
  // sends the request again.
  if (switched && !switched->starts_with(kReplyErrorPrefix)) typed_replies_ = typed;
}

void Repl::copy(std::string_view argument) {
  Result<CopyCommand> command = ParseCopyCommand(argument);
  if (!command) {
    out_ << kCopyFailedPrefix << command.error().Message() << '\n';
    return;
  }
  // An export always uses typed replies, whatever the display format is.
  if (!command->from_file) {
    useTypedReplies(true);
    Result<std::size_t> written = CopyToFile(*command, sender_);
    if (!written) {
      out_ << kCopyFailedPrefix << written.error().Message() << '\n';
      return;
    }
    out_ << fmt::format(fmt::runtime(kCopyExported), *written);
    return;
  }
  const std::chrono::steady_clock::time_point started = now();
  bool shown = false;
  CopyProgress progress;
  if (settings_.progress) {
    // The rate is rows divided by elapsed seconds, and the fraction is shown as a percentage. For
    // example, 5000 rows after 2 s with fraction 0.5 show 2500 rows/s and 50.
    progress = [&](std::size_t rows, double fraction) {
      std::chrono::duration<double> seconds = now() - started;
      double rate = seconds.count() > 0 ? static_cast<double>(rows) / seconds.count() : 0;
      // '\r' returns to the start of the line, so each update overwrites the one before.
      out_ << '\r' << fmt::format(fmt::runtime(kCopyProgress), rows, rate, fraction * 100) << std::flush;
      shown = true;
    };
  }
  Result<std::size_t> inserted = CopyFromFile(*command, sender_, progress);
  // This erases the progress line, but only if one was drawn, so the result message starts on a
  // clean line.
  if (shown) out_ << "\r\x1b[K";
  if (!inserted) {
    out_ << kCopyFailedPrefix << inserted.error().Message() << '\n';
    return;
  }
  out_ << fmt::format(fmt::runtime(kCopyImported), *inserted);
}

namespace {

// The database `statement` selects when it is a USE, else nullopt.
std::optional<std::string> usedDatabase(std::string_view statement) {
  // The text must start with "USE" followed by a space, in any letter case. For example, "use shop
  // ;" gives "shop", while "USE ;" gives nullopt.
  statement = TrimSpace(statement);
  if (statement.size() < 4 || !EqualsIgnoringAsciiCase(statement.substr(0, 4), "USE ")) return std::nullopt;
  statement = TrimSpace(statement.substr(4));
  if (statement.ends_with(';')) statement = TrimSpace(statement.substr(0, statement.size() - 1));
  if (statement.empty()) return std::nullopt;
  return std::string(statement);
}

}  // namespace

void Repl::show(const std::string& text) {
  winsize size{};
  // The text is printed directly unless the pager is on, the format is Table, stdout reports a
  // non-zero row count, and the text has at least that many newlines. For example, on 24 rows, 23
  // lines print directly and 24 lines go to the pager.
  if (!settings_.pager || settings_.format != ReplyFormat::ReplyFormatTable ||
      ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 ||
      static_cast<std::size_t>(std::ranges::count(text, '\n')) < size.ws_row) {
    out_ << text;
    return;
  }
  const char* pager = std::getenv("PAGER");
  // Flushing first keeps earlier output ahead of the pager's.
  out_ << std::flush;
  // An unset or empty PAGER falls back to kDefaultPager.
  FILE* pipe = ::popen(pager != nullptr && *pager != '\0' ? pager : kDefaultPager.data(), "w");
  // If no pager could be started, the text is still printed.
  if (pipe == nullptr) {
    out_ << text;
    return;
  }
  std::fwrite(text.data(), 1, text.size(), pipe);
  ::pclose(pipe);
}

bool Repl::startOver() {
  if (!sender_.Reconnect()) return false;
  // The new connection is treated as text-mode, so the next useTypedReplies asks for typed replies
  // again. The reply to the USE replay is not checked.
  typed_replies_ = false;
  if (!current_db_.empty()) (void)sender_.SendSQL("USE " + current_db_);
  return true;
}

std::optional<Result<std::string>> Repl::send(std::string_view statement) {
  // Without reconnect, there is no cancel or retry: the sender's result comes back as it is.
  if (!settings_.reconnect) return sender_.SendSQL(statement);
  Result<std::string> reply = IoError("");
  {
    InterruptGuard guard;
    reply = sender_.SendSQL(statement);
    // A send that fails while Ctrl-C is pending counts as a cancel. Returning nullopt tells run to
    // print nothing more.
    if (!reply && InterruptGuard::Interrupted()) {
      // Closing the connection stops the statement on the server.
      (void)startOver();
      out_ << kCanceled;
      return std::nullopt;
    }
  }
  // A successful reply is returned. If the reconnect fails, the original error is returned.
  if (reply || !startOver()) return reply;
  out_ << kReconnected;
  // On the new connection, the reply mode is set up again and the statement is sent once more. A
  // second failure is returned as it is.
  useTypedReplies(wantsTypedReplies());
  return sender_.SendSQL(statement);
}

void Repl::run(std::string_view statement) {
  useTypedReplies(wantsTypedReplies());
  std::chrono::steady_clock::time_point sent_at = now();
  std::optional<Result<std::string>> sent = send(statement);
  if (!sent) return;
  Result<std::string>& reply = *sent;
  // The measured time covers any cancel, reconnect and resend that send did.
  std::chrono::duration<double, std::milli> round_trip = now() - sent_at;
  // current_db_ changes only when the server accepted the USE.
  if (reply && !reply->starts_with(kReplyErrorPrefix)) {
    if (std::optional<std::string> database = usedDatabase(statement)) current_db_ = std::move(*database);
  }
  if (!reply) {
    out_ << kRequestFailedPrefix << reply.error().Message() << '\n';
  } else if (typed_replies_) {
    // Only typed replies go through show and so can reach the pager. Text replies are printed
    // directly.
    show(RenderTypedReply(*reply, DisplayOptions{settings_.format, vertical_, settings_.null_text}));
  } else {
    out_ << RenderReply(*reply, settings_.format, vertical_);
  }
  if (timing_) out_ << kTimingPrefix << fmt::format("{:.3f}", round_trip.count()) << " ms\n";
}

bool Repl::metaCommand(std::string_view word) {
  // The describe words stand for the statements that answer them.
  struct Alias {
    std::string_view word;
    std::string_view statement;
  };
  static constexpr Alias kAliases[] = {
      {"\\d", "SHOW TABLES"}, {"\\dt", "SHOW TABLES"}, {"\\dv", "SHOW VIEWS"},
      {"\\df", "SHOW FUNCTIONS"}, {"\\l", "SHOW DATABASES"},
  };
  // An exact alias wins. A bare "\d" runs both SHOW TABLES and SHOW VIEWS.
  for (const Alias& alias : kAliases) {
    if (word != alias.word) continue;
    run(alias.statement);
    if (alias.word == "\\d") run("SHOW VIEWS");
    return true;
  }
  // The command is the first word and the argument is the trimmed rest. For example, "\d users"
  // becomes "DESCRIBE users".
  std::string_view command = word.substr(0, word.find_first_of(" \t"));
  std::string_view argument = TrimSpace(word.substr(command.size()));
  if (command == "\\d" && !argument.empty()) {
    run("DESCRIBE " + std::string(argument));
    return true;
  }
  if (command == kCopyWord) {
    copy(argument);
    return true;
  }
  if (command == "\\c" && !argument.empty()) {
    // "\c db" goes through run, so a successful switch updates current_db_.
    run("USE " + std::string(argument));
    return true;
  }
  // Returning false lets the caller send the word to the server.
  if (command != kPsetWord) return false;
  std::string_view setting = argument.substr(0, argument.find_first_of(" \t"));
  std::string_view value = TrimSpace(argument.substr(setting.size()));
  // A single pair of enclosing quotes is removed. For example, "\pset null '(null)'" sets
  // "(null)".
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') value = value.substr(1, value.size() - 2);
  if (setting == "format") {
    std::optional<ReplyFormat> format = ParseFormatName(value);
    if (format) {
      settings_.format = *format;
      out_ << fmt::format(fmt::runtime(kPsetFormatSet), value);
      return true;
    }
  } else if (setting == "pager" && (value == "on" || value == "off")) {
    settings_.pager = value == "on";
    out_ << (settings_.pager ? kPsetPagerOn : kPsetPagerOff);
    return true;
  } else if (setting == "null") {
    settings_.null_text = std::string(value);
    out_ << fmt::format(fmt::runtime(kPsetNullSet), value);
    return true;
  }
  // An unknown setting or value prints the usage and still counts as handled, so it is never sent
  // to the server.
  out_ << kPsetUsage;
  return true;
}

bool Repl::toggle(std::string_view word) {
  if (word == kTimingWord) {
    timing_ = !timing_;
    out_ << (timing_ ? kTimingOn : kTimingOff);
    return true;
  }
  if (word == kVerticalWord) {
    vertical_ = !vertical_;
    out_ << (vertical_ ? kVerticalOn : kVerticalOff);
    return true;
  }
  return false;
}

std::chrono::steady_clock::time_point Repl::now() const {
  // An injected clock lets both timing and copy progress be driven without waiting.
  return settings_.now ? settings_.now() : std::chrono::steady_clock::now();
}

}  // namespace brevault::client
