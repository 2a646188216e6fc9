#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string_view>

#include "common/error.h"

namespace brevault::server {

// One client's byte stream: the socket itself here, TLS over it in TlsConnection. The
// owner of the socket closes it; a Connection never does.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  virtual ~Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int Fd() const { return fd_; }
  // Like recv(2): the bytes read (up to `size`), 0 at the end of the stream, -1 on an error
  // with errno set (EINTR included: the caller tries again).
  virtual ssize_t Receive(char* buffer, std::size_t size);
  // Writes all of `bytes`; fails with "write: <the socket's error>" when the peer is gone.
  // Never raises SIGPIPE.
  [[nodiscard]] virtual Status SendAll(std::string_view bytes);

 protected:
  const int fd_;
};

}  // namespace brevault::server
