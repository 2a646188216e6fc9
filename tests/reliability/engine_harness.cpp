/*
 * Builds a storage engine over the data directory and an engine over that storage, then turns each
 * statement's result or error into reply text. Restart closes and rebuilds both over the same
 * directory, so the data on disk carries across. memory_ is declared before engine_, so it is
 * destroyed after the engine built over it.
 */
#include "reliability/engine_harness.h"

#include "engine/engine_impl.h"
#include "server/reply_writer.h"

namespace brevault::reliability {

// dir_ is declared before data_dir_, so the scratch directory exists before its path is taken.
EngineHarness::EngineHarness() : data_dir_(dir_.Path() / "data") { open(); }

EngineHarness::EngineHarness(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) { open(); }

EngineHarness::~EngineHarness() {
  if (engine_) (void)engine_->Close();
}

void EngineHarness::open() {
  config_.Storage.DataDir = data_dir_.string();
  storage::StorageConfig storage_config;
  storage_config.DataDir = config_.Storage.DataDir;
  Result<std::unique_ptr<storage::MemoryStorageEngine>> memory = storage::NewStorageEngine(storage_config);
  memory_ = memory ? std::move(*memory) : nullptr;
  engine_ = engine::NewEngine(*memory_, config_);
}

std::string EngineHarness::Run(engine::Session& session, std::string_view sql) {
  Result<engine::QueryResult> result = engine_->ExecuteSQL(session, sql);
  // Failures render through the same writer the server uses, so replies compare equal to what a
  // client would read.
  if (!result) return server::RenderError(result.error().Message());
  return server::RenderResult(*result);
}

void EngineHarness::Restart() {
  (void)engine_->Close();
  engine_.reset();
  open();
}

}  // namespace brevault::reliability
