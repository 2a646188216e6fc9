#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/error.h"

namespace brevault {

// What bounds one running statement: it stops when its client goes away or when it runs
// past its time, and it may hold only so much memory, alone and together with every other
// statement. The statement's own thread asks (Check, Charge) at points where stopping is
// safe, about once a batch of rows; nothing is interrupted in between.
//
// Errors: "statement timed out after %d ms", "statement exceeds the memory limit of %d
// bytes", "statement exceeds the server's total memory limit of %d bytes", "client
// connection closed". Thread-safe.
class StatementControl {
 public:
  struct Limits {
    std::int64_t max_memory_bytes = 0;  // 0: no limit of its own
    std::int64_t timeout_ms = 0;        // 0: no limit
    int client_fd = -1;                 // watched for the client closing it; -1: none
    // While this is true the server itself has shut the socket's reading side (it is
    // stopping and lets running statements finish), so an ended stream there says nothing
    // about the client. Null: never.
    const std::atomic<bool>* server_stopping = nullptr;
  };

  explicit StatementControl(Limits limits);
  StatementControl(const StatementControl&) = delete;
  StatementControl& operator=(const StatementControl&) = delete;
  // Gives back to the server's total what the statement still holds.
  ~StatementControl();

  // OK while the statement may go on; else why it must stop (the same error from then on).
  [[nodiscard]] Status Check();
  // Counts `bytes` more held by the statement; fails (and counts nothing) past a limit.
  [[nodiscard]] Status Charge(std::int64_t bytes);
  // Counts `bytes` less.
  void Release(std::int64_t bytes);
  // Stops the statement with `reason` at its next Check.
  void Cancel(Error reason);

  // The most the statement held at once.
  std::int64_t PeakBytes() const { return peak_.load(std::memory_order_relaxed); }

  // What all statements together may hold (0: no limit); set at start-up.
  static void SetTotalMemoryLimit(std::int64_t bytes);
  // What all running statements, and the server's lasting structures, hold now.
  static std::int64_t TotalBytes();
  // Counts `bytes` held by the server beyond any one statement (a table's key index) in the
  // total; fails with "%s exceeds the server's total memory limit of %d bytes" (`what`
  // first), counting nothing, past the total limit.
  [[nodiscard]] static Status ChargeServer(std::int64_t bytes, std::string_view what);
  static void ReleaseServer(std::int64_t bytes);

 private:
  void watchClient(std::chrono::steady_clock::time_point now);

  const Limits limits_;
  const std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point next_watch_;
  std::atomic<bool> stopped_{false};
  mutable std::mutex mu_;
  std::optional<Error> reason_;
  std::atomic<std::int64_t> held_{0};
  std::atomic<std::int64_t> peak_{0};
};

// The statement the calling thread runs, or nullptr.
StatementControl* CurrentStatement();

// Makes `control` the calling thread's current statement for as long as it lives.
class StatementScope {
 public:
  explicit StatementScope(StatementControl& control);
  StatementScope(const StatementScope&) = delete;
  StatementScope& operator=(const StatementScope&) = delete;
  ~StatementScope();

 private:
  StatementControl* previous_;
};

// The current statement's Check and Charge; OK when the thread runs none.
[[nodiscard]] Status CheckStatement();
[[nodiscard]] Status ChargeStatementMemory(std::int64_t bytes);

}  // namespace brevault
