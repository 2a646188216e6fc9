#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

#include "engine/engine.h"
#include "server/reply_writer.h"

namespace brevault::server {

// Serves one client connection: greets it, cuts its bytes into requests, runs each
// through the engine in this connection's own engine::Session (so USE affects only this
// connection) and writes one reply per request, in order.
//
// The connection ends when the peer closes it or a read or write fails; a request left
// without its newline when the peer closes its sending side is still answered. When
// `stopping` is raised the session finishes the statement it is running, answers it and
// ends without starting another. The session never closes `fd`; its owner does.
class Session {
 public:
  // `engine` and `stopping` must outlive the session.
  Session(int fd, engine::Engine& engine, std::size_t max_request_bytes,
          const std::atomic<bool>& stopping)
      : fd_(fd), engine_(engine), max_request_bytes_(max_request_bytes), stopping_(stopping) {}

  // Runs until the connection ends. Never throws.
  void Run();

 private:
  void serve();
  // Runs one request and sends its reply, a SELECT's rows as they are produced. A fault
  // anywhere below (an exception from the engine, say) becomes the reply "Error: internal
  // error: <what>" and is noted on standard output; the session goes on. Fails only when
  // the reply cannot be sent. Never throws.
  [[nodiscard]] Status respond(std::string_view request);

  const int fd_;
  engine::Engine& engine_;
  engine::Session engine_session_;
  // SET reply_format, which the session answers itself: it concerns this connection only.
  ReplyFormat reply_format_ = ReplyFormat::ReplyFormatText;
  const std::size_t max_request_bytes_;
  const std::atomic<bool>& stopping_;
};

}  // namespace brevault::server
