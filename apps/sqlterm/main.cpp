// `sqlterm`: the interactive client. Connects to the server on localhost:9000 and sends
// each line typed on standard input as one statement.
#include <signal.h>
#include <unistd.h>

#include <iostream>

#include "client/repl.h"

int main() {
  signal(SIGPIPE, SIG_IGN);
  brevault::client::FdLineSource input(STDIN_FILENO, std::cout);
  return brevault::client::RunSqlterm(input, std::cout);
}
