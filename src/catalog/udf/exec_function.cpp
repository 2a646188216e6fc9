#include "catalog/udf/exec_function.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "catalog/messages.h"
#include "common/statement_control.h"

extern char** environ;

namespace brevault::catalog {
namespace {

// How often a running program's statement is asked whether it may go on.
constexpr int kStatementPollMs = 10;

// Empty when `path` is a regular file with an execute bit, else why not.
std::string checkExecutable(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
  if (S_ISDIR(st.st_mode)) return "is a directory";
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return "permission denied";
  return "";
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string trimSpace(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && isSpace(text[begin])) ++begin;
  while (end > begin && isSpace(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// Closes a descriptor at the end of a scope unless released.
class FdCloser {
 public:
  explicit FdCloser(int fd = -1) : fd_(fd) {}
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  ~FdCloser() { Reset(); }
  int Get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Reads both pipes to their end at once, so that a program filling one of them while we
// wait on the other cannot stall. When the statement that runs the program must stop
// (CheckStatement), the program is killed and that is the error.
Status drainPipes(pid_t pid, int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_count = 2;
  char buffer[65536];
  while (open_count > 0) {
    if (Status go_on = CheckStatement(); !go_on) {
      ::kill(pid, SIGKILL);
      return go_on;
    }
    int ready = ::poll(fds, 2, kStatementPollMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return OkStatus();
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  return OkStatus();
}

std::unexpected<Error> programFailed(std::string_view why, std::string_view err) {
  return InternalError(fmt::format(messages::kExecutableFailed, why, err));
}

}  // namespace

Result<std::string> FindExecutable(std::string_view name) {
  std::string program(name);
  if (program.find('/') != std::string::npos) {
    std::string why = checkExecutable(program);
    if (!why.empty()) return NotFoundError(fmt::format("\"{}\": {}", program, why));
    return program;
  }
  const char* path_env = std::getenv("PATH");
  std::string_view search = path_env == nullptr ? "" : path_env;
  if (!program.empty()) {
    while (true) {
      std::size_t colon = search.find(':');
      std::string_view dir = search.substr(0, colon);
      std::string candidate = fmt::format("{}/{}", dir.empty() ? "." : dir, program);
      if (checkExecutable(candidate).empty()) {
        if (dir.empty() || dir.front() != '/') {
          return NotFoundError(fmt::format(
              "\"{}\" is found only relative to the current directory ({})", program, candidate));
        }
        return candidate;
      }
      if (colon == std::string_view::npos) break;
      search.remove_prefix(colon + 1);
    }
  }
  return NotFoundError(fmt::format("\"{}\": executable file not found in PATH", program));
}

Result<Value> RunExecutable(std::string_view name, std::span<const Value> arguments) {
  // A statement that must stop starts no more programs.
  BV_TRY(CheckStatement());
  auto path = FindExecutable(name);
  if (!path) return programFailed(path.error().Message(), "");

  std::vector<std::string> texts;
  texts.reserve(arguments.size() + 1);
  texts.emplace_back(name);
  for (const Value& argument : arguments) texts.push_back(argument.ToText());
  std::vector<char*> argv;
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  // Pipes are close-on-exec, so that a program another thread starts at the same moment
  // never holds our write ends open (which would keep us waiting for its end).
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return programFailed(std::strerror(errno), "");
  FdCloser out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return programFailed(std::strerror(errno), "");
  FdCloser err_read(err_pipe[0]), err_write(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.Get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.Get(), 2);
  // The server's sockets and data files are not the program's business.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The program starts with default signal handling, whatever the server ignores.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all_signals, no_signals;
  sigfillset(&all_signals);
  sigemptyset(&no_signals);
  posix_spawnattr_setsigdefault(&attributes, &all_signals);
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  int spawn_error = ::posix_spawn(&pid, path->c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  out_write.Reset();
  err_write.Reset();
  if (spawn_error != 0) {
    return programFailed(fmt::format("starting {}: {}", *path, std::strerror(spawn_error)), "");
  }

  std::string out;
  std::string err;
  Status drained = drainPipes(pid, out_read.Get(), err_read.Get(), out, err);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return programFailed(fmt::format("waiting for {}: {}", *path, std::strerror(errno)), err);
  }
  BV_TRY(drained);
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) != 0) return programFailed(fmt::format("exit status {}", WEXITSTATUS(status)), err);
  } else if (WIFSIGNALED(status)) {
    return programFailed(fmt::format("killed by signal {}", WTERMSIG(status)), err);
  }
  return Value::Text(trimSpace(out));
}

}  // namespace brevault::catalog
