#include "storage/io/fault_injector.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace brevault::storage {

namespace {

// One spelling per file, so "data/wal/x" and "./data/wal/x" meet in the tracking map.
std::string normalise(std::string_view path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) absolute = std::filesystem::path(path);
  std::string out = absolute.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string parentOf(const std::string& normalised) {
  std::size_t slash = normalised.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return normalised.substr(0, slash);
}

// Raw reads and writes that bypass the file layer, so restoring files neither counts as
// nor trips over injected faults.
std::string readRaw(const std::string& path) {
  std::string content;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return content;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

Status writeRaw(const std::string& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) {
    return IoError("power loss: restore " + path + ": " + std::strerror(errno));
  }
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      return IoError("power loss: restore " + path + ": " + std::strerror(error));
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return OkStatus();
}

}  // namespace

FaultInjector& FaultInjector::Instance() {
  static FaultInjector instance;
  return instance;
}

std::uint64_t FaultInjector::Count(FileOp op) const {
  return counts_[static_cast<std::size_t>(op)].load(std::memory_order_relaxed);
}

void FaultInjector::FailNth(FileOp op, std::uint64_t nth, int error, std::string path_part,
                            std::uint64_t times) {
  std::lock_guard lock(mu_);
  rules_.push_back(Rule{op, nth == 0 ? 1 : nth, times, error, std::move(path_part)});
  armed_.store(true, std::memory_order_release);
}

int FaultInjector::Check(FileOp op, std::string_view path) {
  counts_[static_cast<std::size_t>(op)].fetch_add(1, std::memory_order_relaxed);
  if (!armed_.load(std::memory_order_acquire)) return 0;
  std::function<void(std::string_view)> hook;
  int error = 0;
  {
    std::lock_guard lock(mu_);
    hook = hooks_[static_cast<std::size_t>(op)];
    for (Rule& rule : rules_) {
      if (rule.op != op || path.find(rule.path_part) == std::string_view::npos) continue;
      ++rule.seen;
      bool in_range = rule.seen >= rule.nth &&
                      (rule.times == kForever || rule.seen - rule.nth < rule.times);
      if (in_range && error == 0) error = rule.error;
    }
  }
  if (hook) hook(path);
  return error;
}

void FaultInjector::SetHook(FileOp op, std::function<void(std::string_view path)> hook) {
  std::lock_guard lock(mu_);
  hooks_[static_cast<std::size_t>(op)] = std::move(hook);
  armed_.store(true, std::memory_order_release);
}

void FaultInjector::TrackUnsyncedData() {
  std::lock_guard lock(mu_);
  tracked_.clear();
  tracking_.store(true, std::memory_order_release);
}

Status FaultInjector::SimulatePowerLoss() {
  std::map<std::string, Tracked> tracked;
  {
    std::lock_guard lock(mu_);
    tracking_.store(false, std::memory_order_release);
    tracked.swap(tracked_);
  }
  for (const auto& [path, state] : tracked) {
    if (!state.entry_durable) {
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return IoError("power loss: remove " + path + ": " + std::strerror(errno));
      }
      continue;
    }
    if (state.synced_content) BV_TRY(writeRaw(path, *state.synced_content));
  }
  return OkStatus();
}

void FaultInjector::Reset() {
  std::lock_guard lock(mu_);
  rules_.clear();
  for (auto& hook : hooks_) hook = nullptr;
  armed_.store(false, std::memory_order_release);
  tracked_.clear();
  tracking_.store(false, std::memory_order_release);
  for (auto& count : counts_) count.store(0, std::memory_order_relaxed);
}

void FaultInjector::NoteCreated(const std::string& path) {
  if (!tracking_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(mu_);
  tracked_[normalise(path)] = Tracked{.entry_durable = false, .synced_content = std::string()};
}

void FaultInjector::NoteChanging(const std::string& path) {
  if (!tracking_.load(std::memory_order_acquire)) return;
  std::string key = normalise(path);
  std::lock_guard lock(mu_);
  auto it = tracked_.find(key);
  if (it == tracked_.end()) {
    tracked_.emplace(key, Tracked{.entry_durable = true, .synced_content = readRaw(key)});
  } else if (!it->second.synced_content) {
    it->second.synced_content = readRaw(key);
  }
}

void FaultInjector::NoteSynced(const std::string& path) {
  if (!tracking_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(mu_);
  auto it = tracked_.find(normalise(path));
  if (it != tracked_.end()) it->second.synced_content.reset();
}

void FaultInjector::NoteDirSynced(const std::string& dir) {
  if (!tracking_.load(std::memory_order_acquire)) return;
  std::string key = normalise(dir);
  std::lock_guard lock(mu_);
  for (auto& [path, state] : tracked_) {
    if (parentOf(path) == key) state.entry_durable = true;
  }
}

void FaultInjector::NoteRenamed(const std::string& from, const std::string& to) {
  if (!tracking_.load(std::memory_order_acquire)) return;
  std::string from_key = normalise(from);
  std::string to_key = normalise(to);
  std::lock_guard lock(mu_);
  Tracked moved;  // an untracked source held only synced data
  if (auto it = tracked_.find(from_key); it != tracked_.end()) {
    moved = std::move(it->second);
    tracked_.erase(it);
  }
  moved.entry_durable = true;
  tracked_[to_key] = std::move(moved);
}

void FaultInjector::NoteRemoved(const std::string& path) {
  if (!tracking_.load(std::memory_order_acquire)) return;
  std::string key = normalise(path);
  std::lock_guard lock(mu_);
  for (auto it = tracked_.begin(); it != tracked_.end();) {
    bool below = it->first == key ||
                 (it->first.size() > key.size() && it->first.compare(0, key.size(), key) == 0 &&
                  it->first[key.size()] == '/');
    it = below ? tracked_.erase(it) : std::next(it);
  }
}

}  // namespace brevault::storage
