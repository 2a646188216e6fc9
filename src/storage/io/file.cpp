/*
 * Runs the file layer over POSIX descriptors. Each public operation first asks the FaultInjector,
 * through injected(), whether to fail with an injected errno. It then makes the system call,
 * retrying EINTR, and reports what it changed to the power-loss recording through the Note* calls.
 * Changes are noted only after they succeed, while syncs are noted before the sync call, which
 * gives the injector its recording order. errnoError turns every errno into a Status whose code
 * callers depend on.
 */
#include "storage/io/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "storage/io/fault_injector.h"

namespace brevault::storage {

namespace {

// ENOENT becomes NotFound and EEXIST becomes AlreadyExists, so OpenModeCreateNew on an existing
// file and RemoveFile on a missing one report those codes. Every other errno is Io.
std::unexpected<Error> errnoError(std::string_view op, std::string_view path, int error) {
  std::string message;
  message.append(op).append(" ").append(path).append(": ").append(std::strerror(error));
  if (error == ENOENT) return NotFoundError(std::move(message));
  if (error == EEXIST) return AlreadyExistsError(std::move(message));
  return IoError(std::move(message));
}

// Counts the operation with the injector; returns the injected errno or 0.
int injected(FileOp op, std::string_view path) { return FaultInjector::Instance().Check(op, path); }

int openFlags(OpenMode mode) {
  switch (mode) {
    using enum OpenMode;
    case OpenModeRead: return O_RDONLY;
    case OpenModeWrite: return O_RDWR | O_CREAT;
    case OpenModeAppend: return O_RDWR | O_CREAT | O_APPEND;
    case OpenModeCreateNew: return O_RDWR | O_CREAT | O_EXCL;
    case OpenModeTruncate: return O_RDWR | O_CREAT | O_TRUNC;
  }
  // Reached only for a value outside the enum.
  return O_RDONLY;
}

// The sync is noted after the directory opened but before fsync. Noting it before the sync lets
// the recording treat every earlier change as covered by it.
Status syncDirNoted(const std::string& dir) {
  if (int error = injected(FileOp::FileOpSyncDir, dir)) return errnoError("sync directory", dir, error);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errnoError("sync directory", dir, errno);
  FaultInjector::Instance().NoteDirSyncing(dir);
  int rc = ::fsync(fd);
  // Saved before close(), which may overwrite errno.
  int error = errno;
  ::close(fd);
  if (rc != 0) return errnoError("sync directory", dir, error);
  return OkStatus();
}

// Where the next sequential write of `fd` goes, for the power-loss recording.
std::uint64_t writePosition(int fd) {
  // With O_APPEND the kernel writes at the end whatever the offset. For example, a 100-byte file
  // whose lseek position is 0 gets the write at 100, so the size is used instead.
  if (::fcntl(fd, F_GETFL) & O_APPEND) {
    struct stat st;
    return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  }
  off_t position = ::lseek(fd, 0, SEEK_CUR);
  return position < 0 ? 0 : static_cast<std::uint64_t>(position);
}

// Removes the file or empty directory at `path`, telling the power-loss recording.
int removeEntry(const std::string& path, bool is_dir) {
  auto& faults = FaultInjector::Instance();
  struct stat st;
  // The identity must be read before removal, since it cannot be read afterwards. The stat runs
  // only while recording, so the call costs nothing otherwise.
  bool noted = faults.Recording() && ::lstat(path.c_str(), &st) == 0;
  if ((is_dir ? ::rmdir(path.c_str()) : ::unlink(path.c_str())) != 0) return errno;
  if (noted) faults.NoteRemoved(path, st.st_dev, st.st_ino);
  return 0;
}

// Removes everything below the directory `dir`, depth first.
int removeBelow(const std::string& dir) {
  // Names are collected first and the handle is closed before anything is removed or recursed
  // into. This avoids deleting entries while readdir is still walking the directory.
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) return errno;
  std::vector<std::pair<std::string, bool>> entries;
  // readdir returns null both at the end and on error; only a changed errno tells them apart, so
  // errno is cleared before each call.
  errno = 0;
  while (struct dirent* entry = ::readdir(handle)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // AT_SYMLINK_NOFOLLOW makes a link to a directory be unlinked as a file rather than descended
    // into.
    bool is_dir = ::fstatat(::dirfd(handle), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                  S_ISDIR(st.st_mode);
    entries.emplace_back(JoinPath(dir, name), is_dir);
    errno = 0;
  }
  int error = errno;
  ::closedir(handle);
  if (error != 0) return error;
  for (const auto& [path, is_dir] : entries) {
    if (is_dir && (error = removeBelow(path)) != 0) return error;
    // ENOENT is tolerated, because an entry that vanished meanwhile counts as removed.
    if ((error = removeEntry(path, is_dir)) != 0 && error != ENOENT) return error;
  }
  return 0;
}

}  // namespace

Result<File> File::Open(std::string path, OpenMode mode) {
  if (int error = injected(FileOp::FileOpOpen, path)) return errnoError("open", path, error);
  auto& faults = FaultInjector::Instance();
  // Only a power-loss recording needs to know whether the file is new.
  bool creates = mode != OpenMode::OpenModeRead && faults.Recording();
  // Checked before open(), because once open() succeeds the file exists either way.
  bool existed = creates && PathExists(path);
  int fd;
  do {
    fd = ::open(path.c_str(), openFlags(mode) | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errnoError("open", path, errno);
  if (creates && !existed) faults.NoteCreated(path, false);
  // Reopening an existing file with OpenModeTruncate empties it, which is recorded as a cut to 0.
  if (creates && existed && mode == OpenMode::OpenModeTruncate) faults.NoteTruncate(fd, 0);
  return File(fd, std::move(path));
}

// The moved-from File gets -1, so its destructor and Close do nothing.
File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // The old descriptor is closed first; otherwise it would leak when overwritten.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Status File::checkOpen(std::string_view op) const {
  if (fd_ < 0) return errnoError(op, path_, EBADF);
  return OkStatus();
}

Status File::Append(std::string_view data) {
  BV_TRY(checkOpen("write"));
  // Counted once per call, not once per write() in the loop below.
  if (int error = injected(FileOp::FileOpWrite, path_)) return errnoError("write", path_, error);
  auto& faults = FaultInjector::Instance();
  while (!data.empty()) {
    // Read before each write(), since every write moves the position.
    std::uint64_t position = faults.Recording() ? writePosition(fd_) : 0;
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError("write", path_, errno);
    }
    // Only the n bytes actually written are noted, so a short write followed by a failure leaves
    // the recording matching the disk.
    faults.NoteWrite(fd_, position, data.substr(0, static_cast<std::size_t>(n)));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return OkStatus();
}

Status File::WriteAt(std::uint64_t offset, std::string_view data) {
  BV_TRY(checkOpen("write"));
  if (int error = injected(FileOp::FileOpWrite, path_)) return errnoError("write", path_, error);
  while (!data.empty()) {
    // pwrite leaves the shared file position alone, which lets positioned calls run from several
    // threads at once.
    ssize_t n = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError("write", path_, errno);
    }
    FaultInjector::Instance().NoteWrite(fd_, offset, data.substr(0, static_cast<std::size_t>(n)));
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return OkStatus();
}

Status File::WriteAt(std::uint64_t offset, std::span<const std::string_view> pieces) {
  BV_TRY(checkOpen("write"));
  if (int error = injected(FileOp::FileOpWrite, path_)) return errnoError("write", path_, error);
  auto& faults = FaultInjector::Instance();
  // `next` and `done` mark how far the pieces have gone out. Each round builds at most 64 iovecs
  // from that point.
  constexpr std::size_t kMaxPieces = 64;
  std::size_t next = 0;   // first piece not yet fully written
  std::size_t done = 0;   // bytes of pieces[next] already written
  while (next < pieces.size()) {
    std::array<iovec, kMaxPieces> iov;
    int count = 0;
    for (std::size_t i = next; i < pieces.size() && count < static_cast<int>(kMaxPieces); ++i) {
      std::string_view piece = i == next ? pieces[i].substr(done) : pieces[i];
      // Empty pieces are skipped so they take no iovec slot.
      if (piece.empty()) continue;
      iov[static_cast<std::size_t>(count++)] = iovec{const_cast<char*>(piece.data()), piece.size()};
    }
    // Only empty pieces remain.
    if (count == 0) break;
    ssize_t n = ::pwritev(fd_, iov.data(), count, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError("write", path_, errno);
    }
    if (faults.Recording()) {
      std::string written;
      // The recording needs the written bytes as one string, so they are gathered from the iovecs
      // up to n.
      for (int i = 0; i < count && written.size() < static_cast<std::size_t>(n); ++i) {
        std::size_t take = std::min(iov[static_cast<std::size_t>(i)].iov_len, static_cast<std::size_t>(n) - written.size());
        written.append(static_cast<const char*>(iov[static_cast<std::size_t>(i)].iov_base), take);
      }
      faults.NoteWrite(fd_, offset, written);
    }
    offset += static_cast<std::uint64_t>(n);
    // Step past what went out, whole pieces first.
    auto left = static_cast<std::size_t>(n);
    // For example, with pieces of 3, 5 and 4 bytes and n = 6, the first piece is passed and `left`
    // becomes 3, which is less than 5. So done = 3, and the next round starts 3 bytes into the
    // second piece.
    while (next < pieces.size() && left >= pieces[next].size() - done) {
      left -= pieces[next].size() - done;
      done = 0;
      ++next;
    }
    done += left;
  }
  return OkStatus();
}

Result<std::string> File::Read(std::size_t n) {
  BV_TRY(checkOpen("read"));
  if (int error = injected(FileOp::FileOpRead, path_)) return errnoError("read", path_, error);
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd_, out.data() + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errnoError("read", path_, errno);
    }
    // A zero return means end of file, so the result is short only there.
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

Result<std::string> File::ReadAt(std::uint64_t offset, std::size_t n) {
  std::string out(n, '\0');
  BV_ASSIGN_OR_RETURN(std::size_t got, ReadAt(offset, std::span<char>(out)));
  out.resize(got);
  return out;
}

Result<std::size_t> File::ReadAt(std::uint64_t offset, std::span<char> out) {
  BV_TRY(checkOpen("read"));
  if (int error = injected(FileOp::FileOpRead, path_)) return errnoError("read", path_, error);
  std::size_t got = 0;
  while (got < out.size()) {
    // The read goes to offset + got, so a short pread resumes where it stopped.
    ssize_t r = ::pread(fd_, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return errnoError("read", path_, errno);
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

Status File::Sync() {
  BV_TRY(checkOpen("sync"));
  if (int error = injected(FileOp::FileOpSync, path_)) return errnoError("sync", path_, error);
  // Noted before fdatasync, per the injector's rule that a sync is recorded before it is made.
  FaultInjector::Instance().NoteSyncing(fd_);
  if (::fdatasync(fd_) != 0) return errnoError("sync", path_, errno);
  return OkStatus();
}

Status File::FullSync() {
  BV_TRY(checkOpen("sync"));
  if (int error = injected(FileOp::FileOpSync, path_)) return errnoError("sync", path_, error);
  FaultInjector::Instance().NoteSyncing(fd_);
  if (::fsync(fd_) != 0) return errnoError("sync", path_, errno);
  return OkStatus();
}

// Size is neither counted nor failable by the injector.
Result<std::uint64_t> File::Size() const {
  BV_TRY(checkOpen("stat"));
  struct stat st;
  if (::fstat(fd_, &st) != 0) return errnoError("stat", path_, errno);
  return static_cast<std::uint64_t>(st.st_size);
}

Status File::Truncate(std::uint64_t size) {
  BV_TRY(checkOpen("truncate"));
  if (int error = injected(FileOp::FileOpTruncate, path_)) return errnoError("truncate", path_, error);
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return errnoError("truncate", path_, errno);
  // Noted only after ftruncate succeeded.
  FaultInjector::Instance().NoteTruncate(fd_, size);
  return OkStatus();
}

Status File::Close() {
  if (fd_ < 0) return OkStatus();
  int fd = fd_;
  // The File is marked closed before close() runs, so a failed close still leaves later calls to
  // fail with EBADF through checkOpen.
  fd_ = -1;
  // The descriptor is gone after close() whatever it returns, so EINTR is not retried.
  if (::close(fd) != 0) return errnoError("close", path_, errno);
  return OkStatus();
}

Result<std::string> ReadFile(const std::string& path) {
  BV_ASSIGN_OR_RETURN(File file, File::Open(path, OpenMode::OpenModeRead));
  BV_ASSIGN_OR_RETURN(std::uint64_t size, file.Size());
  std::string content;
  // Read until the end rather than trusting the size: the file may be growing.
  for (std::size_t chunk = std::max<std::uint64_t>(size, 4096);;) {
    BV_ASSIGN_OR_RETURN(std::string part, file.Read(chunk));
    bool end = part.size() < chunk;
    content += part;
    if (end) break;
    chunk = 65536;
  }
  // Unlike the destructor, this reports a close error.
  BV_TRY(file.Close());
  return content;
}

Status WriteFileAtomically(const std::string& path, std::string_view data) {
  std::string temp = path + ".tmp";
  {
    // The scope closes the temp file before the rename. FullSync makes the new content durable
    // before any entry points to it. On failure the ".tmp" file is left behind.
    BV_ASSIGN_OR_RETURN(File file, File::Open(temp, OpenMode::OpenModeTruncate));
    BV_TRY(file.Append(data));
    BV_TRY(file.FullSync());
    BV_TRY(file.Close());
  }
  // RenameFile also syncs the directory, which completes the crash guarantee.
  return RenameFile(temp, path);
}

Result<std::uint64_t> FileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errnoError("stat", path, errno);
  return static_cast<std::uint64_t>(st.st_size);
}

bool PathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Counted on `to`, so a rule's path_part is matched against the destination.
Status RenameFile(const std::string& from, const std::string& to) {
  if (int error = injected(FileOp::FileOpRename, to)) return errnoError("rename " + from + " to", to, error);
  if (::rename(from.c_str(), to.c_str()) != 0) return errnoError("rename " + from + " to", to, errno);
  FaultInjector::Instance().NoteRenamed(from, to);
  std::string to_dir = ParentDir(to);
  BV_TRY(syncDirNoted(to_dir));
  std::string from_dir = ParentDir(from);
  // For example, "a/x.tmp" to "a/x" syncs "a" once. A move between directories syncs both, target
  // first.
  if (from_dir != to_dir) BV_TRY(syncDirNoted(from_dir));
  return OkStatus();
}

Status ExchangePaths(const std::string& a, const std::string& b) {
  if (int error = injected(FileOp::FileOpRename, b)) return errnoError("exchange " + a + " and", b, error);
  // RENAME_EXCHANGE is Linux-only. Nothing is synced here; the caller syncs the directory.
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
    return errnoError("exchange " + a + " and", b, errno);
  }
  FaultInjector::Instance().NoteExchanged(a, b);
  return OkStatus();
}

Status RemoveFile(const std::string& path) {
  if (int error = injected(FileOp::FileOpRemove, path)) return errnoError("remove", path, error);
  if (int error = removeEntry(path, false)) return errnoError("remove", path, error);
  return OkStatus();
}

Status CreateDirs(const std::string& path) {
  // Counted before the empty check, so an empty path still counts as an operation.
  if (int error = injected(FileOp::FileOpMkdir, path)) return errnoError("create directory", path, error);
  if (path.empty()) return errnoError("create directory", path, ENOENT);
  // Create each missing component in turn, from the root down.
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // Each round extends the prefix by one component. "/a/b" gives "/a" then "/a/b", and "a/b"
    // gives "a" then "a/b". When find returns npos, substr takes the whole path and the loop ends.
    pos = path.find('/', pos + 1);
    std::string prefix = path.substr(0, pos);
    if (prefix.empty() || prefix == "/") continue;
    // EEXIST is accepted for any kind of entry; the stat below rejects a non-directory at the full
    // path.
    if (::mkdir(prefix.c_str(), 0755) == 0) {
      FaultInjector::Instance().NoteCreated(prefix, true);
      // The new entry reaches stable storage before anything is put below it: otherwise a
      // power cut could take the directory away with every file synced into it since.
      BV_TRY(syncDirNoted(ParentDir(prefix)));
    } else if (errno != EEXIST) {
      return errnoError("create directory", prefix, errno);
    }
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errnoError("create directory", path, errno);
  if (!S_ISDIR(st.st_mode)) return errnoError("create directory", path, ENOTDIR);
  return OkStatus();
}

// Counted as FileOpSyncDir.
Status SyncDir(const std::string& path) { return syncDirNoted(path); }

Result<std::vector<DirEntry>> ListDir(const std::string& dir) {
  if (int error = injected(FileOp::FileOpList, dir)) return errnoError("list directory", dir, error);
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) return errnoError("list directory", dir, errno);
  std::vector<DirEntry> entries;
  errno = 0;
  while (struct dirent* entry = ::readdir(handle)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    EntryKind kind = EntryKind::EntryKindOther;
    struct stat st;
    // Without a flags argument fstatat follows links. A broken link, or any stat failure, leaves
    // the kind as Other.
    if (::fstatat(::dirfd(handle), entry->d_name, &st, 0) == 0) {
      if (S_ISREG(st.st_mode)) kind = EntryKind::EntryKindFile;
      if (S_ISDIR(st.st_mode)) kind = EntryKind::EntryKindDirectory;
    }
    entries.push_back(DirEntry{std::move(name), kind});
    errno = 0;
  }
  int error = errno;
  ::closedir(handle);
  if (error != 0) return errnoError("list directory", dir, error);
  // readdir order is unspecified; sorting makes the listing the same on every run.
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

Status RemoveTree(const std::string& path) {
  // A whole tree counts as one FileOpRemove, and the removals inside it are not counted.
  if (int error = injected(FileOp::FileOpRemove, path)) return errnoError("remove", path, error);
  struct stat st;
  // lstat makes a symlink be removed itself rather than what it points to.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return OkStatus();
    return errnoError("remove", path, errno);
  }
  // Entry by entry through removeEntry, so that a power-loss recording sees each removal.
  const bool is_dir = S_ISDIR(st.st_mode);
  if (is_dir) {
    if (int error = removeBelow(path)) return errnoError("remove", path, error);
  }
  if (int error = removeEntry(path, is_dir); error != 0 && error != ENOENT) return errnoError("remove", path, error);
  return OkStatus();
}

std::string ParentDir(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  // "a" gives ".", "/a" gives "/", and "a/b" gives "a". A trailing slash is treated as the
  // separator, so "a/b/" gives "a/b".
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // No slash is added after an empty `dir` or one ending in '/'. ("", "x") gives "x" and ("/",
  // "x") gives "/x".
  if (!out.empty() && out.back() != '/') out += '/';
  out.append(name);
  return out;
}

}  // namespace brevault::storage
