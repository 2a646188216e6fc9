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
  bool json_strings = false;  // --json-strings: Json with every value a string, as before types
  std::string null_text;      // --null TEXT: what NULL shows as in a table
  std::string database;       // -d DB: USE it first
  bool quiet = false;         // -q: no banner, no affected-rows lines
  bool stop_on_error = false;  // --stop-on-error: a script stops at its first error
  bool skip_rc = false;       // -X: ~/.sqltermrc is not read
  bool no_pager = false;      // --no-pager: long tables are printed, never paged
  std::string user;           // -U NAME: sign in as NAME (AUTH) after connecting
  bool tls = false;           // --tls: speak TLS, checking the server's certificate and name
  std::string tls_ca;         // --tls-ca FILE: trust the certificates in FILE (else the system's)
  bool help = false;
  bool version = false;
  bool any_argument = false;
};

// One statement of a script and where it began: the -f path and the line number in it,
// from 1; for a -c text "-c" and the line number counted over all -c texts in turn.
struct ScriptStatement {
  std::string text;
  std::string source;
  std::size_t line = 0;
};

// Parses `argv` (argc entries after the program name at argv[0]) with getopt_long:
// -h/--host, -p/--port, -c, -f, -d, -q, -X, -U, --csv, --json, --json-strings, --table,
// --null, --stop-on-error, --tls, --tls-ca, --version, --help. The last of --csv, --json, --json-strings
// and --table wins. Fails with the message to show after "sqlterm: ". Not
// thread-safe (getopt keeps global state); getopt may reorder `argv`.
[[nodiscard]] Result<Options> ParseOptions(int argc, char** argv);

// The statements of `script`, in order. Each line of a -c text that is not empty after
// trimming is one statement, trimmed. A -f file is gathered by StatementBuffer: a
// statement may span lines and ends with a line ending in ';' (the end of the file ends
// the last one). Fails with "无法读取文件 <path>: <reason>".
[[nodiscard]] Result<std::vector<ScriptStatement>> LoadScript(const std::vector<ScriptSource>& script);

// "host:port", with an IPv6 host in brackets.
std::string ServerAddress(const std::string& host, int port);

}  // namespace brevault::client
