#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/value.h"

namespace brevault::storage::wal {

// The payload of an insert record: one compact JSON object, members in ascending byte
// order of their names, for example
//
//   {"database":"shop","row":{"age":25,"id":1,"name":"Alice"},"row_number":0,
//    "table":"users","type":"insert"}
//
// "row" is the row map as inserted (integers as JSON integers, floats in their shortest
// form, text as strings with <, > and & escaped, null as null); "row_number" is the number
// the row got in its table. Readers accept records without "database" and "row_number".
struct InsertPayload {
  std::string database;
  std::string table;
  ValueObject row;
  std::optional<std::int64_t> row_number;
  // Decoding only: whether the record held a "row" object. Without one every column reads
  // as missing.
  bool has_row = true;
};

// The JSON text of `payload`. Fails with ErrorCodeInvalidArgument when the row holds a
// value JSON cannot express (a NaN or infinite float): such a row is not logged.
[[nodiscard]] Result<std::string> EncodeInsertPayload(const InsertPayload& payload);

// Reads a payload back. Member names are matched without regard to letter case. A missing
// or non-string "table" or "database" reads as the empty string, a non-object "row" as no
// row (has_row false), a missing or non-integer "row_number" as nullopt.
//
// Numbers come back by their JSON form: an integer (no point, no exponent) as an integer
// Value, anything else as a float. A float that is a whole number is written without a
// point ("3"), so it comes back as the integer 3; the table decides by its column types.
// Fails with ErrorCodeCorruption when `data` is not a JSON object.
[[nodiscard]] Result<InsertPayload> DecodeInsertPayload(std::string_view data);

}  // namespace brevault::storage::wal
