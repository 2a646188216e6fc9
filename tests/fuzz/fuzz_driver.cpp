// A small stand-in for libFuzzer, so the fuzz targets also run in the ordinary g++ +
// AddressSanitizer build and in CI: it runs every seed file, then mutates seeds at random
// (bit flips, byte changes, inserts, deletes, repeats, splices, dictionary words) for a
// fixed number of runs from a fixed seed. No coverage feedback: a smoke test of the targets,
// not a replacement for a libFuzzer build (BREVAULT_LIBFUZZER=ON with clang).
//
//   fuzz_<target> [-runs=N] [-seed=N] [-max_len=N] [-max_total_time=SECONDS] [FILE|DIR]...
//
// When a run aborts or crashes, the input is written to ./fuzz-crash-input first.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

// Defined by whichever fuzz target this driver is linked with; main calls it once per seed and
// once per mutant.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// Words that mean something to one target or another: SQL, JSON and log bytes.
const std::vector<std::string> kDictionary = {
    "SELECT ", " FROM ", " WHERE ", "INSERT INTO ", " VALUES ", "CREATE TABLE ", "CREATE DATABASE ",
    "DROP ", "USE ", "SHOW TABLES", "EXPLAIN ", "CREATE VIEW ", "MATERIALIZED ", "LIVE ", "REFRESH ",
    "CREATE FUNCTION ", " AS ", " SQL ", "EXECUTABLE ", "HTTP ", "CASE WHEN ", " THEN ", " ELSE ", " END",
    "CAST(", " IN (", " BETWEEN ", " AND ", " OR ", "NOT ", " LIKE ", " IS NULL", " GROUP BY ", " ORDER BY ",
    " LIMIT ", " JOIN ", " ON ", "(", ")", ",", "'", "''", "\"", "`", "\\", "--", "/*", "*/", ";", "\n",
    "\r", "1e308", "-9223372036854775808", "0.5", "NULL", "TRUE", "\xc3\xa9", "\xe5\x90\x8d", "\xff", "\0",
    "{", "}", "[", "]", ":", "null", "true", "false", "\"Name\"", "\"Columns\"", "\"DataType\"",
    "\"tables\"", "\"views\"", "\"functions\"", "\"Rows\"", "\"Data\"", "\"Schema\"", "\"Arguments\"",
    "\"row\"", "\"table\"", "\"database\"", "\"row_number\"", "\"Int64\"", "\"String\"", "\"Float64\"",
    "\\u0000", "\\ud800", std::string("\x00\x4c\x41\x57", 4), std::string("\x01\x00\x00\x00", 4),
    std::string("\xff\xff\xff\x7f", 4), std::string(8, '\0'),
};

// The target is handed a pointer into this very string, so the bytes written on a crash are
// exactly the bytes the target saw.
std::string current_input;  // what the running input is, for the crash handler

