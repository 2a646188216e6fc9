/*
 * Turns a server reply into the text the terminal client prints, along two paths. Text replies,
 * made of tab-separated header and row lines, are parsed by ParseResultReply into a ResultTable
 * and drawn by RenderReply. Json replies, with one JSON array per line, are parsed by
 * ParseJsonReply into a TypedResult; RenderTypedReply writes Csv and Json from the typed cells and
 * turns the rest into a ResultTable for the same table and vertical drawing. Both parsers find the
 * last affected-rows line and return nullopt for an error or malformed reply, and the renderers
 * then print the reply as it came. DisplayWidth pads cells using two sorted code-point range
 * tables.
 */
#include "client/reply_format.h"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "client/messages.h"
#include "client/reply_reader.h"
#include "common/json_writer.h"
#include "common/unicode.h"

namespace brevault::client {
namespace {

// inRanges needs the entries of each table sorted by lo and not overlapping.
struct CodeRange {
  char32_t lo;
  char32_t hi;  // inclusive
};

// East Asian wide and full-width blocks (Hangul Jamo, CJK, kana, Hangul syllables,
// full-width forms, the common emoji blocks), sorted.
constexpr std::array<CodeRange, 21> kWide = {{
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x2E80, 0x303E},
    {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},
    {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F},
    {0x1F680, 0x1F6FF}, {0x1F900, 0x1F9FF}, {0x1FA70, 0x1FAFF}, {0x20000, 0x2FFFD},
    {0x30000, 0x3FFFD},
}};

// Controls, combining marks, zero-width and direction characters, variation selectors.
constexpr std::array<CodeRange, 14> kZeroWidth = {{
    {0x0000, 0x001F}, {0x007F, 0x009F}, {0x0300, 0x036F}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
    {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x2064}, {0x20D0, 0x20FF}, {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xE0001, 0xE007F}, {0xE0100, 0xE01EF},
}};

template <std::size_t N>
bool inRanges(const std::array<CodeRange, N>& ranges, char32_t code) {
  // upper_bound finds the first range that starts after code, so only the range just before it can
  // hold code. For code 0x5000 that range is {0x4E00, 0x9FFF}, and 0x5000 ≤ 0x9FFF gives true.
  auto it = std::ranges::upper_bound(ranges, code, {}, &CodeRange::lo);
  return it != ranges.begin() && code <= std::prev(it)->hi;
}

// Always returns at least one cell: an empty line gives {""}, and "a\t\tb" gives {"a", "", "b"}.
std::vector<std::string> splitTabs(std::string_view line) {
  std::vector<std::string> cells;
  for (;;) {
    std::size_t tab = line.find('\t');
    cells.emplace_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return cells;
    line.remove_prefix(tab + 1);
  }
}

// A width of 0 means a result without columns, whose rows keep their cells. A long row folds its
// surplus back into the last cell with tabs, so {"1","x","y"} at width 2 becomes {"1","x\ty"}. A
// short row is filled with empty strings.
void fitRow(std::vector<std::string>& row, std::size_t width) {
  if (width == 0) return;
  while (row.size() > width) {
    std::string last = std::move(row.back());
    row.pop_back();
    row.back() += '\t';
    row.back() += last;
  }
  row.resize(width);
}

void appendPadded(std::string& out, std::string_view text, std::size_t width) {
  out += text;
  // Padding counts terminal columns, not bytes, and the min keeps the space count from wrapping
  // when text is wider than width.
  out.append(width - std::min(width, DisplayWidth(text)), ' ');
}

void appendCsvField(std::string& out, std::string_view field) {
  // A field without a comma, quote, CR or LF goes out bare. Any other field is quoted with its
  // inner quotes doubled, so a"b becomes "a""b".
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += field;
    return;
  }
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// Writes the header line first, then one line per row. Text replies carry no types, so NULL cannot
// be told apart from an empty string here.
std::string renderCsv(const ResultTable& table) {
  std::string out;
  auto appendLine = [&out](const std::vector<std::string>& fields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) out += ',';
      appendCsvField(out, fields[i]);
    }
    out += '\n';
  };
  appendLine(table.columns);
  for (const std::vector<std::string>& row : table.rows) appendLine(row);
  return out;
}

std::string renderJsonLines(const ResultTable& table) {
  std::string out;
  for (const std::vector<std::string>& row : table.rows) {
    JsonWriter writer;
    writer.BeginObject();
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
      writer.Key(table.columns[i]);
      // row[i] is in range because fitRow gave every row exactly as many cells as there are
      // columns.
      writer.String(row[i]);
    }
    writer.EndObject();
    out += writer.Text();
    out += '\n';
  }
  return out;
}

