#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "storage/io/fault_injector.h"
#include "storage/io/file.h"

namespace brevault::storage::wal {

// A fresh directory per test, removed afterwards; the fault injector is reset on the way out.
class WALTestBase : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/brevault_wal_test_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    dir_ = root_ + "/wal";
  }
  void TearDown() override {
    FaultInjector::Instance().Reset();
    std::filesystem::remove_all(root_);
  }

  // Names of the log files in dir_, in order.
  std::vector<std::string> LogFiles() const {
    std::vector<std::string> names;
    auto entries = ListDir(dir_);
    if (!entries) return names;
    for (const DirEntry& entry : *entries) names.push_back(entry.name);
    return names;
  }

  static std::string Hex(std::string_view bytes) {
    std::string out;
    char buf[4];
    for (unsigned char c : bytes) {
      std::snprintf(buf, sizeof buf, "%02x ", c);
      out += buf;
    }
    if (!out.empty()) out.pop_back();
    return out;
  }

  static std::string ReadAll(const std::string& path) {
    auto content = ReadFile(path);
    EXPECT_TRUE(content.has_value());
    return content ? *content : std::string();
  }

  static void WriteAll(const std::string& path, std::string_view data) {
    auto file = File::Open(path, OpenMode::OpenModeTruncate);
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(file->Append(data).has_value());
  }

  std::string root_;
  std::string dir_;
};

}  // namespace brevault::storage::wal
