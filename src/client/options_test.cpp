/*
 * Checks ParseOptions against tables of accepted and rejected command lines, LoadScript against a
 * temporary file placed between two -c texts, and ServerAddress with and without IPv6. Parse
 * builds an argument vector in the shape main receives one, and Describe flattens an Options value
 * into one string so that each case compares as a whole. The cases cover defaults, attached and
 * '=' arguments, format precedence, argument errors, line numbering across sources and an
 * unreadable file.
 */
#include "client/options.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brevault::client {
namespace {

// The strings are taken by value, so their data() pointers stay valid and writable for the whole
// call, which getopt needs because it may permute argv. The vector ends with a null pointer, as a
// real argv does.
Result<Options> Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "sqlterm");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return ParseOptions(static_cast<int>(args.size()), argv.data());
}

// Options in a form that compares whole: host, port, format, help, each script source.
std::string Describe(const Options& o) {
  // The format shows as its integer value: the cases give 0 for the default, 1 for --csv, 2 for
  // --json and 3 for --table.
  std::string out = o.host + ":" + std::to_string(o.port) + " format=" + std::to_string(static_cast<int>(o.format)) +
                    (o.help ? " help" : "") + (o.any_argument ? " args" : "");
  for (const ScriptSource& s : o.script) out += (s.is_file ? " -f " : " -c ") + s.text;
  return out;
}

TEST(ParseOptionsTest, AcceptedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string options;
  };
  // The cases include an attached short argument (-p1), the "--host=" form, and "--csv --table"
  // ending on 3, which shows that the last format wins. The empty vector is the only case without
  // "args".
  const Case cases[] = {
      {{}, "localhost:9000 format=0"},
      {{"-h", "127.0.0.1", "-p", "9100"}, "127.0.0.1:9100 format=0 args"},
      {{"--host=db.example", "--port", "65535"}, "db.example:65535 format=0 args"},
      {{"-p1"}, "localhost:1 format=0 args"},
      {{"-c", "SELECT 1", "-f", "a.sql", "-c", "SHOW TABLES"},
       "localhost:9000 format=0 args -c SELECT 1 -f a.sql -c SHOW TABLES"},
      {{"--csv"}, "localhost:9000 format=1 args"},
      {{"--json"}, "localhost:9000 format=2 args"},
      {{"--csv", "--table"}, "localhost:9000 format=3 args"},
      {{"--help"}, "localhost:9000 format=0 help args"},
      {{"-f", "-"}, "localhost:9000 format=0 args -f -"},
  };
  for (const Case& c : cases) {
    // Each failure message names the argument list of its case.
    SCOPED_TRACE(testing::PrintToString(c.args));
    Result<Options> options = Parse(c.args);
    // A rejected case stops the test and prints the parser's message.
    ASSERT_TRUE(options.has_value()) << options.error().Message();
    EXPECT_EQ(Describe(*options), c.options);
  }
}

TEST(ParseOptionsTest, WrongCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Each entry pairs an argument list with the full message expected from it. These cover an
  // out-of-range, malformed or empty port, a missing argument after a short or long option, an
  // unknown short or long option, and a stray positional argument.
  const Case cases[] = {
      {{"-p", "0"}, "端口无效: 0"},
      {{"-p", "65536"}, "端口无效: 65536"},
      {{"--port=90x"}, "端口无效: 90x"},
      {{"-p", ""}, "端口无效: "},
      {{"-c"}, "选项缺少参数: -c"},
      {{"--host"}, "选项缺少参数: --host"},
      {{"-x"}, "未知选项: -x"},
      {{"--verbose"}, "未知选项: --verbose"},
      {{"SELECT 1"}, "多余的参数: SELECT 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Result<Options> options = Parse(c.args);
    ASSERT_FALSE(options.has_value());
    EXPECT_EQ(options.error().Message(), c.message);
  }
}

// A -c line is one statement; a -f file's statements end with a line ending in ';'.
TEST(LoadScriptTest, StatementsWithWhereTheyBegan) {
  // The process id in the name keeps parallel test runs apart.
  std::filesystem::path file = std::filesystem::temp_directory_path() / ("sqlterm_script_" + std::to_string(::getpid()));
  // The file holds a CRLF line, a blank line, a comment, a statement whose ';' sits on its own
  // line, a client word, and a final statement that has no ';' and contains non-ASCII text.
  std::ofstream(file) << "CREATE DATABASE a;\r\n\n  -- note\nUSE a  \n;\n\\copy t FROM 'x.csv'\nSELECT\n '中文'";
  Result<std::vector<ScriptStatement>> statements =
      LoadScript({{false, "SELECT 1\n\nSELECT 2"}, {true, file.string()}, {false, " SHOW TABLES "}});
  ASSERT_TRUE(statements.has_value()) << statements.error().Message();
  std::vector<std::string> seen;
  for (const ScriptStatement& s : *statements) seen.push_back(s.source + ":" + std::to_string(s.line) + " " + s.text);
  const std::string f = file.string();
  // The file is removed before comparing, so a mismatch does not leave it behind.
  std::filesystem::remove(file);
  EXPECT_EQ(seen, (std::vector<std::string>{"-c:1 SELECT 1", "-c:3 SELECT 2", f + ":1 CREATE DATABASE a;",
                                            f + ":4 USE a ;", f + ":6 \\copy t FROM 'x.csv'", f + ":7 SELECT '中文'",
                                            "-c:4 SHOW TABLES"}));

  // An unreadable path fails the whole load, and the message ends with the system's error text.
  Result<std::vector<ScriptStatement>> missing = LoadScript({{true, "/nonexistent/x.sql"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "无法读取文件 /nonexistent/x.sql: No such file or directory");
}

TEST(ServerAddressTest, BracketsIpv6) {
  EXPECT_EQ(ServerAddress("localhost", 9000), "localhost:9000");
  EXPECT_EQ(ServerAddress("::1", 9000), "[::1]:9000");
}

}  // namespace
}  // namespace brevault::client
