/*
 * Lets tests run the real server binary: it locates built programs, probes loopback ports, makes
 * scratch directories and writes a config for one port. ServerProcess writes configs/config.json
 * into its TempDir, then Start spawns the binary with that directory as its working directory. Its
 * data therefore lands inside the scratch directory and is removed with it. Terminate and Process
 * dereference process_, so Start must have run first.
 */
#include "testutil/server_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace brevault::testutil {

std::string BuildBinary(const std::string& name) {
  const char* build_dir = std::getenv("BREVAULT_BUILD_DIR");
  // Without the variable, paths are relative to the current directory: name "server" gives
  // ./apps/server/server.
  std::string root = build_dir != nullptr ? build_dir : ".";
  return root + "/apps/" + name + "/" + name;
}

namespace {

// Binds 127.0.0.1:`port` (0: any); returns the socket or -1.
int bindLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port 0 makes the kernel pick an ephemeral port, which FreeLoopbackPort reads back with
  // getsockname.
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int FreeLoopbackPort() {
  int fd = bindLoopback(0);
  if (fd < 0) return -1;
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  ::close(fd);
  return ntohs(bound.sin_port);
}

bool PortInUse(int port) {
  int fd = bindLoopback(port);
  // Any bind failure counts as in use, not only EADDRINUSE.
  if (fd < 0) return true;
  ::close(fd);
  return false;
}

TempDir::TempDir() {
  std::filesystem::path base = std::filesystem::temp_directory_path();
  std::string pattern = (base / "brevault_test_XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place; when it fails path_ stays empty and the destructor
  // removes nothing.
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::string LoopbackConfig(int port) {
  return R"({"server": {"host": "127.0.0.1", "port": )" + std::to_string(port) +
         R"(}, "storage": {"data_dir": "./data"}})";
}

ServerProcess::ServerProcess(std::optional<std::string> config_json) {
  if (config_json) {
    std::filesystem::create_directories(dir_.Path() / "configs");
    // The stream is a temporary, so the file is flushed and closed before Start can spawn the
    // server.
    std::ofstream(dir_.Path() / "configs" / "config.json") << *config_json;
  }
}

Status ServerProcess::Start(bool wait_listening) {
  // Each Start replaces process_ and the directory stays the same, so a restarted server finds the
  // data the previous one wrote.
  BV_ASSIGN_OR_RETURN(process_, ChildProcess::Spawn(BuildBinary("server"), {}, dir_.Path()));
  if (wait_listening && !process_->WaitForStdout("Brevault server listening on", kTestWait)) {
    return IoError("server did not start listening; stdout: " + process_->Stdout() +
                   " stderr: " + process_->Stderr());
  }
  return OkStatus();
}

Result<TcpClient> ServerProcess::Connect(int port) const { return TcpClient::Connect("127.0.0.1", port); }

Result<int> ServerProcess::Terminate() {
  process_->Signal(SIGTERM);
  return process_->Wait(kTestWait);
}

}  // namespace brevault::testutil
