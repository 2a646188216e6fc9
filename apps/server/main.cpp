// `server`: loads configs/config.json, builds the stores and the engine, serves the text
// protocol until SIGINT or SIGTERM, then shuts down without losing written data.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "engine/engine.h"
#include "engine/engine_impl.h"
#include "server/console.h"
#include "server/server.h"
#include "server/users_file.h"
#include "storage/memory_store.h"

namespace {

using namespace brevault;

// How often the server gives memory freed by statements back to the system.
constexpr auto kTrimEvery = std::chrono::seconds(5);
// How long shutdown lets statements in flight finish before closing the engine.
constexpr auto kDrainTime = std::chrono::seconds(5);

constexpr std::string_view kVersion = "server (Brevault) 1.0\n";
constexpr std::string_view kUsage =
    "Usage: server [--config PATH]\n"
    "       server [--config PATH] --add-user NAME [--admin]\n"
    "       server [--config PATH] --remove-user NAME\n"
    "\n"
    "Serves Brevault databases over the text protocol until SIGINT or SIGTERM.\n"
    "\n"
    "Options:\n"
    "  --config PATH       read the settings from PATH (default configs/config.json)\n"
    "  --add-user NAME     add NAME to server.users_file (or give it a new password) and exit;\n"
    "                      the password is read twice from the terminal, or once from standard input\n"
    "  --admin             with --add-user: NAME may create and drop databases and functions\n"
    "  --remove-user NAME  remove NAME from server.users_file and exit\n"
    "  --version           print the version and exit\n"
    "  --help              print this help and exit\n";

// What the command line asks for: the settings file to read, or a text to print and the
// exit status to end with.
struct CommandLine {
  std::string config_path = config::kConfigPath;
  std::optional<std::string> add_user;
  std::optional<std::string> remove_user;
  bool admin = false;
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
    } else if (arg == "--add-user" && i + 1 < argc) {
      line.add_user = argv[++i];
    } else if (arg == "--remove-user" && i + 1 < argc) {
      line.remove_user = argv[++i];
    } else if (arg == "--admin") {
      line.admin = true;
    } else {
      line.print_and_exit.emplace("server: unknown option: " + std::string(arg) + "\n" + std::string(kUsage), 2);
    }
    if (line.print_and_exit) return line;
  }
  return line;
}

// One line of standard input, without echo when it is a terminal (the prompt then goes to
// standard error). nullopt at the end of the input.
std::optional<std::string> readPassword(const char* prompt) {
  const bool terminal = ::isatty(STDIN_FILENO) != 0;
  termios saved{};
  if (terminal) {
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    ::tcgetattr(STDIN_FILENO, &saved);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  const bool read = static_cast<bool>(std::getline(std::cin, line));
  if (terminal) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fputs("\n", stderr);
  }
  if (!read) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// --add-user / --remove-user: changes the users file and returns the exit status.
int manageUsers(const CommandLine& line, const config::Config& cfg) {
  const std::string& path = cfg.Server.UsersFile;
  if (path.empty()) {
    std::fprintf(stderr, "server: server.users_file is not set in %s\n", line.config_path.c_str());
    return 1;
  }
  Result<server::UsersFile> users = server::UsersFile::LoadOrEmpty(path);
  if (!users) {
    std::fprintf(stderr, "server: %s\n", users.error().Message().c_str());
    return 1;
  }
  Status changed = OkStatus();
  if (line.remove_user) {
    changed = users->RemoveUser(*line.remove_user);
  } else {
    std::optional<std::string> password = readPassword("Password: ");
    if (password && ::isatty(STDIN_FILENO)) {
      std::optional<std::string> again = readPassword("Password again: ");
      if (again != password) {
        std::fputs("server: the passwords differ; nothing changed\n", stderr);
        return 1;
      }
    }
    if (!password) {
      std::fputs("server: no password given; nothing changed\n", stderr);
      return 1;
    }
    changed = users->SetUser(*line.add_user, line.admin ? server::Role::RoleAdmin : server::Role::RoleUser, *password);
  }
  if (changed) changed = users->Save(path);
  if (!changed) {
    std::fprintf(stderr, "server: %s\n", changed.error().Message().c_str());
    return 1;
  }
  std::printf("%s %s in %s\n", line.remove_user ? "Removed" : "Saved",
              (line.remove_user ? *line.remove_user : *line.add_user).c_str(), path.c_str());
  return 0;
}

bool isLoopback(const std::string& host) {
  return host == "127.0.0.1" || host == "::1" || host == "localhost" || host.starts_with("127.");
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
  if (command_line.add_user || command_line.remove_user) return manageUsers(command_line, cfg);

  std::shared_ptr<server::Authenticator> authenticator;
  if (!cfg.Server.UsersFile.empty()) {
    Result<server::UsersFile> users = server::UsersFile::Load(cfg.Server.UsersFile);
    if (!users) {
      server::LogLine("Failed to load the users file: " + users.error().Message());
      return 1;
    }
    authenticator = std::make_shared<server::Authenticator>(std::move(*users));
  }
  std::shared_ptr<server::TlsContext> tls;
  if (!cfg.Server.TLSCertFile.empty() || !cfg.Server.TLSKeyFile.empty()) {
    if (cfg.Server.TLSCertFile.empty() || cfg.Server.TLSKeyFile.empty()) {
      server::LogLine("Failed to set up TLS: server.tls_cert_file and server.tls_key_file go together");
      return 1;
    }
    Result<std::shared_ptr<server::TlsContext>> context =
        server::TlsContext::Load(cfg.Server.TLSCertFile, cfg.Server.TLSKeyFile);
    if (!context) {
      server::LogLine("Failed to set up TLS: " + context.error().Message());
      return 1;
    }
    tls = std::move(*context);
  }
  if (authenticator && !tls && !isLoopback(cfg.Server.Host)) {
    server::PrintLine("Warning: users sign in on " + cfg.Server.Host +
                      " without TLS: their passwords cross the network in the clear (set server.tls_cert_file and "
                      "server.tls_key_file)");
  }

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
  server::ServerOptions server_options = server::ServerOptionsFromConfig(cfg);
  server_options.authenticator = std::move(authenticator);
  server_options.tls = std::move(tls);
  auto tcp_server = std::make_unique<server::Server>(*engine, std::move(server_options));
  if (Status started = tcp_server->Start(); !started) {
    server::LogLine("Failed to start server: " + started.error().Message());
    std::fflush(stdout);
    ::_exit(1);
  }
  // Memory freed by statements stays in glibc's per-thread arenas, and under many clients the
  // resident size creeps up long after the load is steady. Giving the free pages back every
  // few seconds keeps it where the live data is (large statements also trim when they end).
  std::jthread trimmer([](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any wake;
    std::unique_lock lock(mu);
    while (!stop.stop_requested()) {
      (void)wake.wait_for(lock, stop, kTrimEvery, [] { return false; });
      if (!stop.stop_requested()) ::malloc_trim(0);
    }
  });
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
