#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testutil/server_process.h"

namespace brevault::testutil {
namespace {

constexpr std::string_view kPrompt = "brevault> ";
constexpr std::string_view kUp = "\x1b[A";
constexpr std::string_view kLeft = "\x1b[D";

// sqlterm on a pseudo-terminal, as a person at a terminal would run it, with HOME set to
// `home`. The test types with Type and waits for output with Expect; a terminal shows
// "\n" as "\r\n".
class TerminalSqlterm {
 public:
  TerminalSqlterm(const std::filesystem::path& home, const std::vector<std::string>& args) {
    // Everything the child needs is built before forking: the test process has threads.
    const std::string binary = BuildBinary("sqlterm");
    std::vector<std::string> env_text = {"HOME=" + home.string(), "TERM=xterm", "LANG=C.UTF-8", "LC_ALL=C.UTF-8",
                                         "PATH=/usr/bin:/bin"};
    std::vector<char*> argv = {const_cast<char*>(binary.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    winsize size{};
    size.ws_row = 40;
    size.ws_col = 120;
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      ::execve(binary.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~TerminalSqlterm() {
    if (master_ >= 0) ::close(master_);
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool Started() const { return pid_ > 0 && master_ >= 0; }

  void Type(std::string_view keys) {
    while (!keys.empty()) {
      ssize_t n = ::write(master_, keys.data(), keys.size());
      if (n <= 0) return;
      keys.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Waits until `text` appears after what earlier Expect calls consumed, and consumes
  // through it. False when sqlterm ends or `wait` passes first.
  bool Expect(std::string_view text, std::chrono::milliseconds wait = kTestWait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (std::size_t at = screen_.find(text, consumed_); at != std::string::npos) {
        consumed_ = at + text.size();
        return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readSome(static_cast<int>(left.count()))) return false;
    }
  }

  // Waits for the next prompt and then for the line editor to take the terminal out of
  // line mode: the prompt can show a moment earlier, and keys typed in between would be
  // taken by the terminal's own line discipline (Ctrl-D as end of input, Ctrl-R as reprint).
  bool ExpectPrompt(std::string_view prompt = kPrompt, std::chrono::milliseconds wait = kTestWait) {
    if (!Expect(prompt, wait)) return false;
    auto deadline = std::chrono::steady_clock::now() + kTestWait;
    while (std::chrono::steady_clock::now() < deadline) {
      termios mode{};
      // On Linux the terminal settings read through the master side are the terminal's.
      if (::tcgetattr(master_, &mode) != 0) return false;
      if ((mode.c_lflag & ICANON) == 0) return true;
      readSome(10);
    }
    return false;
  }

  // Reads to the end of the output and returns the exit status.
  int Finish() {
    while (readSome(static_cast<int>(std::chrono::milliseconds(kTestWait).count()))) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Everything sqlterm wrote, for failure messages.
  const std::string& Screen() const { return screen_; }

 private:
  // False at the end of the output (the terminal reports EIO once sqlterm has ended) or
  // when nothing arrives within `timeout_ms`.
  bool readSome(int timeout_ms) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char chunk[4096];
    ssize_t n = ::read(master_, chunk, sizeof chunk);
    if (n <= 0) return false;
    screen_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  bool reaped_ = false;
  std::string screen_;
  std::size_t consumed_ = 0;
};

std::string ReadFile(const std::filesystem::path& path) {
  std::ostringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

// Each step types only once the prompt is back, as a person would: line editing is on
// only while sqlterm waits for a line.
TEST(SqltermTerminalTest, LineEditingCompletionAndHistoryAcrossRuns) {
  const int port = FreeLoopbackPort();
  ServerProcess server(LoopbackConfig(port));
  Status started = server.Start();
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  TempDir home;
  const std::vector<std::string> args = {"-p", std::to_string(port)};

  {
    TerminalSqlterm term(home.Path(), args);
    ASSERT_TRUE(term.Started());
    ASSERT_TRUE(term.Expect("欢迎使用 Brevault！")) << term.Screen();
    ASSERT_TRUE(term.ExpectPrompt()) << term.Screen();

    term.Type("SELECT 'first' AS tag;\r");
    ASSERT_TRUE(term.Expect("tag\r\nfirst\r\n")) << term.Screen();
    ASSERT_TRUE(term.ExpectPrompt()) << term.Screen();
    // Up brings the line back; Enter sends it again.
    term.Type(kUp);
    term.Type("\r");
    ASSERT_TRUE(term.Expect("tag\r\nfirst\r\n")) << term.Screen();
    ASSERT_TRUE(term.ExpectPrompt()) << term.Screen();

    // Tab completes keywords and the names the server lists.
    term.Type("CREATE DATABASE ptyshop;\r");
    ASSERT_TRUE(term.Expect("Affected rows: 0")) << term.Screen();
    ASSERT_TRUE(term.ExpectPrompt()) << term.Screen();
    term.Type("SEL\t'k2' AS t2;\r");
    ASSERT_TRUE(term.Expect("t2\r\nk2\r\n")) << term.Screen();
    ASSERT_TRUE(term.ExpectPrompt()) << term.Screen();
    term.Type("USE ptys\t;\r");
    ASSERT_TRUE(term.Expect("Affected rows: 0")) << term.Screen();
    ASSERT_TRUE(term.ExpectPrompt()) << term.Screen();
    // Names that fit the place: a table after FROM, its column after WHERE.
    term.Type("CREATE TABLE orders (amount INT, id INT);\r");
    ASSERT_TRUE(term.ExpectPrompt()) << term.Screen();
    term.Type("INSERT INTO orders VALUES (42, 1);\r");
    ASSERT_TRUE(term.ExpectPrompt()) << term.Screen();
    term.Type("SELECT id FROM ord\t WHERE amo\t = 42;\r");
    ASSERT_TRUE(term.Expect("id\r\n1\r\n")) << term.Screen();
    ASSERT_TRUE(term.ExpectPrompt()) << term.Screen();
    // ... also when the table was named on an earlier line of the statement.
    term.Type("SELECT id AS second FROM orders\r");
    ASSERT_TRUE(term.ExpectPrompt("       -> ")) << term.Screen();
    term.Type("WHERE amo\t = 42;\r");
    ASSERT_TRUE(term.Expect("second\r\n1\r\n")) << term.Screen();
    ASSERT_TRUE(term.ExpectPrompt()) << term.Screen();

    // A Chinese character is one step for the cursor: eight steps left from the end of
    // "SELECT '文' AS k;" land before 文.
    term.Type("SELECT '文' AS k;");
    for (int i = 0; i < 8; ++i) term.Type(kLeft);
    term.Type("中\r");
    ASSERT_TRUE(term.Expect("k\r\n中文\r\n")) << term.Screen();
    ASSERT_TRUE(term.ExpectPrompt()) << term.Screen();

    // Ctrl-C drops the line being typed; the client goes on. The line is seen echoed first,
    // so that the editor is waiting for the next key when Ctrl-C comes.
    term.Type("SELECT 'dropped' AS d");
    ASSERT_TRUE(term.Expect("AS d")) << term.Screen();
    term.Type("\x03");
    // A Ctrl-C that comes after the editor echoed a key but before it waits for the next
    // one is noted but seen only when the editor returns, which a second Ctrl-C makes it
    // do at once: pressed again should the first be caught so.
    if (!term.ExpectPrompt(kPrompt, std::chrono::seconds(3))) {
      term.Type("\x03");
      ASSERT_TRUE(term.ExpectPrompt()) << term.Screen();
    }

    term.Type("\x04");  // Ctrl-D on an empty line ends the client like a quit word
    ASSERT_TRUE(term.Expect("再见！")) << term.Screen();
    EXPECT_EQ(term.Finish(), 0);
    EXPECT_EQ(term.Screen().find("Error: "), std::string::npos) << term.Screen();
    EXPECT_EQ(term.Screen().find("dropped\r\n"), std::string::npos) << term.Screen();
  }

  const std::filesystem::path history = home.Path() / ".brevault_history";
  struct stat info {};
  ASSERT_EQ(::stat(history.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_NE(ReadFile(history).find("ptyshop"), std::string::npos) << ReadFile(history);

  {
    // A new run starts with the saved history: Up recalls the last line of the first
    // run, Ctrl-R finds an earlier one.
    TerminalSqlterm term(home.Path(), args);
    ASSERT_TRUE(term.Started());
    ASSERT_TRUE(term.ExpectPrompt()) << term.Screen();
    term.Type(kUp);
    term.Type("\r");
    ASSERT_TRUE(term.Expect("k\r\n中文\r\n")) << term.Screen();
    ASSERT_TRUE(term.ExpectPrompt()) << term.Screen();
    term.Type("\x12" "first");
    term.Type("\r");
    ASSERT_TRUE(term.Expect("tag\r\nfirst\r\n")) << term.Screen();
    ASSERT_TRUE(term.ExpectPrompt()) << term.Screen();
    term.Type("\\q\r");
    ASSERT_TRUE(term.Expect("再见！")) << term.Screen();
    EXPECT_EQ(term.Finish(), 0);
  }

  Result<int> status = server.Terminate();
  ASSERT_TRUE(status.has_value()) << status.error().Message();
}

// -f of a long script shows how far it is on standard error when that is a terminal, and
// clears the line at the end.
TEST(SqltermTerminalTest, LongScriptShowsProgressOnTheTerminal) {
  const int port = FreeLoopbackPort();
  ServerProcess server(LoopbackConfig(port));
  Status started = server.Start();
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  TempDir home;
  TempDir files;
  // Durable inserts, so that the script runs past the first progress update.
  constexpr int kInserts = 3000;
  {
    std::ofstream script(files.Path() / "load.sql");
    script << "CREATE DATABASE progress;\nUSE progress;\nCREATE TABLE t (id INT);\n";
    for (int i = 0; i < kInserts; ++i) script << "INSERT INTO t VALUES (" << i << ");\n";
    script << "SELECT COUNT(*) AS n FROM t;\n";
  }
  TerminalSqlterm term(home.Path(), {"-p", std::to_string(port), "-q", "-f", (files.Path() / "load.sql").string()});
  ASSERT_TRUE(term.Started());
  ASSERT_TRUE(term.Expect("\r已执行 ")) << term.Screen();
  ASSERT_TRUE(term.Expect(" 条/秒, ")) << term.Screen();
  ASSERT_TRUE(term.Expect("%)\x1b[K")) << term.Screen();
  EXPECT_EQ(term.Finish(), 0);
  const std::string& screen = term.Screen();
  EXPECT_NE(screen.find("n\r\n" + std::to_string(kInserts) + "\r\n"), std::string::npos) << screen;
  // The last progress line is cleared away.
  EXPECT_NE(screen.find("\r\x1b[K", screen.rfind("%)\x1b[K") + 1), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Error: "), std::string::npos) << screen;
}

// ~/.sqltermrc makes tables the display (with a NULL shown its way); -X skips it; a long
// table with the pager off is printed straight.
TEST(SqltermTerminalTest, RcFileAndPagerOff) {
  const int port = FreeLoopbackPort();
  ServerProcess server(LoopbackConfig(port));
  Status started = server.Start();
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  TempDir home;
  std::ofstream(home.Path() / ".sqltermrc") << "\\pset format table\n\\pset null ∅\n\\pset pager off\n";
  {
    TerminalSqlterm term(home.Path(), {"-p", std::to_string(port)});
    ASSERT_TRUE(term.Started());
    ASSERT_TRUE(term.ExpectPrompt()) << term.Screen();
    term.Type("SELECT NULL AS n, 'x' AS s;\r");
    ASSERT_TRUE(term.Expect("| ∅ | x |\r\n+---+---+\r\n(1 行)\r\n")) << term.Screen();
    ASSERT_TRUE(term.ExpectPrompt()) << term.Screen();
    std::string insert = "INSERT INTO t VALUES (0)";
    for (int i = 1; i < 60; ++i) insert += ", (" + std::to_string(i) + ")";
    term.Type("CREATE TABLE t (x INT);\r");
    ASSERT_TRUE(term.ExpectPrompt()) << term.Screen();
    term.Type(insert + ";\r");
    ASSERT_TRUE(term.ExpectPrompt()) << term.Screen();
    term.Type("SELECT x FROM t;\r");
    ASSERT_TRUE(term.Expect("| 59 |\r\n+----+\r\n(60 行)\r\n")) << term.Screen();
    ASSERT_TRUE(term.ExpectPrompt()) << term.Screen();
    term.Type("\\q;\r");
    ASSERT_TRUE(term.Expect("再见！")) << term.Screen();
    EXPECT_EQ(term.Finish(), 0);
  }
  {
    TerminalSqlterm term(home.Path(), {"-p", std::to_string(port), "-X"});
    ASSERT_TRUE(term.Started());
    ASSERT_TRUE(term.ExpectPrompt()) << term.Screen();
    term.Type("SELECT NULL AS n;\r");
    ASSERT_TRUE(term.Expect("n\r\n<nil>\r\n")) << term.Screen();
    ASSERT_TRUE(term.ExpectPrompt()) << term.Screen();
    term.Type("\\q\r");
    EXPECT_EQ(term.Finish(), 0);
  }
  Result<int> status = server.Terminate();
  ASSERT_TRUE(status.has_value()) << status.error().Message();
}

// Statements over several lines, a running statement cancelled with Ctrl-C (the next one
// runs in the same database), and a \copy round trip of awkward CSV.
TEST(SqltermTerminalTest, MultiLineCancelAndCopy) {
  const int port = FreeLoopbackPort();
  ServerProcess server(LoopbackConfig(port));
  Status started = server.Start();
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  TempDir home;
  TempDir files;
  // 100,000 rows with quotes, commas, line ends, NULLs (empty unquoted fields) and Chinese.
  constexpr int kRows = 100000;
  auto field = [](int i) -> std::string {
    switch (i % 5) {
      case 0: return "\"say \"\"hi\"\", \n中文 " + std::to_string(i) + "\"";
      case 1: return "";  // NULL
      case 2: return "plain" + std::to_string(i);
      case 3: return "\"\"";  // the empty text
      default: return "\"tab\there\r\nback\\slash'" + std::to_string(i) + "\"";
    }
  };
  {
    std::ofstream csv(files.Path() / "in.csv", std::ios::binary);
    csv << "id,note,score\n";
    for (int i = 0; i < kRows; ++i) csv << i << ',' << field(i) << ',' << (i % 7 == 0 ? "" : std::to_string(i) + ".5") << '\n';
  }
  {
    TerminalSqlterm term(home.Path(), {"-p", std::to_string(port), "-X"});
    ASSERT_TRUE(term.Started());
    ASSERT_TRUE(term.ExpectPrompt()) << term.Screen();
    term.Type("CREATE DATABASE multi;\r");
    ASSERT_TRUE(term.ExpectPrompt()) << term.Screen();
    term.Type("USE multi;\r");
    ASSERT_TRUE(term.ExpectPrompt()) << term.Screen();
    // The help's example, line by line: a continuation prompt until the ';'.
    for (std::string_view line : {"CREATE TABLE employees (", "  id INT,", "  -- a comment line", "  note STRING,",
                                  "  score FLOAT", ");"}) {
      term.Type(line);
      term.Type("\r");
      if (line != ");") {
        ASSERT_TRUE(term.Expect("       -> ")) << term.Screen();
      }
    }
    ASSERT_TRUE(term.Expect("Affected rows: 0")) << term.Screen();
    ASSERT_TRUE(term.ExpectPrompt()) << term.Screen();
    // Ctrl-C at the continuation prompt drops the whole statement.
    term.Type("SELECT 'dropped'\r");
    ASSERT_TRUE(term.ExpectPrompt("       -> ")) << term.Screen();
    term.Type("\x03");
    ASSERT_TRUE(term.ExpectPrompt()) << term.Screen();
    term.Type("SELECT 'kept' AS k;\r");
    ASSERT_TRUE(term.Expect("k\r\nkept\r\n")) << term.Screen();
    ASSERT_TRUE(term.ExpectPrompt()) << term.Screen();

    term.Type("CREATE FUNCTION nap AS EXECUTABLE 'sleep';\r");
    ASSERT_TRUE(term.ExpectPrompt()) << term.Screen();
    term.Type("SELECT nap(30) AS x;\r");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto cancelled_at = std::chrono::steady_clock::now();
    term.Type("\x03");
    ASSERT_TRUE(term.Expect("已取消")) << term.Screen();
    ASSERT_TRUE(term.ExpectPrompt()) << term.Screen();
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::seconds(5));
    // Still in multi: the table is found without naming the database.
    term.Type("SELECT COUNT(*) AS n FROM employees;\r");
    ASSERT_TRUE(term.Expect("n\r\n0\r\n")) << term.Screen();
    ASSERT_TRUE(term.ExpectPrompt()) << term.Screen();

    const std::string in = (files.Path() / "in.csv").string();
    const std::string out = (files.Path() / "out.csv").string();
    term.Type("\\copy employees FROM '" + in + "' HEADER\r");
    ASSERT_TRUE(term.Expect("已导入 100000 行。")) << term.Screen();
    ASSERT_TRUE(term.ExpectPrompt()) << term.Screen();
    term.Type("\\copy (SELECT id, note, score FROM employees) TO '" + out + "' HEADER\r");
    ASSERT_TRUE(term.Expect("已导出 100000 行。")) << term.Screen();
    ASSERT_TRUE(term.ExpectPrompt()) << term.Screen();
    term.Type("exit;\r");
    ASSERT_TRUE(term.Expect("再见！")) << term.Screen();
    EXPECT_EQ(term.Finish(), 0);
  }
  // Field by field: what went in comes out (a float column writes 12.5 as it read it, and
  // the header names the columns).
  std::string expected = "id,note,score\n";
  for (int i = 0; i < kRows; ++i) {
    expected += std::to_string(i) + ',' + field(i) + ',' + (i % 7 == 0 ? "" : std::to_string(i) + ".5") + '\n';
  }
  const std::string written = ReadFile(files.Path() / "out.csv");
  EXPECT_EQ(written.size(), expected.size());
  EXPECT_TRUE(written == expected) << written.substr(0, 400);
  Result<int> status = server.Terminate();
  ASSERT_TRUE(status.has_value()) << status.error().Message();
}

// -U at a terminal asks for the password without echo, signs in, and signs in again when it
// reconnects after the server restarted.
TEST(SqltermTerminalTest, SignsInWithAPasswordTypedWithoutEcho) {
  const int port = FreeLoopbackPort();
  ServerProcess server(R"({"server": {"host": "127.0.0.1", "port": )" + std::to_string(port) +
                       R"(, "users_file": "users.txt"}, "storage": {"data_dir": "./data"}})");
  {
    Result<std::unique_ptr<ChildProcess>> add =
        ChildProcess::Spawn(BuildBinary("server"), {"--add-user", "ada", "--admin"}, server.Dir());
    ASSERT_TRUE(add.has_value());
    ASSERT_TRUE((*add)->WriteStdin("tiger lily\n").has_value());
    (*add)->CloseStdin();
    ASSERT_EQ((*add)->Wait(kTestWait).value_or(-1), 0);
  }
  ASSERT_TRUE(server.Start().has_value());
  TempDir home;
  TerminalSqlterm term(home.Path(), {"-U", "ada", "-p", std::to_string(port)});
  ASSERT_TRUE(term.Started());
  ASSERT_TRUE(term.Expect("Password for ada: ")) << term.Screen();
  term.Type("tiger lily\r");
  ASSERT_TRUE(term.ExpectPrompt()) << term.Screen();
  term.Type("CREATE DATABASE signed;\r");
  ASSERT_TRUE(term.Expect("Affected rows: 0")) << term.Screen();
  ASSERT_TRUE(term.ExpectPrompt()) << term.Screen();
  EXPECT_EQ(term.Screen().find("tiger"), std::string::npos) << term.Screen();
  // The server goes and comes back: the next statement reconnects and signs in again (an
  // admin's statement, which a connection that did not sign in could not run).
  ASSERT_TRUE(server.Terminate().has_value());
  ASSERT_TRUE(server.Start().has_value());
  term.Type("DROP DATABASE signed;\r");
  ASSERT_TRUE(term.Expect("Affected rows: 0")) << term.Screen();
  ASSERT_TRUE(term.ExpectPrompt()) << term.Screen();
  term.Type("\\q\r");
  EXPECT_EQ(term.Finish(), 0);
}

}  // namespace
}  // namespace brevault::testutil
