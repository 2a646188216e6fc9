/*
 * Builds list and object values, writes the single text form of every value kind and compares
 * values structurally. A float goes through std::to_chars in shortest scientific form, which
 * appendShortest rewrites into plain or exponent notation. AppendText and operator== recurse into
 * list items and object members, which copies of a Value share through pointers to const.
 */
#include "common/value.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace brevault {
namespace {

// Rewrites the shortest scientific form that std::to_chars gives ("1.2345e+02") in the
// value text form: plain when the exponent is from -4 to 5, else at least two exponent
// digits.
void appendShortest(std::string& out, const char* sci, std::size_t len) {
  std::string_view text(sci, len);
  bool negative = false;
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  // Scientific output from to_chars always has an 'e', so e_pos is a real position.
  std::size_t e_pos = text.find('e');
  std::string_view mantissa = text.substr(0, e_pos);
  int exponent = 0;
  std::string_view exp_text = text.substr(e_pos + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  // The mantissa without its point: "1.2075" becomes "12075".
  std::string digits;
  digits.reserve(mantissa.size());
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }

  if (negative) out.push_back('-');
  // Plain notation covers exponents -4 to 5: 0.0001 arrives as "1e-04" and stays plain, while
  // 0.00001 arrives as "1e-05" and keeps exponent form.
  if (exponent >= -4 && exponent <= 5) {
    if (exponent < 0) {
      out.append("0.");
      // Places -exponent-1 zeros after "0.": exponent -4 gives three zeros, so "1" becomes
      // "0.0001".
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out.append(digits);
    } else {
      // The first exponent+1 digits form the integer part. 120.75 is "1.2075e+02", so int_len 3
      // gives "120" then ".75". 100000 is "1e+05", so int_len 6 pads "1" with five zeros.
      std::size_t int_len = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= int_len) {
        out.append(digits);
        out.append(int_len - digits.size(), '0');
      } else {
        out.append(digits, 0, int_len);
        out.push_back('.');
        out.append(digits, int_len);
      }
    }
    return;
  }
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  int magnitude = exponent < 0 ? -exponent : exponent;
  // Pads the exponent to two digits ("1e+06", "1.5e-07"); an exponent such as 100 is written
  // whole.
  if (magnitude < 10) out.push_back('0');
  char buf[8];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, magnitude);
  out.append(buf, end);
}

template <typename F>
void appendFloating(std::string& out, F value) {
  if (std::isnan(value)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(value)) {
    out.append(value > 0 ? "+Inf" : "-Inf");
    return;
  }
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back as the same F. As a
  // result, a float and the double holding its value can print differently.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  appendShortest(out, buf, static_cast<std::size_t>(end - buf));
}

}  // namespace

Value Value::List(ValueList items) {
  // Index 5 holds the list behind a pointer to const, so every copy of this Value shares one
  // unchanging list.
  return Value(Storage(std::in_place_index<5>, std::make_shared<const ValueList>(std::move(items))));
}

Value Value::Object(ValueObject members) {
  return Value(
      Storage(std::in_place_index<6>, std::make_shared<const ValueObject>(std::move(members))));
}

void AppendFloat(std::string& out, double d) { appendFloating(out, d); }

std::string FormatFloat(double d) {
  std::string out;
  appendFloating(out, d);
  return out;
}

std::string FormatFloat32(float f) {
  std::string out;
  appendFloating(out, f);
  return out;
}

void Value::AppendText(std::string& out) const {
  switch (Kind()) {
    using enum ValueKind;
    case ValueKindNull:
      out.append("<nil>");
      return;
    case ValueKindBool:
      out.append(AsBool() ? "true" : "false");
      return;
    case ValueKindInt: {
      char buf[24];
      // 24 bytes hold the 20 characters of INT64_MIN.
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, AsInt());
      out.append(buf, end);
      return;
    }
    case ValueKindFloat:
      AppendFloat(out, AsFloat());
      return;
    case ValueKindText:
      // Text is written as it is, without quotes, so Text("<nil>") prints like a null.
      out.append(AsText());
      return;
    case ValueKindList: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : AsList()) {
        // Single spaces separate items, and nested values recurse, as in "[map[] [true]]".
        if (!first) out.push_back(' ');
        first = false;
        item.AppendText(out);
      }
      out.push_back(']');
      return;
    }
    case ValueKindObject: {
      out.append("map[");
      bool first = true;
      for (const auto& [name, member] : AsObject()) {
        if (!first) out.push_back(' ');
        first = false;
        // Names come in the map's byte order, so "B" precedes "a" and "b".
        out.append(name);
        out.push_back(':');
        member.AppendText(out);
      }
      out.push_back(']');
      return;
    }
  }
}

std::string Value::ToText() const {
  if (IsText()) return AsText();
  std::string out;
  AppendText(out);
  return out;
}

std::string_view Value::KindName() const {
  switch (Kind()) {
    using enum ValueKind;
    case ValueKindNull:
      return "nil";
    case ValueKindBool:
      return "bool";
    case ValueKindInt:
      return "int64";
    case ValueKindFloat:
      return "float64";
    case ValueKindText:
      return "string";
    case ValueKindList:
      return "[]interface {}";
    case ValueKindObject:
      return "map[string]interface {}";
  }
  return "unknown";
}

bool Value::operator==(const Value& other) const {
  // Different kinds are never equal, so Int(1) differs from Float(1).
  if (data_.index() != other.data_.index()) return false;
  switch (Kind()) {
    using enum ValueKind;
    case ValueKindNull:
      return true;
    case ValueKindBool:
      return AsBool() == other.AsBool();
    case ValueKindInt:
      return AsInt() == other.AsInt();
    case ValueKindFloat: {
      double a = AsFloat(), b = other.AsFloat();
      // Two NaNs count as equal here, and 0.0 equals -0.0 through a == b.
      return a == b || (std::isnan(a) && std::isnan(b));
    }
    case ValueKindText:
      return AsText() == other.AsText();
    case ValueKindList:
      // Vector and map equality compare elements through this operator, recursing into nested
      // values.
      return AsList() == other.AsList();
    case ValueKindObject:
      return AsObject() == other.AsObject();
  }
  return false;
}

}  // namespace brevault
