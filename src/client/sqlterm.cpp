#include "client/sqlterm.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "client/connection.h"
#include "client/copy_command.h"
#include "client/line_editor.h"
#include "client/messages.h"
#include "client/options.h"
#include "client/repl.h"

namespace brevault::client {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitInteractiveConnectFailed = 1;
constexpr int kExitAnswerWasError = 1;
constexpr int kExitConnectionTrouble = 2;
constexpr int kExitUsage = 2;
// Scripts of at least this many statements show their progress, at most this often.
constexpr std::size_t kScriptProgressMinimum = 1000;
constexpr auto kScriptProgressEvery = std::chrono::milliseconds(200);

bool onTerminal() { return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1; }

// Where and how to connect, and who to sign in as (the password asked once, at start, and
// sent again when the client reconnects).
struct ConnectSettings {
  std::string host;
  int port = 0;
  std::optional<TlsSettings> tls;
  std::string user;  // empty: no sign-in
  std::string password;

  [[nodiscard]] Result<Connection> Dial() const { return Connection::Dial(host, port, tls ? &*tls : nullptr); }
};

// The password for -U: $BREVAULT_PASSWORD, else asked on the terminal without echo.
Result<std::string> askPassword(const std::string& user) {
  if (const char* given = std::getenv("BREVAULT_PASSWORD"); given != nullptr) return std::string(given);
  int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (tty < 0) return InvalidArgumentError("no password for " + user + ": set BREVAULT_PASSWORD or run at a terminal");
  termios saved{};
  const bool quiet = ::tcgetattr(tty, &saved) == 0;
  if (quiet) {
    termios off = saved;
    off.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(tty, TCSAFLUSH, &off);
  }
  const std::string prompt = "Password for " + user + ": ";
  (void)!::write(tty, prompt.data(), prompt.size());
  std::string password;
  char c;
  while (::read(tty, &c, 1) == 1 && c != '\n') password.push_back(c);
  if (quiet) ::tcsetattr(tty, TCSAFLUSH, &saved);
  (void)!::write(tty, "\n", 1);
  ::close(tty);
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return password;
}

Result<ConnectSettings> connectSettings(const Options& options) {
  ConnectSettings settings{options.host, options.port, std::nullopt, options.user, ""};
  if (options.tls) settings.tls = TlsSettings{options.tls_ca};
  if (!options.user.empty()) {
    BV_ASSIGN_OR_RETURN(settings.password, askPassword(options.user));
  }
  return settings;
}

// Sends AUTH when a user is named; fails with the server's answer ("authentication failed").
Status signIn(StatementSender& sender, const ConnectSettings& settings) {
  if (settings.user.empty()) return OkStatus();
  BV_ASSIGN_OR_RETURN(std::string reply, sender.SendSQL("AUTH " + settings.user + " " + settings.password));
  if (reply.starts_with(kReplyErrorPrefix)) {
    std::string_view message = std::string_view(reply).substr(kReplyErrorPrefix.size());
    while (message.ends_with('\n')) message.remove_suffix(1);
    return InvalidArgumentError(std::string(message));
  }
  return OkStatus();
}

void printConnectFailure(std::ostream& to, const Error& error, const std::string& address) {
  to << kConnectFailedPrefix << error.Message() << '\n'
     << kConnectHintLead << '(' << address << ")\n"
     << std::flush;
}

// The first cells of the rows of `reply`, a text or json reply.
std::vector<std::string> firstCells(std::string_view reply) {
  std::vector<std::string> cells;
  if (std::optional<TypedResult> typed = ParseJsonReply(reply); typed && !typed->columns.empty()) {
    for (const std::vector<Cell>& row : typed->rows) {
      if (!row.empty() && row.front().kind == CellKind::CellKindText) cells.push_back(row.front().text);
    }
    return cells;
  }
  if (std::optional<ResultTable> table = ParseResultReply(reply)) {
    for (const std::vector<std::string>& row : table->rows) {
      if (!row.empty() && !row.front().empty()) cells.push_back(row.front());
    }
  }
  return cells;
}

// Names for Tab, asked of the server when a Tab needs them. A failure just offers fewer
// names: completion never prints anything of its own.
class ServerNames : public CompletionNames {
 public:
  explicit ServerNames(StatementSender& sender) : sender_(sender) {}

  std::vector<std::string> Relations() override {
    std::vector<std::string> names = ask("SHOW TABLES");
    for (std::string& view : ask("SHOW VIEWS")) names.push_back(std::move(view));
    return names;
  }
  std::vector<std::string> Databases() override { return ask("SHOW DATABASES"); }
  std::vector<std::string> Functions() override { return ask("SHOW FUNCTIONS"); }
  std::vector<std::string> Columns(const std::string& relation) override {
    // A name read from the typed line goes into a statement of ours only when it is a
    // plain name.
    auto plain = [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '.' ||
             static_cast<unsigned char>(c) >= 0x80;
    };
    if (relation.empty() || !std::ranges::all_of(relation, plain)) return {};
    return ask("SHOW COLUMNS FROM " + relation);
  }

