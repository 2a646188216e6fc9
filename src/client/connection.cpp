/*
 * Opens one TCP stream to a server and can wrap it in TLS, then moves bytes over it. Dial resolves
 * the host and tries each address until one connects. With TLS settings, it runs startTls on the
 * new socket, which checks the server's certificate against the dialled host. Write and Read go
 * through the SSL session when tls_ is set, and straight to the socket otherwise. A blocking read
 * that a signal wakes goes on waiting unless InterruptGuard reports an interrupt. Close and
 * move-assignment tear down TLS before the socket it rides on.
 */
#include "client/connection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "client/interrupt.h"
#include "common/openssl_errors.h"
#include "common/socket_io.h"

namespace brevault::client {

struct Connection::Tls {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
};

// Sends the close notice, with its result ignored, then frees the session before the context it
// was made from.
void Connection::TlsDeleter::operator()(Tls* tls) const {
  if (tls->ssl != nullptr) {
    (void)SSL_shutdown(tls->ssl);
    SSL_free(tls->ssl);
  }
  if (tls->ctx != nullptr) SSL_CTX_free(tls->ctx);
  delete tls;
}

namespace {

// The buffer is sized for an IPv6 address, so it also holds an IPv4 one; true only for a literal
// address of either family.
bool isIpAddress(const std::string& host) {
  unsigned char address[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), address) == 1 || ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

}  // namespace

// On any failure the error is returned with tls_ half built, and Dial then drops the whole
// connection.
Status Connection::startTls(const std::string& host, const TlsSettings& settings) {
  tls_.reset(new Tls());
  tls_->ctx = SSL_CTX_new(TLS_client_method());
  if (tls_->ctx == nullptr) return IoError(OpenSslErrors("connection closed"));
  // Refuses anything older than TLS 1.2. Auto-retry lets a blocking read or write carry on past
  // handshake records instead of reporting that it wants to be retried.
  SSL_CTX_set_min_proto_version(tls_->ctx, TLS1_2_VERSION);
  SSL_CTX_set_mode(tls_->ctx, SSL_MODE_AUTO_RETRY);
  const int loaded = settings.ca_file.empty() ? SSL_CTX_set_default_verify_paths(tls_->ctx)
                                              : SSL_CTX_load_verify_locations(tls_->ctx, settings.ca_file.c_str(), nullptr);
  if (loaded != 1) return IoError("certificates " + settings.ca_file + ": " + OpenSslErrors("connection closed"));
  // With peer verification and no callback, SSL_connect fails whenever the chain does not lead to
  // a loaded certificate.
  SSL_CTX_set_verify(tls_->ctx, SSL_VERIFY_PEER, nullptr);
  tls_->ssl = SSL_new(tls_->ctx);
  if (tls_->ssl == nullptr) return IoError(OpenSslErrors("connection closed"));
  SSL_set_fd(tls_->ssl, fd_);
  // The certificate must name the host dialled: its DNS name, or its address.
  if (isIpAddress(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls_->ssl), host.c_str());
  } else {
    SSL_set1_host(tls_->ssl, host.c_str());
    SSL_set_tlsext_host_name(tls_->ssl, host.c_str());
  }
  if (SSL_connect(tls_->ssl) != 1) {
    const long verified = SSL_get_verify_result(tls_->ssl);
    if (verified != X509_V_OK) {
      // Drops OpenSSL's queued errors so they do not show up in a later call's message.
      ERR_clear_error();
      return IoError(std::string("certificate not trusted: ") + X509_verify_cert_error_string(verified));
    }
    return IoError(OpenSslErrors("connection closed"));
  }
  return OkStatus();
}

Result<Connection> Connection::Dial(const std::string& host, int port, const TlsSettings* tls) {
  const std::string context = "dial tcp " + host + ":" + std::to_string(port) + ": ";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port is decimal text, so no service-name lookup is made.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string port_text = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), port_text.c_str(), &hints, &found); rc != 0) {
    return IoError(context + "lookup " + host + ": " + ::gai_strerror(rc));
  }
  std::string failure = "no address";
  int fd = -1;
  // Stops at the first socket that connects, and `failure` keeps only the last error. For example,
  // an IPv6 address refusing and then IPv4 connecting yields a working fd.
  for (const addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      failure = std::string("socket: ") + std::strerror(errno);
      continue;
    }
    int rc;
    do {
      rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      failure = std::string("connect: ") + std::strerror(errno);
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) return IoError(context + failure);
  Connection connection(fd);
  if (tls != nullptr) {
    if (Status secured = connection.startTls(host, *tls); !secured) {
      return IoError("TLS handshake with " + host + ":" + std::to_string(port) + ": " + secured.error().Message());
    }
  }
  return connection;
}

// Closes this connection's own socket first. `other` is left with fd -1, so its destructor closes
// nothing.
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    tls_ = std::move(other.tls_);
    other.fd_ = -1;
  }
  return *this;
}

Status Connection::Write(std::string_view bytes) {
  if (fd_ < 0) return IoError("use of closed connection");
  if (tls_ != nullptr) {
    while (!bytes.empty()) {
      std::size_t wrote = 0;
      if (SSL_write_ex(tls_->ssl, bytes.data(), bytes.size(), &wrote) != 1) {
        ERR_clear_error();
        return IoError("TLS connection lost");
      }
      bytes.remove_prefix(wrote);
    }
    return OkStatus();
  }
  return SendAllToSocket(fd_, bytes);
}

Result<std::size_t> Connection::Read(char* buffer, std::size_t capacity) {
  if (fd_ < 0) return IoError("use of closed connection");
  if (tls_ != nullptr) {
    for (;;) {
      std::size_t got = 0;
      if (SSL_read_ex(tls_->ssl, buffer, capacity, &got) == 1) return got;
      const int error = SSL_get_error(tls_->ssl, 0);
      ERR_clear_error();
      // The peer's close notice, or a syscall error with errno 0 (the peer hung up without one),
      // both count as end of stream and return 0.
      if (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && errno == 0)) return std::size_t{0};
      // Retries while the session wants more I/O or a signal cut the call short, unless Ctrl-C was
      // recorded.
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE || (error == SSL_ERROR_SYSCALL && errno == EINTR)) {
        if (InterruptGuard::Interrupted()) return IoError(kCanceledMessage);
        continue;
      }
      return IoError(errno != 0 ? std::strerror(errno) : "TLS connection lost");
    }
  }
  // recv gives 0 when the peer closes. EINTR is retried unless it came from an interrupt.
  for (;;) {
    ssize_t received = ::recv(fd_, buffer, capacity, 0);
    if (received >= 0) return static_cast<std::size_t>(received);
    if (errno != EINTR) return IoError(std::strerror(errno));
    if (InterruptGuard::Interrupted()) return IoError(kCanceledMessage);
  }
}

void Connection::Close() {
  // TLS goes first so the close notice is written while the socket is still open. Setting fd_ to
  // -1 makes a repeat Close, or the destructor after one, do nothing.
  tls_.reset();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace brevault::client
