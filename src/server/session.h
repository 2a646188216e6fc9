#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "engine/engine.h"
#include "server/authenticator.h"
#include "server/connection.h"
#include "server/tls.h"
#include "server/reply_writer.h"

namespace brevault::server {

// Who may use a session and how its bytes travel (Session).
struct SessionSecurity {
  Authenticator* authenticator = nullptr;
  TlsContext* tls = nullptr;
  std::string peer_address;  // the client's address, for the authenticator
};

// Serves one client connection: greets it, cuts its bytes into requests, runs each
// through the engine in this connection's own engine::Session (so USE affects only this
// connection) and writes one reply per request, in order.
//
// The connection ends when the peer closes it or a read or write fails; a request left
// without its newline when the peer closes its sending side is still answered. When
// `stopping` is raised the session finishes the statement it is running, answers it and
// ends without starting another. The session never closes `fd`; its owner does.
//
// With `security.tls` the connection begins with a TLS handshake (greeting and everything
// after it go over TLS). With `security.authenticator` the first request must be
// "AUTH <name> <password>": until one succeeds every other request is answered "Error:
// authentication required", and a user without the admin role may not create or drop
// databases and functions.
class Session {
 public:
  using Security = SessionSecurity;

  // `engine`, `stopping` and what `security` points to must outlive the session.
  Session(int fd, engine::Engine& engine, std::size_t max_request_bytes, const std::atomic<bool>& stopping,
          Security security = {})
      : fd_(fd),
        engine_(engine),
        max_request_bytes_(max_request_bytes),
        stopping_(stopping),
        security_(std::move(security)) {}

  // Runs until the connection ends. Never throws.
  void Run();

 private:
  void serve();
  // Runs one request and sends its reply, a SELECT's rows as they are produced. A fault
  // anywhere below (an exception from the engine, say) becomes the reply "Error: internal
  // error: <what>" and is noted on standard output; the session goes on. Fails only when
  // the reply cannot be sent. Never throws.
  [[nodiscard]] Status respond(std::string_view request);
  // Answers an AUTH request (the text after "AUTH ").
  [[nodiscard]] Status signIn(std::string_view credentials);

  const int fd_;
  std::unique_ptr<Connection> connection_;
  engine::Engine& engine_;
  engine::Session engine_session_;
  // SET reply_format, which the session answers itself: it concerns this connection only.
  ReplyFormat reply_format_ = ReplyFormat::ReplyFormatText;
  const std::size_t max_request_bytes_;
  const std::atomic<bool>& stopping_;
  const Security security_;
  bool signed_in_ = false;
};

}  // namespace brevault::server