 private:
  std::vector<std::string> ask(const std::string& statement) {
    Result<std::string> reply = sender_.SendSQL(statement);
    return reply ? firstCells(*reply) : std::vector<std::string>();
  }

  StatementSender& sender_;
};

// The -q form of a raw answer: without its affected-rows line (and the empty line before
// it), so only rows remain.
std::string withoutAffectedRows(std::string shown) {
  if (!shown.ends_with("\n\n")) return shown;
  std::size_t at = shown.rfind(kAffectedRowsPrefix, shown.size() - 2);
  if (at == std::string::npos || (at > 0 && shown[at - 1] != '\n')) return shown;
  shown.erase(at == 0 ? 0 : at - 1);
  return shown;
}

// ~/.sqltermrc, one client word per line (\pset format table, \timing, ...); nothing
// when there is no such file.
std::vector<std::string> readRcFile() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return {};
  std::ifstream file(std::string(home) + "/" + std::string(kRcFileName));
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) {
    if (std::string_view word = TrimSpace(line); !word.empty()) lines.emplace_back(word);
  }
  return lines;
}

// The interactive client's connection, which it may dial again (Repl's reconnect).
class DialingSender final : public StatementSender {
 public:
  DialingSender(const ConnectSettings& settings, Connection connection)
      : settings_(settings), connection_(std::move(connection)),
        replies_(std::make_unique<ReplyReader>(connection_)) {
    // The greeting is not shown; taking it off here makes every later reply the answer to
    // its own request. If it does not come, the first request reports the failure.
    (void)replies_->ReadGreeting();
  }

  Result<std::string> SendSQL(std::string_view statement) override {
    return ConnectionSender(connection_, *replies_).SendSQL(statement);
  }

  Status Reconnect() override {
    connection_.Close();
    BV_ASSIGN_OR_RETURN(Connection fresh, settings_.Dial());
    connection_ = std::move(fresh);
    replies_ = std::make_unique<ReplyReader>(connection_);
    BV_TRY(replies_->ReadGreeting());
    return signIn(*this, settings_);
  }

 private:
  const ConnectSettings& settings_;
  Connection connection_;
  std::unique_ptr<ReplyReader> replies_;
};

int runInteractive(const Options& options, const ConnectSettings& connect, std::ostream& out) {
  const std::string address = ServerAddress(options.host, options.port);
  if (!options.quiet) out << kBanner << std::flush;
  Result<Connection> connection = connect.Dial();
  if (!connection) {
    printConnectFailure(out, connection.error(), address);
    return kExitInteractiveConnectFailed;
  }
  DialingSender sender(connect, std::move(*connection));
  if (Status signed_in = signIn(sender, connect); !signed_in) {
    printConnectFailure(out, signed_in.error(), address);
    return kExitInteractiveConnectFailed;
  }
  if (!options.quiet) out << kWelcomeLead << '(' << address << ')' << kWelcomeBody;

  ReplSettings settings{.format = options.format,
                        .own_words = options.any_argument,
                        .now = {},
                        .multi_line = false,
                        .json_strings = options.json_strings,
                        .null_text = options.null_text};
  std::unique_ptr<LineSource> input;
  ServerNames names(sender);
  const bool terminal = onTerminal();
  if (terminal) {
    settings.own_words = true;
    settings.multi_line = true;
    settings.progress = true;
    settings.reconnect = true;
    settings.pager = !options.no_pager;
    input = std::make_unique<LineEditor>(LineEditor::DefaultHistoryPath(), &names, out);
  } else {
    input = std::make_unique<FdLineSource>(STDIN_FILENO, out);
  }
  Repl repl(sender, *input, out, std::move(settings));
  if (terminal && !options.skip_rc) {
    for (const std::string& word : readRcFile()) repl.RunWord(word);
  }
  if (!options.database.empty()) repl.RunWord("USE " + options.database);
  repl.Run();
  return kExitOk;
}

// \copy in a script: no progress line and no count, as for any statement's answer. A TO
// needs typed replies; the connection goes back to text replies after it when the script
// wants those.
Result<std::size_t> runScriptCopy(std::string_view argument, StatementSender& sender, bool typed) {
  BV_ASSIGN_OR_RETURN(CopyCommand command, ParseCopyCommand(argument));
  if (command.from_file) return CopyFromFile(command, sender, {});
  if (!typed) (void)sender.SendSQL(kJsonRepliesRequest);
  Result<std::size_t> written = CopyToFile(command, sender);
  if (!typed) (void)sender.SendSQL(kTextRepliesRequest);
  return written;
}

