#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <openssl/types.h>

#include "common/error.h"
#include "server/connection.h"



namespace brevault::server {

// The server side of TLS (OpenSSL): the certificate and key the port presents, TLS 1.2 or
// later only.
class TlsContext {
 public:
  // Reads the PEM certificate chain and private key. Fails with "TLS certificate %s: %s",
  // "TLS key %s: %s" or "TLS key %s does not match certificate %s".
  [[nodiscard]] static Result<std::shared_ptr<TlsContext>> Load(const std::string& cert_file,
                                                               const std::string& key_file);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // Runs the handshake on the accepted socket `fd`, waiting at most `timeout` for the
  // client. A client that speaks plain text instead is told "Error: this server accepts TLS
  // connections only" and fails the handshake.
  [[nodiscard]] Result<std::unique_ptr<Connection>> Accept(int fd, std::chrono::milliseconds timeout);

 private:
  explicit TlsContext(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* ctx_;
};

}  // namespace brevault::server
