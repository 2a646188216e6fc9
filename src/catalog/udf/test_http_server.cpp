/*
 * A loopback HTTP server for tests that answers each request with a caller-supplied handler on one
 * background thread. The constructor binds an ephemeral port, makes a stop pipe and starts
 * serve(), which polls the listening socket and the pipe together and hands each accepted
 * connection to handleConnection. handleConnection reads one full request, records it under mu_,
 * asks the handler for a response and writes it, or keeps the socket in hung_ when the handler
 * asks to hang. The destructor writes to the pipe, joins the thread and only then closes the hung
 * sockets, so hung_ is touched by one thread at a time.
 */
#include "catalog/udf/test_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "common/socket_io.h"

namespace brevault::catalog::testing {
namespace {

const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

void writeAll(int fd, const std::string& data) { (void)SendAllToSocket(fd, data); }

// The value of header `name` in the header block, or "".
std::string headerValue(const std::string& head, const char* name) {
  std::size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    std::size_t colon = head.find(':', pos);
    std::size_t end = head.find("\r\n", pos);
    if (colon == std::string::npos || (end != std::string::npos && colon > end)) continue;
    // Only a name of exactly the same length matches, compared case-insensitively, so
    // "Content-Length" does not match "Content-Lengthx".
    if (colon - pos == std::strlen(name) && ::strncasecmp(head.data() + pos, name, colon - pos) == 0) {
      std::size_t value = head.find_first_not_of(' ', colon + 1);
      return head.substr(value, (end == std::string::npos ? head.size() : end) - value);
    }
  }
  return "";
}

}  // namespace

TestHttpServer::TestHttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    std::abort();
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) std::abort();
  // Started last, so serve() sees every descriptor already set.
  thread_ = std::thread([this] { serve(); });
}

TestHttpServer::~TestHttpServer() {
  char byte = 0;
  (void)!::write(stop_pipe_[1], &byte, 1);
  thread_.join();
  for (int fd : hung_) ::close(fd);
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

std::string TestHttpServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<HttpRequest> TestHttpServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void TestHttpServer::serve() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // The stop pipe is checked before the listener, so a pending connection is dropped once the
    // destructor has asked to stop.
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (handleConnection(fd)) {
      ::close(fd);
    } else {
      hung_.push_back(fd);
    }
  }
}

// Returns false when the connection is to be kept open without an answer.
bool TestHttpServer::handleConnection(int fd) {
  std::string data;
  char buffer[4096];
  std::size_t head_end = std::string::npos;
  std::size_t need = 0;
  while (true) {
    if (head_end == std::string::npos) {
      head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        // A missing Content-Length gives strtoul("") = 0, so the request ends at the blank line;
        // with head_end 50 and Content-Length 10, need is 64.
        need = head_end + 4 +
               std::strtoul(headerValue(data.substr(0, head_end), "Content-Length").c_str(), nullptr, 10);
      }
    }
    if (head_end != std::string::npos && data.size() >= need) break;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // A peer that closes before sending a whole request gets no answer and is not recorded.
    if (n <= 0) return true;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  std::string head = data.substr(0, head_end);
  HttpRequest request;
  std::size_t sp1 = head.find(' ');
  std::size_t sp2 = head.find(' ', sp1 + 1);
  request.method = head.substr(0, sp1);
  request.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
  request.content_type = headerValue(head, "Content-Type");
  // Bytes past Content-Length are ignored.
  request.body = data.substr(head_end + 4, need - head_end - 4);
  {
    std::lock_guard lock(mu_);
    // Recorded before the handler runs, so hung requests appear in Requests() too.
    requests_.push_back(request);
  }
  HttpResponse response = handler_(request);
  if (response.hang) return false;
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " +
                    reasonPhrase(response.status) + "\r\nContent-Type: application/json\r\n";
  if (!response.location.empty()) out += "Location: " + response.location + "\r\n";
  out += "Content-Length: " + std::to_string(response.body.size()) + "\r\nConnection: close\r\n\r\n";
  out += response.body;
  writeAll(fd, out);
  return true;
}

}  // namespace brevault::catalog::testing