int runScript(const Options& options, const ConnectSettings& connect, const std::vector<ScriptStatement>& statements,
              std::ostream& out, std::ostream& err) {
  Result<Connection> connection = connect.Dial();
  if (!connection) {
    printConnectFailure(err, connection.error(), ServerAddress(options.host, options.port));
    return kExitConnectionTrouble;
  }
  ReplyReader replies(*connection);
  if (Result<std::string> greeting = replies.ReadGreeting(); !greeting) {
    err << kRequestFailedPrefix << kReceiveFailed << greeting.error().Message() << '\n' << std::flush;
    return kExitConnectionTrouble;
  }
  ConnectionSender sender(*connection, replies);
  if (Status signed_in = signIn(sender, connect); !signed_in) {
    printConnectFailure(err, signed_in.error(), ServerAddress(options.host, options.port));
    return kExitConnectionTrouble;
  }
  const bool typed = options.format != ReplyFormat::ReplyFormatRaw && !options.json_strings;
  std::vector<ScriptStatement> all;
  if (typed) all.push_back({std::string(kJsonRepliesRequest), "", 0});
  if (!options.database.empty()) all.push_back({"USE " + options.database, "-d", 0});
  const std::size_t own = all.size();
  all.insert(all.end(), statements.begin(), statements.end());
  const DisplayOptions display{options.format, false, options.null_text};
  int status = kExitOk;
  // A long script shows how far it is on a terminal's standard error, as \copy does.
  const bool progress = ::isatty(STDERR_FILENO) == 1 && all.size() >= kScriptProgressMinimum;
  const auto started = std::chrono::steady_clock::now();
  auto last_shown = started;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const ScriptStatement& statement = all[i];
    if (progress && std::chrono::steady_clock::now() - last_shown >= kScriptProgressEvery) {
      last_shown = std::chrono::steady_clock::now();
      std::chrono::duration<double> seconds = last_shown - started;
      err << '\r'
          << fmt::format(fmt::runtime(kScriptProgress), i, static_cast<double>(i) / seconds.count(),
                         100.0 * static_cast<double>(i) / static_cast<double>(all.size()))
          << "\x1b[K" << std::flush;
    }
    if (statement.text.starts_with(kCopyWord)) {
      Result<std::size_t> copied = runScriptCopy(statement.text.substr(kCopyWord.size()), sender, typed);
      if (copied) continue;
      status = kExitAnswerWasError;
      out << std::flush;
      err << statement.source << ':' << statement.line << ": " << kCopyFailedPrefix << copied.error().Message() << '\n'
          << std::flush;
      if (options.stop_on_error) break;
      continue;
    }
    Result<std::string> reply = sender.SendSQL(statement.text);
    if (!reply) {
      out << std::flush;
      err << kRequestFailedPrefix << reply.error().Message() << '\n' << std::flush;
      return kExitConnectionTrouble;
    }
    if (reply->starts_with(kReplyErrorPrefix)) {
      status = kExitAnswerWasError;
      out << std::flush;
      if (!statement.source.empty()) err << statement.source << ':' << statement.line << ": ";
      err << *reply << std::flush;
      if (options.stop_on_error || statement.source == "-d") break;
      continue;
    }
    if (i < own) continue;  // the client's own setting, not the user's statement
    std::string shown = typed ? RenderTypedReply(*reply, display) : RenderReply(*reply, options.format, false);
    if (options.quiet) {
      if (typed && options.format == ReplyFormat::ReplyFormatTable && shown.starts_with(kAffectedRowsPrefix)) {
        shown.clear();
      } else if (!typed) {
        shown = withoutAffectedRows(std::move(shown));
      }
    }
    out << shown;
  }
  if (progress) err << "\r\x1b[K" << std::flush;
  out << std::flush;
  return status;
}

}  // namespace

int RunSqlterm(int argc, char** argv, std::ostream& out, std::ostream& err) {
  Result<Options> options = ParseOptions(argc, argv);
  if (!options) {
    err << kUsageErrorPrefix << options.error().Message() << '\n' << kUsageHint << std::flush;
    return kExitUsage;
  }
  if (options->help) {
    out << kUsage << std::flush;
    return kExitOk;
  }
  if (options->version) {
    out << kVersion << std::flush;
    return kExitOk;
  }
  Result<ConnectSettings> connect = connectSettings(*options);
  if (!connect) {
    err << kUsageErrorPrefix << connect.error().Message() << '\n' << std::flush;
    return kExitUsage;
  }
  if (options->script.empty()) return runInteractive(*options, *connect, out);
  Result<std::vector<ScriptStatement>> statements = LoadScript(options->script);
  if (!statements) {
    err << kUsageErrorPrefix << statements.error().Message() << '\n' << std::flush;
    return kExitUsage;
  }
  return runScript(*options, *connect, *statements, out, err);
}

}  // namespace brevault::client
