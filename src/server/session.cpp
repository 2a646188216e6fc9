#include "server/session.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "common/ascii.h"
#include "server/console.h"
#include "server/line_framer.h"
#include "server/protocol.h"
#include "server/reply_writer.h"

namespace brevault::server {
namespace {

// What a statement fails with when its client went away (StatementControl).
constexpr std::string_view kClientClosed = "client connection closed";
// How long a client of a TLS port has to finish its handshake.
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
constexpr std::string_view kAuthWord = "AUTH ";
constexpr std::string_view kAuthRequired = "authentication required";
constexpr std::string_view kAuthFailed = "authentication failed";
constexpr std::string_view kAuthNotEnabled = "authentication is not enabled on this server";

// "AUTH <name> <password>", the word in any letter case.
bool isAuthRequest(std::string_view request) {
  return request.size() >= kAuthWord.size() && EqualsIgnoringAsciiCase(request.substr(0, kAuthWord.size()), kAuthWord);
}

void notePanic(std::string_view what) { PrintLine("panic: " + std::string(what)); }

std::string internalErrorReply(std::string_view what) {
  notePanic(what);
  std::string message(kInternalErrorContext);
  message.append(": ").append(what);
  return RenderError(message);
}

}  // namespace

Status Session::signIn(std::string_view credentials) {
  if (security_.authenticator == nullptr) return connection_->SendAll(RenderError(kAuthNotEnabled));
  // "<name> <password>": the password is the rest of the line, spaces and all.
  while (credentials.starts_with(' ')) credentials.remove_prefix(1);
  const std::size_t space = credentials.find(' ');
  std::string_view name = credentials.substr(0, space);
  std::string_view password = space == std::string_view::npos ? std::string_view() : credentials.substr(space + 1);
  std::optional<Role> role = security_.authenticator->SignIn(security_.peer_address, name, password);
  if (!role) {
    signed_in_ = false;
    return connection_->SendAll(RenderError(kAuthFailed));
  }
  signed_in_ = true;
  engine_session_.administrator = *role == Role::RoleAdmin;
  return connection_->SendAll(RenderAffectedRows(0));
}

Status Session::respond(std::string_view request) {
  if (isAuthRequest(request)) return signIn(request.substr(kAuthWord.size()));
  if (security_.authenticator != nullptr && !signed_in_) return connection_->SendAll(RenderError(kAuthRequired));
  if (std::optional<Result<ReplyFormat>> setting = ParseReplyFormatSetting(request)) {
    if (!*setting) return connection_->SendAll(RenderError(setting->error().Message()));
    reply_format_ = **setting;
    return connection_->SendAll(RenderAffectedRows(0));
  }
  ReplyStream stream(*connection_, ReplyStream::kDefaultChunkBytes, reply_format_);
  std::optional<std::string> failure;
  std::string tail;
  try {
    Result<engine::QueryResult> result = engine_.ExecuteSQLStreaming(engine_session_, request, stream);
    if (!result) {
      if (result.error().Message() == kClientClosed) PrintLine("Statement stopped: client connection closed");
      failure = RenderError(result.error().Message());
    } else if (stream.Started()) {
      tail = RenderAffectedRows(result->AffectedRows());
    } else {
      tail = RenderResult(*result, reply_format_);
    }
  } catch (const std::exception& e) {
    failure = internalErrorReply(e.what());
  } catch (...) {
    failure = internalErrorReply("unknown exception");
  }
  if (!failure) return stream.Finish(tail);
  const bool cut = stream.Sent();
  stream.Discard();
  BV_TRY(stream.Finish(*failure));
  // Rows already went out: no client could tell them from a whole answer, so after the
  // error line the connection ends.
  if (cut) return IoError("reply cut short after its first rows");
  return OkStatus();
}

void Session::Run() {
  // The framer's buffer may fail to grow; that ends this connection only.
  try {
    serve();
  } catch (const std::exception& e) {
    notePanic(e.what());
  } catch (...) {
    notePanic("unknown exception");
  }
}

void Session::serve() {
  if (security_.tls != nullptr) {
    Result<std::unique_ptr<Connection>> secured = security_.tls->Accept(fd_, kHandshakeTimeout);
    if (!secured) return;
    connection_ = std::move(*secured);
  } else {
    connection_ = std::make_unique<Connection>(fd_);
  }
  if (!connection_->SendAll(kGreeting)) return;
  // A statement stops when its client goes away (see engine::Session).
  engine_session_.client_fd = fd_;
  engine_session_.server_stopping = &stopping_;
  LineFramer framer(max_request_bytes_);
  auto buffer = std::make_unique_for_overwrite<char[]>(kReadBufferBytes);
  for (;;) {
    ssize_t received = connection_->Receive(buffer.get(), kReadBufferBytes);
    if (received < 0) {
      if (errno == EINTR) continue;
      return;  // reset by the peer, or shut down by the server
    }
    if (received == 0) {
      // The peer will send nothing more; a request it left without a newline is still
      // answered, unless the server is stopping and starts no new statements.
      if (stopping_.load()) return;
      if (std::optional<std::string> rest = framer.TakeRest()) {
        // The client has stopped sending, which is all the socket could tell; the statement
        // runs to its end.
        engine_session_.client_fd = -1;
        (void)respond(*rest);
      }
      return;
    }
    framer.Append(std::string_view(buffer.get(), static_cast<std::size_t>(received)));
    for (;;) {
      if (stopping_.load()) return;
      Result<std::optional<std::string>> request = framer.Next();
      if (request.has_value() && !request->has_value()) break;
      Status answered = request ? respond(**request) : connection_->SendAll(RenderError(request.error().Message()));
      if (!answered) return;
    }
  }
}

}  // namespace brevault::server
