#pragma once

#include <ostream>

namespace brevault::client {

// The sqlterm program; returns its exit status. `argv` as main() receives it.
//
// With no -c or -f: the banner, the connection (on failure "连接失败：..." and the hint,
// status 1), the welcome text and the read loop (status 0). Lines come from a LineEditor
// when standard input and output are terminals, else straight from standard input; with
// no arguments and input that is not a terminal, everything is printed as the plain line
// client always has. All of it goes to `out`.
//
// With -c or -f: only the answers go to `out`; a failed connection or a request that
// fails on the connection is reported on `err`. Status 0 when every answer was a result,
// 1 when any was an "Error: " line, 2 when the connection failed or was lost.
//
// A wrong option or an unreadable -f file is reported on `err` with status 2; --help
// prints the usage to `out`, status 0.
int RunSqlterm(int argc, char** argv, std::ostream& out, std::ostream& err);

}  // namespace brevault::client
