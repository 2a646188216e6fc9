/*
 * Converts catalog timestamps between RFC 3339 text and a value of seconds since the epoch,
 * nanoseconds and a zone offset. Now reads the system clock and the local zone offset. ToRfc3339
 * shifts the seconds by the offset, splits them into a civil date and a time of day, and appends
 * the trimmed fraction and the offset. Parse reads the same shape strictly left to right with
 * small cursor helpers, then converts back to UTC seconds while keeping the offset. A parsed time
 * writes back as the same text unless its fraction had trailing zeros: ".500" comes back as ".5".
 */
#include "catalog/timestamp.h"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

namespace brevault::catalog {
namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

// Reads exactly `count` decimal digits at `pos`.
bool readDigits(std::string_view text, std::size_t& pos, std::size_t count, int& out) {
  // Running out of text counts as failure, not as a short read: "2024-1" fails when reading the
  // 2-digit month.
  if (pos + count > text.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = text[pos + i];
    // Only ASCII digits are accepted, so a sign or a space fails and "+024" is not a year.
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += count;
  return true;
}

// Consumes exactly one given character and fails at the end of the text.
bool expectChar(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

std::unexpected<Error> invalidTime(std::string_view text) {
  return InvalidArgumentError(fmt::format("invalid time: \"{}\" is not an RFC 3339 time", text));
}

}  // namespace

Timestamp Timestamp::Now() {
  auto now = std::chrono::system_clock::now();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  Timestamp t;
  // Division truncates toward zero, so before 1970 the remainder is negative and is folded back
  // below. For example, -1 ns gives seconds 0 and nanos -1, which become seconds -1 and nanos
  // 999999999.
  t.seconds = ns / 1'000'000'000;
  t.nanos = static_cast<std::int32_t>(ns % 1'000'000'000);
  if (t.nanos < 0) {
    t.nanos += 1'000'000'000;
    t.seconds -= 1;
  }
  std::time_t secs = static_cast<std::time_t>(t.seconds);
  std::tm local{};
  // tm_gmtoff is the local offset east of UTC in seconds. If localtime_r fails, the offset stays 0
  // and the time is written in UTC with Z.
  if (localtime_r(&secs, &local) != nullptr) t.offset_seconds = static_cast<std::int32_t>(local.tm_gmtoff);
  return t;
}

std::string Timestamp::ToRfc3339() const {
  // Shifted into the stored zone, so the date and clock fields come out local to that zone.
  std::int64_t local = seconds + offset_seconds;
  // Floor division: local -1 gives day -1 and second_of_day 86399, which is 23:59:59 on
  // 1969-12-31; truncating division would give day 0.
  std::int64_t day = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  std::int64_t second_of_day = local - day * 86400;
  // sys_days counts days from 1970-01-01, and year_month_day turns that count into a civil date.
  year_month_day date{sys_days{days{day}}};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                second_of_day / 3600, second_of_day / 60 % 60, second_of_day % 60);
  if (nanos != 0) {
    // Formatted as nine digits with leading zeros, then trailing zeros are cut: 123000000 becomes
    // "123", and 5 becomes "000000005".
    std::string fraction = fmt::format("{:09}", nanos);
    while (fraction.back() == '0') fraction.pop_back();
    out += '.';
    out += fraction;
  }
  if (offset_seconds == 0) {
    out += 'Z';
  } else {
    // Written as hours and minutes, so -5400 gives "-01:30"; any seconds below a whole minute are
    // dropped.
    int minutes = (offset_seconds < 0 ? -offset_seconds : offset_seconds) / 60;
    out += fmt::format("{}{:02}:{:02}", offset_seconds < 0 ? '-' : '+', minutes / 60, minutes % 60);
  }
  return out;
}

Result<Timestamp> Timestamp::Parse(std::string_view text) {
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!readDigits(text, pos, 4, year) || !expectChar(text, pos, '-') ||
      !readDigits(text, pos, 2, month) || !expectChar(text, pos, '-') ||
      !readDigits(text, pos, 2, day) || !expectChar(text, pos, 'T') ||
      !readDigits(text, pos, 2, hour) || !expectChar(text, pos, ':') ||
      !readDigits(text, pos, 2, minute) || !expectChar(text, pos, ':') ||
      !readDigits(text, pos, 2, second)) {
    return invalidTime(text);
  }
  // Built from the parsed fields so that ok() checks month length and leap years in one place;
  // 2023-02-29 fails.
  year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                      std::chrono::day{static_cast<unsigned>(day)}};
  // Rejects hour 24 and second 60, so "24:00:00" and leap seconds do not parse.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return invalidTime(text);

  Timestamp t;
  t.nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    std::int32_t nanos = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits beyond the ninth are still consumed so that the count is right, and they are
      // rejected just below.
      if (digits < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0 || digits > 9) return invalidTime(text);
    // Scales to nanoseconds: ".5" reads as 5 with one digit and becomes 500000000.
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
    t.nanos = nanos;
  }
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
    t.offset_seconds = 0;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int off_hours = 0, off_minutes = 0;
    if (!readDigits(text, pos, 2, off_hours) || !expectChar(text, pos, ':') ||
        !readDigits(text, pos, 2, off_minutes) || off_hours > 23 || off_minutes > 59) {
      return invalidTime(text);
    }
    t.offset_seconds = sign * (off_hours * 3600 + off_minutes * 60);
  } else {
    return invalidTime(text);
  }
  // Any text left after the zone fails the whole parse.
  if (pos != text.size()) return invalidTime(text);

  // Gives the seconds of the local civil time since the epoch, and subtracting the offset turns
  // them into UTC: 01:00:00+01:00 becomes 00:00:00Z.
  std::int64_t local = static_cast<std::int64_t>(sys_days{date}.time_since_epoch().count()) * 86400 +
                       hour * 3600 + minute * 60 + second;
  t.seconds = local - t.offset_seconds;
  return t;
}

}  // namespace brevault::catalog
