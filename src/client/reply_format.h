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

// The format named "raw", "csv", "json" or "table"; nullopt for any other name.
std::optional<ReplyFormat> ParseFormatName(std::string_view name);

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

// A cell of a typed (json) reply: what kind of JSON value the server sent, and its text:
// the string itself, the number as written, "true"/"false", a list or map as compact JSON;
// empty for null.
enum class CellKind : std::uint8_t { CellKindNull, CellKindBool, CellKindNumber, CellKindText, CellKindJson };
struct Cell {
  CellKind kind = CellKind::CellKindNull;
  std::string text;
  bool operator==(const Cell&) const = default;
};

// A successful reply in the server's json reply format (SET reply_format = 'json'): the
// names line, the types line and one JSON array per row, then the affected-rows line as in
// a text reply. A result without columns has none of the three.
struct TypedResult {
  std::vector<std::string> columns;
  std::vector<std::string> types;
  std::vector<std::vector<Cell>> rows;
  std::string affected_rows;
};

// nullopt for an error reply or a reply that is not one of the form above.
std::optional<TypedResult> ParseJsonReply(std::string_view reply);

// How sqlterm shows a typed reply.
struct DisplayOptions {
  ReplyFormat format = ReplyFormat::ReplyFormatTable;
  bool vertical = false;
  std::string null_text;  // what a NULL shows as in a table
};

// What sqlterm prints for `reply`, a whole json-format reply: an error reply (or anything
// unparsable) as it came; otherwise, for a result with columns,
// - Csv: RFC 4180 with "\n" line ends, the header first; NULL is an empty field, an empty
//   text is "" (so the two stay apart), fields with a comma, quote or line end quoted;
// - Json: JSON Lines, one object per row with null, numbers and booleans as JSON values; a
//   repeated column name gets a suffix (id, id_2) so no key repeats;
// - Table (and Raw): the table, then "(<n> 行)"; vertical as RenderReply shows it.
// For a result without columns Table shows "Affected rows: <n>", Csv and Json nothing.
std::string RenderTypedReply(std::string_view reply, const DisplayOptions& options);

// The fields of the CSV line of `cells`, with its "\n" (see RenderTypedReply).
void AppendCsvLine(std::string& out, const std::vector<Cell>& cells);

// How many terminal columns `text` takes: East Asian wide and full-width characters two,
// combining marks, zero-width characters and controls none, everything else (an invalid
// byte included) one.
std::size_t DisplayWidth(std::string_view text);

}  // namespace brevault::client
