#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevault::client {

// How sqlterm shows a reply. Raw prints it as the server sent it; the others are built
// client-side from its tab-separated lines.
enum class ReplyFormat : std::uint8_t {
  ReplyFormatRaw,
  ReplyFormatCsv,    // RFC 4180 fields, "\n" line ends, header first
  ReplyFormatJson,   // JSON Lines: one object per row, every value a string
  ReplyFormatTable,  // aligned table with borders
};

// A successful reply taken apart: header, rows, and the affected-row count as sent.
// Every row has exactly as many cells as there are columns: cells are split at tabs, so a
// tab inside a cell (which the protocol cannot tell from a separator) makes a row long;
// the surplus is joined back with tabs into the last cell, and a short row is filled
// with empty cells. With no columns, rows keep the cells they have.
struct ResultTable {
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;
  std::string affected_rows;
};

// The result in a reply that ends in "\nAffected rows: <n>\n"; nullopt for an "Error: "
// line or any other text.
std::optional<ResultTable> ParseResultReply(std::string_view reply);

// What sqlterm prints for `reply`, a whole reply as the server sent it:
// - an error reply (or anything unparsable): the reply itself, plus the "\n" that the
//   client adds after every raw answer when `format` is Raw;
// - Raw: the reply and "\n", byte for byte what the plain client prints;
// - Csv and Json: the rows, nothing for a result without columns;
// - Table: the table, "Affected rows: <n>\n" for a result without columns.
// `vertical` shows each row of a Raw or Table answer as a block of "name | value" lines
// under a "-[ RECORD <n> ]-" heading, in place of the header and row lines.
std::string RenderReply(std::string_view reply, ReplyFormat format, bool vertical);

// How many terminal columns `text` takes: East Asian wide and full-width characters two,
// combining marks, zero-width characters and controls none, everything else (an invalid
// byte included) one.
std::size_t DisplayWidth(std::string_view text);

}  // namespace brevault::client
