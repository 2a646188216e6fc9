/*
 * Emits JSON text by hand. AppendJsonString and AppendJsonFloat produce escaped strings and
 * floats, and JsonWriter builds on them with a stack of Levels. Using that stack, beforeValue puts
 * a comma before every value but the first in a container and, when indented, a newline padded to
 * the nesting depth. Key sets after_key_ so the value following it skips that separator.
 * WriteValue walks a Value recursively onto the same calls.
 */
#include "common/json_writer.h"

#include <charconv>
#include <cmath>

namespace brevault {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not valid
// (overlong forms, surrogates and code points above U+10FFFF are invalid).
std::size_t validUtf8Length(std::string_view s, char32_t& cp) {
  // `s` must not be empty, since s[0] is read unchecked; AppendJsonString only calls this with
  // bytes left.
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t n;
  char32_t min;
  // The leading byte's mask picks the sequence length and its payload bits. `min` is the smallest
  // code point that needs that length, so the overlong C0 80 decodes to 0, fails cp < min, and is
  // rejected.
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    // Continuation bytes (10xxxxxx) and F8..FF as a first byte are rejected here.
    return 0;
  }
  // A sequence cut off by the end of the text is invalid.
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Printable ASCII but for the quote, the backslash and <, > and &: written as it is.
bool plainJsonByte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    // A run of bytes that go as they are, in one append.
    std::size_t plain = i;
    while (plain < text.size() && plainJsonByte(static_cast<unsigned char>(text[plain]))) ++plain;
    // Appends the run of plain bytes in one call. The run is empty when text[i] itself needs
    // handling.
    out.append(text.data() + i, plain - i);
    i = plain;
    if (i == text.size()) break;
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      char32_t cp;
      std::size_t n = validUtf8Length(text.substr(i), cp);
      if (n == 0) {
        out.append("\\ufffd");
        ++i;
      } else if (cp == 0x2028 || cp == 0x2029) {
        out.append(cp == 0x2028 ? "\\u2028" : "\\u2029");
        i += n;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '<':
      case '>':
      case '&':
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

void AppendJsonFloat(std::string& out, double d) {
  char buf[64];
  double magnitude = std::fabs(d);
  // Zero is excluded so it prints in fixed form as "0". Magnitudes below 1e-6 or from 1e21 up use
  // the scientific form, e.g. 1e21 gives "1e+21".
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view text(buf, static_cast<std::size_t>(end - buf));
    // "1e-07" -> "1e-7": a single exponent digit is not padded.
    std::size_t e = text.find('e');
    // to_chars pads the exponent to two digits. When the text ends "e-0d" or "e+0d" (size e+4 with
    // '0' at e+2), the zero is dropped, so "1e-07" becomes "1e-7".
    if (e != std::string_view::npos && text.size() == e + 4 && text[e + 2] == '0') {
      out.append(text.substr(0, e + 2));
      out.push_back(text[e + 3]);
      return;
    }
    out.append(text);
    return;
  }
  // Fixed form without a precision gives the shortest digits that round-trip, so 1e20 prints all
  // 21 digits and 2.5 prints "2.5".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, end);
}

void JsonWriter::newline() {
  out_.push_back('\n');
  // The indent is the nesting depth times indent_ blanks. EndObject and EndArray call this after
  // popping their level, so the closing bracket lines up with the line of its opener.
  out_.append(levels_.size() * static_cast<std::size_t>(indent_), ' ');
}

void JsonWriter::beforeValue() {
  // A value after Key stays on the key's line with no comma, since Key already took the separator.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A top-level value gets no separator.
  if (levels_.empty()) return;
  Level& level = levels_.back();
  if (!level.empty) out_.push_back(',');
  level.empty = false;
  if (indent_ > 0) newline();
}

void JsonWriter::BeginObject() {
  beforeValue();
  out_.push_back('{');
  // The new level starts empty until its first member or element arrives.
  levels_.push_back(Level{true});
}

void JsonWriter::EndObject() {
  // An empty container closes at once, giving {} or [] with no newline even when indented, as the
  // test's "empty" and "none" members show.
  bool empty = levels_.back().empty;
  levels_.pop_back();
  if (!empty && indent_ > 0) newline();
  out_.push_back('}');
}

void JsonWriter::BeginArray() {
  beforeValue();
  out_.push_back('[');
  levels_.push_back(Level{false});
}

void JsonWriter::EndArray() {
  bool empty = levels_.back().empty;
  levels_.pop_back();
  if (!empty && indent_ > 0) newline();
  out_.push_back(']');
}

void JsonWriter::Key(std::string_view name) {
  beforeValue();
  AppendJsonString(out_, name);
  out_.push_back(':');
  // Indented output puts a blank after the colon ("key": value); compact output has none.
  if (indent_ > 0) out_.push_back(' ');
  after_key_ = true;
}

void JsonWriter::String(std::string_view text) {
  beforeValue();
  AppendJsonString(out_, text);
}

void JsonWriter::Int(std::int64_t i) {
  beforeValue();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, end);
}

void JsonWriter::Uint(std::uint64_t u) {
  beforeValue();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, end);
}

void JsonWriter::Float(double d) {
  beforeValue();
  AppendJsonFloat(out_, d);
}

void JsonWriter::Bool(bool b) {
  beforeValue();
  out_.append(b ? "true" : "false");
}

void JsonWriter::Null() {
  beforeValue();
  out_.append("null");
}

void JsonWriter::WriteValue(const Value& value) {
  switch (value.Kind()) {
    using enum ValueKind;
    case ValueKindNull:
      Null();
      return;
    case ValueKindBool:
      Bool(value.AsBool());
      return;
    case ValueKindInt:
      Int(value.AsInt());
      return;
    case ValueKindFloat:
      // Non-finite floats are written as null, since Float requires a finite value.
      if (std::isfinite(value.AsFloat())) {
        Float(value.AsFloat());
      } else {
        Null();
      }
      return;
    case ValueKindText:
      String(value.AsText());
      return;
    case ValueKindList:
      BeginArray();
      for (const Value& item : value.AsList()) WriteValue(item);
      EndArray();
      return;
    case ValueKindObject:
      BeginObject();
      // Members come out in the order AsObject iterates them; the test expects keys a, t, z from
      // an object built as z, a, t.
      for (const auto& [name, member] : value.AsObject()) {
        Key(name);
        WriteValue(member);
      }
      EndObject();
      return;
  }
}

}  // namespace brevault
