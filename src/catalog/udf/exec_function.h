#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/value.h"

namespace brevault::catalog {

// Finds the program `name` the way a shell would, without running one: a name with a "/"
// is checked as it is; a bare name is looked for in each directory of PATH in turn. The
// first regular file with an execute bit wins, except that a program found through a
// relative PATH entry (".", "" or "bin") is refused, so that a call never depends on the
// server's working directory. Returns the path to run; the error message says why nothing
// fit, e.g. "\"tool\": executable file not found in PATH".
[[nodiscard]] Result<std::string> FindExecutable(std::string_view name);

// Runs the executable function `name`: finds it again (FindExecutable), starts it with
// one argument per value (each value's text form, Value::ToText) and nothing else, with
// the server's environment and working directory and an empty standard input, and waits
// for it without a time limit. No shell is involved: the arguments reach the program
// exactly as given. The program inherits no descriptor besides its three standard ones.
//
// Returns its standard output with leading and trailing white space removed, as text. A
// program that cannot be started or that ends other than with status 0 fails with
// "executable UDF error: <why>, stderr: <everything it wrote to standard error>", where
// <why> is e.g. "exit status 3" or "killed by signal 9".
[[nodiscard]] Result<Value> RunExecutable(std::string_view name, std::span<const Value> arguments);

}  // namespace brevault::catalog
