#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.h"
#include "engine/engine.h"
#include "storage/memory_store.h"
#include "testutil/server_process.h"

namespace brevault::reliability {

// The engine the server runs, in-process, over a scratch data directory; Restart() closes
// it and builds a new one over the same directory, as a server restart would.
class EngineHarness {
 public:
  EngineHarness();
  // Over `data_dir` instead of a scratch directory (which must outlive the harness).
  explicit EngineHarness(std::filesystem::path data_dir);
  ~EngineHarness();

  engine::Engine& Engine() { return *engine_; }
  const std::filesystem::path& DataDir() const { return data_dir_; }

  // Runs `sql` in `session` and renders the outcome as the connection would: the reply text.
  std::string Run(engine::Session& session, std::string_view sql);
  // Closes the engine (its error ignored: the point may be that the disk failed) and opens
  // a new one over the same data.
  void Restart();

 private:
  void open();

  testutil::TempDir dir_;
  std::filesystem::path data_dir_;
  config::Config config_;
  std::unique_ptr<storage::MemoryStorageEngine> memory_;
  std::unique_ptr<engine::Engine> engine_;
};

}  // namespace brevault::reliability
