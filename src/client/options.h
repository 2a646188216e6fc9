#pragma once

#include <string>
#include <vector>

#include "client/reply_format.h"
#include "common/error.h"

namespace brevault::client {

// One -c or -f argument, in command-line order.
struct ScriptSource {
  bool is_file = false;
  std::string text;  // the SQL of -c, or the path of -f ("-" is standard input)
};

// sqlterm's command line. With no arguments at all sqlterm is the plain line client on
// localhost:9000.
struct Options {
  std::string host = "localhost";
  int port = 9000;
  // Non-empty: run these statements and exit instead of reading lines interactively.
  std::vector<ScriptSource> script;
  ReplyFormat format = ReplyFormat::ReplyFormatRaw;
  bool help = false;
  bool any_argument = false;
};

// Parses `argv` (argc entries after the program name at argv[0]) with getopt_long:
// -h/--host, -p/--port, -c, -f, --csv, --json, --table, --help. The last of --csv,
// --json and --table wins. Fails with the message to show after "sqlterm: ". Not
// thread-safe (getopt keeps global state); getopt may reorder `argv`.
[[nodiscard]] Result<Options> ParseOptions(int argc, char** argv);

// The statements of `script`, in order: every line of each -c text and -f file that is
// not empty after trimming, trimmed. A line is always one statement: the server takes
// each line as one request. Fails with "无法读取文件 <path>: <reason>".
[[nodiscard]] Result<std::vector<std::string>> LoadScript(const std::vector<ScriptSource>& script);

// "host:port", with an IPv6 host in brackets.
std::string ServerAddress(const std::string& host, int port);

}  // namespace brevault::client
