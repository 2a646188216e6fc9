#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "storage/io/fault_injector.h"
#include "storage/io/file.h"
#include "storage/wal/wal_manager.h"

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

  // A log file's bytes without its zeroed tail: the header and the records. (A record ends
  // in its timestamp, whose last byte is not zero for any time after 1972; the header ends
  // in zeros.)
  static std::string ReadRecords(const std::string& path) {
    std::string bytes = ReadAll(path);
    const std::size_t last = bytes.find_last_not_of('\0');
    bytes.resize(std::max(kWALHeaderSize, last == std::string::npos ? 0 : last + 1));
    return bytes;
  }

  static void WriteAll(const std::string& path, std::string_view data) {
    auto file = File::Open(path, OpenMode::OpenModeTruncate);
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(file->Append(data).has_value());
  }

  std::string root_;
  std::string dir_;
};

// Holds the next flush of a log file until `writers` appenders (the flushing one among them)
// are queued in `manager`, so that they meet in one group however fast the disk is. Gives up
// after 30 s. `manager` must live until that flush.
inline void HoldNextLogFlushUntilQueued(const WALManager& manager, std::size_t writers) {
  auto first = std::make_shared<std::atomic<bool>>(true);
  auto hold = [&manager, writers, first](std::string_view path) {
    if (path.find("wal_") == std::string_view::npos || !first->exchange(false)) return;
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (manager.QueuedWriters() < writers && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
    }
  };
  FaultInjector::Instance().SetHook(FileOp::FileOpSync, hold);
}

}  // namespace brevault::storage::wal
