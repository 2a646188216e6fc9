/*
 * Records file calls and injects errors for storage tests. Check counts every file operation and,
 * once FailNth or SetHook has armed the injector, matches rules by operation and path substring,
 * returning the first matching rule's error and running that operation's hook outside mu_.
 * RecordFileCalls first captures the tree under a root as numbered nodes keyed by device and
 * inode; the Note* calls then append creates, writes, truncates, syncs, renames, exchanges and
 * removes against those nodes. SimulatePowerLoss stops recording, hands the log to PowerLossDisk
 * advanced over all its calls, and replaces the root's contents with what it materializes. Reset
 * clears rules, hooks, recording and counts.
 */
#include "storage/io/fault_injector.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "storage/io/power_loss_disk.h"

namespace brevault::storage {

namespace {

// One spelling per path, so "data/wal/x" and "./data/wal/x" lead to the same entry.
std::string normalise(std::string_view path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(path), ec);
  // If the absolute path cannot be formed, the path as given is used, still normalised lexically
  // below.
  if (ec) absolute = std::filesystem::path(path);
  std::string out = absolute.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::pair<std::string, std::string> splitPath(const std::string& normalised) {
  std::size_t slash = normalised.find_last_of('/');
  // A name without a slash lies in "."; "/data" splits into {"/", "data"}, and "/data/wal/x" into
  // {"/data/wal", "x"}.
  if (slash == std::string::npos) return {".", normalised};
  return {slash == 0 ? "/" : normalised.substr(0, slash), normalised.substr(slash + 1)};
}

// Reads a file without the file layer, so that taking the starting state is not recorded.
std::string readRaw(const std::string& path) {
  std::string content;
  // A file that cannot be opened yields empty content rather than an error.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return content;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // Reads interrupted by a signal are retried; any other error, like end of file, stops with
    // what was read so far.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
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
  // An nth of 0 is taken as 1, so the first matching call fails.
  rules_.push_back(Rule{op, nth == 0 ? 1 : nth, times, error, std::move(path_part)});
  // Release pairs with the acquire in Check, so a thread that sees armed_ also sees the rule.
  armed_.store(true, std::memory_order_release);
}

int FaultInjector::Check(FileOp op, std::string_view path) {
  // Counted before the armed test, so Count works even with no rules or hooks set.
  counts_[static_cast<std::size_t>(op)].fetch_add(1, std::memory_order_relaxed);
  if (!armed_.load(std::memory_order_acquire)) return 0;
  std::function<void(std::string_view)> hook;
  int error = 0;
  {
    std::lock_guard lock(mu_);
    hook = hooks_[static_cast<std::size_t>(op)];
    // Every matching rule advances its own count, even after an error is chosen, and the first
    // rule in range wins. With nth 3 and times 2, matches 3 and 4 fail, and match 5 does not (5 -
    // 3 is not below 2).
    for (Rule& rule : rules_) {
      if (rule.op != op || path.find(rule.path_part) == std::string_view::npos) continue;
      ++rule.seen;
      bool in_range = rule.seen >= rule.nth &&
                      (rule.times == kForever || rule.seen - rule.nth < rule.times);
      if (in_range && error == 0) error = rule.error;
    }
  }
  // The hook was copied under mu_ and runs after it is released, so the hook runs without the
  // injector's lock held.
  if (hook) hook(path);
  return error;
}

void FaultInjector::SetHook(FileOp op, std::function<void(std::string_view path)> hook) {
  std::lock_guard lock(mu_);
  hooks_[static_cast<std::size_t>(op)] = std::move(hook);
  armed_.store(true, std::memory_order_release);
}

std::uint64_t FaultInjector::addNodeLocked(Identity identity) {
  // Nodes are numbered in order of discovery from 0; an identity seen again is mapped to a new
  // number.
  std::uint64_t node = next_node_++;
  nodes_[identity] = node;
  return node;
}

Status FaultInjector::RecordFileCalls(const std::string& root) {
  std::lock_guard lock(mu_);
  root_ = normalise(root);
  // A new recording discards any earlier log and node map.
  log_ = FileCallLog();
  nodes_.clear();
  next_node_ = 0;
  // The starting state, walked depth first; the root becomes node 0.
  std::vector<std::pair<std::string, std::uint64_t>> dirs;
  struct stat st;
  if (::stat(root_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return IoError("record file calls: " + root_ + " is not a directory");
  }
  std::uint64_t root_node = addNodeLocked({st.st_dev, st.st_ino});
  log_.start[root_node].is_dir = true;
  dirs.emplace_back(root_, root_node);
  while (!dirs.empty()) {
    auto [dir, dir_node] = std::move(dirs.back());
    dirs.pop_back();
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      std::string path = entry.path().string();
      // lstat, so links are not followed; anything but directories and regular files is left out
      // of the starting state.
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
      std::uint64_t node = addNodeLocked({st.st_dev, st.st_ino});
      FileCallLog::Node& state = log_.start[node];
      state.is_dir = S_ISDIR(st.st_mode);
      if (state.is_dir) {
        dirs.emplace_back(path, node);
      } else {
        state.content = readRaw(path);
      }
      log_.start[dir_node].entries[entry.path().filename().string()] = node;
    }
    // A listing failure ends the setup with recording_ still false, so no later call is recorded.
    if (ec) return IoError("record file calls: list " + dir + ": " + ec.message());
  }
  // Set only once the starting state is complete; every Note* call returns early until then.
  recording_.store(true, std::memory_order_release);
  return OkStatus();
}

std::size_t FaultInjector::RecordedCalls() const {
  std::lock_guard lock(mu_);
  return log_.calls.size();
}

FileCallLog FaultInjector::StopRecording() {
  std::lock_guard lock(mu_);
  // The node map is cleared too, so identities seen later map to nothing.
  recording_.store(false, std::memory_order_release);
  nodes_.clear();
  return std::exchange(log_, FileCallLog());
}

Status FaultInjector::SimulatePowerLoss() {
  std::string root;
  {
    std::lock_guard lock(mu_);
    root = root_;
  }
  FileCallLog log = StopRecording();
  // Without a root no recording was set up, so there is nothing to replay.
  if (root.empty()) return OkStatus();
  PowerLossDisk disk(std::move(log));
  disk.AdvanceTo(disk.Calls());
  // Built beside the root, then moved into it, so the root itself (which a test may hold
  // open as its working directory) stays.
  const std::string built = root + ".power_loss";
  std::error_code ec;
  // A tree left by an earlier run is removed before materializing.
  std::filesystem::remove_all(built, ec);
  BV_TRY(disk.Materialize(built, nullptr));
  for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
    std::filesystem::remove_all(entry.path(), ec);
    if (ec) return IoError("power loss: remove " + entry.path().string() + ": " + ec.message());
  }
  for (const auto& entry : std::filesystem::directory_iterator(built, ec)) {
    std::filesystem::rename(entry.path(), std::filesystem::path(root) / entry.path().filename(), ec);
    if (ec) return IoError("power loss: move " + entry.path().string() + ": " + ec.message());
  }
  std::filesystem::remove_all(built, ec);
  return OkStatus();
}

void FaultInjector::Reset() {
  std::lock_guard lock(mu_);
  rules_.clear();
  for (auto& hook : hooks_) hook = nullptr;
  armed_.store(false, std::memory_order_release);
  recording_.store(false, std::memory_order_release);
  root_.clear();
  log_ = FileCallLog();
  nodes_.clear();
  for (auto& count : counts_) count.store(0, std::memory_order_relaxed);
}

// The identity of the path itself (lstat), found only when the recording knows it.
std::optional<std::uint64_t> FaultInjector::nodeAtLocked(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  auto it = nodes_.find({st.st_dev, st.st_ino});
  if (it == nodes_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint64_t> FaultInjector::nodeOfLocked(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  auto it = nodes_.find({st.st_dev, st.st_ino});
  if (it == nodes_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::pair<std::uint64_t, std::string>> FaultInjector::entryOfLocked(const std::string& path) {
  // An entry is its parent directory's node plus the final name; a parent outside the recorded
  // tree gives none.
  auto [dir, name] = splitPath(normalise(path));
  auto dir_node = nodeAtLocked(dir);
  if (!dir_node) return std::nullopt;
  return std::pair{*dir_node, std::move(name)};
}

void FaultInjector::NoteCreated(const std::string& path, bool is_dir) {
  if (!Recording()) return;
  std::lock_guard lock(mu_);
  auto entry = entryOfLocked(path);
  struct stat st;
  // Files whose parent is not recorded, or that no longer exist, leave no record.
  if (!entry || ::lstat(path.c_str(), &st) != 0) return;
  std::uint64_t node = addNodeLocked({st.st_dev, st.st_ino});
  log_.calls.push_back(FileCall{.kind = FileCall::Kind::KindCreate, .node = node, .dir = entry->first,
                                .name = std::move(entry->second), .is_dir = is_dir});
}

void FaultInjector::NoteWrite(int fd, std::uint64_t offset, std::string_view data) {
  if (!Recording()) return;
  std::lock_guard lock(mu_);
  auto node = nodeOfLocked(fd);
  if (!node) return;
  log_.calls.push_back(FileCall{.kind = FileCall::Kind::KindWrite, .node = *node, .offset = offset,
                                .data = std::string(data)});
}

void FaultInjector::NoteTruncate(int fd, std::uint64_t size) {
  if (!Recording()) return;
  std::lock_guard lock(mu_);
  auto node = nodeOfLocked(fd);
  if (!node) return;
  log_.calls.push_back(FileCall{.kind = FileCall::Kind::KindTruncate, .node = *node, .offset = size});
}

void FaultInjector::NoteSyncing(int fd) {
  if (!Recording()) return;
  std::lock_guard lock(mu_);
  auto node = nodeOfLocked(fd);
  if (!node) return;
  log_.calls.push_back(FileCall{.kind = FileCall::Kind::KindSync, .node = *node});
}

void FaultInjector::NoteDirSyncing(const std::string& dir) {
  if (!Recording()) return;
  std::lock_guard lock(mu_);
  auto node = nodeAtLocked(dir);
  if (!node) return;
  log_.calls.push_back(FileCall{.kind = FileCall::Kind::KindSync, .node = *node});
}

void FaultInjector::NoteRenamed(const std::string& from, const std::string& to) {
  if (!Recording()) return;
  std::lock_guard lock(mu_);
  auto from_entry = entryOfLocked(from);
  auto to_entry = entryOfLocked(to);
  // The node is looked up at the destination, so the node that was moved is the one recorded.
  auto node = nodeAtLocked(to);
  if (!node || !to_entry) return;
  if (!from_entry) {
    // Moved in from outside the recorded tree: to the recording, a new entry.
    log_.calls.push_back(FileCall{.kind = FileCall::Kind::KindCreate, .node = *node, .dir = to_entry->first,
                                  .name = std::move(to_entry->second)});
    return;
  }
  log_.calls.push_back(FileCall{.kind = FileCall::Kind::KindRename, .node = *node, .dir = to_entry->first,
                                .name = std::move(to_entry->second), .from_dir = from_entry->first,
                                .from_name = std::move(from_entry->second)});
}

void FaultInjector::NoteExchanged(const std::string& a, const std::string& b) {
  if (!Recording()) return;
  std::lock_guard lock(mu_);
  auto a_entry = entryOfLocked(a);
  auto b_entry = entryOfLocked(b);
  auto at_a = nodeAtLocked(a);
  auto at_b = nodeAtLocked(b);
  // An exchange is recorded only when both paths and their nodes are known and they share one
  // directory; the node now at b goes with b's name, and the one at a is the other.
  if (!a_entry || !b_entry || !at_a || !at_b || a_entry->first != b_entry->first) return;
  log_.calls.push_back(FileCall{.kind = FileCall::Kind::KindExchange, .node = *at_b, .dir = b_entry->first,
                                .name = std::move(b_entry->second), .from_dir = a_entry->first,
                                .from_name = std::move(a_entry->second), .other = *at_a});
}

void FaultInjector::NoteRemoved(const std::string& path, std::uint64_t device, std::uint64_t inode) {
  if (!Recording()) return;
  std::lock_guard lock(mu_);
  // The caller supplies the identity, since the path itself is not looked up; a file unknown to
  // the recording is ignored.
  auto it = nodes_.find({device, inode});
  if (it == nodes_.end()) return;
  const std::uint64_t node = it->second;
  // The inode number may be given to the next new file.
  nodes_.erase(it);
  auto entry = entryOfLocked(path);
  if (!entry) return;
  log_.calls.push_back(FileCall{.kind = FileCall::Kind::KindRemove, .node = node, .dir = entry->first,
                                .name = std::move(entry->second)});
}

}  // namespace brevault::storage
