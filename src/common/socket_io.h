#pragma once

#include <string_view>

#include "common/error.h"

namespace brevault {

// Writes all of `bytes` to the socket `fd`, across partial writes and interrupted calls;
// never raises SIGPIPE. Fails with the system's text for the socket error (a peer that is
// gone gives "Broken pipe" or "Connection reset by peer").
[[nodiscard]] Status SendAllToSocket(int fd, std::string_view bytes);

}  // namespace brevault
