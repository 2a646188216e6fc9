/*
 * Enforces per-statement limits. Each StatementControl tracks its own held bytes and a stop
 * reason. Check tests the timeout and, at most once per kWatchInterval, polls the client socket.
 * Charge counts memory against the statement's own limit and against the process-wide total_held,
 * which every statement and ChargeServer share. StatementScope sets a thread_local pointer so
 * CheckStatement and ChargeStatementMemory reach the running statement without being passed it;
 * scopes nest, each restoring the one before.
 */
#include "common/statement_control.h"

#include <poll.h>

#include <string>

namespace brevault {
namespace {

// How often a running statement looks at its client's socket. The first look comes this
// long after the statement starts, so a quick statement never pays for one.
constexpr auto kWatchInterval = std::chrono::milliseconds(10);

// Shared by every statement in the process: the total limit (0 means none) and the bytes held
// across all statements and server structures.
std::atomic<std::int64_t> total_limit{0};
std::atomic<std::int64_t> total_held{0};

// Each thread's current statement, set and restored by StatementScope.
thread_local StatementControl* current = nullptr;

}  // namespace

StatementControl::StatementControl(Limits limits)
    : limits_(limits), start_(std::chrono::steady_clock::now()), next_watch_(start_ + kWatchInterval) {}

// Gives back whatever the statement never released, so total_held keeps no bytes of a finished
// statement.
StatementControl::~StatementControl() { total_held.fetch_sub(held_.load(std::memory_order_relaxed)); }

void StatementControl::Cancel(Error reason) {
  std::lock_guard lock(mu_);
  // Only the first reason is kept; a later Cancel, such as a timeout after the client closed, is
  // ignored, so Check keeps reporting the same error.
  if (reason_) return;
  reason_ = std::move(reason);
  stopped_.store(true, std::memory_order_release);
}

void StatementControl::watchClient(std::chrono::steady_clock::time_point now) {
  // This is skipped when there is no client fd or before next_watch_. A statement started at t
  // first polls at t + 10 ms, then at most once per 10 ms.
  if (limits_.client_fd < 0 || now < next_watch_) return;
  next_watch_ = now + kWatchInterval;
  // While the server is stopping, a hangup on the socket is its own doing, so nothing is
  // cancelled, though the next poll time is still advanced.
  if (limits_.server_stopping != nullptr && limits_.server_stopping->load(std::memory_order_acquire)) return;
  // With a zero timeout, poll reports only the socket's present state and never blocks; POLLRDHUP
  // asks about the peer shutting its writing side.
  pollfd fd{limits_.client_fd, POLLRDHUP, 0};
  if (::poll(&fd, 1, 0) > 0 && (fd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
    Cancel(Error(ErrorCode::ErrorCodeIo, "client connection closed"));
  }
}

Status StatementControl::Check() {
  if (!stopped_.load(std::memory_order_acquire)) {
    const auto now = std::chrono::steady_clock::now();
    // The timeout is tested before the client. With timeout_ms 500, the first Check at or past 500
    // ms cancels with "statement timed out after 500 ms".
    if (limits_.timeout_ms > 0 && now - start_ >= std::chrono::milliseconds(limits_.timeout_ms)) {
      Cancel(Error(ErrorCode::ErrorCodeInvalidArgument,
                   "statement timed out after " + std::to_string(limits_.timeout_ms) + " ms"));
    } else {
      watchClient(now);
    }
  }
  // stopped_ is read again since a Cancel may have just happened here or on another thread. The
  // reason is read under mu_ because Cancel writes it under that lock.
  if (!stopped_.load(std::memory_order_acquire)) return OkStatus();
  std::lock_guard lock(mu_);
  return std::unexpected<Error>(*reason_);
}

Status StatementControl::Charge(std::int64_t bytes) {
  // `held` is what the statement would hold with the new bytes; its own limit is tested before
  // total_held is touched.
  const std::int64_t held = held_.load(std::memory_order_relaxed) + bytes;
  if (limits_.max_memory_bytes > 0 && held > limits_.max_memory_bytes) {
    return InvalidArgumentError("statement exceeds the memory limit of " + std::to_string(limits_.max_memory_bytes) +
                                " bytes");
  }
  const std::int64_t limit = total_limit.load(std::memory_order_relaxed);
  // The add comes first and is undone on failure, so two concurrent charges cannot both pass on
  // the same old total. Example: limit 100, total 90, charge 20 gives 110, which is taken back and
  // refused.
  const std::int64_t total = total_held.fetch_add(bytes) + bytes;
  if (limit > 0 && total > limit) {
    total_held.fetch_sub(bytes);
    return InvalidArgumentError("statement exceeds the server's total memory limit of " + std::to_string(limit) +
                                " bytes");
  }
  held_.fetch_add(bytes, std::memory_order_relaxed);
  // Records the new high-water mark that PeakBytes reports.
  if (held > peak_.load(std::memory_order_relaxed)) peak_.store(held, std::memory_order_relaxed);
  return OkStatus();
}

void StatementControl::Release(std::int64_t bytes) {
  // Release is capped at what the statement holds. Releasing more than was charged therefore
  // cannot take held_ below zero or take the total below what this statement added.
  bytes = std::min(bytes, held_.load(std::memory_order_relaxed));
  held_.fetch_sub(bytes, std::memory_order_relaxed);
  total_held.fetch_sub(bytes);
}

void StatementControl::SetTotalMemoryLimit(std::int64_t bytes) { total_limit.store(bytes); }

std::int64_t StatementControl::TotalBytes() { return total_held.load(); }

Status StatementControl::ChargeServer(std::int64_t bytes, std::string_view what) {
  const std::int64_t limit = total_limit.load(std::memory_order_relaxed);
  // Same add-then-undo as in Charge, but with no per-statement limit and no change to any
  // statement's held_.
  const std::int64_t total = total_held.fetch_add(bytes) + bytes;
  if (limit > 0 && total > limit) {
    total_held.fetch_sub(bytes);
    return InvalidArgumentError(std::string(what) + " exceeds the server's total memory limit of " +
                                std::to_string(limit) + " bytes");
  }
  return OkStatus();
}

void StatementControl::ReleaseServer(std::int64_t bytes) { total_held.fetch_sub(bytes); }

StatementControl* CurrentStatement() { return current; }

// Saves the previous current statement so nested scopes unwind in order.
StatementScope::StatementScope(StatementControl& control) : previous_(current) { current = &control; }

StatementScope::~StatementScope() { current = previous_; }

// With no current statement both helpers succeed and count nothing.
Status CheckStatement() { return current != nullptr ? current->Check() : OkStatus(); }

Status ChargeStatementMemory(std::int64_t bytes) { return current != nullptr ? current->Charge(bytes) : OkStatus(); }

}  // namespace brevault
