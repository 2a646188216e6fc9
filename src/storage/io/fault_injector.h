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

// Process-wide hook through which tests watch and break the file layer. Production code
// never arms it; when nothing is armed each file operation costs one relaxed atomic
// increment and one atomic load here.
//
//   auto& faults = FaultInjector::Instance();
//   faults.FailNth(FileOp::FileOpSync, 2, ENOSPC, "/wal/");  // 2nd log sync from now fails
//   faults.Count(FileOp::FileOpSync);                        // syncs since the last Reset
//
// Power loss: after TrackUnsyncedData(), the injector remembers, for each file changed
// through the file layer, its content as of its last sync (Sync/FullSync), and which newly
// created files have had their directory synced (SyncDir, RenameFile). SimulatePowerLoss()
// then puts every file back to that state: unsynced bytes vanish, and files whose directory
// entry never reached stable storage disappear. Simplifications: removals and directory
// creation count as durable at once; a rename (which syncs its directories) is durable at
// once but carries the source's unsynced state along, as a real rename does.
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

  // Starts remembering unsynced data (see above). Files changed before this count as synced.
  void TrackUnsyncedData();
  bool TrackingUnsyncedData() const { return tracking_.load(std::memory_order_acquire); }
  // Drops everything not yet on stable storage and stops tracking. Files still open stay
  // open; close them first, as a crashed process would have.
  [[nodiscard]] Status SimulatePowerLoss();

  // Disarms every rule, stops tracking and sets the counters to 0.
  void Reset();

  // --- Called by the file layer. ---
  // Counts the call; returns the errno to fail it with, or 0.
  int Check(FileOp op, std::string_view path);
  void NoteCreated(const std::string& path);
  void NoteChanging(const std::string& path);  // before a write or truncate
  void NoteSynced(const std::string& path);
  void NoteDirSynced(const std::string& dir);
  void NoteRenamed(const std::string& from, const std::string& to);
  void NoteRemoved(const std::string& path);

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
  struct Tracked {
    bool entry_durable = true;
    std::optional<std::string> synced_content;  // nullopt: the file holds only synced data
  };

  std::array<std::atomic<std::uint64_t>, kFileOpCount> counts_{};
  std::atomic<bool> armed_{false};     // rules or hooks present
  std::atomic<bool> tracking_{false};
  mutable std::mutex mu_;
  std::vector<Rule> rules_;
  std::array<std::function<void(std::string_view)>, kFileOpCount> hooks_;
  std::map<std::string, Tracked> tracked_;  // by normalised absolute path
};

}  // namespace brevault::storage
