#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace brevault::storage {

// Files of a table directory. For a column c:
//   c.bin      its values (format in column_file.h)
//   c.offsets  string columns only: where each value ends in c.bin
//   c.nulls    the row numbers whose value is null; absent while there is none
// No suffix ends another, so the files of two different columns never share a name.
inline constexpr std::string_view kSchemaFileName = "schema.json";
// The table's deleted row numbers (format in disk_table.cpp); absent while none was
// deleted. No column file ends in ".deleted".
inline constexpr std::string_view kDeletedRowsFileName = "rows.deleted";
inline constexpr std::string_view kWALDirName = "wal";

inline std::string ColumnDataFileName(std::string_view column) {
  return std::string(column) + ".bin";
}
inline std::string ColumnOffsetsFileName(std::string_view column) {
  return std::string(column) + ".offsets";
}
inline std::string ColumnNullsFileName(std::string_view column) {
  return std::string(column) + ".nulls";
}

// A directory that is not (yet, or any longer) a table or database, named after one:
//   <name>.dropped   a table or database being dropped. A drop is one rename to this name
//                    (with a sync of the directory holding it); whatever a crash leaves of
//                    the removal that follows, the drop is whole. A start removes these.
//                    A table's drop adds a number of its own (<name>.<n>.dropped), so
//                    that drops of one name, each removing its directory after it lets the
//                    database's lock go, never remove each other's.
//   <name>.creating  a table being created: its directory is filled and synced under this
//                    name and renamed into place when complete. A start removes these.
// Names that end in either suffix are refused (CheckPlainName), so neither ever meets a
// table or a database.
inline constexpr std::string_view kDroppedSuffix = ".dropped";
inline constexpr std::string_view kCreatingSuffix = ".creating";

inline std::string DroppedName(std::string_view name) { return std::string(name) + std::string(kDroppedSuffix); }
inline std::string CreatingName(std::string_view name) { return std::string(name) + std::string(kCreatingSuffix); }
// Whether `name` is a directory left by a drop or a create (see above).
inline bool IsLeftoverName(std::string_view name) {
  return name.ends_with(kDroppedSuffix) || name.ends_with(kCreatingSuffix);
}

// Longest database, table or column name: with the longest file suffix it stays well within
// the usual 255-byte limit of a file name.
inline constexpr std::size_t kMaxNameLength = 200;

// Refuses a name that is not one plain path component: empty, ".", "..", holding "/" or a
// NUL byte, or longer than kMaxNameLength. `what` is "database", "table" or "column".
[[nodiscard]] inline Status CheckPlainName(std::string_view what, std::string_view name) {
  std::string_view problem;
  if (name.empty()) {
    problem = "it is empty";
  } else if (name == "." || name == "..") {
    problem = "it names a directory";
  } else if (name.find('/') != std::string_view::npos) {
    problem = "it holds \"/\"";
  } else if (name.find('\0') != std::string_view::npos) {
    problem = "it holds a NUL byte";
  } else if (name.size() > kMaxNameLength) {
    problem = "it is longer than 200 bytes";
  } else if (IsLeftoverName(name)) {
    problem = "names ending in \".dropped\" or \".creating\" are reserved";
  } else {
    return OkStatus();
  }
  std::string message = "invalid ";
  message.append(what).append(" name \"");
  for (char c : name) message.push_back(c == '\0' ? '?' : c);
  message.append("\": ").append(problem);
  return InvalidArgumentError(std::move(message));
}

}  // namespace brevault::storage
