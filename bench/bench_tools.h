#pragma once

// The protocol client the load tools share.

#include <memory>
#include <optional>
#include <string>

#include "client/connection.h"
#include "client/reply_reader.h"
#include "common/error.h"

namespace brevault::bench {

// A connection with its greeting taken; one statement at a time.
struct ProtocolClient {
  std::optional<client::Connection> connection;
  std::optional<client::ReplyReader> replies;

  Result<std::string> Ask(const std::string& statement) {
    BV_TRY(connection->Write(statement + "\n"));
    return replies->ReadReply();
  }
};

inline Result<std::unique_ptr<ProtocolClient>> ConnectClient(const std::string& host, int port) {
  BV_ASSIGN_OR_RETURN(client::Connection connection, client::Connection::Dial(host, port));
  auto c = std::make_unique<ProtocolClient>();
  c->connection.emplace(std::move(connection));
  c->replies.emplace(*c->connection);
  BV_TRY(c->replies->ReadGreeting());
  return c;
}
}  // namespace brevault::bench