// +----+-------+
// | id | name  |
// +----+-------+
// | 1  | Alice |
// +----+-------+
std::string renderTable(const ResultTable& table) {
  std::vector<std::size_t> widths;
  // Column widths start from the header names and grow to the widest cell. This relies on every
  // row having one cell per column.
  for (const std::string& column : table.columns) widths.push_back(DisplayWidth(column));
  for (const std::vector<std::string>& row : table.rows) {
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], DisplayWidth(row[i]));
  }
  std::string rule = "+";
  // Each column gets width+2 dashes for the single spaces on either side, so widths 2 and 5 give
  // "+----+-------+".
  for (std::size_t width : widths) rule += std::string(width + 2, '-') + "+";
  rule += '\n';
  std::string out = rule;
  auto appendLine = [&](const std::vector<std::string>& cells) {
    out += '|';
    for (std::size_t i = 0; i < cells.size(); ++i) {
      out += ' ';
      appendPadded(out, cells[i], widths[i]);
      out += " |";
    }
    out += '\n';
  };
  appendLine(table.columns);
  out += rule;
  for (const std::vector<std::string>& row : table.rows) appendLine(row);
  // A result with no rows ends with the rule under the header instead of drawing a second one.
  if (!table.rows.empty()) out += rule;
  return out;
}

// -[ RECORD 1 ]-
// id   | 1
// name | Alice
std::string renderVertical(const ResultTable& table) {
  std::size_t name_width = 0;
  // Names are padded to the longest one, so "id" beside "name" becomes "id  ". Records are
  // numbered from 1.
  for (const std::string& column : table.columns) name_width = std::max(name_width, DisplayWidth(column));
  std::string out;
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    out += kVerticalRecordPrefix;
    out += std::to_string(r + 1);
    out += kVerticalRecordSuffix;
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
      appendPadded(out, table.columns[i], name_width);
      out += " | ";
      out += table.rows[r][i];
      out += '\n';
    }
  }
  return out;
}

std::string affectedRowsLine(const ResultTable& table) {
  return std::string(kAffectedRowsPrefix) + table.affected_rows + "\n";
}

// The JSON array on one line of a json reply; nullopt when the line is no array.
std::optional<nlohmann::json> parseArrayLine(std::string_view line) {
  // Parsing with exceptions off gives a discarded value for bad JSON instead of throwing.
  nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return std::nullopt;
  return parsed;
}

Cell toCell(const nlohmann::json& value) {
  using enum CellKind;
  if (value.is_null()) return {CellKindNull, {}};
  if (value.is_boolean()) return {CellKindBool, value.get<bool>() ? "true" : "false"};
  // dump writes the number back in the form it was parsed from.
  if (value.is_number()) return {CellKindNumber, value.dump()};
  if (value.is_string()) return {CellKindText, value.get<std::string>()};
  return {CellKindJson, value.dump()};
}

std::string displayText(const Cell& cell, const DisplayOptions& options) {
  // Only a null cell shows null_text; an empty text cell stays empty.
  return cell.kind == CellKind::CellKindNull ? options.null_text : cell.text;
}

// The keys of a JSON Lines object: a repeated column name gets "_2", "_3", ... so that
// no key repeats.
std::vector<std::string> uniqueKeys(const std::vector<std::string>& columns) {
  std::vector<std::string> keys;
  for (const std::string& column : columns) {
    std::string key = column;
    // Suffixes are tried until the key is free. For columns id, id, id_2 this gives id, id_2, and
    // then id_2_2, because id_2 is already taken.
    for (int n = 2; std::ranges::find(keys, key) != keys.end(); ++n) key = column + "_" + std::to_string(n);
    keys.push_back(std::move(key));
  }
  return keys;
}

std::string renderTypedJsonLines(const TypedResult& result) {
  const std::vector<std::string> keys = uniqueKeys(result.columns);
  std::string out;
  for (const std::vector<Cell>& row : result.rows) {
    out += '{';
    // keys has one entry per column, and ParseJsonReply resized every row to that count.
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (i > 0) out += ',';
      AppendJsonString(out, keys[i]);
      out += ':';
      // Numbers and nested values go out as the server wrote them (3.0 stays 3.0).
      const Cell& cell = row[i];
      if (cell.kind == CellKind::CellKindNull) {
        out += "null";
      } else if (cell.kind == CellKind::CellKindText) {
        AppendJsonString(out, cell.text);
      } else {
        // Bool, number and nested cells already hold valid JSON text, so they are copied without
        // quoting.
        out += cell.text;
      }
    }
    out += "}\n";
  }
  return out;
}

}  // namespace

