/*
 * Runs the sqlterm client as a child process and checks its exit status, standard output and
 * standard error exactly. Status 0 means every answer was a result, 1 means some statement got an
 * error, and 2 covers usage, file and connection failures. RunSqlterm spawns the client, writes
 * any input and closes standard input. The fixture starts a real server and uses sqlterm itself to
 * build database shop with table users holding rows 1 and 2, which later tests read back. One test
 * instead serves a single connection from a thread.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/messages.h"
#include "testutil/server_process.h"

namespace brevault::testutil {
namespace {

// status stays -1 when sqlterm could not be spawned or its wait gave no status.
struct SqltermRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs sqlterm with `args`, `input` on its standard input.
SqltermRun RunSqlterm(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                      std::string_view input = "") {
  Result<std::unique_ptr<ChildProcess>> child = ChildProcess::Spawn(BuildBinary("sqlterm"), args, cwd);
  EXPECT_TRUE(child.has_value());
  if (!child) return {};
  // Input is written only when there is some, but standard input is always closed, so sqlterm
  // never waits on it.
  if (!input.empty()) {
    EXPECT_TRUE((*child)->WriteStdin(input).has_value());
  }
  (*child)->CloseStdin();
  Result<int> status = (*child)->Wait(kTestWait);
  EXPECT_TRUE(status.has_value());
  return {status.value_or(-1), (*child)->Stdout(), (*child)->Stderr()};
}

// Expected plain output of SELECT * FROM users: tab-separated header and rows, with row 2's comma
// and quotes printed as they are, then a blank line and the affected-rows line.
constexpr std::string_view kUsers = "id\tname\n1\tAlice\n2\t中文, \"q\"\n\nAffected rows: 0\n";

// The real server on a free loopback port, with database shop holding table users.
class SqltermCommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The port is kept as text for -p and turned back into a number for the settings.
    port_ = std::to_string(FreeLoopbackPort());
    server_.emplace(LoopbackConfig(std::stoi(port_)));
    Status started = server_->Start();
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    // Two lines in one -c are two statements; the session keeps its database between them.
    SqltermRun setup = Run({"-c", "CREATE DATABASE shop", "-c", "USE shop\nCREATE TABLE users (id INT, name STRING)",
                            "-c", "INSERT INTO users VALUES (1, 'Alice'), (2, '中文, \"q\"')", "-c",
                            "SELECT * FROM users"});
    EXPECT_EQ(setup.status, 0) << setup.err;
    // Each -c result is followed by one blank line. The four results before kUsers come from
    // CREATE DATABASE, USE, CREATE TABLE and the two-row INSERT.
    EXPECT_EQ(setup.out, "\nAffected rows: 0\n\n\nAffected rows: 0\n\n\nAffected rows: 0\n\n\nAffected rows: 2\n\n" +
                             std::string(kUsers) + "\n");
    EXPECT_EQ(setup.err, "");
  }
  void TearDown() override {
    // Only a server that started is terminated, since SetUp may have stopped at its first
    // assertion.
    if (server_->Started()) {
      Result<int> status = server_->Terminate();
      ASSERT_TRUE(status.has_value()) << status.error().Message();
    }
  }

  // sqlterm pointed at the server with -p, then `args`.
  SqltermRun Run(std::vector<std::string> args, std::string_view input = "") {
    // Runs in the scratch directory, so relative -f paths such as q.sql are found there.
    args.insert(args.begin(), {"-p", port_});
    return RunSqlterm(scratch_.Path(), args, input);
  }

  std::string port_;
  std::optional<ServerProcess> server_;
  TempDir scratch_;
};

TEST_F(SqltermCommandLineTest, ExitStatusTellsWhetherEveryAnswerWasAResult) {
  SqltermRun failed = Run({"-c", "USE shop", "-c", "SELECT * FROM nosuch", "-c", "SELECT * FROM users"});
  // Without --stop-on-error the third statement still runs after the second fails, and the status
  // is 1.
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "\nAffected rows: 0\n\n" + std::string(kUsers) + "\n");
  EXPECT_EQ(failed.err, "-c:2: Error: table not found: nosuch\n");

  // --stop-on-error ends at the first; -q leaves out the affected-rows lines; -d uses first.
  SqltermRun stopped = Run({"-q", "-d", "shop", "--stop-on-error", "-c",
                            "SELECT name FROM users WHERE id = 1\nSELECT * FROM nosuch\nSELECT 1"});
  EXPECT_EQ(stopped.status, 1);
  EXPECT_EQ(stopped.out, "name\nAlice\n");
  EXPECT_EQ(stopped.err, "-c:2: Error: table not found: nosuch\n");
  SqltermRun no_database = Run({"-d", "nosuch", "-c", "SELECT 1"});
  EXPECT_EQ(no_database.status, 1);
  EXPECT_EQ(no_database.out, "");
  // A failing -d is reported under -d with number 0, before any -c runs.
  EXPECT_TRUE(no_database.err.starts_with("-d:0: Error: ")) << no_database.err;

  // Nothing listens on the port: the failure goes to standard error, nothing to standard output.
  const std::string closed_port = std::to_string(FreeLoopbackPort());
  SqltermRun refused = RunSqlterm(scratch_.Path(), {"-h", "127.0.0.1", "-p", closed_port, "-c", "SELECT 1"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.out, "");
  // A connection failure exits 2 and prints a two-line message naming the address tried.
  EXPECT_EQ(refused.err, "连接失败：dial tcp 127.0.0.1:" + closed_port +
                             ": connect: Connection refused\n请确保 Brevault 服务器正在运行 (127.0.0.1:" + closed_port + ")\n");
}

TEST_F(SqltermCommandLineTest, FilesInEveryFormat) {
  // Statements end with a line ending in ';' and may span lines; comment lines add nothing.
  std::ofstream(scratch_.Path() / "q.sql")
      << "USE shop;\n\n-- all of them\n  SELECT *\n FROM users WHERE id < 3;  \r\n"
         "SELECT id, name, id * 1.5 AS f, id > 3 AS b, name\nFROM users WHERE id > 2;\nSELECT * FROM nosuch;\n";
  // Adds row 3 with a NULL name and row 4 whose name is the text <nil>, so each format shows
  // whether it tells them apart.
  ASSERT_EQ(Run({"-c", "USE shop\nINSERT INTO users VALUES (3, NULL), (4, '<nil>')"}).status, 0);
  struct Case {
    std::string format;
    std::string out;
  };
  // CSV leaves NULL empty and doubles inner quotes. --json writes null, escapes < and >, and
  // renames the second name column to name_2. --json-strings quotes every value, shows NULL as
  // <nil> like the text, and prints 6.0 as 6. In --table, the two Chinese characters count as two
  // columns each, so the 7-character name fills its 9-column field exactly.
  const Case cases[] = {
      {"--csv", "id,name\n1,Alice\n2,\"中文, \"\"q\"\"\"\nid,name,f,b,name\n3,,4.5,false,\n4,<nil>,6.0,true,<nil>\n"},
      {"--json",
       "{\"id\":1,\"name\":\"Alice\"}\n{\"id\":2,\"name\":\"中文, \\\"q\\\"\"}\n"
       "{\"id\":3,\"name\":null,\"f\":4.5,\"b\":false,\"name_2\":null}\n"
       "{\"id\":4,\"name\":\"\\u003cnil\\u003e\",\"f\":6.0,\"b\":true,\"name_2\":\"\\u003cnil\\u003e\"}\n"},
      {"--json-strings",
       "{\"id\":\"1\",\"name\":\"Alice\"}\n{\"id\":\"2\",\"name\":\"中文, \\\"q\\\"\"}\n"
       "{\"id\":\"3\",\"name\":\"\\u003cnil\\u003e\",\"f\":\"4.5\",\"b\":\"false\",\"name\":\"\\u003cnil\\u003e\"}\n"
       "{\"id\":\"4\",\"name\":\"\\u003cnil\\u003e\",\"f\":\"6\",\"b\":\"true\",\"name\":\"\\u003cnil\\u003e\"}\n"},
      {"--table",
       "Affected rows: 0\n"
       "+----+-----------+\n"
       "| id | name      |\n"
       "+----+-----------+\n"
       "| 1  | Alice     |\n"
       "| 2  | 中文, \"q\" |\n"
       "+----+-----------+\n"
       "(2 行)\n"
       "+----+-------+-----+-------+-------+\n"
       "| id | name  | f   | b     | name  |\n"
       "+----+-------+-----+-------+-------+\n"
       "| 3  |       | 4.5 | false |       |\n"
       "| 4  | <nil> | 6.0 | true  | <nil> |\n"
       "+----+-------+-----+-------+-------+\n"
       "(2 行)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    SqltermRun run = Run({c.format, "-f", "q.sql", "-c", "SELECT * FROM gone"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "q.sql:8: Error: table not found: nosuch\n-c:1: Error: table not found: gone\n");
  }

  // With -f -, statements are read from standard input, and the last one needs no ';' before the
  // end of input.
  SqltermRun from_stdin = Run({"--csv", "-f", "-"}, "USE shop;\nSELECT name FROM users WHERE id < 3\n");
  EXPECT_EQ(from_stdin.status, 0);
  EXPECT_EQ(from_stdin.out, "name\nAlice\n\"中文, \"\"q\"\"\"\n");

  SqltermRun missing = Run({"-f", "nosuch.sql"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.out, "");
  // An unreadable file exits 2 before any statement runs.
  EXPECT_EQ(missing.err, "sqlterm: 无法读取文件 nosuch.sql: No such file or directory\n");
}

// Options without -c or -f keep the read loop, the banner and the welcome (naming the
// address used); \x and \timing are the client's own words there.
TEST_F(SqltermCommandLineTest, ReadLoopWithOptions) {
  // \x turns vertical display on and off, and \q ends the loop with status 0. Each reply follows a
  // brevault> prompt.
  SqltermRun run = Run({"-h", "127.0.0.1", "--table"}, "USE shop\n\\x\nSELECT * FROM users\n\\x\n\\q\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, std::string(client::kBanner) + "✓ 成功连接到 Brevault 服务器 (127.0.0.1:" + port_ + ")" +
                         std::string(client::kWelcomeBody) +
                         "brevault> Affected rows: 0\n"
                         "brevault> 竖排显示已开启。\n"
                         "brevault> -[ RECORD 1 ]-\nid   | 1\nname | Alice\n-[ RECORD 2 ]-\nid   | 2\nname | 中文, \"q\"\n"
                         "brevault> 竖排显示已关闭。\n"
                         "brevault> 再见！\n");

  SqltermRun timed = Run({}, "\\timing\nSELECT 1\n");
  EXPECT_TRUE(timed.out.find("brevault> 计时已开启。\nbrevault> ") != std::string::npos) << timed.out;
  EXPECT_TRUE(timed.out.find("\n耗时：") != std::string::npos) << timed.out;
  EXPECT_TRUE(timed.out.ends_with(" ms\nbrevault> 再见！\n")) << timed.out;
}

TEST(SqltermUsageTest, HelpAndWrongOptions) {
  TempDir scratch;
  SqltermRun help = RunSqlterm(scratch.Path(), {"--help"});
  EXPECT_EQ(help.status, 0);
  // Help and version text go to standard output with status 0.
  EXPECT_EQ(help.out, client::kUsage);

  SqltermRun version = RunSqlterm(scratch.Path(), {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, client::kVersion);

  SqltermRun wrong = RunSqlterm(scratch.Path(), {"--bogus"});
  EXPECT_EQ(wrong.status, 2);
  EXPECT_EQ(wrong.out, "");
  EXPECT_EQ(wrong.err, "sqlterm: 未知选项: --bogus\n请使用 sqlterm --help 查看用法。\n");
}

// A server that greets, takes one request and hangs up: the script stops there, status 2.
TEST(SqltermScriptTest, LostConnectionEndsTheScript) {
  // SOCK_CLOEXEC keeps the listening socket out of the spawned sqlterm.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname then reads back.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  // Greets, reads one request up to its newline, answers it and closes.
  std::thread server([listener] {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    std::string_view greeting = "Welcome to Brevault server!\n";
    (void)!::write(fd, greeting.data(), greeting.size());
    std::string request;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') request += c;
    std::string reply = request == "SELECT 1" ? "one\n1\n\nAffected rows: 0\n" : "Error: unexpected\n";
    (void)!::write(fd, reply.data(), reply.size());
    ::close(fd);
  });
  TempDir scratch;
  SqltermRun run = RunSqlterm(scratch.Path(), {"-p", std::to_string(ntohs(address.sin_port)), "-c",
                                               "SELECT 1", "-c", "SELECT 2", "-c", "SELECT 3"});
  // Joined before the listener is closed, since the thread accepts on it.
  server.join();
  ::close(listener);
  // The second -c fails on the closed connection, so the status is 2 and the third never runs.
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "one\n1\n\nAffected rows: 0\n\n");
  // The second request meets the closed connection on sending or on reading (as the end
  // of the stream, or as a reset when it arrived after the close).
  EXPECT_TRUE(run.err.starts_with("错误：读取响应失败：") || run.err.starts_with("错误：发送 SQL 失败：")) << run.err;
  // Standard error holds exactly one line.
  EXPECT_TRUE(run.err.ends_with("\n") && run.err.find('\n') == run.err.size() - 1) << run.err;
}

}  // namespace
}  // namespace brevault::testutil
