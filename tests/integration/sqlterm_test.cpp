#include <string>

#include <gtest/gtest.h>

#include "client/messages.h"
#include "testutil/server_process.h"

namespace brevault::testutil {
namespace {

constexpr int kFixedPort = 9000;  // where sqlterm always connects, and the default port

// Runs sqlterm with `input` on its standard input; returns its exit status and output.
struct SqltermRun {
  int status = -1;
  std::string out;
};
SqltermRun RunSqlterm(const std::filesystem::path& cwd, std::string_view input) {
  Result<std::unique_ptr<ChildProcess>> child = ChildProcess::Spawn(BuildBinary("sqlterm"), {}, cwd);
  EXPECT_TRUE(child.has_value());
  if (!child) return {};
  EXPECT_TRUE((*child)->WriteStdin(input).has_value());
  (*child)->CloseStdin();
  Result<int> status = (*child)->Wait(kTestWait);
  EXPECT_TRUE(status.has_value());
  return {status.value_or(-1), (*child)->Stdout()};
}

std::string Opening() { return std::string(client::kBanner) + std::string(client::kWelcome); }

// Everything that needs port 9000 is in this one test, so that it never races itself.
// It runs only when nothing else holds the port.
TEST(SqltermTest, AgainstARealServerOnTheFixedPort) {
  if (PortInUse(kFixedPort)) GTEST_SKIP() << "port 9000 is in use";
  TempDir scratch;

  {
    // Without a settings file every setting is a default: the server listens on
    // 0.0.0.0:9000.
    ServerProcess defaults(std::nullopt);
    Status started = defaults.Start();
    if (!started && PortInUse(kFixedPort)) GTEST_SKIP() << "port 9000 was taken meanwhile";
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    EXPECT_TRUE(defaults.Process().WaitForStdout("Listening on 0.0.0.0:9000\n", kTestWait));
    EXPECT_TRUE(defaults.Process().WaitForStdout("Brevault server listening on 0.0.0.0:9000\n", kTestWait));
    Result<TcpClient> client = defaults.Connect(kFixedPort);
    ASSERT_TRUE(client.has_value());
    EXPECT_EQ(client->ReadLine(), "Welcome to Brevault server!\n");
    Result<int> status = defaults.Terminate();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
  }

  // No server: the banner, the two failure lines, status 1.
  SqltermRun refused = RunSqlterm(scratch.Path(), "SELECT 1\n");
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.out.starts_with(std::string(client::kBanner) + "连接失败：dial tcp localhost:9000: "))
      << refused.out;
  EXPECT_TRUE(refused.out.ends_with("\n请确保 Brevault 服务器正在运行 (localhost:9000)\n")) << refused.out;

  // A port the server cannot use falls back to 9000; the start-up line shows the file's number.
  ServerProcess server(R"({"server": {"host": "127.0.0.1", "port": 0}})");
  Status started = server.Start();
  if (!started && PortInUse(kFixedPort)) GTEST_SKIP() << "port 9000 was taken meanwhile";
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  EXPECT_TRUE(server.Process().WaitForStdout("Listening on 127.0.0.1:0\n", kTestWait));
  EXPECT_TRUE(server.Process().WaitForStdout("Brevault server listening on 127.0.0.1:9000\n", kTestWait));

  Result<TcpClient> direct = server.Connect(kFixedPort);
  ASSERT_TRUE(direct.has_value());
  ASSERT_TRUE(direct->ReadLine().has_value());
  const std::string show = direct->Ask("SHOW DATABASES").value_or("?");
  const std::string select = direct->Ask("SELECT 1;").value_or("?");

  // A whole session, byte for byte: blank line, help, a statement, quit.
  SqltermRun session = RunSqlterm(scratch.Path(), " \t \nhelp\n  SHOW DATABASES \r\n\\q\nSELECT 1;\n");
  EXPECT_EQ(session.status, 0);
  EXPECT_EQ(session.out, Opening() + "brevault> brevault> " + std::string(client::kHelp) + "brevault> " + show +
                            "\nbrevault> 再见！\n");

  // End of input without a quit word ends the client the same way; a last line without a
  // newline is still sent.
  SqltermRun eof = RunSqlterm(scratch.Path(), "SELECT 1;");
  EXPECT_EQ(eof.status, 0);
  EXPECT_EQ(eof.out, Opening() + "brevault> " + select + "\nbrevault> 再见！\n");

  // The server goes away under a connected client: each request reports the failure,
  // and \q still ends the client normally.
  Result<std::unique_ptr<ChildProcess>> client = ChildProcess::Spawn(BuildBinary("sqlterm"), {}, scratch.Path());
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE((*client)->WaitForStdout(Opening() + "brevault> ", kTestWait));
  Result<int> server_status = server.Terminate();
  ASSERT_TRUE(server_status.has_value());
  EXPECT_EQ(*server_status, 0);
  ASSERT_TRUE((*client)->WriteStdin("SHOW DATABASES\n\\q\n").has_value());
  (*client)->CloseStdin();
  Result<int> client_status = (*client)->Wait(kTestWait);
  ASSERT_TRUE(client_status.has_value());
  EXPECT_EQ(*client_status, 0);
  const std::string after = (*client)->Stdout().substr(Opening().size());
  EXPECT_TRUE(after == "brevault> 错误：读取响应失败：EOF\nbrevault> 再见！\n" ||
              after.starts_with("brevault> 错误：发送 SQL 失败："))
      << after;
  EXPECT_TRUE(after.ends_with("brevault> 再见！\n")) << after;
}

}  // namespace
}  // namespace brevault::testutil
