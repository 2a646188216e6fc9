/*
 * Tests the interactive loop by running Repl against a scripted LineSource and a fake
 * StatementSender. The LineSource writes each prompt into the same stream Repl prints to, so the
 * stream reads like a terminal transcript, and the fake sender records every statement it is
 * given. Most tests compare both the transcript and the list of sent statements exactly. The tests
 * cover client-side words, timing, vertical output, typed reply formats, statements that span
 * lines and reconnecting after a lost connection. The last tests check TrimSpace and reading lines
 * from a pipe through FdLineSource.
 */
#include "client/repl.h"

#include <unistd.h>

#include <deque>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/messages.h"

namespace brevault::client {
namespace {

// Replays scripted input lines; writes each prompt to the transcript like a terminal.
class ScriptedInput : public LineSource {
 public:
  // Each queued entry is an input error, a line, or an empty optional that stands for end of
  // input.
  ScriptedInput(std::ostream& out, std::deque<Result<std::optional<std::string>>> lines)
      : out_(out), lines_(std::move(lines)) {}
  Result<std::optional<std::string>> ReadLine(std::string_view prompt) override {
    out_ << prompt;
    // When the script runs out, the prompt is still written before end of input is reported, so a
    // transcript ends with a prompt and then the farewell text.
    if (lines_.empty()) return std::nullopt;
    auto line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }

