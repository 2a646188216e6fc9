#include "client/reply_reader.h"

#include <algorithm>
#include <array>

namespace brevault::client {
namespace {

constexpr std::size_t kReadChunk = 65536;

std::optional<std::size_t> lineEnd(std::string_view bytes) {
  std::size_t newline = bytes.find('\n');
  if (newline == std::string_view::npos) return std::nullopt;
  return newline + 1;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::size_t> FindReplyEnd(std::string_view bytes, std::size_t resume_at) {
  if (bytes.starts_with(kReplyErrorPrefix)) {
    // The searched prefix held no line end, or the reply would have been found there.
    std::optional<std::size_t> end = lineEnd(bytes.substr(std::min(resume_at, bytes.size())));
    if (end) *end += std::min(resume_at, bytes.size());
    return end;
  }
  // A match cut off by the end of the searched prefix began at most this far before it:
  // the pattern, two newlines before it, a sign and up to 19 digits.
  constexpr std::size_t kLookBack = kAffectedRowsPrefix.size() + 2 + 1 + 19;
  std::size_t from = resume_at > kLookBack ? resume_at - kLookBack : 0;
  // The affected-rows line follows an empty line: "\nAffected rows: " at the very start
  // (no header, no rows) or "\n\nAffected rows: " after the last row.
  for (std::size_t at = bytes.find(kAffectedRowsPrefix, from); at != std::string_view::npos;
       at = bytes.find(kAffectedRowsPrefix, at + 1)) {
    bool after_empty_line =
        (at == 1 && bytes[0] == '\n') || (at >= 2 && bytes[at - 1] == '\n' && bytes[at - 2] == '\n');
    if (!after_empty_line) continue;
    std::size_t i = at + kAffectedRowsPrefix.size();
    if (i < bytes.size() && bytes[i] == '-') ++i;
    std::size_t digits_begin = i;
    while (i < bytes.size() && isDigit(bytes[i])) ++i;
    if (i == bytes.size()) return std::nullopt;  // the count may go on
    if (i > digits_begin && bytes[i] == '\n') return i + 1;
  }
  return std::nullopt;
}

Result<std::string> ReplyReader::ReadGreeting() {
  for (;;) {
    if (std::optional<std::size_t> length = lineEnd(buffer_)) return takeFront(*length);
    BV_TRY(readMore());
  }
}

Result<std::string> ReplyReader::ReadReply() {
  std::size_t searched = 0;
  for (;;) {
    if (std::optional<std::size_t> length = FindReplyEnd(buffer_, searched)) return takeFront(*length);
    searched = buffer_.size();
    BV_TRY(readMore());
  }
}

Status ReplyReader::readMore() {
  std::array<char, kReadChunk> chunk;
  BV_ASSIGN_OR_RETURN(std::size_t received, connection_.Read(chunk.data(), chunk.size()));
  if (received == 0) {
    buffer_.clear();
    return IoError("EOF");
  }
  buffer_.append(chunk.data(), received);
  return OkStatus();
}

std::string ReplyReader::takeFront(std::size_t length) {
  std::string unit = buffer_.substr(0, length);
  buffer_.erase(0, length);
  return unit;
}

}  // namespace brevault::client
