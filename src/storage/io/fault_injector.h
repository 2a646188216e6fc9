#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace brevault::storage {

// The operations of the file layer (file.h), as counted and failed by the FaultInjector.
enum class FileOp : std::uint8_t {
  FileOpOpen,
  FileOpRead,
  FileOpWrite,     // Append, WriteAt
  FileOpSync,      // File::Sync, File::FullSync
  FileOpSyncDir,   // SyncDir, and the directory syncs inside RenameFile
  FileOpTruncate,
  FileOpRename,
  FileOpRemove,    // RemoveFile, RemoveTree
  FileOpMkdir,
  FileOpList,
};
inline constexpr std::size_t kFileOpCount = 10;

// One change to the disk that the file layer made while the FaultInjector recorded
// (RecordFileCalls). Files and directories are named by node numbers that stay with them
// across renames (0 is the recorded root), entries by their directory's node and their name.
struct FileCall {
  enum class Kind : std::uint8_t {
    KindCreate,    // `name` in `dir` made for the new `node` (a file, or a directory if is_dir)
    KindWrite,     // `data` written into `node` at `offset`
    KindTruncate,  // `node` cut or grown to `offset` bytes
    KindSync,      // `node` (a file or a directory) synced: its data or its entries are durable
    KindRename,    // `from_name` in `from_dir` renamed to `name` in `dir` (replacing any)
    KindRemove,    // `name` in `dir` removed
    KindExchange,  // `from_name` and `name` in `dir` swapped: `node` is now at `name`,
                   // `other` at `from_name` (from_dir == dir)
  };
  Kind kind;
  std::uint64_t node = 0;
  std::uint64_t dir = 0;
  std::string name = {};
  std::uint64_t from_dir = 0;
  std::string from_name = {};
  bool is_dir = false;
  std::uint64_t offset = 0;
  std::string data = {};
  std::uint64_t other = 0;
};

// Everything under one directory as recording began, and the changes made to it since.
struct FileCallLog {
  struct Node {
    bool is_dir = false;
    std::string content;                          // files
    std::map<std::string, std::uint64_t> entries;  // directories: name -> node
  };
  std::map<std::uint64_t, Node> start;  // the nodes as recording began; 0 is the root
  std::vector<FileCall> calls;
};

// Process-wide hook through which tests watch and break the file layer. Production code
// never arms it; when nothing is armed each file operation costs one relaxed atomic
// increment and two atomic loads here.
//
//   auto& faults = FaultInjector::Instance();
//   faults.FailNth(FileOp::FileOpSync, 2, ENOSPC, "/wal/");  // 2nd log sync from now fails
//   faults.Count(FileOp::FileOpSync);                        // syncs since the last Reset
//
// Power loss: RecordFileCalls(root) starts recording every change the file layer makes
// under `root` (files created, bytes written, cuts, syncs, renames, removals, directories
// made), with their bytes, in the order they happen. A power cut can then be played at any
// point of the recording (PowerLossDisk, power_loss_disk.h), or at its end, in place, by
// SimulatePowerLoss().
//
// The order of the recording: a change is recorded after it is made and a sync before it
// is made, so a write that the recording places before a sync was made before that sync.
// Writes that race with a sync of the same file count as not covered by it, which is all a
// program may rely on.
//
// Thread-safe. Tests that arm it must call Reset() when done (a fixture's TearDown).
class FaultInjector {
 public:
  static constexpr std::uint64_t kForever = UINT64_MAX;

  static FaultInjector& Instance();

  // Calls of `op` that reached the file layer since the last Reset, failed ones included.
  std::uint64_t Count(FileOp op) const;

  // Makes calls of `op` on paths containing `path_part` fail with errno `error`: counting
  // only such calls from now on, the `nth` (1 = the next) and the `times` - 1 after it
  // (kForever: all from the nth on). Several rules may be armed at once.
  void FailNth(FileOp op, std::uint64_t nth, int error, std::string path_part = "",
               std::uint64_t times = 1);

  // Runs `hook` with the path before every call of `op` (after counting it, before any
  // injected failure takes effect), on the calling thread and without the injector's lock.
  // Lets a test hold an operation until other threads have reached a given point. One hook
  // per operation; Reset() removes it.
  void SetHook(FileOp op, std::function<void(std::string_view path)> hook);

  // Starts recording the changes under `root`, an existing directory (see above); what it
  // holds now counts as durable. Changes outside it are not recorded.
  [[nodiscard]] Status RecordFileCalls(const std::string& root);
  bool Recording() const { return recording_.load(std::memory_order_acquire); }
  // Changes recorded so far: a point of the recording at which a power cut can be played.
  std::size_t RecordedCalls() const;
  // Stops recording and hands over the recording.
  FileCallLog StopRecording();
  // Stops recording and puts the root back into the state a power cut now would leave it
  // in under the strictest rule (PowerLossDisk::Materialize without unsynced changes):
  // unsynced bytes vanish, and entries made, renamed or removed since their directory's
  // last sync are back as they were. Files still open stay open; close them first, as a
  // crashed process would have.
  [[nodiscard]] Status SimulatePowerLoss();

  // Disarms every rule, stops recording and sets the counters to 0.
  void Reset();

  // --- Called by the file layer, each a no-op unless recording. ---
  // Counts the call; returns the errno to fail it with, or 0.
  int Check(FileOp op, std::string_view path);
  void NoteCreated(const std::string& path, bool is_dir);
  void NoteWrite(int fd, std::uint64_t offset, std::string_view data);
  void NoteTruncate(int fd, std::uint64_t size);
  void NoteSyncing(int fd);
  void NoteDirSyncing(const std::string& dir);
  void NoteRenamed(const std::string& from, const std::string& to);
  // After the entries `a` and `b` of one directory were swapped.
  void NoteExchanged(const std::string& a, const std::string& b);
  // After the file or empty directory at `path`, of device `device` and inode `inode` as
  // seen before, was removed.
  void NoteRemoved(const std::string& path, std::uint64_t device, std::uint64_t inode);

 private:
  FaultInjector() = default;

  struct Rule {
    FileOp op;
    std::uint64_t nth;
    std::uint64_t times;
    int error;
    std::string path_part;
    std::uint64_t seen = 0;
  };
  using Identity = std::pair<std::uint64_t, std::uint64_t>;  // device, inode

  // The node of the file or directory at `path` / open as `fd`; nullopt when not recorded.
  std::optional<std::uint64_t> nodeAtLocked(const std::string& path);
  std::optional<std::uint64_t> nodeOfLocked(int fd);
  // The node of `path`'s directory and the entry's name.
  std::optional<std::pair<std::uint64_t, std::string>> entryOfLocked(const std::string& path);
  std::uint64_t addNodeLocked(Identity identity);

  std::array<std::atomic<std::uint64_t>, kFileOpCount> counts_{};
  std::atomic<bool> armed_{false};     // rules or hooks present
  std::atomic<bool> recording_{false};
  mutable std::mutex mu_;
  std::vector<Rule> rules_;
  std::array<std::function<void(std::string_view)>, kFileOpCount> hooks_;
  // Recording.
  std::string root_;
  FileCallLog log_;
  std::map<Identity, std::uint64_t> nodes_;
  std::uint64_t next_node_ = 0;
};

}  // namespace brevault::storage
