#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace brevault::client {

// How to speak TLS to a server: its certificate must be signed by one in `ca_file` (the
// system's trusted certificates when empty) and name the host dialled.
struct TlsSettings {
  std::string ca_file;
};

// One TCP connection to a server, in plain text or TLS. Move-only; closes its socket when
// destroyed.
class Connection {
 public:
  // Dials `host`:`port`, trying each address of `host` in turn, then with `tls` runs the
  // handshake. Fails with "dial tcp <host>:<port>: <reason>" naming the last failure, or
  // "TLS handshake with <host>:<port>: <reason>".
  [[nodiscard]] static Result<Connection> Dial(const std::string& host, int port, const TlsSettings* tls = nullptr);

  // Takes ownership of a connected stream socket.
  static Connection Adopt(int fd) { return Connection(fd); }

  Connection(Connection&& other) noexcept : fd_(other.fd_), tls_(std::move(other.tls_)) { other.fd_ = -1; }
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { Close(); }

  // Writes all of `bytes`, across partial writes; never raises SIGPIPE. The error is the
  // system's message ("Broken pipe").
  [[nodiscard]] Status Write(std::string_view bytes);

  // Waits for bytes and reads at most `capacity` of them; 0 at the end of the stream.
  [[nodiscard]] Result<std::size_t> Read(char* buffer, std::size_t capacity);

  void Close();

 private:
  struct Tls;
  struct TlsDeleter {
    void operator()(Tls* tls) const;
  };

  explicit Connection(int fd) : fd_(fd) {}
  [[nodiscard]] Status startTls(const std::string& host, const TlsSettings& settings);

  int fd_ = -1;
  std::unique_ptr<Tls, TlsDeleter> tls_;  // null: plain text
};

}  // namespace brevault::client
