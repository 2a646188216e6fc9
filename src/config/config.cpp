/*
 * Reads JSON settings text into a Config that starts from its defaults. decodeConfig overwrites
 * only members that are present and not null, and refuses wrong types; unknownSettings then lists
 * members it does not recognise. ConfigManager replaces its Config from a file under an exclusive
 * lock and hands out copies under a shared one. LoadConfig returns defaults when the file does not
 * exist, turns unknown members into warning lines, and fills a zero total memory limit from
 * physical memory.
 */
#include "config/config.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/ascii.h"
#include "common/json_reader.h"

namespace brevault::config {
namespace {

using nlohmann::json;

// The JSON library's type names, such as "string", "number" or "array", are used in error
// messages.
std::string_view typeName(const json& value) { return value.type_name(); }

// Each decode* leaves `field` alone when `object` has no member `key` or holds null there.
Status decodeInt(const json& object, std::string_view key, std::int64_t& field) {
  const json* value = FindMember(object, key);
  if (value == nullptr || value->is_null()) return OkStatus();
  // Unsigned is tested first because the parser stores non-negative integers as unsigned. A value
  // above INT64_MAX, such as 9223372036854775808, cannot become int64 and is refused.
  if (value->is_number_unsigned()) {
    auto u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return InvalidArgumentError("number " + value->dump() + " for \"" + std::string(key) +
                                  "\" does not fit a 64-bit integer");
    }
    field = static_cast<std::int64_t>(u);
    return OkStatus();
  }
  if (value->is_number_integer()) {
    field = value->get<std::int64_t>();
    return OkStatus();
  }
  // The parser keeps a number as an integer only when it has no fraction, no exponent and
  // fits 64 bits; anything else arrives here as a float and is refused.
  if (value->is_number_float()) {
    return InvalidArgumentError("number " + value->dump() + " for \"" + std::string(key) +
                                "\" is not a 64-bit integer");
  }
  // Any other type, such as the string "8080" for port, is refused by type name rather than
  // converted.
  return InvalidArgumentError("cannot use " + std::string(typeName(*value)) + " as integer for \"" +
                              std::string(key) + "\"");
}

Status decodeString(const json& object, std::string_view key, std::string& field) {
  const json* value = FindMember(object, key);
  if (value == nullptr || value->is_null()) return OkStatus();
  if (!value->is_string()) {
    return InvalidArgumentError("cannot use " + std::string(typeName(*value)) + " as string for \"" +
                                std::string(key) + "\"");
  }
  field = value->get<std::string>();
  return OkStatus();
}

Status decodeBool(const json& object, std::string_view key, bool& field) {
  const json* value = FindMember(object, key);
  if (value == nullptr || value->is_null()) return OkStatus();
  if (!value->is_boolean()) {
    return InvalidArgumentError("cannot use " + std::string(typeName(*value)) + " as boolean for \"" +
                                std::string(key) + "\"");
  }
  field = value->get<bool>();
  return OkStatus();
}

// The member `key` of `root` as a record: nullptr when absent or null (defaults stay).
Result<const json*> findRecord(const json& root, std::string_view key) {
  const json* record = FindMember(root, key);
  // A null record counts as absent, so "server": null keeps every server default.
  if (record == nullptr || record->is_null()) return nullptr;
  if (!record->is_object()) {
    return InvalidArgumentError("cannot use " + std::string(typeName(*record)) + " as object for \"" +
                                std::string(key) + "\"");
  }
  return record;
}

// The keys each record knows; a member named by none of them (in any letter case) is an
// unknown setting.
struct RecordKeys {
  std::string_view record;
  // Must list every key that decodeConfig reads for the record; a decoded key missing here would
  // be applied and still reported as unknown.
  std::vector<std::string_view> keys;
};
const std::vector<RecordKeys>& knownKeys() {
  // Built once, on the first call, as a function-local static.
  static const std::vector<RecordKeys> kKnown = {
      {"server",
       {"host", "port", "max_connections", "timeout_seconds", "keep_alive", "max_request_bytes", "users_file",
        "tls_cert_file", "tls_key_file"}},
      {"storage", {"data_dir", "block_size", "compression"}},
      {"engine", {"max_memory_usage", "max_total_memory_usage", "max_threads", "statement_timeout_ms"}},
      {"cache", {"max_size", "policy", "ttl_seconds"}},
      {"wal", {"enabled", "dir", "max_size", "sync_mode"}},
      {"logging", {"level", "format", "output"}},
      {"udf", {"allow_executable", "allow_http"}},
  };
  return kKnown;
}

// The members of `root` that name no setting, as "record.key" (or "key" at the top).
std::vector<std::string> unknownSettings(const json& root) {
  std::vector<std::string> unknown;
  for (const auto& [name, value] : root.items()) {
    const RecordKeys* record = nullptr;
    for (const RecordKeys& known : knownKeys()) {
      // Record names match in any ASCII letter case.
      if (EqualsIgnoringAsciiCase(name, known.record)) record = &known;
    }
    if (record == nullptr) {
      // A top-level member that names no record is reported under its own name, such as "servre".
      unknown.push_back(name);
      continue;
    }
    // A null or non-object record has no members to check.
    if (!value.is_object()) continue;
    // A member is a setting when the decoder finds it for one of the record's keys.
    std::vector<const json*> known;
    // Collects, for each key, the element FindMember returns, or nullptr.
    for (std::string_view k : record->keys) known.push_back(FindMember(value, k));
    for (auto it = value.begin(); it != value.end(); ++it) {
      // Membership is by element address, so a member is known only when it is exactly the element
      // FindMember returns for some key. For example, "server": {"prot": 1} yields "server.prot".
      if (std::find(known.begin(), known.end(), &*it) == known.end()) unknown.push_back(name + "." + it.key());
    }
  }
  return unknown;
}

Status decodeConfig(const json& root, Config& config) {
  // Records are decoded in a fixed order and the first error returns at once. Members already
  // written remain only in the caller's discarded Config.
  BV_ASSIGN_OR_RETURN(const json* server, findRecord(root, "server"));
  if (server != nullptr) {
    ServerConfig& s = config.Server;
    BV_TRY(decodeString(*server, "host", s.Host));
    BV_TRY(decodeInt(*server, "port", s.Port));
    BV_TRY(decodeInt(*server, "max_connections", s.MaxConns));
    BV_TRY(decodeInt(*server, "timeout_seconds", s.Timeout));
    BV_TRY(decodeBool(*server, "keep_alive", s.KeepAlive));
    BV_TRY(decodeInt(*server, "max_request_bytes", s.MaxRequestBytes));
    BV_TRY(decodeString(*server, "users_file", s.UsersFile));
    BV_TRY(decodeString(*server, "tls_cert_file", s.TLSCertFile));
    BV_TRY(decodeString(*server, "tls_key_file", s.TLSKeyFile));
  }
  BV_ASSIGN_OR_RETURN(const json* storage, findRecord(root, "storage"));
  if (storage != nullptr) {
    StorageConfig& s = config.Storage;
    BV_TRY(decodeString(*storage, "data_dir", s.DataDir));
    BV_TRY(decodeInt(*storage, "block_size", s.BlockSize));
    BV_TRY(decodeString(*storage, "compression", s.Compression));
  }
  BV_ASSIGN_OR_RETURN(const json* engine, findRecord(root, "engine"));
  if (engine != nullptr) {
    BV_TRY(decodeInt(*engine, "max_memory_usage", config.Engine.MaxMemoryUsage));
    BV_TRY(decodeInt(*engine, "max_total_memory_usage", config.Engine.MaxTotalMemoryUsage));
    BV_TRY(decodeInt(*engine, "max_threads", config.Engine.MaxThreads));
    BV_TRY(decodeInt(*engine, "statement_timeout_ms", config.Engine.StatementTimeoutMs));
  }
  BV_ASSIGN_OR_RETURN(const json* cache, findRecord(root, "cache"));
  if (cache != nullptr) {
    BV_TRY(decodeInt(*cache, "max_size", config.Cache.MaxSize));
    BV_TRY(decodeString(*cache, "policy", config.Cache.Policy));
    BV_TRY(decodeInt(*cache, "ttl_seconds", config.Cache.TTL));
  }
  BV_ASSIGN_OR_RETURN(const json* wal, findRecord(root, "wal"));
  if (wal != nullptr) {
    BV_TRY(decodeBool(*wal, "enabled", config.WAL.Enabled));
    BV_TRY(decodeString(*wal, "dir", config.WAL.Dir));
    BV_TRY(decodeInt(*wal, "max_size", config.WAL.MaxSize));
    BV_TRY(decodeString(*wal, "sync_mode", config.WAL.SyncMode));
  }
  BV_ASSIGN_OR_RETURN(const json* logging, findRecord(root, "logging"));
  if (logging != nullptr) {
    BV_TRY(decodeString(*logging, "level", config.Logging.Level));
    BV_TRY(decodeString(*logging, "format", config.Logging.Format));
    BV_TRY(decodeString(*logging, "output", config.Logging.Output));
  }
  BV_ASSIGN_OR_RETURN(const json* udf, findRecord(root, "udf"));
  if (udf != nullptr) {
    BV_TRY(decodeBool(*udf, "allow_executable", config.UDF.AllowExecutable));
    BV_TRY(decodeBool(*udf, "allow_http", config.UDF.AllowHTTP));
  }
  return OkStatus();
}

}  // namespace

