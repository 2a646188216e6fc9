#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/error.h"
#include "storage/io/fault_injector.h"

namespace brevault::storage {

// The disk as a power cut leaves it, at any point of a recording of file calls
// (FaultInjector::RecordFileCalls), under the rules of a strict POSIX file system:
//   - a file's data is durable up to its last sync (fsync or fdatasync); later writes and
//     cuts are lost;
//   - a directory's entries (files and directories made, renamed or removed in it) are
//     durable up to the last sync of that directory; later changes are undone. A rename
//     within one directory is one change, so it is either done or undone as a whole;
//   - a file or directory whose entry is lost is lost with everything in it.
// Optionally, each file and each directory also keeps a random prefix of its changes made
// since its last sync: the writes a disk happened to finish before the cut.
//
// Cuts are played in order: AdvanceTo() moves the cut forward, Materialize() writes out
// the tree the cut leaves. Not thread-safe.
//
// Example: create d/f, write "ab" into f, sync f, write "c", sync d, write "d". A cut after
// the second write leaves d empty (f's entry was not synced yet); after the sync of d, f
// holds "ab"; with unsynced prefixes, f may also hold "abc".
class PowerLossDisk {
 public:
  explicit PowerLossDisk(FileCallLog log);

  // Calls in the recording.
  std::size_t Calls() const { return log_.calls.size(); }
  // The calls made before the cut.
  std::size_t Position() const { return position_; }
  // Moves the cut to just after the first `calls` calls.
  // REQUIRES: Position() <= calls <= Calls().
  void AdvanceTo(std::size_t calls);

  // Writes the tree under the recorded root, as the cut leaves it, into the new directory
  // `dir` (its parent must exist; `dir` must not). With `rng`, every file and directory
  // keeps a prefix of its unsynced changes, of a length drawn from `rng`.
  [[nodiscard]] Status Materialize(const std::string& dir, std::mt19937_64* rng) const;

 private:
  // A change waiting for its node's next sync: the call, and for a rename between two
  // directories which half of it this directory sees.
  struct Pending {
    std::size_t call;
    bool unlink_half = false;
  };
  struct NodeState {
    bool is_dir = false;
    std::string content;                          // files: durable data
    std::map<std::string, std::uint64_t> entries;  // directories: durable entries
    std::vector<Pending> pending;
  };

  void applyData(const FileCall& call, std::string& content) const;
  void applyEntry(const Pending& change, std::map<std::string, std::uint64_t>& entries) const;
  NodeState& node(std::uint64_t id) { return nodes_[id]; }
  [[nodiscard]] Status write(const std::string& path, std::uint64_t id, std::mt19937_64* rng,
                             int depth) const;

  FileCallLog log_;
  std::size_t position_ = 0;
  std::map<std::uint64_t, NodeState> nodes_;
};

}  // namespace brevault::storage
