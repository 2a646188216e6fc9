#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"

namespace brevault::testutil {

// A program run by a test, with its standard input, output and error on pipes. Output is
// collected in the background, so the child never blocks on a full pipe. The destructor
// kills a child that is still running.
class ChildProcess {
 public:
  // Starts `binary` with `args` in the working directory `cwd`.
  [[nodiscard]] static Result<std::unique_ptr<ChildProcess>> Spawn(
      const std::string& binary, const std::vector<std::string>& args, const std::filesystem::path& cwd);
  ~ChildProcess();

  [[nodiscard]] Status WriteStdin(std::string_view bytes);
  void CloseStdin();

  // Waits until standard output contains `text`; false when the child ends or `timeout`
  // passes first.
  bool WaitForStdout(std::string_view text, std::chrono::milliseconds timeout);

  void Signal(int signal_number);
  // Waits for the child to end: its exit status, or 128 plus the signal that ended it.
  // Kills it and fails after `timeout`.
  [[nodiscard]] Result<int> Wait(std::chrono::milliseconds timeout);

  // The child's process id (for /proc); stays set after the child has ended.
  pid_t Pid() const { return pid_; }

  std::string Stdout() const;
  std::string Stderr() const;

 private:
  ChildProcess() = default;
  void drain(int out_fd, int err_fd);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::thread drainer_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string stdout_;   // guarded by mu_
  std::string stderr_;   // guarded by mu_
  bool outputs_closed_ = false;  // guarded by mu_
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace brevault::testutil
