#include "client/repl.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "client/messages.h"
#include "common/unicode.h"

namespace brevault::client {
namespace {

// Input is read in blocks of this size; a line may span any number of blocks.
constexpr std::size_t kInputBlock = 4096;
// A read error is reported and the prompt shown again; when reading keeps failing the
// input is gone for good and the client ends as at the end of input, instead of
// reporting the same failure forever.
constexpr int kMaxInputFailures = 3;

bool isQuitWord(std::string_view line) { return line == "\\q" || line == "quit" || line == "exit"; }
bool isHelpWord(std::string_view line) { return line == "\\h" || line == "help" || line == "?"; }

bool isSpace(char32_t c) {
  switch (c) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty()) {
    unicode::DecodedChar first = unicode::DecodeUtf8(text, 0);
    if (!first.valid || !isSpace(first.code)) break;
    text.remove_prefix(first.size);
  }
  while (!text.empty()) {
    // Step back over continuation bytes to the start of the last character.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    unicode::DecodedChar last = unicode::DecodeUtf8(text, start);
    if (!last.valid || start + last.size != text.size() || !isSpace(last.code)) break;
    text.remove_suffix(last.size);
  }
  return text;
}

Result<std::optional<std::string>> FdLineSource::ReadLine(std::string_view prompt) {
  out_ << prompt << std::flush;
  for (;;) {
    if (std::size_t newline = pending_.find('\n'); newline != std::string::npos) {
      std::string line = pending_.substr(0, newline + 1);
      pending_.erase(0, newline + 1);
      return line;
    }
    if (at_end_) {
      // A last line without a line end is still a line.
      if (pending_.empty()) return std::nullopt;
      return std::optional<std::string>(std::exchange(pending_, std::string()));
    }
    std::array<char, kInputBlock> block;
    ssize_t received = ::read(fd_, block.data(), block.size());
    if (received < 0) {
      if (errno == EINTR) continue;
      return IoError(std::strerror(errno));
    }
    if (received == 0) at_end_ = true;
    pending_.append(block.data(), static_cast<std::size_t>(received));
  }
}

Result<std::string> ConnectionSender::SendSQL(std::string_view statement) {
  std::string request(statement);
  request.push_back('\n');
  if (Status sent = connection_.Write(request); !sent) {
    return IoError(std::string(kSendFailed) + sent.error().Message());
  }
  Result<std::string> reply = replies_.ReadReply();
  if (!reply) return IoError(std::string(kReceiveFailed) + reply.error().Message());
  return reply;
}

void Repl::Run() {
  int failures_in_a_row = 0;
  for (;;) {
    Result<std::optional<std::string>> line = input_.ReadLine(kPrompt);
    if (!line) {
      out_ << kInputFailedPrefix << line.error().Message() << '\n';
      if (++failures_in_a_row >= kMaxInputFailures) break;
      continue;
    }
    failures_in_a_row = 0;
    if (!line->has_value()) break;  // end of input ends the client as a quit word does
    std::string_view statement = TrimSpace(**line);
    if (isQuitWord(statement)) break;
    if (isHelpWord(statement)) {
      out_ << kHelp;
      continue;
    }
    if (statement.empty()) continue;
    if (settings_.own_words && toggle(statement)) continue;
    std::chrono::steady_clock::time_point sent_at = now();
    Result<std::string> reply = sender_.SendSQL(statement);
    std::chrono::duration<double, std::milli> round_trip = now() - sent_at;
    if (reply) {
      out_ << RenderReply(*reply, settings_.format, vertical_);
    } else {
      out_ << kRequestFailedPrefix << reply.error().Message() << '\n';
    }
    if (timing_) out_ << kTimingPrefix << fmt::format("{:.3f}", round_trip.count()) << " ms\n";
  }
  out_ << kGoodbye << std::flush;
}

bool Repl::toggle(std::string_view word) {
  if (word == kTimingWord) {
    timing_ = !timing_;
    out_ << (timing_ ? kTimingOn : kTimingOff);
    return true;
  }
  if (word == kVerticalWord) {
    vertical_ = !vertical_;
    out_ << (vertical_ ? kVerticalOn : kVerticalOff);
    return true;
  }
  return false;
}

std::chrono::steady_clock::time_point Repl::now() const {
  return settings_.now ? settings_.now() : std::chrono::steady_clock::now();
}

}  // namespace brevault::client
