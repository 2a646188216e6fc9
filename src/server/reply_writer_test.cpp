/*
 * Tests for the reply writer. The first three tests check rendered and parsed text byte for byte
 * against literal wire strings: text replies, JSON replies with their kinds and types, and the SET
 * reply_format statement. The others run over a local socket pair: SendAll delivering a large
 * buffer whole, a ReplyStream fed in batches matching RenderResult exactly, and a write to a
 * closed peer failing with an error instead of a signal.
 */
#include "server/reply_writer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace brevault::server {
namespace {

// Within this namespace, this helper's name hides brevault::Result, so the ReplyFormatSetting test
// names the error type with its namespace.
engine::QueryResult Result(std::vector<std::string> columns, std::vector<engine::Row> rows,
                           std::int64_t affected = 0) {
  engine::QueryResult r;
  r.columns = std::move(columns);
  r.rows = std::move(rows);
  r.affected_rows = affected;
  return r;
}

Value T(std::string s) { return Value::Text(std::move(s)); }

TEST(ReplyWriterTest, RendersTheExchangesByteForByte) {
  struct Case {
    std::string_view name;
    engine::QueryResult result;
    std::string_view wire;
  };
  // The text form of a null cell is "<nil>". Floats appear as "1e+06", "+Inf" and "-0", and a row
  // with no cells still gives an empty line.
  const Case cases[] = {
      {"definition", Result({}, {}, 0), "\nAffected rows: 0\n"},
      {"insert", Result({}, {}, 2), "\nAffected rows: 2\n"},
      {"show databases", Result({"Databases"}, {{T("shop")}}), "Databases\nshop\n\nAffected rows: 0\n"},
      {"select", Result({"name"}, {{T("Alice")}, {T("Bob")}}),
       "name\nAlice\nBob\n\nAffected rows: 0\n"},
      {"nulls", Result({"name", "city"}, {{T("Alice"), Value::Null()}, {T("Bob"), Value::Null()}}),
       "name\tcity\nAlice\t<nil>\nBob\t<nil>\n\nAffected rows: 0\n"},
      {"kinds", Result({"b", "f", "i", "g"}, {{Value::Bool(true), Value::Float(1e6), Value::Int(-5), Value::Float(2.5)},
                                             {Value::Bool(false), Value::Float(INFINITY), Value::Int(0), Value::Float(-0.0)}}),
       "b\tf\ti\tg\ntrue\t1e+06\t-5\t2.5\nfalse\t+Inf\t0\t-0\n\nAffected rows: 0\n"},
      {"columns without rows", Result({"a", "b"}, {}), "a\tb\n\nAffected rows: 0\n"},
      {"row of no cells", Result({}, {{}}, 1), "\n\nAffected rows: 1\n"},
      {"raw tab and newline", Result({"t"}, {{T("x\ty\nz")}}), "t\nx\ty\nz\n\nAffected rows: 0\n"},
      {"negative count", Result({}, {}, -1), "\nAffected rows: -1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RenderResult(c.result), c.wire);
  }
  EXPECT_EQ(RenderError("table not found: nosuch"), "Error: table not found: nosuch\n");
  EXPECT_EQ(RenderError("SQL parse error: empty input"), "Error: SQL parse error: empty input\n");
}

TEST(ReplyWriterTest, JsonRepliesCarryKindsAndTypes) {
  using enum ReplyFormat;
  ValueObject members;
  // "b" is inserted before "a", but the expected text puts "a" first, so members come out in name
  // order, not in insertion order.
  members["b"] = Value::Float(1);
  members["a"] = Value::List({Value::Int(1), Value::Null()});
  struct Case {
    std::string_view name;
    engine::QueryResult result;
    std::string_view wire;
  };
  const Case cases[] = {
      {"no columns", Result({}, {}, 3), "\nAffected rows: 3\n"},
      {"null is not the text <nil>", Result({"a"}, {{Value::Null()}, {T("<nil>")}}),
       "[\"a\"]\n[\"String\"]\n[null]\n[\"\\u003cnil\\u003e\"]\n\nAffected rows: 0\n"},
      {"floats keep a point", Result({"f"}, {{Value::Float(3)}, {Value::Float(-0.0)}, {Value::Float(1e21)},
                                             {Value::Float(0.1)}, {Value::Float(1e100)}}),
       "[\"f\"]\n[\"Float64\"]\n[3.0]\n[-0.0]\n[1e+21]\n[0.1]\n[1e+100]\n\nAffected rows: 0\n"},
      {"non-finite floats", Result({"f"}, {{Value::Float(NAN)}, {Value::Float(INFINITY)}, {Value::Float(-INFINITY)}}),
       "[\"f\"]\n[\"Float64\"]\n[\"NaN\"]\n[\"+Inf\"]\n[\"-Inf\"]\n\nAffected rows: 0\n"},
      {"mixed kinds", Result({"x", "t"}, {{Value::Int(9007199254740993), T("a\tb\nc")}, {Value::Bool(true), T("007")}}),
       "[\"x\",\"t\"]\n[\"Any\",\"String\"]\n[9007199254740993,\"a\\tb\\nc\"]\n[true,\"007\"]\n\nAffected rows: 0\n"},
      {"lists and maps", Result({"m"}, {{Value::Object(members)}}),
       "[\"m\"]\n[\"Map\"]\n[{\"a\":[1,null],\"b\":1.0}]\n\nAffected rows: 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RenderResult(c.result, ReplyFormatJson), c.wire);
  }
}

TEST(ReplyWriterTest, ReplyFormatSetting) {
  using enum ReplyFormat;
  struct Case {
    std::string_view request;
    std::optional<ReplyFormat> format;  // nullopt with `is_setting`: refused
    bool is_setting = true;
  };
  const Case cases[] = {
      {"SET reply_format = 'json'", ReplyFormatJson},  {"set REPLY_FORMAT='JSON';", ReplyFormatJson},
      {"  SET reply_format TO 'text' ; ", ReplyFormatText}, {"SET reply_format = 'xml'", std::nullopt},
      {"SET reply_format = json", std::nullopt},        {"SET reply_format = 'json' x", std::nullopt},
      {"SET other = 1", std::nullopt, false},           {"SET reply_formats = 'json'", std::nullopt, false},
      {"SELECT 1", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    std::optional<brevault::Result<ReplyFormat>> parsed = ParseReplyFormatSetting(c.request);
    // Requests that are not a reply_format setting must give nullopt, so the engine receives them
    // instead.
    ASSERT_EQ(parsed.has_value(), c.is_setting);
    if (!c.is_setting) continue;
    if (c.format) {
      ASSERT_TRUE(parsed->has_value());
      EXPECT_EQ(**parsed, *c.format);
    } else {
      ASSERT_FALSE(parsed->has_value());
      EXPECT_EQ(parsed->error().Message(), "reply_format must be 'text' or 'json'");
    }
  }
}

TEST(ReplyWriterTest, SendAllWritesLargeRepliesWhole) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::string reply(8 * 1024 * 1024, 'r');
  // A letter at every 4099th byte, which is not a multiple of the 4096-byte read size, makes any
  // lost, repeated or shifted piece change the received bytes.
  for (std::size_t i = 0; i < reply.size(); i += 4099) reply[i] = static_cast<char>('a' + i % 26);
  std::string received;
  // Without a reader draining the other end, the 8 MiB write would stop once the socket buffer
  // filled.
  std::thread reader([&] {
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fds[1], chunk, sizeof chunk)) > 0) received.append(chunk, static_cast<std::size_t>(n));
  });
  EXPECT_TRUE(SendAll(fds[0], reply).has_value());
  ::close(fds[0]);
  reader.join();
  ::close(fds[1]);
  EXPECT_TRUE(received == reply);
}

