#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/error.h"
#include "config/config.h"
#include "engine/engine.h"
#include "server/authenticator.h"
#include "server/tls.h"

namespace brevault::server {

struct ServerOptions {
  std::string host = "0.0.0.0";
  int port = 9000;  // 0 picks a free port (tests)
  std::size_t max_request_bytes = 16 * 1024 * 1024;
  // Connections served at once; further clients wait in the listen queue until one
  // closes. 0: derived from the descriptor limit at Start, leaving room for the engine's
  // files (the limit less 64, or half of a limit of 128 or less).
  std::size_t max_open_connections = 0;
  // Clients connected at once (server.max_connections); one more is told "Error: too
  // many connections" and closed. 0: no limit.
  std::size_t max_connections = 0;
  // Who may sign in (server.users_file); null: every client may do everything.
  std::shared_ptr<Authenticator> authenticator;
  // The port's TLS (server.tls_cert_file, server.tls_key_file); null: plain text.
  std::shared_ptr<TlsContext> tls;
};

// The options the server runs with for `config`: an empty host listens on "0.0.0.0", a
// port outside 1..65535 gives 9000, a request limit below one byte gives one byte.
ServerOptions ServerOptionsFromConfig(const config::Config& config);

// The TCP server: one thread accepts, one thread per connection serves it (see Session).
// Every connection shares the one engine. Start, Stop and the destructor are called from
// one thread; the rest from any.
class Server {
 public:
  // `engine` must outlive the server.
  Server(engine::Engine& engine, ServerOptions options);
  // Stops the server if it is still running and waits for every connection to end.
  ~Server();

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on the address and starts accepting in a thread of its own; prints
  // "Brevault server listening on <host>:<port>" once the socket listens. Fails with
  // "listen tcp <host>:<port>: ..." when the address cannot be listened on.
  [[nodiscard]] Status Start();

  // Stops accepting and closes the listening socket, then lets each connection finish the
  // statement it is running, answer it and close. Waits at most `drain` for that; after it,
  // connections still blocked writing to a client that does not read are cut off and
  // waited for a little longer. Fails when connections are still running a statement at the
  // end (the caller must then not destroy the server or the engine), or when the listening
  // socket could not be closed.
  [[nodiscard]] Status Stop(std::chrono::milliseconds drain);

  // "<host>:<port>"; the port is the one listened on once Start has succeeded.
  std::string Addr() const;
  // The port listened on; 0 before Start.
  int Port() const { return bound_port_; }

  // The number of registered (open) connections.
  std::size_t ConnectionCount() const;
  // Waits until exactly `count` connections are open; false when `timeout` passes first.
  bool WaitForConnectionCount(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  void acceptLoop();
  void startSession(int fd);
  bool atConnectionLimit();
  static void refuseConnection(int fd);
  void endSession(std::uint64_t id);
  // Applies `how` (SHUT_RD, SHUT_RDWR) to every open connection.
  void shutdownConnections(int how);

  engine::Engine& engine_;
  const ServerOptions options_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // eventfd that interrupts the accepting thread's wait
  int bound_port_ = 0;
  std::size_t max_open_connections_ = 0;  // fixed by Start
  std::thread accept_thread_;
  std::atomic<bool> stopping_{false};
  bool stopped_ = false;

  mutable std::mutex mutex_;
  mutable std::condition_variable connections_changed_;
  std::uint64_t next_id_ = 0;            // guarded by mutex_
  std::map<std::uint64_t, int> clients_;  // connection id -> socket; guarded by mutex_
};

// The server for `engine` with the options of `config`.
std::unique_ptr<Server> NewServer(engine::Engine& engine, const config::Config& config);

}  // namespace brevault::server
