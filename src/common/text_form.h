#pragma once

#include <string>
#include <string_view>

namespace brevault {

// The quoted form of a text used in messages (the "%q" of a message format): the text in
// double quotes, with \" and \\ for quote and backslash; \a \b \f \n \r \t \v for those
// controls; \xHH (lower-case hex) for every other byte below 0x20, for 0x7F and for each
// byte that is not part of valid UTF-8; \uHHHH, or \UHHHHHHHH above U+FFFF, for any other
// character that is not printable (see unicode::IsPrintable); every other character as
// it is.
//   QuoteText("it's \"x\"\n")  ->  "it's \"x\"\n"  (as written in C++: "\"it's \\\"x\\\"\\n\"")
std::string QuoteText(std::string_view text);
void AppendQuotedText(std::string& out, std::string_view text);

}  // namespace brevault
