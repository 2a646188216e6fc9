// `sqlterm`: the terminal client. Without arguments it connects to localhost:9000 and sends
// each line typed on standard input as one statement; `sqlterm --help` lists the options.
#include <signal.h>

#include <iostream>

#include "client/sqlterm.h"

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  return brevault::client::RunSqlterm(argc, argv, std::cout, std::cerr);
}
