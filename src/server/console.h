#pragma once

#include <string_view>

namespace brevault::server {

// Writes `line` and a newline to standard output and flushes, so the line is out at once
// even when standard output is a pipe. Safe from any thread; lines do not interleave.
void PrintLine(std::string_view line);

// Writes "YYYY/MM/DD HH:MM:SS <line>\n" (local time) to standard error: the server's log
// lines, fatal start-up failures among them.
void LogLine(std::string_view line);

}  // namespace brevault::server
