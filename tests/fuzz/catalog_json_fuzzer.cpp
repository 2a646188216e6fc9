// Fuzz target: the readers of Brevault's JSON files: metadata.json (the catalog),
// schema.json (a table) and the insert payload of a log record. Any text either reads or
// fails cleanly; what the catalog reader accepts must write out and read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "catalog/catalog_file.h"
#include "storage/schema.h"
#include "storage/wal/insert_payload.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  brevault::catalog::Metadata metadata;
  if (brevault::catalog::DecodeMetadata(text, metadata)) {
    brevault::Result<std::string> encoded = brevault::catalog::EncodeMetadata(metadata);
    if (encoded) {
      brevault::catalog::Metadata again;
      if (!brevault::catalog::DecodeMetadata(*encoded, again)) std::abort();
      brevault::Result<std::string> reencoded = brevault::catalog::EncodeMetadata(again);
      if (!reencoded || *reencoded != *encoded) std::abort();
    }
  }

  (void)brevault::storage::DecodeTableSchema(text);

  brevault::Result<brevault::storage::wal::InsertPayload> payload = brevault::storage::wal::DecodeInsertPayload(text);
  if (payload) (void)brevault::storage::wal::EncodeInsertPayload(*payload);
  return 0;
}