 private:
  std::ostream& out_;
  std::deque<Result<std::optional<std::string>>> lines_;
};

// Records statements; answers from a table, "\nAffected rows: 0\n" for anything else.
class FakeSender : public StatementSender {
 public:
  Result<std::string> SendSQL(std::string_view statement) override {
    sent.emplace_back(statement);
    auto it = answers.find(std::string(statement));
    // An unknown statement gets a successful result without columns, so in raw mode it prints as
    // this text plus the "\n" Repl adds.
    if (it == answers.end()) return std::string("\nAffected rows: 0\n");
    return it->second;
  }
  std::vector<std::string> sent;
  std::map<std::string, Result<std::string>> answers;
};

// Every entry is a successful line; tests that need an input error or an explicit end build their
// deque by hand.
std::deque<Result<std::optional<std::string>>> Lines(std::initializer_list<std::string> lines) {
  std::deque<Result<std::optional<std::string>>> out;
  for (const std::string& line : lines) out.emplace_back(std::optional<std::string>(line));
  return out;
}

TEST(ReplTest, TranscriptByteForByte) {
  std::ostringstream out;
  FakeSender sender;
  sender.answers.emplace("SHOW DATABASES;", std::string("Databases\nshop\n\nAffected rows: 0\n"));
  sender.answers.emplace("\\help", IoError("读取响应失败：EOF"));
  sender.answers.emplace("??", std::string("Error: SQL parse error: unexpected ?\n"));
  // The whitespace-only line gives a bare prompt and sends nothing. "help" prints kHelp locally,
  // while "\\help" goes to the server. The ideographic space and no-break space around the last
  // "quit" are trimmed away, so it still ends the loop.
  ScriptedInput input(out, Lines({" \t \n", "help\n", "SHOW DATABASES;\r\n", "\\help\n", "??\n",
                                  "\u3000quit\u00a0\n"}));
  Repl(sender, input, out).Run();

  std::string expected;
  expected += "brevault> brevault> ";
  expected += kHelp;
  // A raw answer is printed unchanged and followed by one extra "\n".
  expected += "brevault> Databases\nshop\n\nAffected rows: 0\n\n";
  // A failed send prints the error text after a prefix, with no extra blank line.
  expected += "brevault> 错误：读取响应失败：EOF\n";
  // An "Error:" reply still counts as a raw answer, so it also gets the extra "\n".
  expected += "brevault> Error: SQL parse error: unexpected ?\n\n";
  expected += "brevault> 再见！\n";
  EXPECT_EQ(out.str(), expected);
  // Statements arrive trimmed of surrounding space and line ends, and only lines the client does
  // not handle itself are listed.
  EXPECT_EQ(sender.sent, (std::vector<std::string>{"SHOW DATABASES;", "\\help", "??"}));
}

TEST(ReplTest, ClientWordsAreWholeTrimmedAndCaseSensitive) {
  struct Case {
    std::string line;
    bool sent;    // went to the server
    bool leaves;  // ended the loop
  };
  const Case cases[] = {
      {"\\q\n", false, true},     {"quit\n", false, true},   {"exit\n", false, true},
      {"  quit \t\n", false, true}, {"QUIT\n", true, false}, {"quit;\n", true, false},
      {"\\quit\n", true, false},  {"?\n", false, false},     {" ? \n", false, false},
      {"\\h\n", false, false},    {"??\n", true, false},     {"\t \r\n", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::ostringstream out;
    FakeSender sender;
    // The trailing "after" line is read only when the case does not leave, which is how the cases
    // tell leaving apart from staying.
    ScriptedInput input(out, Lines({c.line, "after\n"}));
    Repl(sender, input, out).Run();
    std::vector<std::string> expected_sent;
    if (c.sent) expected_sent.push_back(std::string(TrimSpace(c.line)));
    if (!c.leaves) expected_sent.push_back("after");
    EXPECT_EQ(sender.sent, expected_sent);
    // Leaving by a word and leaving at end of input both finish with the same farewell text.
    EXPECT_TRUE(out.str().ends_with("再见！\n"));
  }
}

TEST(ReplTest, EndOfInputEndsLikeQuit) {
  std::ostringstream out;
  FakeSender sender;
  ScriptedInput input(out, Lines({"SELECT 1\n"}));
  Repl(sender, input, out).Run();
  // After "SELECT 1" is answered, the next read finds no input, and Repl prints the farewell just
  // as it does for quit.
  EXPECT_EQ(out.str(), "brevault> \nAffected rows: 0\n\nbrevault> 再见！\n");
}

TEST(ReplTest, InputFailureIsReportedAndPromptsAgain) {
  std::ostringstream out;
  FakeSender sender;
  std::deque<Result<std::optional<std::string>>> lines;
  lines.emplace_back(IoError("Input/output error"));
  lines.emplace_back(std::optional<std::string>("\\q\n"));
  ScriptedInput input(out, std::move(lines));
  Repl(sender, input, out).Run();
  // A failed read is reported and Repl prompts again, so the following "\q" is still read.
  EXPECT_EQ(out.str(), "brevault> 读取输入失败: Input/output error\nbrevault> 再见！\n");
}

TEST(ReplTest, InputThatKeepsFailingEndsTheClient) {
  std::ostringstream out;
  FakeSender sender;
  std::deque<Result<std::optional<std::string>>> lines;
  // Each failure adds about fifty bytes of prompt and message, so all ten would pass the 400-byte
  // bound. The farewell follows the last message with no prompt before it, which shows Repl
  // stopped after repeated failures rather than at end of input.
  for (int i = 0; i < 10; ++i) lines.emplace_back(IoError("Bad file descriptor"));
  ScriptedInput input(out, std::move(lines));
  Repl(sender, input, out).Run();
  EXPECT_TRUE(out.str().ends_with("读取输入失败: Bad file descriptor\n再见！\n")) << out.str();
  EXPECT_LT(out.str().size(), 400u);
}

TEST(ReplTest, TimingAndVerticalAreOwnWordsOnlyWhenAskedFor) {
  const std::string rows = "id\tname\n1\tAlice\n\nAffected rows: 0\n";
  for (bool own_words : {false, true}) {
    SCOPED_TRACE(own_words);
    std::ostringstream out;
    FakeSender sender;
    sender.answers.emplace("SELECT", rows);
    // " \\x " with surrounding spaces is still a client word once it is trimmed.
    ScriptedInput input(out, Lines({"\\timing\n", " \\x \n", "SELECT\n", "\\x\n", "\\timing\n", "SELECT\n"}));
    // Each reading of the clock is 1.25 ms after the one before.
    auto tick = std::make_shared<int>(0);
    // Each clock reading returns tick×1250 µs and then increments tick. Two readings around a
    // statement therefore differ by 1250 µs, which prints as "1.250 ms".
    ReplSettings settings{.format = ReplyFormat::ReplyFormatRaw, .own_words = own_words, .now = [tick] {
                            return std::chrono::steady_clock::time_point(std::chrono::microseconds(1250 * (*tick)++));
                          }};
    Repl(sender, input, out, settings).Run();
    if (!own_words) {
      // With own_words off, \timing and \x are not client words and are sent like any statement.
      EXPECT_EQ(sender.sent, (std::vector<std::string>{"\\timing", "\\x", "SELECT", "\\x", "\\timing", "SELECT"}));
      continue;
    }
    EXPECT_EQ(sender.sent, (std::vector<std::string>{"SELECT", "SELECT"}));
    // Vertical mode pads "id" to the four columns of "name". Only the first SELECT is timed,
    // because timing is turned off before the second one, which prints in the plain raw form.
    EXPECT_EQ(out.str(),
              "brevault> 计时已开启。\n"
              "brevault> 竖排显示已开启。\n"
              "brevault> -[ RECORD 1 ]-\nid   | 1\nname | Alice\n\nAffected rows: 0\n\n耗时：1.250 ms\n"
              "brevault> 竖排显示已关闭。\n"
              "brevault> 计时已关闭。\n"
              "brevault> " + rows + "\n"
              "brevault> 再见！\n");
  }
}

TEST(ReplTest, AnswersInTheChosenFormatAndFailuresStayTheSame) {
  std::ostringstream out;
  FakeSender sender;
  sender.answers.emplace("q", std::string("[\"a,b\"]\n[\"Int64\"]\n[1]\n[null]\n\nAffected rows: 0\n"));
  sender.answers.emplace("bad", std::string("Error: no\n"));
  sender.answers.emplace("gone", IoError("读取响应失败：EOF"));
  ScriptedInput input(out, Lines({"q\n", "bad\n", "gone\n", "\\timing\n"}));
  Repl(sender, input, out, ReplSettings{.format = ReplyFormat::ReplyFormatCsv, .own_words = false, .now = {}}).Run();
  EXPECT_EQ(out.str(), "brevault> \"a,b\"\n1\n\nbrevault> Error: no\nbrevault> 错误：读取响应失败：EOF\n"
                       "brevault> brevault> 再见！\n");  // a result without columns has no CSV rows
  // Typed replies are asked for once, before the first statement.
  EXPECT_EQ(sender.sent, (std::vector<std::string>{std::string(kJsonRepliesRequest), "q", "bad", "gone", "\\timing"}));
}

TEST(ReplTest, StatementsSpanLinesAtATerminal) {
  std::ostringstream out;
  FakeSender sender;
  // Lines gather until one ends in ";". The "-- the key" line is dropped, and "\q" inside an open
  // statement is plain text. The ";" inside quotes does not end a statement, and "exit;" leaves,
  // so "never" is never read.
  ScriptedInput input(out, Lines({"CREATE TABLE t (\n", "  -- the key\n", "  id INT,\n", "  \\q\n", ");\n",
                                  "\\pset format table\n", "\\pset null ∅\n", "SELECT\n", "'a;b';\n",
                                  "\\pset format raw\n", "SELECT 2;\n", "exit;\n", "never\n"}));
  sender.answers.emplace("SELECT 'a;b';", std::string("[\"x\"]\n[\"Any\"]\n[null]\n\nAffected rows: 0\n"));
  sender.answers.emplace("SELECT 2;", std::string("x\n2\n\nAffected rows: 0\n"));
  ReplSettings settings{.format = ReplyFormat::ReplyFormatRaw, .own_words = true, .now = {}, .multi_line = true};
  Repl(sender, input, out, settings).Run();
  // Changing the format to table asks the server for json replies, and changing back to raw asks
  // for text replies again.
  EXPECT_EQ(sender.sent, (std::vector<std::string>{"CREATE TABLE t ( id INT, \\q );", std::string(kJsonRepliesRequest),
                                                   "SELECT 'a;b';", std::string(kTextRepliesRequest), "SELECT 2;"}));
  // Each continuation line gets the indented "->" prompt. The table shows the NULL cell as the
  // chosen "∅" and ends with the row-count line.
  EXPECT_EQ(out.str(),
            "brevault>        ->        ->        ->        -> \nAffected rows: 0\n\n"
            "brevault> 输出格式为 table。\n"
            "brevault> NULL 显示为 \"∅\"。\n"
            "brevault>        -> +---+\n| x |\n+---+\n| ∅ |\n+---+\n(1 行)\n"
            "brevault> 输出格式为 raw。\n"
            "brevault> x\n2\n\nAffected rows: 0\n\n"
            "brevault> 再见！\n");
}

TEST(ReplTest, DescribeWordsStandForStatements) {
  std::ostringstream out;
  FakeSender sender;
  ScriptedInput input(out, Lines({"\\d\n", "\\d users\n", "\\dt\n", "\\dv\n", "\\df\n", "\\l\n", "\\c shop\n",
                                  "\\pset bogus\n"}));
  Repl(sender, input, out, ReplSettings{.format = ReplyFormat::ReplyFormatRaw, .own_words = true, .now = {}}).Run();
  // "\d" alone expands to two statements. "\d users" becomes DESCRIBE, and "\c shop" becomes USE.
  EXPECT_EQ(sender.sent, (std::vector<std::string>{"SHOW TABLES", "SHOW VIEWS", "DESCRIBE users", "SHOW TABLES",
                                                   "SHOW VIEWS", "SHOW FUNCTIONS", "SHOW DATABASES", "USE shop"}));
  // An unknown \pset option prints kPsetUsage and sends nothing.
  EXPECT_TRUE(out.str().ends_with(std::string(kPsetUsage) + "brevault> 再见！\n")) << out.str();
}

// A sender whose connection breaks on demand and that counts its reconnects.
class BreakingSender : public FakeSender {
 public:
  // While broken, each statement is recorded with a "(lost) " mark and fails as a dropped
  // connection would.
  Result<std::string> SendSQL(std::string_view statement) override {
    if (broken) {
      sent.emplace_back("(lost) " + std::string(statement));
      return IoError("读取响应失败：EOF");
    }
    return FakeSender::SendSQL(statement);
  }
  // A successful reconnect clears the break and leaves a "(reconnected)" mark, so the test can see
  // where it happened in the sent list.
  Status Reconnect() override {
    if (!can_reconnect) return IoError("connection refused");
    broken = false;
    sent.emplace_back("(reconnected)");
    return OkStatus();
  }
  bool broken = false;
  bool can_reconnect = true;
};

TEST(ReplTest, ALostServerIsReconnectedOnceIntoTheSameDatabase) {
  for (bool can_reconnect : {true, false}) {
    SCOPED_TRACE(can_reconnect);
    std::ostringstream out;
    BreakingSender sender;
    sender.can_reconnect = can_reconnect;
    // The input breaks the connection after USE, as a server restart would.
    class Input : public ScriptedInput {
     public:
      Input(std::ostream& out, BreakingSender& sender)
          : ScriptedInput(out, Lines({"USE shop\n", "SELECT 1\n"})), sender_(sender) {}
      Result<std::optional<std::string>> ReadLine(std::string_view prompt) override {
        // The counter rises before each read, so the connection breaks just before "SELECT 1" is
        // handed to Repl.
        if (++lines_ == 2) sender_.broken = true;
        return ScriptedInput::ReadLine(prompt);
      }

     private:
      BreakingSender& sender_;
      int lines_ = 0;
    } input(out, sender);
    ReplSettings settings{.format = ReplyFormat::ReplyFormatRaw, .own_words = true, .now = {}};
    // With reconnect on, a failed send triggers one reconnect. The last USE is replayed before the
    // statement is sent again, and kReconnected is printed before the answer.
    settings.reconnect = true;
    Repl(sender, input, out, settings).Run();
    if (can_reconnect) {
      EXPECT_EQ(sender.sent, (std::vector<std::string>{"USE shop", "(lost) SELECT 1", "(reconnected)", "USE shop",
                                                       "SELECT 1"}));
      EXPECT_EQ(out.str(), "brevault> \nAffected rows: 0\n\nbrevault> " + std::string(kReconnected) +
                               "\nAffected rows: 0\n\nbrevault> 再见！\n");
    } else {
      // When reconnecting fails, the statement is not retried and the original send error is
      // printed.
      EXPECT_EQ(sender.sent, (std::vector<std::string>{"USE shop", "(lost) SELECT 1"}));
      EXPECT_EQ(out.str(), "brevault> \nAffected rows: 0\n\nbrevault> 错误：读取响应失败：EOF\nbrevault> 再见！\n");
    }
  }
}

// The texts that name the server address read as the fixed ones for the default address.
TEST(MessagesTest, DefaultAddressTexts) {
  // The lead text, the default address in parentheses and the body together must equal the fixed
  // welcome text.
  EXPECT_EQ(std::string(kWelcomeLead) + "(localhost:9000)" + std::string(kWelcomeBody), kWelcome);
  EXPECT_EQ(std::string(kConnectHintLead) + "(localhost:9000)\n", "请确保 Brevault 服务器正在运行 (localhost:9000)\n");
}

TEST(TrimSpaceTest, TrimsAsciiAndUnicodeSpaceOnly) {
  struct Case {
    std::string_view in, out;
  };
  // Both ASCII and Unicode white space (no-break, em space, ideographic space, paragraph
  // separator) are trimmed. A zero-width space and invalid UTF-8 bytes are kept as they are.
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  SELECT 1; \r\n", "SELECT 1;"},
      {"\u00a0\u2003SELECT\u3000\u2029", "SELECT"},
      {"a b", "a b"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
      {"\xff x \xc2", "\xff x \xc2"},      // invalid bytes stay
      {"中文 ", "中文"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimSpace(c.in), c.out);
  }
}

TEST(FdLineSourceTest, LinesOfAnyLengthAndAnUnterminatedLastLine) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The 10000-byte line checks that a line is not cut at some buffer size.
  const std::string long_line = std::string(10000, 'x') + "\n";
  // The writer closes its end after writing everything, which lets the reader see end of input
  // after the unterminated "tail".
  std::thread writer([&] {
    std::string all = "a\n" + long_line + "\r\ntail";
    ASSERT_EQ(::write(fds[1], all.data(), all.size()), static_cast<ssize_t>(all.size()));
    ::close(fds[1]);
  });
  std::ostringstream out;
  FdLineSource source(fds[0], out);
  std::vector<std::string> lines;
  for (;;) {
    Result<std::optional<std::string>> line = source.ReadLine("> ");
    ASSERT_TRUE(line.has_value());
    if (!line->has_value()) break;
    lines.push_back(**line);
  }
  writer.join();
  ::close(fds[0]);
  // Lines keep their own line ends, the "\r\n" after the long line comes back as a line of its
  // own, and a last line without "\n" is still returned.
  EXPECT_EQ(lines, (std::vector<std::string>{"a\n", long_line, "\r\n", "tail"}));
  // There are five prompts: one for each of the four lines and one for the read that finds end of
  // input.
  EXPECT_EQ(out.str(), "> > > > > ");
}

}  // namespace
}  // namespace brevault::client
