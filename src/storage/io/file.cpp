#include "storage/io/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "storage/io/fault_injector.h"

namespace brevault::storage {

namespace {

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
  return O_RDONLY;
}

Status syncDirNoted(const std::string& dir) {
  if (int error = injected(FileOp::FileOpSyncDir, dir)) return errnoError("sync directory", dir, error);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errnoError("sync directory", dir, errno);
  int rc = ::fsync(fd);
  int error = errno;
  ::close(fd);
  if (rc != 0) return errnoError("sync directory", dir, error);
  FaultInjector::Instance().NoteDirSynced(dir);
  return OkStatus();
}

}  // namespace

Result<File> File::Open(std::string path, OpenMode mode) {
  if (int error = injected(FileOp::FileOpOpen, path)) return errnoError("open", path, error);
  auto& faults = FaultInjector::Instance();
  // Only a power-loss simulation needs to know whether the file is new.
  bool creates = mode != OpenMode::OpenModeRead && faults.TrackingUnsyncedData();
  bool existed = creates && PathExists(path);
  if (existed && mode == OpenMode::OpenModeTruncate) faults.NoteChanging(path);
  int fd;
  do {
    fd = ::open(path.c_str(), openFlags(mode) | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errnoError("open", path, errno);
  if (creates && !existed) faults.NoteCreated(path);
  return File(fd, std::move(path));
}

File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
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
  if (int error = injected(FileOp::FileOpWrite, path_)) return errnoError("write", path_, error);
  FaultInjector::Instance().NoteChanging(path_);
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError("write", path_, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return OkStatus();
}

Status File::WriteAt(std::uint64_t offset, std::string_view data) {
  BV_TRY(checkOpen("write"));
  if (int error = injected(FileOp::FileOpWrite, path_)) return errnoError("write", path_, error);
  FaultInjector::Instance().NoteChanging(path_);
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError("write", path_, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return OkStatus();
}

Status File::WriteAt(std::uint64_t offset, std::span<const std::string_view> pieces) {
  BV_TRY(checkOpen("write"));
  if (int error = injected(FileOp::FileOpWrite, path_)) return errnoError("write", path_, error);
  FaultInjector::Instance().NoteChanging(path_);
  constexpr std::size_t kMaxPieces = 64;
  std::size_t next = 0;   // first piece not yet fully written
  std::size_t done = 0;   // bytes of pieces[next] already written
  while (next < pieces.size()) {
    std::array<iovec, kMaxPieces> iov;
    int count = 0;
    for (std::size_t i = next; i < pieces.size() && count < static_cast<int>(kMaxPieces); ++i) {
      std::string_view piece = i == next ? pieces[i].substr(done) : pieces[i];
      if (piece.empty()) continue;
      iov[static_cast<std::size_t>(count++)] = iovec{const_cast<char*>(piece.data()), piece.size()};
    }
    if (count == 0) break;
    ssize_t n = ::pwritev(fd_, iov.data(), count, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError("write", path_, errno);
    }
    offset += static_cast<std::uint64_t>(n);
    // Step past what went out, whole pieces first.
    auto left = static_cast<std::size_t>(n);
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
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

Result<std::string> File::ReadAt(std::uint64_t offset, std::size_t n) {
  BV_TRY(checkOpen("read"));
  if (int error = injected(FileOp::FileOpRead, path_)) return errnoError("read", path_, error);
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd_, out.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return errnoError("read", path_, errno);
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

Status File::Sync() {
  BV_TRY(checkOpen("sync"));
  if (int error = injected(FileOp::FileOpSync, path_)) return errnoError("sync", path_, error);
  if (::fdatasync(fd_) != 0) return errnoError("sync", path_, errno);
  FaultInjector::Instance().NoteSynced(path_);
  return OkStatus();
}

Status File::FullSync() {
  BV_TRY(checkOpen("sync"));
  if (int error = injected(FileOp::FileOpSync, path_)) return errnoError("sync", path_, error);
  if (::fsync(fd_) != 0) return errnoError("sync", path_, errno);
  FaultInjector::Instance().NoteSynced(path_);
  return OkStatus();
}

Result<std::uint64_t> File::Size() const {
  BV_TRY(checkOpen("stat"));
  struct stat st;
  if (::fstat(fd_, &st) != 0) return errnoError("stat", path_, errno);
  return static_cast<std::uint64_t>(st.st_size);
}

Status File::Truncate(std::uint64_t size) {
  BV_TRY(checkOpen("truncate"));
  if (int error = injected(FileOp::FileOpTruncate, path_)) return errnoError("truncate", path_, error);
  FaultInjector::Instance().NoteChanging(path_);
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return errnoError("truncate", path_, errno);
  return OkStatus();
}

Status File::Close() {
  if (fd_ < 0) return OkStatus();
  int fd = fd_;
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
  BV_TRY(file.Close());
  return content;
}

Status WriteFileAtomically(const std::string& path, std::string_view data) {
  std::string temp = path + ".tmp";
  {
    BV_ASSIGN_OR_RETURN(File file, File::Open(temp, OpenMode::OpenModeTruncate));
    BV_TRY(file.Append(data));
    BV_TRY(file.FullSync());
    BV_TRY(file.Close());
  }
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

Status RenameFile(const std::string& from, const std::string& to) {
  if (int error = injected(FileOp::FileOpRename, to)) return errnoError("rename " + from + " to", to, error);
  if (::rename(from.c_str(), to.c_str()) != 0) return errnoError("rename " + from + " to", to, errno);
  FaultInjector::Instance().NoteRenamed(from, to);
  std::string to_dir = ParentDir(to);
  BV_TRY(syncDirNoted(to_dir));
  std::string from_dir = ParentDir(from);
  if (from_dir != to_dir) BV_TRY(syncDirNoted(from_dir));
  return OkStatus();
}

Status RemoveFile(const std::string& path) {
  if (int error = injected(FileOp::FileOpRemove, path)) return errnoError("remove", path, error);
  if (::unlink(path.c_str()) != 0) return errnoError("remove", path, errno);
  FaultInjector::Instance().NoteRemoved(path);
  return OkStatus();
}

Status CreateDirs(const std::string& path) {
  if (int error = injected(FileOp::FileOpMkdir, path)) return errnoError("create directory", path, error);
  if (path.empty()) return errnoError("create directory", path, ENOENT);
  // Create each missing component in turn, from the root down.
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    std::string prefix = path.substr(0, pos);
    if (prefix.empty() || prefix == "/") continue;
    if (::mkdir(prefix.c_str(), 0755) == 0) {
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
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

Status RemoveTree(const std::string& path) {
  if (int error = injected(FileOp::FileOpRemove, path)) return errnoError("remove", path, error);
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return errnoError("remove", path, ec.value());
  FaultInjector::Instance().NoteRemoved(path);
  return OkStatus();
}

std::string ParentDir(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out.append(name);
  return out;
}

}  // namespace brevault::storage
