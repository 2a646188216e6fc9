/*
 * Turns sqlterm's argument vector into an Options value, turns the collected -c and -f sources
 * into statements that remember where they began, and formats a host and port for connecting.
 * ParseOptions resets getopt's global state before each pass and stops at the first error,
 * returning it as the Result's message. LoadScript keeps one line counter for all -c texts
 * together and one StatementBuffer for each -f file. forEachLine splits every text into lines in
 * both cases, and readWhole supplies the file text, where "-" means standard input.
 */
#include "client/options.h"

#include <getopt.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "client/messages.h"
#include "client/repl.h"
#include "client/statement_buffer.h"

namespace brevault::client {
namespace {

// These start at 256 so that no long-only value can equal a one-byte short option character that
// getopt_long returns.
enum LongOnly : int {
  kOptionCsv = 256,
  kOptionJson,
  kOptionJsonStrings,
  kOptionTable,
  kOptionNull,
  kOptionStopOnError,
  kOptionVersion,
  kOptionNoPager,
  kOptionTls,
  kOptionTlsCa,
  kOptionHelp
};

// from_chars has to consume the whole text. For example, "90x" stops at 'x' and is rejected, while
// "" and "+5" fail to parse at all. "65536" parses but falls outside 1..65535, and so does "-1".
Result<int> parsePort(std::string_view text) {
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) {
    return InvalidArgumentError(std::string(kInvalidPort) + std::string(text));
  }
  return port;
}

// Calls `on_line` with each line of `text` (line end removed) and its number from 1.
void forEachLine(std::string_view text, const auto& on_line) {
  std::size_t number = 0;
  // Empty text yields no calls, and text ending in '\n' yields no empty last line. For example,
  // "a\r\n\nb" gives ("a",1), ("",2), ("b",3).
  while (!text.empty()) {
    std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    on_line(line, ++number);
  }
}

// The text comes back exactly as stored (binary mode), so forEachLine is what strips a '\r' before
// '\n'. Each failure message carries the path and the strerror text of the current errno.
Result<std::string> readWhole(const std::string& path) {
  std::ostringstream text;
  if (path == "-") {
    text << std::cin.rdbuf();
    if (std::cin.bad()) return IoError(std::string(kUnreadableFile) + path + ": " + std::strerror(errno));
    return text.str();
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) return IoError(std::string(kUnreadableFile) + path + ": " + std::strerror(errno));
  text << file.rdbuf();
  if (file.bad()) return IoError(std::string(kUnreadableFile) + path + ": " + std::strerror(errno));
  return text.str();
}

}  // namespace

