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

namespace brevault::client {
namespace {

enum LongOnly : int { kOptionCsv = 256, kOptionJson, kOptionTable, kOptionHelp };

Result<int> parsePort(std::string_view text) {
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) {
    return InvalidArgumentError(std::string(kInvalidPort) + std::string(text));
  }
  return port;
}

void appendLines(std::string_view text, std::vector<std::string>& statements) {
  while (!text.empty()) {
    std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    if (std::string_view statement = TrimSpace(line); !statement.empty()) statements.emplace_back(statement);
  }
}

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
  static const option kLongOptions[] = {
      {"host", required_argument, nullptr, 'h'},  {"port", required_argument, nullptr, 'p'},
      {"csv", no_argument, nullptr, kOptionCsv},   {"json", no_argument, nullptr, kOptionJson},
      {"table", no_argument, nullptr, kOptionTable}, {"help", no_argument, nullptr, kOptionHelp},
      {nullptr, 0, nullptr, 0},
  };
  Options options;
  options.any_argument = argc > 1;
  optind = 0;  // 0 makes glibc start over, so the parser can run more than once
  opterr = 0;  // the messages are sqlterm's own
  for (;;) {
    int c = ::getopt_long(argc, argv, ":h:p:c:f:", kLongOptions, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'h':
        options.host = optarg;
        break;
      case 'p': {
        BV_ASSIGN_OR_RETURN(options.port, parsePort(optarg));
        break;
      }
      case 'c':
        options.script.push_back({false, optarg});
        break;
      case 'f':
        options.script.push_back({true, optarg});
        break;
      case kOptionCsv:
        options.format = ReplyFormat::ReplyFormatCsv;
        break;
      case kOptionJson:
        options.format = ReplyFormat::ReplyFormatJson;
        break;
      case kOptionTable:
        options.format = ReplyFormat::ReplyFormatTable;
        break;
      case kOptionHelp:
        options.help = true;
        break;
      case ':':
        return InvalidArgumentError(std::string(kMissingArgument) + argv[optind - 1]);
      default:
        // For a short option optopt holds it; a long one is only named by its argument.
        if (optopt != 0) return InvalidArgumentError(std::string(kUnknownOption) + "-" + static_cast<char>(optopt));
        return InvalidArgumentError(std::string(kUnknownOption) + argv[optind - 1]);
    }
  }
  if (optind < argc) return InvalidArgumentError(std::string(kUnexpectedArgument) + argv[optind]);
  return options;
}

Result<std::vector<std::string>> LoadScript(const std::vector<ScriptSource>& script) {
  std::vector<std::string> statements;
  for (const ScriptSource& source : script) {
    if (!source.is_file) {
      appendLines(source.text, statements);
      continue;
    }
    BV_ASSIGN_OR_RETURN(std::string text, readWhole(source.text));
    appendLines(text, statements);
  }
  return statements;
}

std::string ServerAddress(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

}  // namespace brevault::client
