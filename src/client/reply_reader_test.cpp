/*
 * Tests reply framing in two layers: FindReplyEnd on plain byte strings, and ReplyReader reading
 * from a real socket pair fed by a background writer. The resume test checks that a search resumed
 * after a failed partial search finds the same end as a full search, which ReadReply relies on
 * when it passes the length it already searched. The fixture hands one end of an AF_UNIX stream
 * pair to the client Connection and writes to the other from writer_. The writer closes its end
 * afterwards, so the reader finally sees end of stream.
 */
#include "client/reply_reader.h"

#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace brevault::client {
namespace {

TEST(FindReplyEndTest, RecognisesWholeReplies) {
  struct Case {
    std::string_view bytes;
    std::optional<std::size_t> end;
  };
  // Ends count bytes through the final newline: "\nAffected rows: 0\n" is 1 + 15 + 1 + 1 = 18.
  // With two replies back to back, only the first one's length is returned.
  const Case cases[] = {
      {"", std::nullopt},
      {"Error: table not found: t\n", 26},
      {"Error: table not found: t", std::nullopt},
      {"Error: a\nError: b\n", 9},
      {"\nAffected rows: 0\n", 18},
      {"\nAffected rows: 0\nname\n", 18},
      {"\nAffected rows: 12", std::nullopt},  // more digits may follow
      {"\nAffected rows: -1\n", 19},
      {"Databases\nshop\n\nAffected rows: 0\n", 33},
      {"name\tcity\nAlice\t<nil>\n\nAffected rows: 0\n", 40},
      {"\n\n\nAffected rows: 0\n", 20},  // header-less rows of no cells
      // "Affected rows: " inside a row is not the end: it does not follow an empty line.
      {"v\nAffected rows: 3\n\nAffected rows: 0\n", 37},
      {"v\nAffected rows: 3\n", std::nullopt},
      {"\nAffected rows: x\n", std::nullopt},
      {"\nAffected rows: \n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(FindReplyEnd(c.bytes), c.end);
  }
}

TEST(FindReplyEndTest, ResumingGivesTheSameAnswerAsSearchingEverything) {
  const std::string replies[] = {
      "Error: bad\n",
      "\nAffected rows: 1234567\n",
      "h\n" + std::string(300, 'x') + "\n\nAffected rows: -98\n",
  };
  for (const std::string& reply : replies) {
    SCOPED_TRACE(reply);
    // Feed the reply as if it arrived in pieces cut at every position.
    for (std::size_t cut = 0; cut <= reply.size(); ++cut) {
      std::string_view prefix(reply.data(), cut);
      std::optional<std::size_t> early = FindReplyEnd(prefix);
      if (early) continue;  // complete already at this cut; nothing to resume
      // The 300-byte row puts the closing line far beyond the 37-byte look-back from any early
      // cut. Cuts near the end therefore test the look-back window rather than a full rescan.
      EXPECT_EQ(FindReplyEnd(reply, cut), reply.size()) << "cut at " << cut;
    }
  }
}

class ReplyReaderTest : public ::testing::Test {
 protected:
  // fds[0] goes to the client Connection through Adopt. fds[1] is the server end that Send writes
  // to and that TearDown closes when no writer did.
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    client_.emplace(Connection::Adopt(fds[0]));
    server_fd_ = fds[1];
  }
  void TearDown() override {
    // Joining first lets the writer finish and set server_fd_ to -1, so the server end is closed
    // once.
    if (writer_.joinable()) writer_.join();
    if (server_fd_ >= 0) ::close(server_fd_);
  }

  // Writes `bytes` from the server side in pieces of `piece` bytes, in the background.
  void Send(std::string bytes, std::size_t piece) {
    writer_ = std::thread([this, bytes = std::move(bytes), piece] {
      for (std::size_t at = 0; at < bytes.size(); at += piece) {
        std::string_view part = std::string_view(bytes).substr(at, piece);
        ASSERT_EQ(::write(server_fd_, part.data(), part.size()), static_cast<ssize_t>(part.size()));
      }
      ::close(server_fd_);
      // The writer thread writes this, and TearDown reads it only after the join.
      server_fd_ = -1;
    });
  }

  std::optional<Connection> client_;
  int server_fd_ = -1;
  std::thread writer_;
};

TEST_F(ReplyReaderTest, ReadsEachReplyWholeHoweverItIsSplit) {
  // Three mebibytes far exceed the 64 KiB read chunk, so the reply is assembled over many reads.
  // The 1000-byte writes split the patterns at arbitrary points.
  const std::string big = "n\n" + std::string(3 * 1024 * 1024, 'x') + "\n\nAffected rows: 0\n";
  // The greeting, a count-only reply, an error and the big reply arrive back to back. Each read
  // must leave the next reply's bytes in the buffer.
  Send("Welcome to Brevault server!\n\nAffected rows: 1\nError: x\n" + big, 1000);
  ReplyReader reader(*client_);
  EXPECT_EQ(reader.ReadGreeting(), "Welcome to Brevault server!\n");
  EXPECT_EQ(reader.ReadReply(), "\nAffected rows: 1\n");
  EXPECT_EQ(reader.ReadReply(), "Error: x\n");
  Result<std::string> last = reader.ReadReply();
  ASSERT_TRUE(last.has_value());
  // EXPECT_TRUE on the comparison keeps a failure from printing both multi-megabyte strings.
  EXPECT_TRUE(*last == big);
  // Nothing is left and the writer's end is closed, so the next read gets zero bytes and reports
  // EOF.
  Result<std::string> after = reader.ReadReply();
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().Message(), "EOF");
}

TEST_F(ReplyReaderTest, ConnectionClosedMidReplyIsEof) {
  // Three-byte writes ending in a partial row: the greeting arrives whole, but the close comes
  // before any affected-rows line. ReadReply therefore fails with EOF instead of returning the
  // fragment.
  Send("Welcome to Brevault server!\nname\nAli", 3);
  ReplyReader reader(*client_);
  ASSERT_TRUE(reader.ReadGreeting().has_value());
  Result<std::string> reply = reader.ReadReply();
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().Message(), "EOF");
}

}  // namespace
}  // namespace brevault::client
