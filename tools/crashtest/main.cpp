// `crashtest`: kills a running server again and again under concurrent inserts, updates and
// deletes and checks after each restart that no acknowledged change was lost, doubled or
// torn (see CrashWorkload).
//
//   crashtest [--rounds N] [--clients N] [--seed N] [--min-kill-ms N] [--max-kill-ms N]
//             [--build-dir DIR] [--verbose]
//
// Exits 0 when every round came out clean, 1 when a fault was found, 2 when the test could
// not run.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/crashtest/crash_workload.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: crashtest [--rounds N] [--clients N] [--seed N] [--min-kill-ms N] [--max-kill-ms N] "
               "[--build-dir DIR] [--verbose]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  brevault::crashtest::CrashTestOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--verbose") {
      options.verbose = true;
      continue;
    }
    if (i + 1 >= argc) return usage();
    std::string value = argv[++i];
    if (arg == "--build-dir") {
      ::setenv("BREVAULT_BUILD_DIR", value.c_str(), 1);
      continue;
    }
    long long number = std::strtoll(value.c_str(), nullptr, 10);
    if (arg == "--rounds") options.rounds = static_cast<int>(number);
    else if (arg == "--clients") options.clients = static_cast<int>(number);
    else if (arg == "--seed") options.seed = static_cast<std::uint64_t>(number);
    else if (arg == "--min-kill-ms") options.min_kill_ms = static_cast<int>(number);
    else if (arg == "--max-kill-ms") options.max_kill_ms = static_cast<int>(number);
    else return usage();
  }
  if (options.rounds < 0 || options.clients < 1 || options.min_kill_ms < 0) return usage();

  brevault::crashtest::CrashWorkload workload(options);
  brevault::Result<brevault::crashtest::CrashTestReport> report = workload.Run();
  if (!report) {
    std::fprintf(stderr, "crashtest: could not run: %s\n", report.error().Message().c_str());
    return 2;
  }
  std::printf("%s\n", report->Summary().c_str());
  for (const std::string& problem : report->problems) std::printf("fault: %s\n", problem.c_str());
  std::printf("%s\n", report->Clean() ? "crashtest: clean" : "crashtest: FAULTS FOUND");
  return report->Clean() ? 0 : 1;
}
