/*
 * Tests RunExecutable and FindExecutable against /bin/sh scripts written into a temporary
 * directory that SetUp puts at the front of PATH and TearDown deletes after restoring PATH. The
 * cases cover trimming of standard output, arguments passed as text without a shell, failure
 * messages with exit status, signal and standard error, draining large output on both streams, and
 * refusing programs found only through a relative PATH entry.
 */
#include "catalog/udf/exec_function.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "catalog/udf_manager.h"

namespace brevault::catalog {
namespace {

namespace fs = std::filesystem;

// A temp directory of scripts, put at the front of PATH for the test.
class ExecFunctionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "bv_exec_XXXXXX").string();
    // mkdtemp overwrites the XXXXXX in place, so pattern then holds the created directory's name.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    const char* path = std::getenv("PATH");
    old_path_ = path == nullptr ? "" : path;
    ::setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }

  // The default mode sets the execute bits; passing 0644 leaves them out so that the search
  // rejects the file.
  void Script(const std::string& name, const std::string& body, mode_t mode = 0755) {
    std::ofstream(dir_ + "/" + name) << "#!/bin/sh\n" << body;
    ::chmod((dir_ + "/" + name).c_str(), mode);
  }
  static std::string Run(std::string_view name, std::vector<Value> args) {
    auto value = RunExecutable(name, args);
    return value.has_value() ? value->ToText() : "error: " + value.error().Message();
  }

  std::string dir_;
  std::string old_path_;
};

TEST_F(ExecFunctionTest, OutputIsTrimmedText) {
  Script("answer", "printf '  42 \\n\\n'\n");
  auto value = RunExecutable("answer", {});
  ASSERT_TRUE(value.has_value()) << value.error().Message();
  EXPECT_EQ(*value, Value::Text("42"));
}

TEST_F(ExecFunctionTest, ArgumentsArriveAsTextFormsWithoutAShell) {
  Script("args", "for a in \"$@\"; do printf '[%s]' \"$a\"; done\n");
  EXPECT_EQ(Run("args", {Value::Text("a b"), Value::Text("$(touch pwned); *"), Value(),
                         Value::Bool(true), Value::Float(2.5), Value::Float(1e6), Value::Int(-7)}),
            "[a b][$(touch pwned); *][<nil>][true][2.5][1e+06][-7]");
  // The file would exist only if a shell had performed the command substitution in the second
  // argument.
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_EQ(Run("args", {}), "");
}

TEST_F(ExecFunctionTest, FailuresCarryStatusAndStandardError) {
  Script("bad", "echo partial; printf 'bad input\\n' >&2; exit 3\n");
  // Standard error is quoted byte for byte, trailing newline included, while the partial standard
  // output is dropped.
  EXPECT_EQ(Run("bad", {}), "error: executable UDF error: exit status 3, stderr: bad input\n");
  Script("killed", "kill -9 $$\n");
  EXPECT_EQ(Run("killed", {}), "error: executable UDF error: killed by signal 9, stderr: ");
  Script("noexec", "echo x\n", 0644);
  EXPECT_TRUE(Run("noexec", {}).starts_with("error: executable UDF error: ")) << Run("noexec", {});
}

TEST_F(ExecFunctionTest, LargeOutputOnBothStreamsDoesNotStall) {
  // Each stream gets 2000 lines, about 82000 bytes, more than a default Linux pipe buffer, so
  // reading only one pipe at a time would leave the script blocked.
  Script("chatty", "i=0; while [ $i -lt 2000 ]; do echo 0123456789012345678901234567890123456789; "
                   "echo e0123456789012345678901234567890123456789 >&2; i=$((i+1)); done\n");
  auto value = RunExecutable("chatty", {});
  ASSERT_TRUE(value.has_value()) << value.error().Message();
  // 2000 lines of 40 digits plus a newline make 82000 bytes; trimming removes the final newline,
  // leaving 81999.
  EXPECT_EQ(value->AsText().size(), 2000u * 41 - 1);
}

TEST_F(ExecFunctionTest, ProgramSearch) {
  Script("tool", "echo ok\n");
  auto found = FindExecutable("tool");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, dir_ + "/tool");
  EXPECT_EQ(*FindExecutable(dir_ + "/tool"), dir_ + "/tool");

  auto missing = FindExecutable("bv-no-such-tool");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "\"bv-no-such-tool\": executable file not found in PATH");
  EXPECT_FALSE(FindExecutable(dir_).has_value());  // a directory
  EXPECT_FALSE(FindExecutable("").has_value());

  // Found only through a relative PATH entry: refused, at creation and at the call.
  std::string relative = fs::relative(dir_).string();
  ::setenv("PATH", (relative + ":/nonexistent").c_str(), 1);
  // fs::relative yields a path without a leading slash, so the only directory holding the script
  // is a relative entry and the hit is refused.
  auto dot = FindExecutable("tool");
  ASSERT_FALSE(dot.has_value());
  EXPECT_NE(dot.error().Message().find("relative to the current directory"), std::string::npos);
  UDFManager functions;
  // Creating the function runs the same search and fails with its own prefix before any call is
  // made.
  auto created = functions.CreateExecutableUDF("default", "t", "tool", {}, "");
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(created.error().Message().starts_with("executable tool not found: "));
}

}  // namespace
}  // namespace brevault::catalog
