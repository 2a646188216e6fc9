#include "server/reply_writer.h"

#include "common/socket_io.h"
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

void appendRow(std::string& out, const engine::Row& row) {
  appendJoined(out, row, [&](const Value& cell) { cell.AppendText(out); });
}

void appendHeader(std::string& out, const std::vector<std::string>& columns) {
  if (columns.empty()) return;
  appendJoined(out, columns, [&](const std::string& name) { out.append(name); });
}

}  // namespace

std::string RenderResult(const engine::QueryResult& result) {
  std::string out;
  appendHeader(out, result.Columns());
  for (const engine::Row& row : result.Rows()) appendRow(out, row);
  out.append(RenderAffectedRows(result.AffectedRows()));
  return out;
}

std::string RenderAffectedRows(std::int64_t affected_rows) {
  std::string out(kAffectedRowsPrefix);
  out.append(std::to_string(affected_rows));
  out.push_back('\n');
  return out;
}

Status ReplyStream::Columns(const std::vector<std::string>& names) {
  started_ = true;
  appendHeader(buffer_, names);
  return OkStatus();
}

Status ReplyStream::Rows(std::vector<engine::Row>& rows) {
  for (const engine::Row& row : rows) {
    appendRow(buffer_, row);
    if (buffer_.size() >= chunk_bytes_) {
      sent_ = true;
      BV_TRY(SendAll(fd_, buffer_));
      buffer_.clear();
    }
  }
  return OkStatus();
}

Status ReplyStream::Finish(std::string_view tail) {
  buffer_.append(tail);
  if (!buffer_.empty()) sent_ = true;
  Status sent = SendAll(fd_, buffer_);
  buffer_.clear();
  return sent;
}

std::string RenderError(std::string_view message) {
  std::string out;
  out.reserve(kErrorPrefix.size() + message.size() + 1);
  out.append(kErrorPrefix).append(message).push_back('\n');
  return out;
}

Status SendAll(int fd, std::string_view bytes) {
  Status sent = SendAllToSocket(fd, bytes);
  if (!sent) return Propagate(sent.error(), "write");
  return OkStatus();
}

}  // namespace brevault::server
