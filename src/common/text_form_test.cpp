/*
 * Checks QuoteText's escaping rules case by case, and the Unicode class and upper-case answers for
 * chosen characters. It also checks that DecodeUtf8 reads valid sequences whole and rejects each
 * kind of bad sequence as one byte with code U+FFFD.
 */
#include "common/text_form.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string_view>

#include "common/unicode.h"

namespace brevault {
namespace {

using namespace std::string_literals;

TEST(QuoteTextTest, EscapesExactlyWhatIsNotPrintable) {
  struct Case {
    // A std::string, built with the s suffix where needed, so an input with an embedded NUL keeps
    // the bytes after it.
    std::string text;
    std::string_view quoted;
  };
  // Expected forms are raw strings where they hold escapes, and ordinary literals where UTF-8 must
  // come out as the same bytes. In the bad-byte cases each byte gets its own \x escape, while a
  // correctly encoded U+FFFD passes through unchanged.
  for (const Case& c : std::initializer_list<Case>{
           {"", R"("")"},
           {"FROM", R"("FROM")"},
           {"it's", R"("it's")"},
           {"say \"hi\"", R"("say \"hi\"")"},
           {"a\\b", R"("a\\b")"},
           {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
           {"\x01\x1f\x7f"s, R"("\x01\x1f\x7f")"},
           {"nul\0byte"s, R"("nul\x00byte")"},
           {"caf\xc3\xa9 \xe5\x90\x8d", "\"caf\xc3\xa9 \xe5\x90\x8d\""},  // letters as they are
           {"\xe2\x82\xac \xf0\x9f\x98\x80", "\"\xe2\x82\xac \xf0\x9f\x98\x80\""},  // symbols too
           {"\xcc\x81", "\"\xcc\x81\""},                                  // a combining mark
           {"\xc2\xa0", R"("\u00a0")"},                                   // no-break space
           {"\xe2\x80\xa8\xe2\x80\x8b", R"("\u2028\u200b")"},             // separator, format
           {"\xc2\x85", R"("\u0085")"},                                   // C1 control
           {"\xf3\xa0\x80\x81", R"("\U000e0001")"},                       // format, above U+FFFF
           {"\xe9t\xc3", R"("\xe9t\xc3")"},                               // invalid bytes
           {"\xe2\x82", R"("\xe2\x82")"},                                 // cut-off sequence
           {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                         // surrogate
           {"\xc0\xaf", R"("\xc0\xaf")"},                                 // overlong
           {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // an encoded U+FFFD is a symbol
       }) {
    // Labels any failure with the expected form, so the failing case can be identified.
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(QuoteText(c.text), c.quoted);
  }
}

TEST(UnicodeTest, ClassesAndUpperCase) {
  using namespace unicode;
  // Covers ASCII, Latin-1, CJK and a titlecase letter (U+01C5). The negatives are an underscore, a
  // digit, a combining mark and a currency symbol.
  EXPECT_TRUE(IsLetter(U'a') && IsLetter(U'\u00ef') && IsLetter(U'\u540d') && IsLetter(U'\u01c5'));
  EXPECT_FALSE(IsLetter(U'_') || IsLetter(U'1') || IsLetter(U'\u0301') || IsLetter(U'\u20ac'));
  // U+0663 and U+1D7CE are decimal digits outside ASCII. Superscript two and a Roman numeral are
  // numbers, but not of category Nd.
  EXPECT_TRUE(IsDecimalDigit(U'7') && IsDecimalDigit(U'\u0663') && IsDecimalDigit(U'\U0001D7CE'));
  EXPECT_FALSE(IsDecimalDigit(U'\u00b2') || IsDecimalDigit(U'\u2160'));
  struct Case {
    char32_t in, out;
  };
  // Characters with no one-character upper case, such as sharp s or a CJK character, map to
  // themselves. Dotless i and long s map into ASCII through the table path, because ToUpper only
  // short-cuts code points below 0x80.
  for (const Case& c : std::initializer_list<Case>{{U'a', U'A'},
                                                  {U'Z', U'Z'},
                                                  {U'\u00e9', U'\u00c9'},
                                                  {U'\u00ff', U'\u0178'},
                                                  {U'\u0101', U'\u0100'},  // alternating pairs
                                                  {U'\u0100', U'\u0100'},
                                                  {U'\u0131', U'I'},       // dotless i
                                                  {U'\u017f', U'S'},       // long s
                                                  {U'\u00df', U'\u00df'},  // sharp s: none
                                                  {U'\u01c6', U'\u01c4'},
                                                  {U'\u1f80', U'\u1f88'},
                                                  {U'\u044f', U'\u042f'},
                                                  {U'\U00010428', U'\U00010400'},
                                                  {U'\u540d', U'\u540d'}}) {
    // Compared as std::uint32_t so a failure prints numbers, with the input streamed in hex.
    EXPECT_EQ(static_cast<std::uint32_t>(ToUpper(c.in)), static_cast<std::uint32_t>(c.out))
        << std::hex << static_cast<std::uint32_t>(c.in);
  }
}

TEST(UnicodeTest, DecodeReadsInvalidSequencesOneByteAtATime) {
  using unicode::DecodeUtf8;
  struct Case {
    std::string text;
    char32_t code;
    std::size_t size;
    bool valid;
  };
  // The invalid cases are, in order: above U+10FFFF, an overlong three-byte form, a surrogate, a
  // lone lead byte, a lone continuation byte and a byte that never starts a sequence.
  for (const Case& c : std::initializer_list<Case>{{"A", U'A', 1, true},
                                                  {"\xc3\xa9", U'\u00e9', 2, true},
                                                  {"\xe2\x82\xac", U'\u20ac', 3, true},
                                                  {"\xf4\x8f\xbf\xbf", U'\U0010ffff', 4, true},
                                                  {"\xf4\x90\x80\x80", 0xFFFD, 1, false},
                                                  {"\xe0\x9f\xbf", 0xFFFD, 1, false},
                                                  {"\xed\xbf\xbf", 0xFFFD, 1, false},
                                                  {"\xc3", 0xFFFD, 1, false},
                                                  {"\x80", 0xFFFD, 1, false},
                                                  {"\xff", 0xFFFD, 1, false}}) {
    unicode::DecodedChar d = DecodeUtf8(c.text, 0);
    EXPECT_EQ(static_cast<std::uint32_t>(d.code), static_cast<std::uint32_t>(c.code)) << c.text;
    EXPECT_EQ(d.size, c.size) << c.text;
    EXPECT_EQ(d.valid, c.valid) << c.text;
  }
}

}  // namespace
}  // namespace brevault
