#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>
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
  // Decoding only: a "table_created" record (EncodeTableCreatedPayload) rather than a row.
  bool table_created = false;
};

// The payload of the record CREATE TABLE logs before the table appears:
//
//   {"database":"shop","table":"users","type":"table_created"}
//
// Rows logged before it for a table of that name belong to an earlier table, dropped since,
// and the replay leaves them out. Readers that do not know it take it for an insert without
// a row, which they drop.
std::string EncodeTableCreatedPayload(std::string_view database, std::string_view table);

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

// Writes the same bytes as EncodeInsertPayload for the rows of one table, straight into the
// caller's buffer: no map per row, no string per value; the member order and the fixed parts
// of the text are worked out once.
class InsertPayloadEncoder {
 public:
  // What a top-level NaN or infinite float cell becomes.
  enum class NonFinite : std::uint8_t {
    NonFiniteRefused,  // the row fails to encode, as with EncodeInsertPayload
    NonFiniteAsText,   // its text form as a JSON string ("NaN", "+Inf"), which a float
                       // column converts back on replay
  };

  // `columns` are the table's column names in column order; they must be distinct.
  InsertPayloadEncoder(std::string_view database, std::string_view table,
                       std::span<const std::string> columns,
                       NonFinite non_finite = NonFinite::NonFiniteRefused);

  // Appends the payload of `row` (one value per column, in column order) with `row_number`
  // to `out`. Fails like EncodeInsertPayload when a value cannot be written as JSON, and
  // then leaves `out` as it was.
  [[nodiscard]] Status AppendTo(std::string& out, std::span<const Value> row,
                                std::int64_t row_number) const;
  // The same as a string of its own.
  [[nodiscard]] Result<std::string> Encode(std::span<const Value> row, std::int64_t row_number) const;

 private:
  std::string prefix_;  // {"database":...,"row":{
  std::string suffix_;  // ,"table":...,"type":"insert"}
  // Columns in ascending byte order of their names, each with its "name": text (the
  // first without, the others with a leading comma).
  std::vector<std::pair<std::size_t, std::string>> members_;
  std::vector<std::string> names_;  // in column order, for error messages
  NonFinite non_finite_;
};

}  // namespace brevault::storage::wal
