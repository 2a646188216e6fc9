#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "engine/engine.h"

namespace brevault::server {

// The reply to a statement that succeeded: the header line when there are columns, one
// line per row (cells in their text form, tab-separated, sent raw), then
// "\nAffected rows: <n>\n".
std::string RenderResult(const engine::QueryResult& result);

// The reply to a request that failed: "Error: <message>\n".
std::string RenderError(std::string_view message);

// Writes all of `bytes` to the socket `fd`, across partial writes and interrupted calls;
// never raises SIGPIPE. Fails with the socket error when the peer is gone.
[[nodiscard]] Status SendAll(int fd, std::string_view bytes);

}  // namespace brevault::server