// Signal handler: writes current_input to fuzz-crash-input in the working directory with raw open
// and write. It then restores the default action and re-raises, so the process still dies by the
// same signal.
void writeCrashInput(int signal_number) {
  int fd = ::open("fuzz-crash-input", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    (void)!::write(fd, current_input.data(), current_input.size());
    ::close(fd);
  }
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

// Each directory contributes its entries sorted by path, so the seed order, and with it which
// seeds the fixed random sequence picks, repeats from run to run; any other path is read as one
// file.
std::vector<std::string> loadSeeds(const std::vector<std::string>& paths) {
  std::vector<std::string> seeds;
  auto load = [&](const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  for (const std::string& path : paths) {
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
      std::vector<std::filesystem::path> files;
      for (const auto& entry : std::filesystem::directory_iterator(path)) files.push_back(entry.path());
      std::sort(files.begin(), files.end());
      for (const auto& file : files) load(file);
    } else {
      load(path);
    }
  }
  // With no seeds at all one empty input is added, so seeds.front() in main and the random index
  // over seeds.size() always have an element.
  if (seeds.empty()) seeds.emplace_back();
  return seeds;
}

std::string mutate(std::string input, const std::vector<std::string>& seeds, std::mt19937_64& random,
                   std::size_t max_len) {
  // pick(n) gives an index below n and 0 for n == 0, so an empty input still has insert position
  // 0.
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(random() % n); };
  // Applies 1 to 8 edits; values 6 and 7 both fall to default, so a dictionary insert is twice as
  // likely as any other kind.
  const int steps = 1 + static_cast<int>(random() % 8);
  for (int step = 0; step < steps; ++step) {
    switch (random() % 8) {
      case 0:
        // Flips one random bit of one random byte.
        if (!input.empty()) input[pick(input.size())] ^= static_cast<char>(1u << (random() % 8));
        break;
      case 1:
        if (!input.empty()) input[pick(input.size())] = static_cast<char>(random());
        break;
      case 2:
        // Inserts 1 to 4 copies of one random byte at any position, the end included.
        input.insert(pick(input.size() + 1), 1 + pick(4), static_cast<char>(random()));
        break;
      case 3:
        if (!input.empty()) {
          std::size_t at = pick(input.size());
          // Erases 1 to 16 bytes from `at`, never more than remain: size 10 and at 7 give min(16,
          // 3), so 1 to 3 bytes.
          input.erase(at, 1 + pick(std::min<std::size_t>(16, input.size() - at)));
        }
        break;
      case 4:
        if (!input.empty()) {
          std::size_t at = pick(input.size());
          std::string piece = input.substr(at, 1 + pick(32));
          // Repeats a piece of up to 32 bytes 1 to 4 times, or, one time in sixteen, up to 200
          // times to build long runs.
          std::size_t times = 1 + pick(random() % 16 == 0 ? 200 : 4);
          std::string repeated;
          for (std::size_t i = 0; i < times; ++i) repeated += piece;
          input.insert(pick(input.size() + 1), repeated);
        }
        break;
      case 5: {
        // Splices in a slice of a random seed: from `from`, between 1 byte and everything left of
        // it.
        const std::string& other = seeds[pick(seeds.size())];
        if (!other.empty()) {
          std::size_t from = pick(other.size());
          input.insert(pick(input.size() + 1), other.substr(from, 1 + pick(other.size() - from)));
        }
        break;
      }
      default:
        input.insert(pick(input.size() + 1), kDictionary[pick(kDictionary.size())]);
        break;
    }
  }
  // Inserts can push an input past max_len; truncating here keeps every input run at most max_len
  // bytes.
  if (input.size() > max_len) input.resize(max_len);
  return input;
}

// Copies the input into the global before the call, so a signal raised during the call finds this
// input.
void runOne(const std::string& input) {
  current_input = input;
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(current_input.data()), current_input.size());
}

}  // namespace

// Seeds run first. Then up to `runs` mutants come from an mt19937_64 seeded by -seed, so the same
// seeds and flags replay the same input sequence unless the time limit cuts it short.
int main(int argc, char** argv) {
  std::uint64_t runs = 10000;
  std::uint64_t seed = 1;
  std::size_t max_len = 4096;
  double max_seconds = 0;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Values go through strtod, so "-runs=1e6" is accepted and a malformed value reads as 0, then
    // is cast to the flag's type.
    auto number = [&](std::string_view prefix) { return std::strtod(std::string(arg.substr(prefix.size())).c_str(), nullptr); };
    if (arg.starts_with("-runs=")) runs = static_cast<std::uint64_t>(number("-runs="));
    else if (arg.starts_with("-seed=")) seed = static_cast<std::uint64_t>(number("-seed="));
    else if (arg.starts_with("-max_len=")) max_len = static_cast<std::size_t>(number("-max_len="));
    else if (arg.starts_with("-max_total_time=")) max_seconds = number("-max_total_time=");
    else if (arg.starts_with("-")) std::fprintf(stderr, "ignoring %s\n", argv[i]);
    else paths.emplace_back(arg);
  }
  // Installed before any target call so that a crash on a seed is written out too.
  for (int s : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::signal(s, writeCrashInput);

  const std::vector<std::string> seeds = loadSeeds(paths);
  for (const std::string& input : seeds) runOne(input);
  std::mt19937_64 random(seed);
  const auto start = std::chrono::steady_clock::now();
  // Starts at the first seed, which loadSeeds guarantees exists.
  std::string previous = seeds.front();
  std::uint64_t done = 0;
  for (; done < runs; ++done) {
    // The clock is read only every 256 runs; with max_seconds at 0 there is no time limit.
    if (max_seconds > 0 && done % 256 == 0 &&
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > max_seconds) {
      break;
    }
    // Mostly from a seed; sometimes on from the last mutant, to reach further.
    const std::string& base = random() % 4 == 0 ? previous : seeds[random() % seeds.size()];
    previous = mutate(base, seeds, random, max_len);
    runOne(previous);
  }
  // The printed count adds the seed runs; `done` falls short of `runs` only when the time limit
  // ended the loop.
  std::printf("Done %llu runs (%zu seeds) in %.1f s\n", static_cast<unsigned long long>(done + seeds.size()),
              seeds.size(), std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return 0;
}
