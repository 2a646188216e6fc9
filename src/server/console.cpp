#include "server/console.h"

#include <cstdio>
#include <ctime>
#include <string>

namespace brevault::server {
namespace {

void writeLine(std::FILE* stream, std::string text) {
  text.push_back('\n');
  // One fwrite per line: stdio locks the stream for the call, so lines from different
  // threads never mix.
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

void PrintLine(std::string_view line) { writeLine(stdout, std::string(line)); }

void LogLine(std::string_view line) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::size_t length = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string text(stamp, length);
  text.append(line);
  writeLine(stderr, std::move(text));
}

}  // namespace brevault::server
