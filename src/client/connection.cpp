#include "client/connection.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client/interrupt.h"
#include "common/socket_io.h"

namespace brevault::client {

Result<Connection> Connection::Dial(const std::string& host, int port) {
  const std::string context = "dial tcp " + host + ":" + std::to_string(port) + ": ";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string port_text = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), port_text.c_str(), &hints, &found); rc != 0) {
    return IoError(context + "lookup " + host + ": " + ::gai_strerror(rc));
  }
  std::string failure = "no address";
  int fd = -1;
  for (const addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      failure = std::string("socket: ") + std::strerror(errno);
      continue;
    }
    int rc;
    do {
      rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      failure = std::string("connect: ") + std::strerror(errno);
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) return IoError(context + failure);
  return Connection(fd);
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Status Connection::Write(std::string_view bytes) {
  if (fd_ < 0) return IoError("use of closed connection");
  return SendAllToSocket(fd_, bytes);
}

Result<std::size_t> Connection::Read(char* buffer, std::size_t capacity) {
  if (fd_ < 0) return IoError("use of closed connection");
  for (;;) {
    ssize_t received = ::recv(fd_, buffer, capacity, 0);
    if (received >= 0) return static_cast<std::size_t>(received);
    if (errno != EINTR) return IoError(std::strerror(errno));
    if (InterruptGuard::Interrupted()) return IoError(kCanceledMessage);
  }
}

void Connection::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace brevault::client
