/*
 * Implements a blocking client whose reads all go through readSome, which polls for at most
 * timeout_, does one recv and appends the bytes to buffer_. ReadLine, ReadReply and ReadToEnd each
 * loop the same way. They look for a complete unit in buffer_, cut it off the front with
 * takeFront, and read more otherwise. Bytes past that unit stay buffered for the next call. A
 * zero-byte read is end of stream: an error for the first two, and the normal end for ReadToEnd.
 */
#include "testutil/tcp_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "client/reply_reader.h"
#include "common/socket_io.h"

namespace brevault::testutil {

Result<TcpClient> TcpClient::Connect(const std::string& host, int port, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return IoError(std::string("socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  // inet_pton accepts only dotted IPv4 text, so a name such as localhost is refused rather than
  // resolved.
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    ::close(fd);
    return InvalidArgumentError("not an IPv4 address: " + host);
  }
  // The timeout covers reads only; connect on this blocking socket is not bounded by it.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // The message is built before close, which may overwrite errno.
    std::string error = std::string("connect: ") + std::strerror(errno);
    ::close(fd);
    return IoError(error);
  }
  return TcpClient(fd, timeout);
}

// The moved-from object gets fd -1, so its destructor leaves the socket alone.
TcpClient::TcpClient(TcpClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), timeout_(other.timeout_), buffer_(std::move(other.buffer_)) {}

TcpClient& TcpClient::operator=(TcpClient&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    timeout_ = other.timeout_;
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

TcpClient::~TcpClient() {
  if (fd_ >= 0) ::close(fd_);
}

Status TcpClient::Send(std::string_view bytes) {
  Status sent = SendAllToSocket(fd_, bytes);
  if (!sent) return Propagate(sent.error(), "send");
  return OkStatus();
}

Result<std::size_t> TcpClient::readSome() {
  pollfd p{fd_, POLLIN, 0};
  // The timeout applies to each wait, so a reply that keeps trickling in can take longer than
  // timeout_ in total.
  int ready = ::poll(&p, 1, static_cast<int>(timeout_.count()));
  if (ready == 0) return IoError("timed out");
  if (ready < 0) return IoError(std::string("poll: ") + std::strerror(errno));
  // recv takes whatever is available, up to 64 KiB per call.
  std::array<char, 65536> chunk;
  ssize_t received = ::recv(fd_, chunk.data(), chunk.size(), 0);
  if (received < 0) return IoError(std::string("recv: ") + std::strerror(errno));
  buffer_.append(chunk.data(), static_cast<std::size_t>(received));
  return static_cast<std::size_t>(received);
}

std::string TcpClient::takeFront(std::size_t length) {
  std::string front = buffer_.substr(0, length);
  buffer_.erase(0, length);
  return front;
}

Result<std::string> TcpClient::ReadLine() {
  for (;;) {
    if (std::size_t newline = buffer_.find('\n'); newline != std::string::npos) return takeFront(newline + 1);
    BV_ASSIGN_OR_RETURN(std::size_t received, readSome());
    if (received == 0) return IoError("EOF after \"" + buffer_ + "\"");
  }
}

Result<std::string> TcpClient::ReadReply() {
  std::size_t searched = 0;
  for (;;) {
    // searched holds buffer_'s size at the last search that found no end, and is passed to
    // FindReplyEnd along with the buffer.
    if (std::optional<std::size_t> end = client::FindReplyEnd(buffer_, searched)) return takeFront(*end);
    searched = buffer_.size();
    BV_ASSIGN_OR_RETURN(std::size_t received, readSome());
    // Only the first 200 buffered bytes go into the error, since a partial reply can be long.
    if (received == 0) return IoError("EOF after \"" + buffer_.substr(0, 200) + "\"");
  }
}

Result<std::string> TcpClient::ReadToEnd() {
  for (;;) {
    BV_ASSIGN_OR_RETURN(std::size_t received, readSome());
    // At end of stream, everything buffered is returned, including bytes left over from earlier
    // reads.
    if (received == 0) return takeFront(buffer_.size());
  }
}

Result<std::string> TcpClient::Ask(std::string_view line) {
  std::string request(line);
  request.push_back('\n');
  BV_TRY(Send(request));
  return ReadReply();
}

void TcpClient::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

void TcpClient::Reset() {
  // SO_LINGER with a zero timeout makes close drop unsent data and send a reset to the peer.
  linger abortive{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace brevault::testutil
