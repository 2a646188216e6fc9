#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.h"

namespace brevault {

// Writes JSON text in the exact layout Brevault's files use: compact, or indented by two
// blanks per level with "key": value members; strings with <, > and & written as \u003c,
// \u003e and \u0026, U+2028/U+2029 escaped, and each invalid UTF-8 byte as \ufffd; floats
// in their shortest form with an exponent only below 1e-6 or from 1e21 up (1e-7, 1e+21).
// No final newline. Members are written in the order they are given.
class JsonWriter {
 public:
  // indent 0: compact; otherwise that many blanks per nesting level.
  explicit JsonWriter(int indent = 0) : indent_(indent) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view name);

  void String(std::string_view text);
  void Int(std::int64_t i);
  void Uint(std::uint64_t u);
  // REQUIRES: finite (JSON has no NaN or infinity; callers decide what to write instead).
  void Float(double d);
  void Bool(bool b);
  void Null();
  // A cell value: text as a string, numbers, booleans, null, lists as arrays and objects
  // as objects with their members in ascending key order. Non-finite floats become null.
  void WriteValue(const Value& value);

  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void beforeValue();
  void newline();

  struct Level {
    bool is_object;
    bool empty = true;
  };
  int indent_;
  std::string out_;
  std::vector<Level> levels_;
  bool after_key_ = false;
};

// Appends `text` as a quoted JSON string with the escapes described above.
void AppendJsonString(std::string& out, std::string_view text);
// Appends a finite float in the JSON float form (shortest, exponent below 1e-6 or from 1e21).
void AppendJsonFloat(std::string& out, double d);

}  // namespace brevault
