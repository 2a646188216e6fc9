/*
 * Plain-socket Connection: Receive is recv on the descriptor with no flags, and SendAll hands the
 * bytes to SendAllToSocket, prefixing any error with "write".
 */
#include "server/connection.h"

#include <sys/socket.h>

#include "common/socket_io.h"

namespace brevault::server {

ssize_t Connection::Receive(char* buffer, std::size_t size) { return ::recv(fd_, buffer, size, 0); }

Status Connection::SendAll(std::string_view bytes) {
  Status sent = SendAllToSocket(fd_, bytes);
  if (!sent) return Propagate(sent.error(), "write");
  return OkStatus();
}

}  // namespace brevault::server