Result<Config> ParseConfig(std::string_view text, std::vector<std::string>* unknown) {
  json root;
  try {
    // A parse error, including for empty text, becomes InvalidArgument with the library's message.
    root = json::parse(text);
  } catch (const json::exception& e) {
    return InvalidArgumentError(e.what());
  }
  Config config;
  // The text "null" yields all defaults and leaves *unknown untouched.
  if (root.is_null()) return config;
  if (!root.is_object()) {
    return InvalidArgumentError("cannot use " + std::string(typeName(root)) + " as the settings object");
  }
  BV_TRY(decodeConfig(root, config));
  // Unknown members are listed only after decoding has succeeded.
  if (unknown != nullptr) *unknown = unknownSettings(root);
  return config;
}

Status ConfigManager::LoadFromFile(const std::string& path, std::vector<std::string>* unknown) {
  // Held exclusively across read and parse. config_ and file_path_ change only on success, so a
  // failed load keeps the previous values.
  std::unique_lock lock(mu_);
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  // A file that cannot be opened leaves `in` false and is reported as an I/O error naming the
  // path.
  if (!in || in.bad()) return IoError("read config file: cannot read " + path);
  auto parsed = ParseConfig(text.str(), unknown);
  if (!parsed) return Propagate(parsed.error(), "parse config file");
  config_ = std::move(*parsed);
  file_path_ = path;
  return OkStatus();
}

