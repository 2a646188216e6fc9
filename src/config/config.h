#pragma once

#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/error.h"

namespace brevault::config {

// The settings of `server`, read once from configs/config.json at start-up. Every field
// starts at its default; a file overrides only the fields it names. Fields marked "kept
// only" are loaded and carried along without anything acting on them.
struct ServerConfig {
  std::string Host = "0.0.0.0";
  std::int64_t Port = 9000;
  std::int64_t MaxConns = 1000;  // clients at once; 0: no limit
  std::int64_t Timeout = 30;     // kept only (seconds)
  bool KeepAlive = true;         // kept only
  // Longest request line a connection accepts, without its newline; a longer one is
  // answered "Error: request too large" and skipped.
  std::int64_t MaxRequestBytes = 16 * 1024 * 1024;
  // The file of users (server/users_file.h); empty: no users, every client may do everything.
  std::string UsersFile;
  // PEM files of the server's certificate (chain) and private key; both set: the port
  // speaks TLS 1.2 or later only.
  std::string TLSCertFile;
  std::string TLSKeyFile;

  bool operator==(const ServerConfig&) const = default;
};

struct StorageConfig {
  std::string DataDir = "./data";
  std::int64_t BlockSize = 8192;
  std::string Compression = "lz4";

  bool operator==(const StorageConfig&) const = default;
};

struct EngineConfig {
  // What one statement may hold (hash tables, sorts, gathered rows), in bytes.
  std::int64_t MaxMemoryUsage = 1073741824;
  // What all statements together may hold; 0 until loading fills in 80% of the machine's
  // physical memory.
  std::int64_t MaxTotalMemoryUsage = 0;
  std::int64_t MaxThreads = 4;  // kept only
  // A statement that runs longer fails; 0: no limit.
  std::int64_t StatementTimeoutMs = 0;

  bool operator==(const EngineConfig&) const = default;
};

struct CacheConfig {
  std::int64_t MaxSize = 268435456;  // kept only
  std::string Policy = "lru";        // kept only
  std::int64_t TTL = 300;            // kept only (seconds)

  bool operator==(const CacheConfig&) const = default;
};

struct WALConfig {
  bool Enabled = true;           // kept only
  std::string Dir = "./wal";     // kept only
  std::int64_t MaxSize = 67108864;  // kept only
  std::string SyncMode = "normal";  // kept only

  bool operator==(const WALConfig&) const = default;
};

struct LoggingConfig {
  std::string Level = "info";     // kept only
  std::string Format = "text";    // kept only
  std::string Output = "stdout";  // kept only

  bool operator==(const LoggingConfig&) const = default;
};

struct UDFConfig {
  bool AllowExecutable = true;  // CREATE FUNCTION ... EXECUTABLE, and calls of such functions
  bool AllowHTTP = true;        // the same for HTTP functions

  bool operator==(const UDFConfig&) const = default;
};

struct Config {
  ServerConfig Server;
  StorageConfig Storage;
  EngineConfig Engine;
  CacheConfig Cache;
  WALConfig WAL;
  LoggingConfig Logging;
  UDFConfig UDF;

  bool operator==(const Config&) const = default;
};

// Where start-up looks for its settings, relative to the working directory.
inline constexpr char kConfigPath[] = "configs/config.json";

// Decodes the text of a settings file over the defaults. Member names match exactly or,
// failing that, without regard to ASCII letter case; unknown members are ignored (and
// listed in `unknown`, as "record.key", when it is given); absent members and null values
// keep their defaults. Fails (and nothing of the text takes effect) when the text is not
// JSON, when a value's JSON type does not fit its field, or when an integer field holds a
// number written with a fraction or an exponent or outside the 64-bit signed range.
[[nodiscard]] Result<Config> ParseConfig(std::string_view text, std::vector<std::string>* unknown = nullptr);

// Holds the loaded settings. Thread-safe: loads take the lock for writing, Get for reading.
class ConfigManager {
 public:
  explicit ConfigManager(Config initial = Config()) : config_(std::move(initial)) {}

  // Reads and decodes the file at `path`. On failure ("read config file: ..." or
  // "parse config file: ...") the current settings stay as they were.
  [[nodiscard]] Status LoadFromFile(const std::string& path, std::vector<std::string>* unknown = nullptr);

  Config Get() const;
  // The path of the last successful load; empty until one succeeds.
  std::string FilePath() const;

 private:
  mutable std::shared_mutex mu_;
  Config config_;
  std::string file_path_;
  // Change callbacks; nothing registers one yet.
  std::vector<std::function<void(const Config&)>> watchers_;
};

// The settings the server starts with: the defaults overlaid with the file at `path`
// (configs/config.json for the server). A missing file gives every default; a file that
// cannot be read or decoded fails ("read config file: ...", "parse config file: ..."), so
// that a broken file never starts a server on settings nobody chose. Each unknown setting
// adds "Warning: unknown setting %s in %s" to `warnings`. engine.max_total_memory_usage
// left at 0 becomes DefaultTotalMemoryLimit().
[[nodiscard]] Result<Config> LoadConfig(const std::string& path, std::vector<std::string>& warnings);

// 80% of the machine's physical memory, in bytes.
std::int64_t DefaultTotalMemoryLimit();

}  // namespace brevault::config
