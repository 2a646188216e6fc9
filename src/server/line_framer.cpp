#include "server/line_framer.h"

#include "server/protocol.h"

namespace brevault::server {

void LineFramer::Append(std::string_view bytes) {
  if (skipping_) {
    std::size_t newline = bytes.find('\n');
    if (newline == std::string_view::npos) return;
    skipping_ = false;
    bytes.remove_prefix(newline + 1);
  }
  // Requests already handed out are dropped here, once per read, rather than one by one:
  // a read full of short requests would otherwise move the buffer once per request.
  if (start_ > 0) {
    buffer_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
  }
  buffer_.append(bytes);
}

Result<std::optional<std::string>> LineFramer::Next() {
  std::size_t newline = buffer_.find('\n', scanned_);
  if (newline == std::string::npos) {
    // Remember how far we looked, so a long request arriving in many reads is scanned
    // once, not once per read.
    scanned_ = buffer_.size();
    if (buffer_.size() - start_ > max_request_bytes_) {
      buffer_.clear();
      start_ = scanned_ = 0;
      skipping_ = true;
      return InvalidArgumentError(std::string(kRequestTooLargeMessage));
    }
    return std::nullopt;
  }
  std::size_t length = newline - start_;
  std::size_t begin = start_;
  start_ = scanned_ = newline + 1;
  if (length > max_request_bytes_) return InvalidArgumentError(std::string(kRequestTooLargeMessage));
  return std::optional<std::string>(std::in_place, buffer_, begin, length);
}

std::optional<std::string> LineFramer::TakeRest() {
  if (start_ == buffer_.size()) return std::nullopt;
  std::string rest = buffer_.substr(start_);
  buffer_.clear();
  start_ = scanned_ = 0;
  return rest;
}

}  // namespace brevault::server