Config ConfigManager::Get() const {
  std::shared_lock lock(mu_);
  // Returns a copy, so the caller's Config stays consistent after the lock is released.
  return config_;
}

std::string ConfigManager::FilePath() const {
  std::shared_lock lock(mu_);
  return file_path_;
}

Result<Config> LoadConfig(const std::string& path, std::vector<std::string>& warnings) {
  std::error_code ec;
  // Only a definite "does not exist" returns defaults. If the check itself fails, ec is set and
  // loading goes ahead, so the read reports the problem.
  if (!std::filesystem::exists(path, ec) && !ec) return Config();  // no file: every default
  ConfigManager manager{Config()};
  std::vector<std::string> unknown;
  BV_TRY(manager.LoadFromFile(path, &unknown));
  // Each unknown key becomes a line such as "Warning: unknown setting server.prot in config.json".
  for (const std::string& key : unknown) warnings.push_back("Warning: unknown setting " + key + " in " + path);
  // Zero means no total limit was set, so it is replaced by DefaultTotalMemoryLimit; any other
  // value is kept as given.
  if (manager.Get().Engine.MaxTotalMemoryUsage == 0) {
    Config config = manager.Get();
    config.Engine.MaxTotalMemoryUsage = DefaultTotalMemoryLimit();
    return config;
  }
  return manager.Get();
}

std::int64_t DefaultTotalMemoryLimit() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  // sysconf returns -1 when it cannot tell; the limit then falls back to 8 GiB (8 << 30 bytes).
  if (pages <= 0 || page_size <= 0) return std::int64_t{8} << 30;
  // 80% of physical memory, computed in double and truncated: 4194304 pages of 4096 bytes (16 GiB)
  // give 13743895347 bytes.
  return static_cast<std::int64_t>(static_cast<double>(pages) * static_cast<double>(page_size) * 0.8);
}

}  // namespace brevault::config