// Names must match exactly, so "CSV" or " csv" gives nullopt.
std::optional<ReplyFormat> ParseFormatName(std::string_view name) {
  using enum ReplyFormat;
  if (name == "raw") return ReplyFormatRaw;
  if (name == "csv") return ReplyFormatCsv;
  if (name == "json") return ReplyFormatJson;
  if (name == "table") return ReplyFormatTable;
  return std::nullopt;
}

void AppendCsvLine(std::string& out, const std::vector<Cell>& cells) {
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) out += ',';
    // A NULL leaves nothing between the commas, and an empty text is written as "", so [null, ""]
    // gives `,""`.
    if (cells[i].kind == CellKind::CellKindNull) continue;
    if (cells[i].kind == CellKind::CellKindText && cells[i].text.empty()) {
      out += "\"\"";
      continue;
    }
    appendCsvField(out, cells[i].text);
  }
  out += '\n';
}

std::optional<TypedResult> ParseJsonReply(std::string_view reply) {
  // This uses the same framing checks as ParseResultReply: no error prefix, a final "\n", and the
  // last affected-rows prefix placed right after a "\n".
  if (reply.starts_with(kReplyErrorPrefix) || !reply.ends_with('\n')) return std::nullopt;
  std::size_t at = reply.rfind(kAffectedRowsPrefix);
  if (at == std::string_view::npos || at == 0 || reply[at - 1] != '\n') return std::nullopt;
  TypedResult result;
  result.affected_rows = std::string(reply.substr(at + kAffectedRowsPrefix.size()));
  // Drops the final "\n". Unlike the text path, the count is not checked to be a number.
  result.affected_rows.pop_back();
  // The body leaves out the "\n" that separates it from the affected-rows line.
  std::string_view body = reply.substr(0, at - 1);
  std::vector<nlohmann::json> lines;
  while (!body.empty()) {
    std::size_t newline = body.find('\n');
    // Every body line must end in "\n", and any line that is not a JSON array rejects the whole
    // reply.
    if (newline == std::string_view::npos) return std::nullopt;
    std::optional<nlohmann::json> line = parseArrayLine(body.substr(0, newline));
    if (!line) return std::nullopt;
    lines.push_back(std::move(*line));
    body.remove_prefix(newline + 1);
  }
  // No lines at all means a result without columns. A names line with no types line does not
  // parse.
  if (lines.empty()) return result;
  if (lines.size() < 2) return std::nullopt;
  for (const nlohmann::json& name : lines[0]) {
    if (!name.is_string()) return std::nullopt;
    result.columns.push_back(name.get<std::string>());
  }
  for (const nlohmann::json& type : lines[1]) {
    // A type that is not a string is recorded as "Any".
    result.types.push_back(type.is_string() ? type.get<std::string>() : "Any");
  }
  for (std::size_t i = 2; i < lines.size(); ++i) {
    std::vector<Cell>& row = result.rows.emplace_back();
    for (const nlohmann::json& value : lines[i]) row.push_back(toCell(value));
    // Rows are cut to the column count or filled with null cells, which keeps later indexing by
    // column in range.
    row.resize(result.columns.size());
  }
  return result;
}

std::string RenderTypedReply(std::string_view reply, const DisplayOptions& options) {
  using enum ReplyFormat;
  std::optional<TypedResult> result = ParseJsonReply(reply);
  // Unlike RenderReply in Raw, an unparsable reply gets no extra "\n".
  if (!result) return std::string(reply);
  if (result->columns.empty()) {
    if (options.format == ReplyFormatCsv || options.format == ReplyFormatJson) return std::string();
    return std::string(kAffectedRowsPrefix) + result->affected_rows + "\n";
  }
  if (options.format == ReplyFormatCsv) {
    std::string out;
    std::vector<Cell> header;
    for (const std::string& column : result->columns) header.push_back({CellKind::CellKindText, column});
    AppendCsvLine(out, header);
    for (const std::vector<Cell>& row : result->rows) AppendCsvLine(out, row);
    return out;
  }
  if (options.format == ReplyFormatJson) return renderTypedJsonLines(*result);
  ResultTable table;
  table.columns = result->columns;
  table.affected_rows = result->affected_rows;
  for (const std::vector<Cell>& row : result->rows) {
    std::vector<std::string>& shown = table.rows.emplace_back();
    for (const Cell& cell : row) shown.push_back(displayText(cell, options));
  }
  // Raw reaches this point along with Table. Vertical applies only when there are rows, so an
  // empty result still shows its header.
  if (options.vertical && !table.rows.empty()) return renderVertical(table);
  // The row-count line comes from kRowCountFormat, filled in with the number of rows.
  return renderTable(table) + fmt::format(fmt::runtime(kRowCountFormat), table.rows.size());
}

