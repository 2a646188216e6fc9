#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// UTF-8 decoding, the Unicode character classes and the simple upper-case mapping that
// Brevault needs without an outside Unicode library.
namespace brevault::unicode {

// One character read from UTF-8 text. An invalid or cut-off sequence reads as one byte
// (`size` 1, `valid` false), so a scan that moves by `size` always moves forward.
struct DecodedChar {
  char32_t code = 0;
  std::size_t size = 0;
  bool valid = false;
};

// Decodes the character at `pos`. Overlong forms, surrogates and code points above
// U+10FFFF are invalid. REQUIRES: pos < text.size().
DecodedChar DecodeUtf8(std::string_view text, std::size_t pos);

// Appends `code` as UTF-8. REQUIRES: code is a Unicode scalar value.
void AppendUtf8(std::string& out, char32_t code);

bool IsLetter(char32_t code);        // general category L (Lu, Ll, Lt, Lm, Lo)
bool IsDecimalDigit(char32_t code);  // general category Nd
// Letters, marks, numbers, punctuation, symbols and the ASCII space; other spaces
// (U+00A0, U+3000), controls, format characters (U+200B) and unassigned code points are
// not printable.
bool IsPrintable(char32_t code);
// The simple (one-character) upper-case mapping; `code` itself when it has none.
char32_t ToUpper(char32_t code);

}  // namespace brevault::unicode
