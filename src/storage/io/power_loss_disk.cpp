/*
 * Replays a FileCallLog over per-node states keyed by node id, each holding durable file data or
 * directory entries plus the changes queued since that node's last sync. AdvanceTo queues each
 * write, truncate or entry change on the node that a sync must reach, and folds a node's queue
 * into its durable state when a sync of that node is played. Materialize then walks from node 0,
 * writing durable state plus, when given a generator, a random-length prefix of each node's queue.
 */
#include "storage/io/power_loss_disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brevault::storage {
namespace {

// Deeper than any tree a test builds; guards against a cycle in a torn image.
constexpr int kMaxDepth = 64;

// errno is read here, so this must be called before anything else can overwrite it, which is why
// the write failure below is built before close.
std::unexpected<Error> systemError(std::string_view what, const std::string& path) {
  return IoError("power loss: " + std::string(what) + " " + path + ": " + std::strerror(errno));
}

}  // namespace

// Nodes present when recording began start as fully durable, with nothing pending.
PowerLossDisk::PowerLossDisk(FileCallLog log) : log_(std::move(log)) {
  for (const auto& [id, start] : log_.start) {
    NodeState& state = nodes_[id];
    state.is_dir = start.is_dir;
    state.content = start.content;
    state.entries = start.entries;
  }
}

void PowerLossDisk::AdvanceTo(std::size_t calls) {
  // The cut only moves forward: a smaller target does nothing, and targets past the log stop at
  // its end.
  for (; position_ < calls && position_ < log_.calls.size(); ++position_) {
    const FileCall& call = log_.calls[position_];
    switch (call.kind) {
      using enum FileCall::Kind;
      case KindCreate:
        // The kind is known at once, but the name only becomes durable when the parent directory
        // call.dir is synced.
        node(call.node).is_dir = call.is_dir;
        node(call.dir).pending.push_back(Pending{position_});
        break;
      case KindWrite:
      case KindTruncate:
        node(call.node).pending.push_back(Pending{position_});
        break;
      case KindRename:
        node(call.dir).pending.push_back(Pending{position_});
        // A move between two directories queues the link in the destination and the unlink in the
        // source, each made durable by its own directory's sync; a move within one directory is a
        // single change.
        if (call.from_dir != call.dir) node(call.from_dir).pending.push_back(Pending{position_, true});
        break;
      case KindRemove:
      case KindExchange:
        node(call.dir).pending.push_back(Pending{position_});
        break;
      case KindSync: {
        NodeState& state = node(call.node);
        // Pending changes are folded in call order.
        for (const Pending& change : state.pending) {
          if (state.is_dir) {
            applyEntry(change, state.entries);
          } else {
            applyData(log_.calls[change.call], state.content);
          }
        }
        // Clearing the queue keeps a later sync from applying the same changes again.
        state.pending.clear();
        break;
      }
    }
  }
}

void PowerLossDisk::applyData(const FileCall& call, std::string& content) const {
  if (call.kind == FileCall::Kind::KindTruncate) {
    // For a truncate, offset carries the new length.
    content.resize(call.offset);
    return;
  }
  std::size_t end = call.offset + call.data.size();
  // A write past the end pads with zero bytes: content "ab" plus "x" at offset 4 gives "ab\0\0x".
  if (content.size() < end) content.resize(end);
  content.replace(call.offset, call.data.size(), call.data);
}

void PowerLossDisk::applyEntry(const Pending& change, std::map<std::string, std::uint64_t>& entries) const {
  const FileCall& call = log_.calls[change.call];
  switch (call.kind) {
    using enum FileCall::Kind;
    case KindCreate:
      entries[call.name] = call.node;
      break;
    case KindRename:
      if (change.unlink_half) {
        // The old name is removed only if it still refers to the moved node, so a name now
        // pointing at another node is left alone.
        if (auto it = entries.find(call.from_name); it != entries.end() && it->second == call.node) entries.erase(it);
        break;
      }
      if (call.from_dir == call.dir) entries.erase(call.from_name);
      entries[call.name] = call.node;
      break;
    case KindRemove:
      entries.erase(call.name);
      break;
    case KindExchange:
      entries[call.name] = call.node;
      entries[call.from_name] = call.other;
      break;
    case KindWrite:
    case KindTruncate:
    case KindSync:
      break;
  }
}

Status PowerLossDisk::Materialize(const std::string& dir, std::mt19937_64* rng) const {
  // Node 0 is the recorded root.
  return write(dir, 0, rng, 0);
}

Status PowerLossDisk::write(const std::string& path, std::uint64_t id, std::mt19937_64* rng, int depth) const {
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return OkStatus();
  const NodeState& state = it->second;
  std::size_t kept = 0;  // unsynced changes that survive
  if (rng != nullptr && !state.pending.empty()) {
    // The count is drawn from 0 to pending.size() inclusive, so with 2 pending changes 0, 1 or 2
    // survive.
    kept = std::uniform_int_distribution<std::size_t>(0, state.pending.size())(*rng);
  }
  if (!state.is_dir) {
    std::string content = state.content;
    for (std::size_t i = 0; i < kept; ++i) applyData(log_.calls[state.pending[i].call], content);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return systemError("create", path);
    std::size_t done = 0;
    while (done < content.size()) {
      ssize_t n = ::write(fd, content.data() + done, content.size() - done);
      // An interrupted write is retried; any other failure is reported.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        auto error = systemError("write", path);
        ::close(fd);
        return error;
      }
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return OkStatus();
  }
  // Past kMaxDepth the subtree is dropped without error.
  if (depth > kMaxDepth) return OkStatus();
  // mkdir fails on an existing path, which is why the target of Materialize must be new.
  if (::mkdir(path.c_str(), 0755) != 0) return systemError("create directory", path);
  std::map<std::string, std::uint64_t> entries = state.entries;
  for (std::size_t i = 0; i < kept; ++i) applyEntry(state.pending[i], entries);
  // Children are written in name order, and the first failure stops the walk, leaving a partial
  // tree.
  for (const auto& [name, child] : entries) BV_TRY(write(path + "/" + name, child, rng, depth + 1));
  return OkStatus();
}

}  // namespace brevault::storage
