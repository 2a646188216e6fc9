/*
 * Builds the quoted, escaped form of a text for messages by walking it one UTF-8 character at a
 * time with unicode::DecodeUtf8. For each character it chooses a two-character escape, a hex
 * escape or the original bytes. QuoteText only wraps AppendQuotedText around a fresh string.
 */
#include "common/text_form.h"

#include "common/unicode.h"

namespace brevault {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Writes the low `digits` nibbles of `value`, most significant first: digits 2 and value 0x7F give
// shifts 4 then 0, so "7f".
void appendHex(std::string& out, char32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kLowerHex[(value >> shift) & 0xF]);
  }
}

}  // namespace

void AppendQuotedText(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    unicode::DecodedChar ch = unicode::DecodeUtf8(text, pos);
    // A byte that starts no valid sequence is escaped alone, and the scan resumes at the next
    // byte, because DecodeUtf8 reports size 1 for it.
    if (!ch.valid) {
      out.append("\\x");
      appendHex(out, static_cast<unsigned char>(text[pos]), 2);
      pos += 1;
      continue;
    }
    char32_t c = ch.code;
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (unicode::IsPrintable(c)) {
      // Copies the original bytes rather than re-encoding the code point.
      out.append(text.substr(pos, ch.size));
    } else {
      switch (c) {
        case '\a': out.append("\\a"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\v': out.append("\\v"); break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out.append("\\x");
            appendHex(out, c, 2);
          } else if (c < 0x10000) {
            out.append("\\u");
            appendHex(out, c, 4);
          } else {
            out.append("\\U");
            appendHex(out, c, 8);
          }
      }
    }
    pos += ch.size;
  }
  out.push_back('"');
}

std::string QuoteText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendQuotedText(out, text);
  return out;
}

}  // namespace brevault
