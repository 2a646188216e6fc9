#include "server/reply_writer.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "server/protocol.h"

namespace brevault::server {
namespace {

void appendJoined(std::string& out, const auto& items, auto&& append_one) {
  bool first = true;
  for (const auto& item : items) {
    if (!first) out.push_back('\t');
    first = false;
    append_one(item);
  }
  out.push_back('\n');
}

}  // namespace

std::string RenderResult(const engine::QueryResult& result) {
  std::string out;
  if (!result.Columns().empty()) {
    appendJoined(out, result.Columns(), [&](const std::string& name) { out.append(name); });
  }
  for (const engine::Row& row : result.Rows()) {
    appendJoined(out, row, [&](const Value& cell) { cell.AppendText(out); });
  }
  out.append(kAffectedRowsPrefix);
  out.append(std::to_string(result.AffectedRows()));
  out.push_back('\n');
  return out;
}

std::string RenderError(std::string_view message) {
  std::string out;
  out.reserve(kErrorPrefix.size() + message.size() + 1);
  out.append(kErrorPrefix).append(message).push_back('\n');
  return out;
}

Status SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return IoError(std::string("write: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return OkStatus();
}

}  // namespace brevault::server
