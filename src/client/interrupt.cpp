/*
 * While an InterruptGuard lives, SIGINT runs a handler that only sets a flag; the constructor
 * clears the flag and saves the previous action in usual, which the destructor restores.
 */
#include "client/interrupt.h"

#include <signal.h>

namespace brevault::client {
namespace {

volatile sig_atomic_t interrupted = 0;
struct sigaction usual {};

void onInterrupt(int) { interrupted = 1; }

}  // namespace

InterruptGuard::InterruptGuard() {
  interrupted = 0;
  struct sigaction on_interrupt {};
  on_interrupt.sa_handler = onInterrupt;
  sigemptyset(&on_interrupt.sa_mask);
  ::sigaction(SIGINT, &on_interrupt, &usual);
}

InterruptGuard::~InterruptGuard() { ::sigaction(SIGINT, &usual, nullptr); }

bool InterruptGuard::Interrupted() { return interrupted != 0; }

}  // namespace brevault::client