Result<Options> ParseOptions(int argc, char** argv) {
  // getopt_long finds the end of this table by its all-zero last entry.
  static const option kLongOptions[] = {
      {"host", required_argument, nullptr, 'h'},  {"port", required_argument, nullptr, 'p'},
      {"csv", no_argument, nullptr, kOptionCsv},   {"json", no_argument, nullptr, kOptionJson},
      {"table", no_argument, nullptr, kOptionTable}, {"help", no_argument, nullptr, kOptionHelp},
      {"json-strings", no_argument, nullptr, kOptionJsonStrings}, {"null", required_argument, nullptr, kOptionNull},
      {"stop-on-error", no_argument, nullptr, kOptionStopOnError}, {"version", no_argument, nullptr, kOptionVersion},
      {"no-pager", no_argument, nullptr, kOptionNoPager},
      {"tls", no_argument, nullptr, kOptionTls},   {"tls-ca", required_argument, nullptr, kOptionTlsCa},
      {nullptr, 0, nullptr, 0},
  };
  Options options;
  // Even arguments that later turn out to be invalid count here.
  options.any_argument = argc > 1;
  optind = 0;  // 0 makes glibc start over, so the parser can run more than once
  opterr = 0;  // the messages are sqlterm's own
  for (;;) {
    // The leading ':' makes a missing argument return ':' rather than '?', which lets the two
    // failures get different messages. Of the short options, h, p, c, f, d and U take an argument,
    // while q and X are flags.
    int c = ::getopt_long(argc, argv, ":h:p:c:f:d:qXU:", kLongOptions, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'h':
        options.host = optarg;
        break;
      case 'p': {
        // If the port is bad, its error becomes the result of the whole parse.
        BV_ASSIGN_OR_RETURN(options.port, parsePort(optarg));
        break;
      }
      case 'c':
        // -c and -f share one vector, so LoadScript runs them in the order they were typed.
        options.script.push_back({false, optarg});
        break;
      case 'f':
        options.script.push_back({true, optarg});
        break;
      case 'd':
        options.database = optarg;
        break;
      case 'q':
        options.quiet = true;
        break;
      case 'X':
        options.skip_rc = true;
        break;
      case 'U':
        options.user = optarg;
        break;
      case kOptionTls:
        options.tls = true;
        break;
      case kOptionTlsCa:
        // Naming a CA file turns TLS on without needing --tls.
        options.tls = true;
        options.tls_ca = optarg;
        break;
      case kOptionJsonStrings:
        // --json-strings and --json each set json_strings, so whichever of them comes last decides
        // it.
        options.format = ReplyFormat::ReplyFormatJson;
        options.json_strings = true;
        break;
      case kOptionNull:
        options.null_text = optarg;
        break;
      case kOptionStopOnError:
        options.stop_on_error = true;
        break;
      case kOptionNoPager:
        options.no_pager = true;
        break;
      case kOptionVersion:
        options.version = true;
        break;
      case kOptionCsv:
        options.format = ReplyFormat::ReplyFormatCsv;
        break;
      case kOptionJson:
        options.format = ReplyFormat::ReplyFormatJson;
        options.json_strings = false;
        break;
      case kOptionTable:
        options.format = ReplyFormat::ReplyFormatTable;
        break;
      case kOptionHelp:
        options.help = true;
        break;
      case ':':
        // argv[optind - 1] is the option as typed, such as "-c" or "--host".
        return InvalidArgumentError(std::string(kMissingArgument) + argv[optind - 1]);
      default:
        // For a short option optopt holds it; a long one is only named by its argument.
        if (optopt != 0) return InvalidArgumentError(std::string(kUnknownOption) + "-" + static_cast<char>(optopt));
        // For example, "--verbose" is reported in full.
        return InvalidArgumentError(std::string(kUnknownOption) + argv[optind - 1]);
    }
  }
  // Anything that getopt left unconsumed, such as "SELECT 1", is a stray argument.
  if (optind < argc) return InvalidArgumentError(std::string(kUnexpectedArgument) + argv[optind]);
  return options;
}

Result<std::vector<ScriptStatement>> LoadScript(const std::vector<ScriptSource>& script) {
  std::vector<ScriptStatement> statements;
  // The lines of all -c texts are numbered as one script, so each number names one line.
  std::size_t command_lines = 0;
  for (const ScriptSource& source : script) {
    if (!source.is_file) {
      forEachLine(source.text, [&](std::string_view line, std::size_t) {
        ++command_lines;
        if (std::string_view statement = TrimSpace(line); !statement.empty()) {
          statements.push_back({std::string(statement), "-c", command_lines});
        }
      });
      continue;
    }
    // If one file cannot be read, the whole load fails and the statements gathered so far are
    // dropped.
    BV_ASSIGN_OR_RETURN(std::string text, readWhole(source.text));
    // Each file gets a fresh buffer, so an unfinished statement never runs on into the next
    // source.
    StatementBuffer buffer;
    forEachLine(text, [&](std::string_view line, std::size_t number) {
      // A client word (\copy ...) is one line at the start of a statement.
      if (std::string_view word = TrimSpace(line); buffer.Empty() && word.starts_with('\\')) {
        statements.push_back({std::string(word), source.text, number});
        return;
      }
      // A completed statement is reported at the line where it began, which FirstLine gives, not
      // at the line holding ';'.
      if (std::optional<std::string> statement = buffer.AddLine(line, number)) {
        statements.push_back({std::move(*statement), source.text, buffer.FirstLine()});
      }
    });
    // If the file ends inside a statement, that statement is still kept.
    if (!buffer.Empty()) {
      std::size_t first = buffer.FirstLine();
      statements.push_back({buffer.TakeRest(), source.text, first});
    }
  }
  return statements;
}

// A ':' in the host can only mean an IPv6 literal. For example, "::1" with 9000 gives
// "[::1]:9000".
std::string ServerAddress(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

}  // namespace brevault::client
