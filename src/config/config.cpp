#include "config/config.h"

#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/json_reader.h"

namespace brevault::config {
namespace {

using nlohmann::json;

std::string_view typeName(const json& value) { return value.type_name(); }

// Each decode* leaves `field` alone when `object` has no member `key` or holds null there.
Status decodeInt(const json& object, std::string_view key, std::int64_t& field) {
  const json* value = FindMember(object, key);
  if (value == nullptr || value->is_null()) return OkStatus();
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
  if (record == nullptr || record->is_null()) return nullptr;
  if (!record->is_object()) {
    return InvalidArgumentError("cannot use " + std::string(typeName(*record)) + " as object for \"" +
                                std::string(key) + "\"");
  }
  return record;
}

Status decodeConfig(const json& root, Config& config) {
  BV_ASSIGN_OR_RETURN(const json* server, findRecord(root, "server"));
  if (server != nullptr) {
    ServerConfig& s = config.Server;
    BV_TRY(decodeString(*server, "host", s.Host));
    BV_TRY(decodeInt(*server, "port", s.Port));
    BV_TRY(decodeInt(*server, "max_connections", s.MaxConns));
    BV_TRY(decodeInt(*server, "timeout_seconds", s.Timeout));
    BV_TRY(decodeBool(*server, "keep_alive", s.KeepAlive));
    BV_TRY(decodeInt(*server, "max_request_bytes", s.MaxRequestBytes));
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
    BV_TRY(decodeInt(*engine, "max_threads", config.Engine.MaxThreads));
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
  return OkStatus();
}

}  // namespace

Result<Config> ParseConfig(std::string_view text) {
  json root;
  try {
    root = json::parse(text);
  } catch (const json::exception& e) {
    return InvalidArgumentError(e.what());
  }
  Config config;
  if (root.is_null()) return config;
  if (!root.is_object()) {
    return InvalidArgumentError("cannot use " + std::string(typeName(root)) + " as the settings object");
  }
  BV_TRY(decodeConfig(root, config));
  return config;
}

Status ConfigManager::LoadFromFile(const std::string& path) {
  std::unique_lock lock(mu_);
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  if (!in || in.bad()) return IoError("read config file: cannot read " + path);
  auto parsed = ParseConfig(text.str());
  if (!parsed) return Propagate(parsed.error(), "parse config file");
  config_ = std::move(*parsed);
  file_path_ = path;
  return OkStatus();
}

Config ConfigManager::Get() const {
  std::shared_lock lock(mu_);
  return config_;
}

std::string ConfigManager::FilePath() const {
  std::shared_lock lock(mu_);
  return file_path_;
}

Config LoadConfig() {
  ConfigManager manager{Config()};
  // A missing or broken file is not an error for the server: it runs on the defaults.
  (void)manager.LoadFromFile(kConfigPath);
  return manager.Get();
}

}  // namespace brevault::config
