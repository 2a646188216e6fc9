#pragma once

#include <cstdint>
#include <string>

namespace brevault::storage {

// Settings of the stores, taken from the server configuration.
struct StorageConfig {
  std::string DataDir = "./data";
  std::int64_t BlockSize = 0;  // kept, not used
  std::string Compression;     // kept, not used
  // Size of the write-ahead log's current file after which it rotates and a checkpoint
  // removes the files whose rows are all in the column files.
  std::int64_t WalSizeLimit = 64 * 1024 * 1024;
};

}  // namespace brevault::storage