TEST(ReplyWriterTest, StreamedReplyEqualsTheWholeOne) {
  std::vector<engine::Row> rows;
  for (int i = 0; i < 50; ++i) {
    rows.push_back({Value::Int(i), Value(), Value::Float(i / 4.0), T("t\tab " + std::to_string(i))});
  }
  const std::string whole = RenderResult(Result({"i", "n", "f", "t"}, rows, 0));
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Connection connection(fds[0]);
  // A 64-byte chunk with 50 rows sent in batches of 7 (the last batch has one row) forces many
  // pieces to be sent in the middle of batches.
  ReplyStream stream(connection, /*chunk_bytes=*/64);
  ASSERT_TRUE(stream.Columns({"i", "n", "f", "t"}).has_value());
  // The header alone is buffered, not sent, because Columns never writes to the socket.
  EXPECT_FALSE(stream.Sent());
  for (std::size_t first = 0; first < rows.size(); first += 7) {
    std::vector<engine::Row> batch(rows.begin() + first, rows.begin() + std::min(first + 7, rows.size()));
    ASSERT_TRUE(stream.Rows(batch).has_value());
  }
  EXPECT_TRUE(stream.Sent());
  // Finish sends the last partial piece together with the affected-rows line.
  ASSERT_TRUE(stream.Finish(RenderAffectedRows(0)).has_value());
  ::close(fds[0]);
  std::string received;
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(fds[1], chunk, sizeof chunk)) > 0) received.append(chunk, static_cast<std::size_t>(n));
  ::close(fds[1]);
  // Streaming in pieces must not change a byte compared with the reply rendered in one go.
  EXPECT_EQ(received, whole);
}

TEST(ReplyWriterTest, SendToAClosedPeerFailsWithoutSigpipe) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ::close(fds[1]);
  Status sent = SendAll(fds[0], "\nAffected rows: 0\n");  // SIGPIPE would end the test binary
  ASSERT_FALSE(sent.has_value());
  // The expected message is "write: " followed by the socket error, the form SendAll gives.
  EXPECT_EQ(sent.error().Message(), "write: Broken pipe");
  ::close(fds[0]);
}

}  // namespace
}  // namespace brevault::server
