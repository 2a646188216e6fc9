#pragma once

// A `server` process the load tools start and stop.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "client/connection.h"

namespace brevault::bench {

[[noreturn]] inline void ExitWith(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

class ServerProcess {
 public:
  // Starts `bin` in `dir` with a fresh data directory, serving 127.0.0.1:`port`; `server_extra`
  // is added to the "server" settings (", \"users_file\": \"users.txt\"", say). Ends the
  // program with a message when the server does not come up.
  ServerProcess(const std::string& bin, const std::string& dir, int port, const std::string& server_extra = "")
      : log_path_(dir + "/server.log") {
    std::error_code ec;
    std::filesystem::remove_all(dir + "/data", ec);
    std::filesystem::create_directories(dir + "/configs", ec);
    if (ec) ExitWith("cannot make " + dir + "/configs: " + ec.message());
    std::ofstream(dir + "/configs/config.json") << "{\"server\": {\"host\": \"127.0.0.1\", \"port\": " << port << server_extra
                                                << "}, \"storage\": {\"data_dir\": \"./data\"}}\n";
    pid_ = ::fork();
    if (pid_ < 0) ExitWith(std::string("fork: ") + std::strerror(errno));
    if (pid_ == 0) {
      if (::chdir(dir.c_str()) != 0) _exit(127);
      int log = ::open("server.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (log >= 0) {
        ::dup2(log, 1);
        ::dup2(log, 2);
      }
      execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (;;) {
      if (client::Connection::Dial("127.0.0.1", port)) break;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) ExitWith("the server exited at start (see " + log_path_ + ")");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~ServerProcess() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_t Pid() const { return pid_; }

  // Lines of the server's log that contain `text`.
  long CountLogLines(std::string_view text) const {
    std::ifstream log(log_path_);
    std::string line;
    long count = 0;
    while (std::getline(log, line)) count += line.find(text) != std::string::npos;
    return count;
  }

 private:
  std::string log_path_;
  pid_t pid_ = -1;
};

}  // namespace brevault::bench
