#pragma once

// What the engine's tests share: the reply text of a statement, a temporary data directory
// and an engine over it that can be restarted.

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "config/config.h"
#include "engine/engine.h"
#include "engine/engine_impl.h"
#include "storage/memory_store.h"

namespace brevault::engine {

// The reply a client sees for a statement: the header line, one line per row (cells by
// their text form, tab-separated), then the affected-rows line; or one "Error: " line.
inline std::string Reply(const Result<QueryResult>& result) {
  if (!result) return "Error: " + result.error().Message() + "\n";
  std::string out;
  for (std::size_t i = 0; i < result->columns.size(); ++i) {
    out += (i ? "\t" : "") + result->columns[i];
  }
  if (!result->columns.empty()) out += "\n";
  for (const Row& row : result->rows) {
    for (std::size_t i = 0; i < row.size(); ++i) out += (i ? "\t" : "") + row[i].ToText();
    out += "\n";
  }
  return out + "\nAffected rows: " + std::to_string(result->affected_rows) + "\n";
}

inline constexpr std::string_view kOk = "\nAffected rows: 0\n";

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "brevault-engine-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// An engine over a fresh data directory; Restart() builds a new one over the same
// directory, as a server restart does.
class EngineTest : public ::testing::Test {
 protected:
  EngineTest() { Restart(); }

  void Restart() {
    engine_.reset();
    config::Config config;
    config.Storage.DataDir = dir_.Path();
    storage::StorageConfig storage_config;
    storage_config.DataDir = dir_.Path();
    memory_ = std::make_unique<storage::MemoryStorageEngine>(storage_config);
    engine_ = NewEngine(*memory_, config);
    session_ = Session{};
  }

  std::string Run(std::string_view sql) { return Reply(engine_->ExecuteSQL(session_, sql)); }
  std::string Run(Session& session, std::string_view sql) {
    return Reply(engine_->ExecuteSQL(session, sql));
  }

  TempDir dir_;
  std::unique_ptr<storage::MemoryStorageEngine> memory_;
  std::unique_ptr<Engine> engine_;
  Session session_;
};

}  // namespace brevault::engine
