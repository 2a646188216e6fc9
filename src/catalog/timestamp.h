#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace brevault::catalog {

// A point in time as the catalog file writes it: an RFC 3339 text with nanoseconds and the
// zone offset the time was taken or read in, e.g. "2026-12-15T09:42:07.123456789+01:00".
// Keeping the offset lets a time read from the file be written back unchanged. The default
// value is 0001-01-01T00:00:00Z, what a record read without that member holds.
struct Timestamp {
  std::int64_t seconds = kYearOneSeconds;  // seconds since 1970-01-01T00:00:00Z
  std::int32_t nanos = 0;                  // 0 .. 999999999
  std::int32_t offset_seconds = 0;         // of the zone, east of UTC positive

  static constexpr std::int64_t kYearOneSeconds = -62135596800;

  // The clock now, in the server's local zone.
  static Timestamp Now();

  // "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)", trailing zeros of the fraction
  // dropped and no fraction when it is zero.
  std::string ToRfc3339() const;

  // Reads the form above (any fraction of 1 to 9 digits, "Z" or an offset). Fails with
  // "invalid time: <why>".
  [[nodiscard]] static Result<Timestamp> Parse(std::string_view text);

  bool operator==(const Timestamp&) const = default;
};

}  // namespace brevault::catalog
