/*
 * Runs a program as a child process with its stdin, stdout and stderr on pipes. Spawn starts the
 * child and a drainer thread that appends both outputs to buffers under mu_, notifies changed_ on
 * each change and sets outputs_closed_ once both pipes have ended; WaitForStdout, Wait, Stdout and
 * Stderr read that shared state. Wait reaps the child with waitpid and caches its status; the
 * destructor closes stdin, kills and reaps the child if Wait has not, and then joins the drainer.
 */
#include "testutil/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace brevault::testutil {

Result<std::unique_ptr<ChildProcess>> ChildProcess::Spawn(const std::string& binary,
                                                          const std::vector<std::string>& args,
                                                          const std::filesystem::path& cwd) {
  int in[2], out[2], err[2];
  // O_CLOEXEC stops the pipe ends leaking into the child; the dup2 actions below give the child
  // plain copies on descriptors 0 to 2.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    return IoError(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  ::posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  ::posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  // The child starts with no blocked signals and with SIGPIPE, SIGINT and SIGTERM at their default
  // actions, whatever this process had set.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM}) sigaddset(&defaults, s);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(binary.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns an error number rather than setting errno, hence strerror(rc). The parent
  // then closes the child's ends, so the drainer sees end of file once the child and anything
  // holding copies close theirs.
  int rc = ::posix_spawn(&pid, binary.c_str(), &actions, &attributes, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return IoError("spawn " + binary + ": " + std::strerror(rc));
  }
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = pid;
  child->stdin_fd_ = in[1];
  // The drainer owns out[0] and err[0] and closes them; the raw pointer stays valid because the
  // destructor joins the thread.
  child->drainer_ = std::thread([c = child.get(), o = out[0], e = err[0]] { c->drain(o, e); });
  return child;
}

ChildProcess::~ChildProcess() {
  CloseStdin();
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
  }
  if (drainer_.joinable()) drainer_.join();
}

void ChildProcess::drain(int out_fd, int err_fd) {
  std::array<pollfd, 2> fds{{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}}};
  int open = 2;
  std::array<char, 65536> chunk;
  while (open > 0) {
    // Poll errors are retried; with a timeout of -1 poll waits until some descriptor is ready.
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, chunk.data(), chunk.size());
      // On EINTR the read is retried on the next pass; any other error counts as end of that
      // stream.
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mu_);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? stdout_ : stderr_).append(chunk.data(), static_cast<std::size_t>(n));
      }
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mu_);
  outputs_closed_ = true;
  changed_.notify_all();
}

Status ChildProcess::WriteStdin(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(stdin_fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError(std::string("write stdin: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return OkStatus();
}

void ChildProcess::CloseStdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

bool ChildProcess::WaitForStdout(std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Also wakes when outputs close, so a child that ends without printing the text returns false
  // before the timeout.
  changed_.wait_for(lock, timeout, [&] { return outputs_closed_ || stdout_.find(text) != std::string::npos; });
  return stdout_.find(text) != std::string::npos;
}

void ChildProcess::Signal(int signal_number) {
  if (!reaped_) ::kill(pid_, signal_number);
}

// End of output on both pipes is taken as the end of the child; on timeout it is killed, reaped
// and an error returned. Later calls return the cached status.
Result<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (!reaped_) {
    // The pipes close when the child (and anything it started) has ended.
    bool ended;
    {
      std::unique_lock lock(mu_);
      ended = changed_.wait_for(lock, timeout, [&] { return outputs_closed_; });
    }
    if (!ended) ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    reaped_ = true;
    if (!ended) return IoError("child did not end in time; killed");
  }
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  // A child ended by a signal reports 128 plus the signal number, so SIGKILL gives 137.
  return 128 + WTERMSIG(status_);
}

std::string ChildProcess::Stdout() const {
  std::lock_guard lock(mu_);
  return stdout_;
}

std::string ChildProcess::Stderr() const {
  std::lock_guard lock(mu_);
  return stderr_;
}

}  // namespace brevault::testutil