std::optional<ResultTable> ParseResultReply(std::string_view reply) {
  if (reply.starts_with(kReplyErrorPrefix) || !reply.ends_with('\n')) return std::nullopt;
  // The reply is its body (header and row lines) followed by "\nAffected rows: <n>\n".
  std::size_t at = reply.rfind(kAffectedRowsPrefix);
  if (at == std::string_view::npos || at == 0 || reply[at - 1] != '\n') return std::nullopt;
  std::string_view count = reply.substr(at + kAffectedRowsPrefix.size());
  // Strips the final "\n". The rest must be a whole integer, so "Affected rows: 3\n" gives "3",
  // and "3x" rejects the reply.
  count.remove_suffix(1);
  long long number = 0;
  auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), number);
  if (ec != std::errc() || end != count.data() + count.size()) return std::nullopt;
  std::string_view body = reply.substr(0, at - 1);
  // For "id\n1\n\nAffected rows: 0\n", the body is "id\n1\n". A non-empty body that does not end
  // in "\n" means the separating blank line is missing.
  if (!body.empty() && !body.ends_with('\n')) return std::nullopt;

  ResultTable table;
  table.affected_rows = std::string(count);
  bool first = true;
  while (!body.empty()) {
    std::size_t newline = body.find('\n');
    std::string_view line = body.substr(0, newline);
    // find never misses here, because the body is either empty or ends in "\n".
    body.remove_prefix(newline + 1);
    // A result without columns has no header line; an empty first line is such a
    // result's first row of no cells.
    if (first && !line.empty()) {
      // For "\n\nAffected rows: 1\n", the body is "\n" and its only line is empty, so no header is
      // set and the next branch records one row with no cells.
      table.columns = splitTabs(line);
    } else if (line.empty() && table.columns.empty()) {
      table.rows.emplace_back();
    } else {
      table.rows.push_back(splitTabs(line));
      fitRow(table.rows.back(), table.columns.size());
    }
    first = false;
  }
  return table;
}

std::string RenderReply(std::string_view reply, ReplyFormat format, bool vertical) {
  using enum ReplyFormat;
  std::optional<ResultTable> table;
  // Raw without vertical never parses the reply; it is printed as it came, plus "\n".
  if (format != ReplyFormatRaw || vertical) table = ParseResultReply(reply);
  if (!table) return format == ReplyFormatRaw ? std::string(reply) + "\n" : std::string(reply);
  // With no rows there is nothing to turn; the header alone still shows the columns.
  if (table->rows.empty()) vertical = false;
  switch (format) {
    case ReplyFormatRaw:
      // The affected-rows line is rebuilt after the vertical records, followed by the same extra
      // "\n" that Raw always adds.
      if (table->columns.empty() || !vertical) return std::string(reply) + "\n";
      return renderVertical(*table) + "\n" + affectedRowsLine(*table) + "\n";
    case ReplyFormatCsv:
      return table->columns.empty() ? std::string() : renderCsv(*table);
    case ReplyFormatJson:
      return table->columns.empty() ? std::string() : renderJsonLines(*table);
    case ReplyFormatTable:
      // A result without columns shows only its affected-rows line in Table.
      if (table->columns.empty()) return affectedRowsLine(*table);
      if (vertical) return renderVertical(*table);
      return renderTable(*table);
  }
  // Reached only for a value outside the four formats.
  return std::string(reply);
}

std::size_t DisplayWidth(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();) {
    // Each step decodes one character and advances by its byte size. Wide ranges are checked
    // before zero-width ones, so "a" followed by U+0301 measures 1, and a wide CJK character
    // measures 2.
    unicode::DecodedChar c = unicode::DecodeUtf8(text, i);
    i += c.size;
    // An invalid byte counts as one column.
    if (!c.valid) {
      ++width;
    } else if (inRanges(kWide, c.code)) {
      width += 2;
    } else if (!inRanges(kZeroWidth, c.code)) {
      ++width;
    }
  }
  return width;
}

}  // namespace brevault::client
