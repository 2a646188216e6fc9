#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "storage/io/file.h"

namespace brevault::storage {

// A fresh directory, removed with everything in it at the end of the test. It lives in
// /dev/shm when there is one: syncs cost nothing there, and crashes are simulated anyway
// (FaultInjector), so tests that build many stores stay fast.
class TestDir {
 public:
  TestDir() {
    std::string pattern = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    pattern += "/brevault_storage_test_XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TestDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string Join(std::string_view a) const { return JoinPath(path_, a); }
  std::string Join(std::string_view a, std::string_view b) const { return JoinPath(Join(a), b); }
  std::string Join(std::string_view a, std::string_view b, std::string_view c) const {
    return JoinPath(Join(a, b), c);
  }

 private:
  std::string path_;
};

// The bytes of `data` as lower-case hex pairs separated by blanks.
inline std::string Hex(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : data) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
  return out;
}

// The content of `path`, or "<missing>".
inline std::string Contents(const std::string& path) {
  auto data = ReadFile(path);
  return data ? *data : "<missing>";
}

}  // namespace brevault::storage
