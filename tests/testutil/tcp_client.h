#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace brevault::testutil {

// A blocking TCP client for tests that talk the text protocol byte by byte. Every read
// gives up with "timed out" after `timeout` without progress, so a server that fails to
// answer fails the test instead of hanging it. Move-only.
class TcpClient {
 public:
  [[nodiscard]] static Result<TcpClient> Connect(const std::string& host, int port,
                                                 std::chrono::milliseconds timeout = std::chrono::seconds(20));
  TcpClient(TcpClient&& other) noexcept;
  TcpClient& operator=(TcpClient&& other) noexcept;
  ~TcpClient();

  [[nodiscard]] Status Send(std::string_view bytes);
  // Through the next "\n", inclusive.
  [[nodiscard]] Result<std::string> ReadLine();
  // The next whole reply (see client::FindReplyEnd).
  [[nodiscard]] Result<std::string> ReadReply();
  // Everything until the server closes the connection.
  [[nodiscard]] Result<std::string> ReadToEnd();
  // Sends a request line and reads its reply.
  [[nodiscard]] Result<std::string> Ask(std::string_view line);

  // Ends the sending side (the server sees end of stream), keeps reading possible.
  void ShutdownWrite();
  // Closes with a reset instead of an orderly close.
  void Reset();
  int Fd() const { return fd_; }

 private:
  TcpClient(int fd, std::chrono::milliseconds timeout) : fd_(fd), timeout_(timeout) {}
  // Reads what arrives into buffer_; 0 at the end of the stream.
  Result<std::size_t> readSome();
  std::string takeFront(std::size_t length);

  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  std::string buffer_;
};

}  // namespace brevault::testutil
