/*
 * Turns engine results into reply bytes, in the tab-separated text form or in the JSON form, and
 * recognises the SET reply_format statement that switches between the two. RenderResult builds a
 * whole reply in one string: the header, the rows, then the affected-rows line. ReplyStream builds
 * the same bytes in pieces. It gathers them in buffer_, Rows sends each piece once it reaches
 * chunk_bytes_, and Finish sends the remainder together with the tail. Because Columns consumes
 * the stored column types, ColumnTypes has to come before Columns. SendAll wraps the socket write
 * and adds "write" to its error.
 */
#include "server/reply_writer.h"

#include <cmath>

#include "common/ascii.h"
#include "common/json_writer.h"
#include "common/socket_io.h"
#include "server/protocol.h"

namespace brevault::server {
namespace {

// Used for a column whose cells have no single kind, and to pad missing column types.
constexpr std::string_view kAnyType = "Any";
constexpr std::string_view kBadReplyFormat = "reply_format must be 'text' or 'json'";

// Every call ends with a newline, even for no items. A row of no cells therefore still yields an
// empty line.
void appendJoined(std::string& out, const auto& items, auto&& append_one) {
  bool first = true;
  for (const auto& item : items) {
    if (!first) out.push_back('\t');
    first = false;
    append_one(item);
  }
  out.push_back('\n');
}

void appendRow(std::string& out, const engine::Row& row) {
  // Text cells go out raw: a tab or newline inside a cell is not escaped and reads as a column or
  // row break.
  appendJoined(out, row, [&](const Value& cell) { cell.AppendText(out); });
}

void appendHeader(std::string& out, const std::vector<std::string>& columns) {
  // A row of no cells still gives a line, but without columns there is no header line at all.
  if (columns.empty()) return;
  appendJoined(out, columns, [&](const std::string& name) { out.append(name); });
}

void appendJsonCell(std::string& out, const Value& cell) {
  using enum ValueKind;
  switch (cell.Kind()) {
    case ValueKindNull:
      out.append("null");
      return;
    case ValueKindBool:
      out.append(cell.AsBool() ? "true" : "false");
      return;
    case ValueKindInt:
      out.append(std::to_string(cell.AsInt()));
      return;
    case ValueKindFloat: {
      const double d = cell.AsFloat();
      // Non-finite values have no JSON number form, so they are written as strings.
      if (std::isnan(d)) {
        out.append("\"NaN\"");
      } else if (std::isinf(d)) {
        out.append(d > 0 ? "\"+Inf\"" : "\"-Inf\"");
      } else {
        // The search starts at `start` so that earlier output cannot hide the missing point. For
        // example, 3 written as "3" gets ".0", while "1e+21" is left alone.
        const std::size_t start = out.size();
        AppendJsonFloat(out, d);
        // 3.0, never 3: no JSON reader may take a float for an integer.
        if (out.find_first_of(".e", start) == std::string::npos) out.append(".0");
      }
      return;
    }
    case ValueKindText:
      AppendJsonString(out, cell.AsText());
      return;
    case ValueKindList: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : cell.AsList()) {
        if (!first) out.push_back(',');
        first = false;
        appendJsonCell(out, item);
      }
      out.push_back(']');
      return;
    }
    case ValueKindObject: {
      out.push_back('{');
      bool first = true;
      for (const auto& [name, member] : cell.AsObject()) {
        if (!first) out.push_back(',');
        first = false;
        AppendJsonString(out, name);
        out.push_back(':');
        appendJsonCell(out, member);
      }
      out.push_back('}');
      return;
    }
  }
}

void appendJsonStrings(std::string& out, const std::vector<std::string>& texts) {
  out.push_back('[');
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendJsonString(out, texts[i]);
  }
  out.append("]\n");
}

void appendJsonRow(std::string& out, const engine::Row& row) {
  out.push_back('[');
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i > 0) out.push_back(',');
    appendJsonCell(out, row[i]);
  }
  out.append("]\n");
}

// The names and types lines of a Json reply; `types` is padded with "Any" to the columns.
void appendJsonHeader(std::string& out, const std::vector<std::string>& names, std::vector<std::string> types) {
  if (names.empty()) return;
  // resize pads and also truncates. For example, names a, b, c with types {"Int64"} give Int64,
  // Any, Any.
  types.resize(names.size(), std::string(kAnyType));
  appendJsonStrings(out, names);
  appendJsonStrings(out, types);
}

// Null has no type of its own and falls through to "Any". typesOfCells skips nulls before it gets
// here.
std::string_view kindType(const Value& cell) {
  using enum ValueKind;
  switch (cell.Kind()) {
    case ValueKindBool: return "Bool";
    case ValueKindInt: return "Int64";
    case ValueKindFloat: return "Float64";
    case ValueKindText: return "String";
    case ValueKindList: return "List";
    case ValueKindObject: return "Map";
    case ValueKindNull: break;
  }
  return kAnyType;
}

// A whole result knows no types but its cells': each column's one kind of non-null cell.
std::vector<std::string> typesOfCells(const engine::QueryResult& result) {
  std::vector<std::string> types;
  for (std::size_t c = 0; c < result.Columns().size(); ++c) {
    std::string_view type;
    for (const engine::Row& row : result.Rows()) {
      // Short rows and null cells are ignored, so a column with no rows or only nulls stays empty
      // and becomes "Any". For example, Int, null, Int gives "Int64", while Int then Bool gives
      // "Any", which stays "Any".
      if (c >= row.size() || row[c].IsNull()) continue;
      std::string_view kind = kindType(row[c]);
      if (type.empty()) type = kind;
      if (type != kind) type = kAnyType;
    }
    types.emplace_back(type.empty() ? kAnyType : type);
  }
  return types;
}

