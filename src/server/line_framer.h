#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace brevault::server {

// Cuts the byte stream of one connection into requests: a request is everything up to a
// "\n", which is dropped (a "\r" before it stays). Bytes without a newline wait for more,
// so a request may span any number of reads and one read may carry several requests.
//
// A request whose text grows past `max_request_bytes` is refused once, as soon as it
// passes the limit; its bytes up to and including its newline are then dropped unread, so
// at most about `max_request_bytes` plus one read is ever buffered.
//
// Not thread-safe; one framer per connection.
class LineFramer {
 public:
  explicit LineFramer(std::size_t max_request_bytes) : max_request_bytes_(max_request_bytes) {}

  void Append(std::string_view bytes);

  // The next whole request, or nullopt when the bytes so far end inside one. Fails with
  // "request too large" for a request past the limit; call again for the ones after it.
  [[nodiscard]] Result<std::optional<std::string>> Next();

  // At the end of the stream: the request left without its newline, if any. Nothing is
  // left when the last request was refused as too large.
  // REQUIRES: Next() has returned nullopt since the last Append().
  std::optional<std::string> TakeRest();

 private:
  const std::size_t max_request_bytes_;
  std::string buffer_;
  std::size_t start_ = 0;    // where the pending request begins in buffer_
  std::size_t scanned_ = 0;  // buffer_[start_, scanned_) holds no newline
  bool skipping_ = false;    // dropping the rest of a refused request
};

}  // namespace brevault::server
