#include "server/server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "server/console.h"
#include "server/session.h"

namespace brevault::server {
namespace {

// How long accepting pauses after running out of file descriptors or memory, so that it
// does not spin on a connection it cannot take until some other connection closes.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// After the drain time, connections stuck writing to clients that do not read are cut
// off; this is how long they then get to notice.
constexpr auto kCutOffWait = std::chrono::seconds(1);

// Descriptors kept free for the engine's files (and anything else the process opens)
// when the number of connections is bounded by the descriptor limit.
constexpr std::size_t kReservedDescriptors = 64;

std::size_t connectionsForDescriptorLimit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  std::size_t limit = files.rlim_cur;
  return std::max<std::size_t>(1, limit > 2 * kReservedDescriptors ? limit - kReservedDescriptors : limit / 2);
}

std::string errnoText() { return std::strerror(errno); }

// Errors of accept() that concern only the connection being accepted (it went away, or
// the network reported something about it): try the next one at once, silently.
bool isTransientAcceptError(int error) {
  switch (error) {
    case EINTR: case EAGAIN: case ECONNABORTED: case EPROTO: case ENOPROTOOPT: case EHOSTDOWN:
    case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH: case ENETDOWN: case EPERM:
      return true;
    default:
      return false;
  }
}

// The numeric address of the socket's peer, without its port ("" when unknown).
std::string peerAddress(int fd) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return "";
  char host[NI_MAXHOST];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&peer), length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) {
    return "";
  }
  return host;
}

bool isResourceAcceptError(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

ServerOptions ServerOptionsFromConfig(const config::Config& config) {
  ServerOptions options;
  options.host = config.Server.Host.empty() ? "0.0.0.0" : config.Server.Host;
  std::int64_t port = config.Server.Port;
  options.port = port >= 1 && port <= 65535 ? static_cast<int>(port) : 9000;
  options.max_request_bytes = static_cast<std::size_t>(std::max<std::int64_t>(1, config.Server.MaxRequestBytes));
  options.max_connections = static_cast<std::size_t>(std::max<std::int64_t>(0, config.Server.MaxConns));
  return options;
}

std::unique_ptr<Server> NewServer(engine::Engine& engine, const config::Config& config) {
  return std::make_unique<Server>(engine, ServerOptionsFromConfig(config));
}

Server::Server(engine::Engine& engine, ServerOptions options)
    : engine_(engine), options_(std::move(options)) {}

Server::~Server() {
  (void)Stop(std::chrono::seconds(5));
  // Connection threads use this object until their last step; never outlive them.
  std::unique_lock lock(mutex_);
  connections_changed_.wait(lock, [this] { return clients_.empty(); });
}

std::string Server::Addr() const {
  int port = bound_port_ != 0 ? bound_port_ : options_.port;
  return options_.host + ":" + std::to_string(port);
}

Status Server::Start() {
  if (listen_fd_ >= 0 || stopped_) return InternalError("server already started");
  const std::string addr = options_.host + ":" + std::to_string(options_.port);
  const std::string context = "listen tcp " + addr;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string port_text = std::to_string(options_.port);
  if (int rc = ::getaddrinfo(options_.host.c_str(), port_text.c_str(), &hints, &found); rc != 0) {
    return IoError(context + ": lookup " + options_.host + ": " + ::gai_strerror(rc));
  }
  std::vector<const addrinfo*> candidates;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) candidates.push_back(a);
  // A name with both kinds of address listens on its IPv4 one first.
  std::stable_partition(candidates.begin(), candidates.end(),
                        [](const addrinfo* a) { return a->ai_family == AF_INET; });

  std::string failure = "no address";
  for (const addrinfo* a : candidates) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      failure = "socket: " + errnoText();
      continue;
    }
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0) {
      failure = "bind: " + errnoText();
      ::close(fd);
      continue;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      failure = "listen: " + errnoText();
      ::close(fd);
      continue;
    }
    listen_fd_ = fd;
    break;
  }
  ::freeaddrinfo(found);
  if (listen_fd_ < 0) return IoError(context + ": " + failure);

  sockaddr_storage bound{};
  socklen_t bound_length = sizeof bound;
  if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &bound_length) == 0) {
    bound_port_ = bound.ss_family == AF_INET6
                      ? ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port)
                      : ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
  }
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    std::string error = "eventfd: " + errnoText();
    ::close(listen_fd_);
    listen_fd_ = -1;
    return IoError(context + ": " + error);
  }
  max_open_connections_ =
      options_.max_open_connections != 0 ? options_.max_open_connections : connectionsForDescriptorLimit();
  PrintLine("Brevault server listening on " + Addr());
  accept_thread_ = std::thread([this] { acceptLoop(); });
  return OkStatus();
}

