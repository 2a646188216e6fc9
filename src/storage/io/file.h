#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace brevault::storage {

// Brevault's one layer over POSIX file descriptors. Every data file (column files, schema
// files, the catalog, the write-ahead log) is read and written through it, so that tests
// can make any operation fail or simulate a power loss (see fault_injector.h).
//
// Errors are ErrorCodeIo (ErrorCodeNotFound when a file or directory is missing) with the
// message "<operation> <path>: <system message>", e.g.
// "write data/shop/users/id.bin: No space left on device".

enum class OpenMode : std::uint8_t {
  OpenModeRead,       // an existing file, read only
  OpenModeWrite,      // read and write, created (0644) when missing
  OpenModeAppend,     // as OpenModeWrite, and every Append goes to the end of the file
  OpenModeCreateNew,  // read and write; fails with ErrorCodeAlreadyExists if the file exists
  OpenModeTruncate,   // read and write, created (0644) or emptied
};

// One open file. Movable, not copyable; the destructor closes the descriptor (ignoring a
// close error; call Close() to see it). Positioned calls (WriteAt, ReadAt) may be made from
// several threads at once; the sequential ones (Append, Read) share one file position.
class File {
 public:
  [[nodiscard]] static Result<File> Open(std::string path, OpenMode mode);

  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool IsOpen() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }

  // Writes all of `data` at the file position (at the end in OpenModeAppend). A failure may
  // leave part of `data` written.
  [[nodiscard]] Status Append(std::string_view data);
  // Writes all of `data` at byte `offset`, growing the file if needed.
  [[nodiscard]] Status WriteAt(std::uint64_t offset, std::string_view data);
  // Writes `pieces` one after another from byte `offset`, with as few system calls as the
  // system allows (one for up to 64 pieces). Fails like WriteAt; counts as one write.
  [[nodiscard]] Status WriteAt(std::uint64_t offset, std::span<const std::string_view> pieces);

  // Reads up to `n` bytes from the file position; fewer only at the end of the file.
  [[nodiscard]] Result<std::string> Read(std::size_t n);
  // Reads up to `n` bytes at `offset`; fewer only at the end of the file.
  [[nodiscard]] Result<std::string> ReadAt(std::uint64_t offset, std::size_t n);
  // Reads up to out.size() bytes at `offset` into `out`; returns how many (fewer only at the
  // end of the file).
  [[nodiscard]] Result<std::size_t> ReadAt(std::uint64_t offset, std::span<char> out);

  // Puts the written data (and the file size) on stable storage: fdatasync.
  [[nodiscard]] Status Sync();
  // As Sync, and all other metadata as well: fsync.
  [[nodiscard]] Status FullSync();

  [[nodiscard]] Result<std::uint64_t> Size() const;
  [[nodiscard]] Status Truncate(std::uint64_t size);

  // Closes the descriptor; later calls fail. Closing a closed file does nothing.
  [[nodiscard]] Status Close();

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  [[nodiscard]] Status checkOpen(std::string_view op) const;

  int fd_ = -1;
  std::string path_;
};

enum class EntryKind : std::uint8_t { EntryKindFile, EntryKindDirectory, EntryKindOther };

struct DirEntry {
  std::string name;  // the bare name, without the directory
  EntryKind kind;
  bool operator==(const DirEntry&) const = default;
};

// The whole content of the file at `path`.
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);

// Replaces the file at `path` with `data` so that a crash leaves either the old or the new
// content: writes "<path>.tmp", syncs it, renames it over `path` and syncs the directory.
[[nodiscard]] Status WriteFileAtomically(const std::string& path, std::string_view data);

// Size in bytes of the file at `path`.
[[nodiscard]] Result<std::uint64_t> FileSize(const std::string& path);

// Whether something (file or directory) exists at `path`; false when that cannot be told.
bool PathExists(const std::string& path);

// Renames `from` to `to`, replacing an existing `to`, then syncs the directory of `to` (and
// of `from` when different) so the rename survives a crash.
[[nodiscard]] Status RenameFile(const std::string& from, const std::string& to);

// Swaps the entries `a` and `b` of one directory in one step (both must exist; each may be
// a file or a directory): a crash leaves both as they were or both swapped. The swap is
// durable once the caller has synced the directory. Fails without a change when the system
// cannot swap them. Counted as FileOpRename on `b`.
[[nodiscard]] Status ExchangePaths(const std::string& a, const std::string& b);

// Removes one file. A missing file is ErrorCodeNotFound.
[[nodiscard]] Status RemoveFile(const std::string& path);

// Creates `path` and every missing parent with permissions 0755, syncing the directory
// that holds each one it creates, so that every directory made is durable on return. An
// existing directory is fine (and not synced again).
[[nodiscard]] Status CreateDirs(const std::string& path);

// Syncs the directory itself, so that entries created, renamed or removed in it survive a
// crash.
[[nodiscard]] Status SyncDir(const std::string& path);

// The entries of `dir` (without "." and ".."), sorted by name in ascending byte order.
// Symbolic links are reported as the kind of what they point to.
[[nodiscard]] Result<std::vector<DirEntry>> ListDir(const std::string& dir);

// Removes `path` and everything below it. A missing path is fine.
[[nodiscard]] Status RemoveTree(const std::string& path);

// The directory part of `path` ("." when it has none).
std::string ParentDir(const std::string& path);
// `dir` + "/" + `name`.
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace brevault::storage
