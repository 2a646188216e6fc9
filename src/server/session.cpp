#include "server/session.h"

#include <sys/socket.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "server/console.h"
#include "server/line_framer.h"
#include "server/protocol.h"
#include "server/reply_writer.h"

namespace brevault::server {
namespace {

// What a statement fails with when its client went away (StatementControl).
constexpr std::string_view kClientClosed = "client connection closed";

void notePanic(std::string_view what) { PrintLine("panic: " + std::string(what)); }

std::string internalErrorReply(std::string_view what) {
  notePanic(what);
  std::string message(kInternalErrorContext);
  message.append(": ").append(what);
  return RenderError(message);
}

}  // namespace

Status Session::respond(std::string_view request) {
  if (std::optional<Result<ReplyFormat>> setting = ParseReplyFormatSetting(request)) {
    if (!*setting) return SendAll(fd_, RenderError(setting->error().Message()));
    reply_format_ = **setting;
    return SendAll(fd_, RenderAffectedRows(0));
  }
  ReplyStream stream(fd_, ReplyStream::kDefaultChunkBytes, reply_format_);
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
  if (!SendAll(fd_, kGreeting)) return;
  // A statement stops when its client goes away (see engine::Session).
  engine_session_.client_fd = fd_;
  LineFramer framer(max_request_bytes_);
  auto buffer = std::make_unique_for_overwrite<char[]>(kReadBufferBytes);
  for (;;) {
    ssize_t received = ::recv(fd_, buffer.get(), kReadBufferBytes, 0);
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
      Status answered = request ? respond(**request) : SendAll(fd_, RenderError(request.error().Message()));
      if (!answered) return;
    }
  }
}

}  // namespace brevault::server