void Server::acceptLoop() {
  while (!stopping_.load()) {
    {
      // At the limit, leave further clients in the listen queue (they are served in
      // order as connections close) rather than run the process out of descriptors.
      std::unique_lock lock(mutex_);
      connections_changed_.wait(lock, [this] { return stopping_.load() || clients_.size() < max_open_connections_; });
      if (stopping_.load()) return;
    }
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;  // EINTR
    if (fds[1].revents != 0) return;        // Stop wakes us
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      if (atConnectionLimit()) {
        refuseConnection(fd);
      } else {
        startSession(fd);
      }
      continue;
    }
    int error = errno;
    if (stopping_.load()) return;
    if (isTransientAcceptError(error)) continue;
    PrintLine("Error accepting connection: accept: " + std::string(std::strerror(error)));
    if (isResourceAcceptError(error)) {
      // The waiting connection stays queued and poll would report it again at once. Wait
      // for one of ours to close (freeing a descriptor), for Stop, or a short while for
      // descriptors freed elsewhere.
      std::unique_lock lock(mutex_);
      const std::size_t open = clients_.size();
      connections_changed_.wait_for(lock, kAcceptPause,
                                    [&] { return stopping_.load() || clients_.size() < open; });
    }
  }
}

bool Server::atConnectionLimit() {
  if (options_.max_connections == 0) return false;
  std::lock_guard lock(mutex_);
  return clients_.size() >= options_.max_connections;
}

// Said without waiting: a client that does not read is not worth a thread.
void Server::refuseConnection(int fd) {
  static constexpr std::string_view kTooMany = "Error: too many connections\n";
  (void)::send(fd, kTooMany.data(), kTooMany.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::close(fd);
}

void Server::startSession(int fd) {
  int on = 1;
  // Replies are written whole; waiting to coalesce them only adds latency.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  std::uint64_t id;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
    clients_.emplace(id, fd);
  }
  connections_changed_.notify_all();
  try {
    Session::Security security{options_.authenticator.get(), options_.tls.get(), peerAddress(fd)};
    std::thread([this, id, fd, security = std::move(security)] {
      {
        Session session(fd, engine_, options_.max_request_bytes, stopping_, security);
        session.Run();
      }
      endSession(id);
    }).detach();
  } catch (const std::system_error& e) {
    PrintLine("Error accepting connection: " + std::string(e.what()));
    endSession(id);
  }
}

void Server::endSession(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  // Closed under the lock: Stop shuts sockets down under the same lock, so it never
  // touches a descriptor number that has been closed and handed out again.
  if (auto it = clients_.find(id); it != clients_.end()) {
    ::close(it->second);
    clients_.erase(it);
  }
  connections_changed_.notify_all();
}

void Server::shutdownConnections(int how) {
  std::lock_guard lock(mutex_);
  for (const auto& [id, fd] : clients_) ::shutdown(fd, how);
}

Status Server::Stop(std::chrono::milliseconds drain) {
  if (stopped_) return OkStatus();
  stopped_ = true;
  {
    std::lock_guard lock(mutex_);
    stopping_.store(true);
  }
  connections_changed_.notify_all();
  Status result = OkStatus();
  if (accept_thread_.joinable()) {
    std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    accept_thread_.join();
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
  wake_fd_ = -1;
  if (listen_fd_ >= 0 && ::close(listen_fd_) != 0) result = IoError("close listener: " + errnoText());
  listen_fd_ = -1;

  // A connection waiting for its client's next request wakes up at once with end of
  // stream; one running a statement answers it first, then ends.
  shutdownConnections(SHUT_RD);
  std::unique_lock lock(mutex_);
  auto none_left = [this] { return clients_.empty(); };
  if (connections_changed_.wait_for(lock, drain, none_left)) return result;
  for (const auto& [id, fd] : clients_) ::shutdown(fd, SHUT_RDWR);
  if (connections_changed_.wait_for(lock, kCutOffWait, none_left)) return result;
  return InternalError(std::to_string(clients_.size()) + " connections still running a statement");
}

std::size_t Server::ConnectionCount() const {
  std::lock_guard lock(mutex_);
  return clients_.size();
}

bool Server::WaitForConnectionCount(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return connections_changed_.wait_for(lock, timeout, [&] { return clients_.size() == count; });
}

}  // namespace brevault::server
