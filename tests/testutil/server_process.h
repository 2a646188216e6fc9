#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "testutil/child_process.h"
#include "testutil/tcp_client.h"

namespace brevault::testutil {

// Where the build put `name` (a program under apps/): $BREVAULT_BUILD_DIR/apps/<name>/<name>.
std::string BuildBinary(const std::string& name);

// A loopback port that was free a moment ago.
int FreeLoopbackPort();
// Whether something accepts connections on 127.0.0.1:`port`, or the port cannot be bound.
bool PortInUse(int port);

// A scratch directory under the system's temporary directory, removed with its contents
// when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The text of a configs/config.json that listens on 127.0.0.1:`port` with ./data.
std::string LoopbackConfig(int port);

// The real `server` binary in a scratch working directory of its own.
class ServerProcess {
 public:
  // `config_json` becomes configs/config.json; nullopt leaves the file out.
  explicit ServerProcess(std::optional<std::string> config_json);

  // Starts the server; with `wait_listening` also waits until its listening line is out.
  [[nodiscard]] Status Start(bool wait_listening = true);
  [[nodiscard]] Result<TcpClient> Connect(int port) const;
  // Sends SIGTERM and waits for the process to end; its exit status.
  [[nodiscard]] Result<int> Terminate();

  bool Started() const { return process_ != nullptr; }
  // REQUIRES: Started().
  ChildProcess& Process() { return *process_; }
  const std::filesystem::path& Dir() const { return dir_.Path(); }

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
};

// Generous bound for anything a test waits for; a sanitized build is slow.
inline constexpr std::chrono::seconds kTestWait{30};

}  // namespace brevault::testutil
