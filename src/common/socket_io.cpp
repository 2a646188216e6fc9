/*
 * Sends a whole buffer over a socket by calling send in a loop, dropping from the front whatever
 * each call took.
 */
#include "common/socket_io.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace brevault {

Status SendAllToSocket(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a signal. On
    // EINTR the same bytes are sent again.
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return IoError(std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return OkStatus();
}

}  // namespace brevault
