#include "client/sqlterm.h"

#include <unistd.h>

#include <memory>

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

bool onTerminal() { return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1; }

void printConnectFailure(std::ostream& to, const Error& error, const std::string& address) {
  to << kConnectFailedPrefix << error.Message() << '\n'
     << kConnectHintLead << '(' << address << ")\n"
     << std::flush;
}

// The first cell of each row of SHOW DATABASES and SHOW TABLES, for Tab. A failure just
// offers fewer names: completion never prints anything of its own.
std::vector<std::string> listServerNames(StatementSender& sender) {
  std::vector<std::string> names;
  for (std::string_view statement : {"SHOW DATABASES", "SHOW TABLES"}) {
    Result<std::string> reply = sender.SendSQL(statement);
    if (!reply) continue;
    std::optional<ResultTable> table = ParseResultReply(*reply);
    if (!table) continue;
    for (const std::vector<std::string>& row : table->rows) {
      if (!row.empty() && !row.front().empty()) names.push_back(row.front());
    }
  }
  return names;
}

int runInteractive(const Options& options, std::ostream& out) {
  const std::string address = ServerAddress(options.host, options.port);
  out << kBanner << std::flush;
  Result<Connection> connection = Connection::Dial(options.host, options.port);
  if (!connection) {
    printConnectFailure(out, connection.error(), address);
    return kExitInteractiveConnectFailed;
  }
  out << kWelcomeLead << '(' << address << ')' << kWelcomeBody;
  ReplyReader replies(*connection);
  // The greeting is not shown; taking it off here makes every later reply the answer to
  // its own request. If it does not come, the first request reports the failure.
  (void)replies.ReadGreeting();
  ConnectionSender sender(*connection, replies);

  ReplSettings settings{.format = options.format, .own_words = options.any_argument, .now = {}};
  std::unique_ptr<LineSource> input;
  if (onTerminal()) {
    settings.own_words = true;
    input = std::make_unique<LineEditor>(LineEditor::DefaultHistoryPath(),
                                         [&sender] { return listServerNames(sender); }, out);
  } else {
    input = std::make_unique<FdLineSource>(STDIN_FILENO, out);
  }
  Repl(sender, *input, out, std::move(settings)).Run();
  return kExitOk;
}

int runScript(const Options& options, const std::vector<std::string>& statements, std::ostream& out,
              std::ostream& err) {
  Result<Connection> connection = Connection::Dial(options.host, options.port);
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
  int status = kExitOk;
  for (const std::string& statement : statements) {
    Result<std::string> reply = sender.SendSQL(statement);
    if (!reply) {
      out << std::flush;
      err << kRequestFailedPrefix << reply.error().Message() << '\n' << std::flush;
      return kExitConnectionTrouble;
    }
    if (reply->starts_with(kReplyErrorPrefix)) status = kExitAnswerWasError;
    out << RenderReply(*reply, options.format, false);
  }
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
  if (options->script.empty()) return runInteractive(*options, out);
  Result<std::vector<std::string>> statements = LoadScript(options->script);
  if (!statements) {
    err << kUsageErrorPrefix << statements.error().Message() << '\n' << std::flush;
    return kExitUsage;
  }
  return runScript(*options, *statements, out, err);
}

}  // namespace brevault::client
