#pragma once

#include <cstddef>
#include <string_view>

// The wire texts of the Brevault text protocol, server side.
//
//   connection opened    server: "Welcome to Brevault server!\n"
//   request              client: one line of SQL ending in "\n" (a "\r" before it is kept)
//   reply, success       [header "\n"] rows "\n"... "\n" "Affected rows: " <n> "\n"
//                        header: column names joined by "\t", present only with columns;
//                        row: the cells' text forms joined by "\t"
//   reply, failure       "Error: " <message> "\n"
//
// Replies go out in the order of the requests, one per request.
namespace brevault::server {

inline constexpr std::string_view kGreeting = "Welcome to Brevault server!\n";
inline constexpr std::string_view kErrorPrefix = "Error: ";
inline constexpr std::string_view kAffectedRowsPrefix = "\nAffected rows: ";
// Messages after "Error: " that the connection itself produces.
inline constexpr std::string_view kRequestTooLargeMessage = "request too large";
inline constexpr std::string_view kInternalErrorContext = "internal error";

// Bytes taken from the socket per read.
inline constexpr std::size_t kReadBufferBytes = 65536;

}  // namespace brevault::server