// Skips blanks; then whether `text` goes on with the word `word` (any letter case) ended by
// a blank, '=', a quote or the end, and moves past it.
void skipBlanks(std::string_view& text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r')) text.remove_prefix(1);
}

// A matching prefix is not enough: "reply_formats" fails because 's' follows the word.
bool takeWord(std::string_view& text, std::string_view word) {
  skipBlanks(text);
  if (text.size() < word.size() || !EqualsIgnoringAsciiCase(text.substr(0, word.size()), word)) return false;
  std::string_view rest = text.substr(word.size());
  if (!rest.empty() && rest.front() != ' ' && rest.front() != '\t' && rest.front() != '=' && rest.front() != '\'') {
    return false;
  }
  text = rest;
  return true;
}

}  // namespace

std::optional<Result<ReplyFormat>> ParseReplyFormatSetting(std::string_view request) {
  // nullopt is returned only when the request does not begin with SET reply_format. From here on,
  // any other text is an error rather than a statement for the engine.
  if (!takeWord(request, "SET") || !takeWord(request, "reply_format")) return std::nullopt;
  auto bad = [] { return std::optional<Result<ReplyFormat>>(InvalidArgumentError(std::string(kBadReplyFormat))); };
  skipBlanks(request);
  if (request.starts_with('=')) {
    request.remove_prefix(1);
  } else if (!takeWord(request, "TO")) {
    return bad();
  }
  skipBlanks(request);
  std::optional<ReplyFormat> format;
  // substr clamps to the remaining length, so a shorter tail simply fails to match. Only the
  // quoted word is accepted, so json without quotes is refused.
  if (EqualsIgnoringAsciiCase(request.substr(0, 6), "'json'")) format = ReplyFormat::ReplyFormatJson;
  if (EqualsIgnoringAsciiCase(request.substr(0, 6), "'text'")) format = ReplyFormat::ReplyFormatText;
  if (!format) return bad();
  request.remove_prefix(6);
  skipBlanks(request);
  // For "  SET reply_format TO 'text' ; ", the text " ; " is left after the value. Blanks, one ';'
  // and more blanks are dropped, leaving nothing, so Text is returned. A trailing " x" would
  // remain and be refused.
  if (request.starts_with(';')) request.remove_prefix(1);
  skipBlanks(request);
  if (!request.empty()) return bad();
  return std::optional<Result<ReplyFormat>>(*format);
}

std::string RenderResult(const engine::QueryResult& result, ReplyFormat format) {
  std::string out;
  if (format == ReplyFormat::ReplyFormatJson) {
    appendJsonHeader(out, result.Columns(), typesOfCells(result));
    for (const engine::Row& row : result.Rows()) appendJsonRow(out, row);
  } else {
    appendHeader(out, result.Columns());
    for (const engine::Row& row : result.Rows()) appendRow(out, row);
  }
  // The affected-rows line starts with "\n", which gives the empty line that closes the rows.
  out.append(RenderAffectedRows(result.AffectedRows()));
  return out;
}

std::string RenderAffectedRows(std::int64_t affected_rows) {
  std::string out(kAffectedRowsPrefix);
  out.append(std::to_string(affected_rows));
  out.push_back('\n');
  return out;
}

Status ReplyStream::Columns(const std::vector<std::string>& names) {
  started_ = true;
  if (format_ == ReplyFormat::ReplyFormatJson) {
    // types_ is consumed by the move, so types set after this call are not used. Without
    // ColumnTypes, every type is padded to "Any".
    appendJsonHeader(buffer_, names, std::move(types_));
  } else {
    appendHeader(buffer_, names);
  }
  return OkStatus();
}

Status ReplyStream::Rows(std::vector<engine::Row>& rows) {
  const bool json = format_ == ReplyFormat::ReplyFormatJson;
  for (const engine::Row& row : rows) {
    if (json) {
      appendJsonRow(buffer_, row);
    } else {
      appendRow(buffer_, row);
    }
    // A piece is sent once the buffer reaches chunk_bytes_, so a piece may exceed it by up to one
    // row. sent_ is set before the send, so Sent() is true even when this send fails.
    if (buffer_.size() >= chunk_bytes_) {
      sent_ = true;
      BV_TRY(connection_.SendAll(buffer_));
      buffer_.clear();
    }
  }
  return OkStatus();
}

Status ReplyStream::Finish(std::string_view tail) {
  buffer_.append(tail);
  // With an empty buffer and an empty tail, sent_ is left as it was. The buffer is cleared even
  // when the send fails.
  if (!buffer_.empty()) sent_ = true;
  Status sent = connection_.SendAll(buffer_);
  buffer_.clear();
  return sent;
}

std::string RenderError(std::string_view message) {
  std::string out;
  // Reserves the exact size of the reply: the prefix, the message and one newline.
  out.reserve(kErrorPrefix.size() + message.size() + 1);
  out.append(kErrorPrefix).append(message).push_back('\n');
  return out;
}

Status SendAll(int fd, std::string_view bytes) {
  Status sent = SendAllToSocket(fd, bytes);
  // For example, a closed peer gives "write: Broken pipe".
  if (!sent) return Propagate(sent.error(), "write");
  return OkStatus();
}

}  // namespace brevault::server
