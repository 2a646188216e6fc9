/*
 * Tests for LineFramer that feed byte reads through a small driver and compare the resulting event
 * list with an expected one. Frame drains every whole request after each read, shows each refusal
 * and the unterminated tail as bracketed markers, and calls TakeRest only after Next has reported
 * that it needs more input. The cases cover splits at any point in a request, several requests in
 * one read, kept "\r" and NUL bytes, the size limit at its edge, and one multi-megabyte request.
 */
#include "server/line_framer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brevault::server {
namespace {

// Feeds `reads` one by one, taking every request after each, then the rest at the end of
// the stream. Requests show as their text, refusals as "<too large>", the rest as
// "<rest:...>".
std::vector<std::string> Frame(const std::vector<std::string>& reads, std::size_t max_bytes) {
  LineFramer framer(max_bytes);
  std::vector<std::string> events;
  for (const std::string& bytes : reads) {
    framer.Append(bytes);
    for (;;) {
      Result<std::optional<std::string>> next = framer.Next();
      if (!next) {
        // A refusal is not the end of the stream, so the loop asks again for the requests that
        // follow it.
        events.push_back("<" + next.error().Message() + ">");
        continue;
      }
      // nullopt means the buffered bytes end inside a request, so the framer has to wait for the
      // next read.
      if (!next->has_value()) break;
      events.push_back(**next);
    }
  }
  // TakeRest is reached only after the inner loop has seen nullopt, which meets its REQUIRES.
  if (std::optional<std::string> rest = framer.TakeRest()) events.push_back("<rest:" + *rest + ">");
  return events;
}

TEST(LineFramerTest, SplitsTheStreamAtNewlines) {
  struct Case {
    std::vector<std::string> reads;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {{"SELECT 1\n"}, {"SELECT 1"}},
      {{"SEL", "ECT", " 1", "\n"}, {"SELECT 1"}},
      {{"a\nb\nc\n"}, {"a", "b", "c"}},
      {{"a\nb", "\nc", "\n"}, {"a", "b", "c"}},
      {{"SHOW TABLES\r\n"}, {"SHOW TABLES\r"}},
      {{"\n", "\n\n"}, {"", "", ""}},
      {{"abc"}, {"<rest:abc>"}},
      {{"a\nbc", "d"}, {"a", "<rest:bcd>"}},
      {{std::string("a\0b\n\0", 5)}, {std::string("a\0b", 3), std::string("<rest:\0>", 8)}},
      {{"\xff\xfe\n"}, {"\xff\xfe"}},
      {{}, {}},
      {{""}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.reads));
    // A 1024-byte limit is far above every case here, so no case is refused.
    EXPECT_EQ(Frame(c.reads, 1024), c.events);
  }
}

TEST(LineFramerTest, RefusesRequestsPastTheLimitOnceAndGoesOn) {
  struct Case {
    std::vector<std::string> reads;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {{"1234\n"}, {"1234"}},  // exactly the limit
      {{"12345\nok\n"}, {"<request too large>", "ok"}},
      {{"123", "45", "678", "9\nok\n"}, {"<request too large>", "ok"}},
      {{"12345"}, {"<request too large>"}},  // nothing left for the end of the stream
      {{"1234", "5", "\n"}, {"<request too large>"}},
      {{"ab\n123456789\ncd"}, {"ab", "<request too large>", "<rest:cd>"}},
      {{"12345", "678\nab\n12345", "6\n"}, {"<request too large>", "ab", "<request too large>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.reads));
    // A 4-byte limit: "1234" is exactly the limit and passes, while "12345" is refused as soon as
    // its fifth byte arrives, even before any newline.
    EXPECT_EQ(Frame(c.reads, 4), c.events);
  }
}

TEST(LineFramerTest, LongRequestInManyReads) {
  const std::string statement = "SELECT '" + std::string(3 * 1024 * 1024, 'x') + "'";
  std::vector<std::string> reads;
  std::string all = statement + "\nnext\n";
  // 3 MiB plus 9 bytes of statement plus "\nnext\n" gives 3145743 bytes, cut into 48 full 64 KiB
  // reads and one read of 15 bytes.
  for (std::size_t at = 0; at < all.size(); at += 65536) reads.push_back(all.substr(at, 65536));
  std::vector<std::string> events = Frame(reads, 16 * 1024 * 1024);
  ASSERT_EQ(events.size(), 2u);
  // EXPECT_TRUE prints only the expression on failure, while EXPECT_EQ would print both strings of
  // more than 3 MiB.
  EXPECT_TRUE(events[0] == statement);
  EXPECT_EQ(events[1], "next");
}

}  // namespace
}  // namespace brevault::server
