#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace brevault::client {

// One TCP connection to a server. Move-only; closes its socket when destroyed.
class Connection {
 public:
  // Dials `host`:`port`, trying each address of `host` in turn. Fails with
  // "dial tcp <host>:<port>: <reason>" naming the last failure.
  [[nodiscard]] static Result<Connection> Dial(const std::string& host, int port);

  // Takes ownership of a connected stream socket.
  static Connection Adopt(int fd) { return Connection(fd); }

  Connection(Connection&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { Close(); }

  // Writes all of `bytes`, across partial writes; never raises SIGPIPE. The error is the
  // system's message ("Broken pipe").
  [[nodiscard]] Status Write(std::string_view bytes);

  // Waits for bytes and reads at most `capacity` of them; 0 at the end of the stream.
  [[nodiscard]] Result<std::size_t> Read(char* buffer, std::size_t capacity);

  void Close();

 private:
  explicit Connection(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace brevault::client
