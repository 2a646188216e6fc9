// `server`: loads configs/config.json, builds the stores and the engine, serves the text
// protocol until SIGINT or SIGTERM, then shuts down without losing written data.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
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

constexpr std::string_view kVersion = "server (Brevault) 1.0\n";
constexpr std::string_view kUsage =
    "Usage: server [--config PATH]\n"
    "\n"
    "Serves Brevault databases over the text protocol until SIGINT or SIGTERM.\n"
    "\n"
    "Options:\n"
    "  --config PATH  read the settings from PATH (default configs/config.json)\n"
    "  --version      print the version and exit\n"
    "  --help         print this help and exit\n";

// What the command line asks for: the settings file to read, or a text to print and the
// exit status to end with.
struct CommandLine {
  std::string config_path = config::kConfigPath;
  std::optional<std::pair<std::string, int>> print_and_exit;
};

CommandLine parseCommandLine(int argc, char** argv) {
  CommandLine line;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--version") {
      line.print_and_exit.emplace(std::string(kVersion), 0);
    } else if (arg == "--help") {
      line.print_and_exit.emplace(std::string(kUsage), 0);
    } else if (arg == "--config" && i + 1 < argc) {
      line.config_path = argv[++i];
    } else if (arg.starts_with("--config=")) {
      line.config_path = std::string(arg.substr(9));
    } else {
      line.print_and_exit.emplace("server: unknown option: " + std::string(arg) + "\n" + std::string(kUsage), 2);
    }
    if (line.print_and_exit) return line;
  }
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine command_line = parseCommandLine(argc, argv);
  if (command_line.print_and_exit) {
    auto& [text, status] = *command_line.print_and_exit;
    std::fputs(text.c_str(), status == 0 ? stdout : stderr);
    return status;
  }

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
  Result<config::Config> loaded = config::LoadConfig(command_line.config_path, warnings);
  if (!loaded) {
    server::LogLine("Failed to load configuration " + command_line.config_path + ": " + loaded.error().Message());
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
