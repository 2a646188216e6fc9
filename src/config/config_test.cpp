/*
 * Checks the settings decoder and the settings holder. Defaults are compared field by field, and
 * decoded texts are compared against changed defaults through the defaulted operator==. Texts that
 * must fail are checked only for failure. A temporary directory per test holds the files that
 * ConfigManager loads, so a failed read or decode can be shown to leave the earlier settings in
 * place.
 */
#include "config/config.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

namespace brevault::config {
namespace {

TEST(ConfigTest, DefaultsMatchTheShippedValues) {
  Config c;
  EXPECT_EQ(c.Server.Host, "0.0.0.0");
  EXPECT_EQ(c.Server.Port, 9000);
  EXPECT_EQ(c.Server.MaxConns, 1000);
  EXPECT_EQ(c.Server.Timeout, 30);
  EXPECT_TRUE(c.Server.KeepAlive);
  EXPECT_EQ(c.Server.MaxRequestBytes, 16 * 1024 * 1024);
  EXPECT_EQ(c.Storage.DataDir, "./data");
  EXPECT_EQ(c.Storage.BlockSize, 8192);
  EXPECT_EQ(c.Storage.Compression, "lz4");
  EXPECT_EQ(c.Engine.MaxMemoryUsage, 1073741824);
  EXPECT_EQ(c.Engine.MaxThreads, 4);
  EXPECT_EQ(c.Cache.MaxSize, 268435456);
  EXPECT_EQ(c.Cache.Policy, "lru");
  EXPECT_EQ(c.Cache.TTL, 300);
  EXPECT_TRUE(c.WAL.Enabled);
  EXPECT_EQ(c.WAL.Dir, "./wal");
  EXPECT_EQ(c.WAL.MaxSize, 67108864);
  EXPECT_EQ(c.WAL.SyncMode, "normal");
  EXPECT_EQ(c.Logging.Level, "info");
  EXPECT_EQ(c.Logging.Format, "text");
  EXPECT_EQ(c.Logging.Output, "stdout");
}

// Each case pairs a text with the edit that turns the defaults into the expected result, so a
// field the text does not name must keep its default for the whole-Config comparison to pass.
TEST(ConfigTest, DecodesOverDefaults) {
  struct Case {
    std::string_view text;
    std::function<void(Config&)> change;  // applied to the defaults to get the expectation
  };
  const Case cases[] = {
      {R"({"server": {"port": 9100}})", [](Config& c) { c.Server.Port = 9100; }},
      {R"({"Server": {"Port": 9100, "HOST": "127.0.0.1"}})",
       [](Config& c) {
         c.Server.Port = 9100;
         c.Server.Host = "127.0.0.1";
       }},
      // An exact match wins over one that differs only in letter case.
      {R"({"server": {"PORT": 1, "port": 2}})", [](Config& c) { c.Server.Port = 2; }},
      {R"({"server": {"port": 0, "host": ""}})",
       [](Config& c) {
         c.Server.Port = 0;
         c.Server.Host = "";
       }},
      {R"({"server": {"port": -1}})", [](Config& c) { c.Server.Port = -1; }},
      {R"({"server": {"port": 70000}})", [](Config& c) { c.Server.Port = 70000; }},
      {R"({"server": {"port": null}, "storage": null})", [](Config&) {}},
      {"null", [](Config&) {}},
      {R"({"unknown": [1, 2], "server": {"extra": {}}})", [](Config&) {}},
      {R"({"engine": {"max_memory_usage": 9223372036854775807, "max_threads": -9223372036854775808}})",
       [](Config& c) {
         // Both ends of the 64-bit signed range decode exactly; one past either end is refused in
         // RefusesTheWholeFile.
         c.Engine.MaxMemoryUsage = 9223372036854775807;
         c.Engine.MaxThreads = INT64_MIN;
       }},
      {R"({"server": {"max_request_bytes": 1024, "keep_alive": false},
           "storage": {"data_dir": "/tmp/x", "block_size": 4096, "compression": "none"},
           "cache": {"max_size": 1, "policy": "fifo", "ttl_seconds": 2},
           "wal": {"enabled": false, "dir": "w", "max_size": 3, "sync_mode": "full"},
           "logging": {"level": "debug", "format": "json", "output": "stderr"}})",
       [](Config& c) {
         c.Server.MaxRequestBytes = 1024;
         c.Server.KeepAlive = false;
         // Aggregate order is DataDir, BlockSize, Compression; the Cache line below shows that the
         // key "ttl_seconds" sets TTL.
         c.Storage = {"/tmp/x", 4096, "none"};
         c.Cache = {1, "fifo", 2};
         c.WAL = {false, "w", 3, "full"};
         c.Logging = {"debug", "json", "stderr"};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Config expected;
    // The expectation starts from a fresh default Config, so edits never carry over between cases.
    c.change(expected);
    auto got = ParseConfig(c.text);
    // ASSERT returns from the whole test, so the cases after a failing one are not run.
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, expected);
  }
}

// Covers broken JSON, trailing text, strings or non-integers for integer fields, values just
// outside 64-bit range, wrong types, a non-object top level and comments.
TEST(ConfigTest, RefusesTheWholeFile) {
  for (std::string_view text : {
           "",
           "{",
           R"({"server": {"port": 9100},})",
           R"({"server": {"port": 9100}} trailing)",
           R"({"server": {"port": "9100"}})",
           R"({"server": {"port": 9100.0}})",
           R"({"server": {"port": 1e3}})",
           R"({"server": {"port": 9223372036854775808}})",
           R"({"server": {"port": -9223372036854775809}})",
           R"({"server": {"port": 18446744073709551616}})",
           R"({"server": {"host": 1}})",
           R"({"server": {"keep_alive": 1}})",
           R"({"server": 5})",
           R"({"wal": [true]})",
           R"([{"server": {"port": 9100}}])",
           R"("text")",
           "// comment\n{}",
       }) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseConfig(text).has_value());
  }
}

class ConfigManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test binaries running at once from sharing files; TearDown
    // removes the whole tree.
    dir_ = std::filesystem::temp_directory_path() /
           ("brevault_config_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, std::string_view text) {
    std::string path = (dir_ / name).string();
    // The unnamed stream is flushed and closed at the end of this statement, so the file is
    // complete before its path is returned. Binary mode writes the text unchanged.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  std::filesystem::path dir_;
};

TEST_F(ConfigManagerTest, FailedLoadKeepsThePreviousSettings) {
  ConfigManager manager;
  // Nothing has loaded yet, so no path is recorded.
  EXPECT_EQ(manager.FilePath(), "");

  std::string good = Write("good.json", R"({"server": {"port": 9100}})");
  ASSERT_TRUE(manager.LoadFromFile(good).has_value());
  EXPECT_EQ(manager.Get().Server.Port, 9100);
  EXPECT_EQ(manager.FilePath(), good);

  // A wrong type anywhere drops every value of the file, the well-typed ones included.
  auto bad = manager.LoadFromFile(Write("bad.json", R"({"server": {"port": 9200, "host": 7}})"));
  ASSERT_FALSE(bad.has_value());
  // The prefix tells a decode failure apart from a read failure, which starts with "read config
  // file: ".
  EXPECT_TRUE(bad.error().Message().starts_with("parse config file: ")) << bad.error().Message();
  EXPECT_EQ(manager.Get().Server.Port, 9100);
  EXPECT_EQ(manager.FilePath(), good);

  // The file is never written, so the read itself fails.
  auto missing = manager.LoadFromFile((dir_ / "none.json").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Message().starts_with("read config file: ")) << missing.error().Message();
  // The settings are unchanged after a failed read as well.
  EXPECT_EQ(manager.Get().Server.Port, 9100);
}

}  // namespace
}  // namespace brevault::config
