// `server`: loads configs/config.json, builds the stores and the engine, serves the text
// protocol until SIGINT or SIGTERM, then shuts down without losing written data.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "engine/engine.h"
#include "engine/engine_impl.h"
#include "server/console.h"
#include "server/server.h"
#include "storage/memory_store.h"

namespace {

using namespace brevault;

// How long shutdown lets statements in flight finish before closing the engine.
constexpr auto kDrainTime = std::chrono::seconds(5);

}  // namespace

int main() {
  // The stop signals are taken by sigwait below, never by a handler: block them before
  // any thread starts so every thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A client that goes away mid-reply must not end the server.
  signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> warnings;
  Result<config::Config> loaded = config::LoadConfig(config::kConfigPath, warnings);
  if (!loaded) {
    server::LogLine(std::string("Failed to load configuration ") + config::kConfigPath + ": " + loaded.error().Message());
    return 1;
  }
  for (const std::string& warning : warnings) server::PrintLine(warning);
  const config::Config cfg = std::move(*loaded);

  storage::StorageConfig storage_config;
  storage_config.DataDir = cfg.Storage.DataDir;
  storage_config.BlockSize = cfg.Storage.BlockSize;
  storage_config.Compression = cfg.Storage.Compression;
  Result<std::unique_ptr<storage::MemoryStorageEngine>> memory = storage::NewStorageEngine(storage_config);
  if (!memory) {
    server::LogLine("Failed to initialize storage engine: " + memory.error().Message());
    return 1;
  }

  Result<std::unique_ptr<engine::Engine>> opened = engine::OpenEngine(**memory, cfg);
  if (!opened) {
    server::LogLine("Failed to open the data directory: " + opened.error().Message());
    return 1;
  }
  std::unique_ptr<engine::Engine> engine = std::move(*opened);
  std::unique_ptr<server::Server> tcp_server = server::NewServer(*engine, cfg);
  if (Status started = tcp_server->Start(); !started) {
    server::LogLine("Failed to start server: " + started.error().Message());
    std::fflush(stdout);
    ::_exit(1);
  }
  server::PrintLine("Brevault server started successfully!");
  server::PrintLine("Listening on " + cfg.Server.Host + ":" + std::to_string(cfg.Server.Port));

  int received = 0;
  sigwait(&stop_signals, &received);
  // From here on a second stop signal ends the process at once (default action).
  pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);

  server::PrintLine("Shutting down Brevault server...");
  Status stopped = tcp_server->Stop(kDrainTime);
  if (!stopped) server::LogLine("Error stopping server: " + stopped.error().Message());
  // Closing the engine syncs and closes the disk store and its log: after it, everything
  // acknowledged to a client is on disk.
  if (Status closed = engine->Close(); !closed) server::LogLine("Error closing engine: " + closed.error().Message());
  (void)(*memory)->Close();
  server::PrintLine("Brevault server stopped gracefully");
  if (!stopped) {
    // Some connection is still inside a statement; destroying the engine under it would
    // be worse than leaving without destructors.
    std::fflush(stdout);
    ::_exit(0);
  }
  return 0;
}
