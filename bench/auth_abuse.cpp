// brevault_auth_abuse: how a server with users answers its honest clients while others
// guess passwords.
//
// Starts `--server-bin` in `--dir` with a users file (one admin, "bench"), measures SELECT 1
// round trips of a signed-in client while nothing else runs, then again while
// `--connections` guessers (20) make `--attempts` failed AUTH attempts together (2,000).
// Each guesser comes from a loopback address of its own and takes a new one after every few
// failures, so the run measures the hashing and pausing of failures rather than the longer
// pauses a server gives one address that keeps failing. Prints both latencies and their
// ratio.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_tools.h"
#include "server_process.h"

namespace {

using namespace brevault;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "bench password";
// Failures a guesser makes from one address before it takes the next.
constexpr int kFailuresPerAddress = 4;

struct Options {
  std::string server_bin;
  std::string dir = "/tmp/brevault_auth_abuse";
  int port = 9393;
  int connections = 20;
  int attempts = 2000;
};

// A protocol client whose socket comes from `source` (an address of 127.0.0.0/8).
Result<std::unique_ptr<bench::ProtocolClient>> ConnectFrom(const std::string& source, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return IoError("socket");
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return IoError(std::string("connect from ") + source + ": " + std::strerror(errno));
  }
  auto c = std::make_unique<bench::ProtocolClient>();
  c->connection.emplace(client::Connection::Adopt(fd));
  c->replies.emplace(*c->connection);
  BV_TRY(c->replies->ReadGreeting());
  return c;
}

// Round trips of SELECT 1 in milliseconds, taken until `until` says stop (at least `at_least`).
template <typename Until>
std::vector<double> SelectOneLatencies(bench::ProtocolClient& client, std::size_t at_least, Until until) {
  std::vector<double> ms;
  while (ms.size() < at_least || !until()) {
    auto began = Clock::now();
    Result<std::string> reply = client.Ask("SELECT 1");
    if (!reply || reply->starts_with("Error")) bench::ExitWith("SELECT 1 failed");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return ms;
}

double Quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

int Run(const Options& options) {
  std::filesystem::create_directories(options.dir + "/configs");
  std::filesystem::remove(options.dir + "/users.txt");
  std::ofstream(options.dir + "/configs/config.json")
      << R"({"server": {"host": "127.0.0.1", "port": )" << options.port << R"(, "users_file": "users.txt"}})";
  const std::string add = "cd " + options.dir + " && echo '" + kPassword + "' | " + options.server_bin +
                          " --add-user bench --admin > /dev/null";
  if (std::system(add.c_str()) != 0) bench::ExitWith("server --add-user failed");
  bench::ServerProcess server(options.server_bin, options.dir, options.port, R"(, "users_file": "users.txt")");

  auto honest = ConnectFrom("127.0.0.1", options.port);
  if (!honest) bench::ExitWith(honest.error().Message());
  if ((*honest)->Ask(std::string("AUTH bench ") + kPassword).value_or("Error") != "\nAffected rows: 0\n") {
    bench::ExitWith("the honest client could not sign in");
  }
  std::vector<double> idle = SelectOneLatencies(**honest, 500, [] { return true; });

  std::atomic<int> next_attempt{0}, failed{0}, addresses{0};
  std::atomic<bool> done{false};
  auto began = Clock::now();
  std::vector<std::thread> guessers;
  for (int g = 0; g < options.connections; ++g) {
    guessers.emplace_back([&] {
      std::unique_ptr<bench::ProtocolClient> c;
      int on_this_address = 0;
      while (next_attempt.fetch_add(1) < options.attempts) {
        if (!c || on_this_address == kFailuresPerAddress) {
          const int n = addresses.fetch_add(1);
          const std::string source = "127.1." + std::to_string(n / 250) + "." + std::to_string(1 + n % 250);
          auto fresh = ConnectFrom(source, options.port);
          if (!fresh) bench::ExitWith(fresh.error().Message());
          c = std::move(*fresh);
          on_this_address = 0;
        }
        Result<std::string> reply = c->Ask("AUTH bench guess" + std::to_string(next_attempt.load()));
        if (reply && *reply == "Error: authentication failed\n") ++failed;
        ++on_this_address;
      }
    });
  }
  std::thread watcher([&] {
    for (auto& g : guessers) g.join();
    done = true;
  });
  std::vector<double> busy = SelectOneLatencies(**honest, 100, [&] { return done.load(); });
  watcher.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();

  std::printf("failed AUTH attempts: %d of %d from %d connections over %d addresses in %.1f s (%.0f/s)\n",
              failed.load(), options.attempts, options.connections, addresses.load(), seconds, failed.load() / seconds);
  std::printf("SELECT 1 idle:          p50 %.3f ms, p99 %.3f ms (%zu round trips)\n", Quantile(idle, 0.5),
              Quantile(idle, 0.99), idle.size());
  std::printf("SELECT 1 under guessing: p50 %.3f ms, p99 %.3f ms (%zu round trips)\n", Quantile(busy, 0.5),
              Quantile(busy, 0.99), busy.size());
  const double ratio = Quantile(busy, 0.5) / Quantile(idle, 0.5);
  std::printf("p50 under guessing / idle: %.2f (goal <= 2: %s)\n", ratio, ratio <= 2 ? "met" : "MISSED");
  return ratio <= 2 ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  options.server_bin =
      (std::filesystem::absolute(argv[0]).parent_path() / ".." / "apps" / "server" / "server").lexically_normal().string();
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view arg = argv[i];
    if (arg == "--server-bin") options.server_bin = argv[i + 1];
    else if (arg == "--dir") options.dir = argv[i + 1];
    else if (arg == "--port") options.port = std::atoi(argv[i + 1]);
    else if (arg == "--connections") options.connections = std::atoi(argv[i + 1]);
    else if (arg == "--attempts") options.attempts = std::atoi(argv[i + 1]);
    else bench::ExitWith("usage: brevault_auth_abuse [--server-bin PATH] [--dir DIR] [--port N] [--connections N] [--attempts N]");
  }
  return Run(options);
}
