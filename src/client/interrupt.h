#pragma once

namespace brevault::client {

// Ctrl-C while sqlterm waits for an answer: for the guard's lifetime SIGINT only notes the
// interrupt (without SA_RESTART, so a blocked read or write fails with EINTR), and
// Connection's reads and writes then fail with kCanceledMessage instead of waiting on.
// The usual SIGINT disposition comes back when the guard goes. One guard at a time, on
// the main thread.
class InterruptGuard {
 public:
  InterruptGuard();
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

  // Whether Ctrl-C came while the guard was in place.
  static bool Interrupted();
};

// The message of a read or write that an interrupt stopped.
inline constexpr const char* kCanceledMessage = "canceled";

}  // namespace brevault::client
