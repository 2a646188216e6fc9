/*
 * Puts TLS over accepted sockets with OpenSSL. Load builds a server context that allows TLS 1.2 or
 * later and holds a certificate chain and a PEM key that must match. Accept waits for the client's
 * first byte and peeks at it, so a plain-text client gets a readable refusal, then runs the
 * handshake under a receive timeout. The result is a TlsConnection that reads and writes through
 * its SSL object, sends a close_notify and frees that object when destroyed.
 */
#include "server/tls.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "common/openssl_errors.h"
#include "common/socket_io.h"

namespace brevault::server {
namespace {

// The first byte of every TLS handshake record.
constexpr unsigned char kHandshakeRecord = 0x16;
constexpr std::string_view kTlsOnly = "Error: this server accepts TLS connections only\n";

// Converts milliseconds to a timeval: 1500 ms gives 1 s and 500000 µs. Zero clears the socket's
// receive timeout.
void setReceiveTimeout(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

class TlsConnection final : public Connection {
 public:
  TlsConnection(int fd, SSL* ssl) : Connection(fd), ssl_(ssl) {}
  ~TlsConnection() override {
    // A close_notify when the peer still listens; never wait for its answer.
    (void)SSL_shutdown(ssl_);
    SSL_free(ssl_);
  }

  // A clean close_notify or an end of stream without one both return 0. Every other failure
  // returns -1 with errno set, using ECONNRESET when OpenSSL left errno at 0, so the caller's
  // EINTR check never sees a stale zero.
  ssize_t Receive(char* buffer, std::size_t size) override {
    std::size_t got = 0;
    if (SSL_read_ex(ssl_, buffer, size, &got) == 1) return static_cast<ssize_t>(got);
    const int error = SSL_get_error(ssl_, 0);
    ERR_clear_error();
    if (error == SSL_ERROR_ZERO_RETURN) return 0;  // the peer's close_notify
    if (error == SSL_ERROR_SYSCALL && errno == 0) return 0;  // closed without one
    if (errno == 0) errno = ECONNRESET;
    return -1;
  }

  // Loops until every byte is written. On failure the error queue is cleared, so it does not
  // surface in a later OpenSSL call on this thread.
  Status SendAll(std::string_view bytes) override {
    while (!bytes.empty()) {
      std::size_t wrote = 0;
      if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &wrote) != 1) {
        ERR_clear_error();
        return IoError("write: TLS connection lost");
      }
      bytes.remove_prefix(wrote);
    }
    return OkStatus();
  }

 private:
  SSL* ssl_;
};

}  // namespace

Result<std::shared_ptr<TlsContext>> TlsContext::Load(const std::string& cert_file, const std::string& key_file) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return InternalError("TLS: " + OpenSslErrors("unknown error"));
  // From here the context owns ctx, so every early return frees it through the destructor.
  std::shared_ptr<TlsContext> context(new TlsContext(ctx));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1) {
    return InvalidArgumentError("TLS certificate " + cert_file + ": " + OpenSslErrors("unknown error"));
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    return InvalidArgumentError("TLS key " + key_file + ": " + OpenSslErrors("unknown error"));
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return InvalidArgumentError("TLS key " + key_file + " does not match certificate " + cert_file);
  }
  return context;
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

Result<std::unique_ptr<Connection>> TlsContext::Accept(int fd, std::chrono::milliseconds timeout) {
  // A client that waits for a greeting in plain text sends nothing; one that sends plain
  // text gets told why it is refused.
  pollfd ready{fd, POLLIN, 0};
  // A timeout (0) and a poll error (below 0) both refuse the client.
  if (::poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) return IoError("TLS handshake: no client hello");
  unsigned char first = 0;
  // MSG_PEEK leaves the byte in the socket for SSL_accept to read.
  if (::recv(fd, &first, 1, MSG_PEEK) != 1) return IoError("TLS handshake: connection closed");
  if (first != kHandshakeRecord) {
    (void)SendAllToSocket(fd, kTlsOnly);
    // What it sent is read and dropped, so that closing does not reset the connection
    // before the client has read why.
    ::shutdown(fd, SHUT_WR);
    char sink[4096];
    setReceiveTimeout(fd, std::chrono::milliseconds(1000));
    // The client's data is drained for at most 16 reads of 4096 bytes, each read waiting at most
    // one second.
    for (int reads = 0; reads < 16 && ::recv(fd, sink, sizeof sink, 0) > 0; ++reads) {
    }
    return IoError("TLS handshake: the client speaks plain text");
  }
  SSL* ssl = SSL_new(ctx_);
  if (ssl == nullptr) return InternalError("TLS: " + OpenSslErrors("unknown error"));
  SSL_set_fd(ssl, fd);
  // The handshake's reads are bounded by `timeout`, and the timeout is cleared again afterwards so
  // later reads block without limit.
  setReceiveTimeout(fd, timeout);
  const int accepted = SSL_accept(ssl);
  setReceiveTimeout(fd, std::chrono::milliseconds(0));
  if (accepted != 1) {
    std::string why = OpenSslErrors("unknown error");
    // Only the SSL object is freed here; the socket stays with the caller.
    SSL_free(ssl);
    return IoError("TLS handshake: " + why);
  }
  return std::unique_ptr<Connection>(new TlsConnection(fd, ssl));
}

}  // namespace brevault::server
