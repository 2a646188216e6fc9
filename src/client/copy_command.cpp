#include "client/copy_command.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <future>
#include <fstream>
#include <sstream>

#include <pthread.h>

#include "client/csv_reader.h"
#include "client/reply_format.h"
#include "client/reply_reader.h"
#include "common/ascii.h"

namespace brevault::client {
namespace {

bool takeKeyword(std::string_view& text, std::string_view word) {
  text = TrimSpace(text);
  if (text.size() < word.size() || !EqualsIgnoringAsciiCase(text.substr(0, word.size()), word)) return false;
  if (text.size() > word.size() && text[word.size()] != ' ' && text[word.size()] != '\t' &&
      text[word.size()] != '\'') {
    return false;
  }
  text.remove_prefix(word.size());
  return true;
}

Result<std::string> readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file) return IoError("无法读取文件 " + path + ": " + std::strerror(errno));
  // A file of known size in one read straight into the text: through a stream buffer and a
  // string stream, the text of a large file is copied twice in small pieces. A pipe has no
  // size and is read the long way.
  if (const std::streamoff size = file.tellg(); size > 0 && file.seekg(0)) {
    std::string text(static_cast<std::size_t>(size), '\0');
    if (!file.read(text.data(), size)) return IoError("无法读取文件 " + path + ": " + std::strerror(errno));
    return text;
  }
  file.clear();
  file.seekg(0);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The server's error line without its line end.
std::string errorLine(std::string_view reply) {
  if (reply.ends_with('\n')) reply.remove_suffix(1);
  return std::string(reply);
}

// What a column takes as a bare number: a plain decimal integer (INT8 to INT64), a plain
// decimal integer or fraction (FLOAT32, FLOAT64), or nothing.
enum class BareNumbers : std::uint8_t { BareNumbersNone, BareNumbersInteger, BareNumbersDecimal };

// The table's columns, in order, by what they take as bare numbers; empty when DESCRIBE
// gives no answer this reads (the copy then quotes every value). The type names are the
// ones DESCRIBE shows for the server's numeric column types.
std::vector<BareNumbers> bareNumbersOf(const std::string& table, StatementSender& sender) {
  Result<std::string> reply = sender.SendSQL("DESCRIBE " + table);
  if (!reply || reply->starts_with(kReplyErrorPrefix)) return {};
  std::vector<std::string> types;
  if (std::optional<TypedResult> typed = ParseJsonReply(*reply)) {
    for (const std::vector<Cell>& row : typed->rows) types.push_back(row.size() > 1 ? row[1].text : "");
  } else if (std::optional<ResultTable> text = ParseResultReply(*reply)) {
    for (const std::vector<std::string>& row : text->rows) types.push_back(row.size() > 1 ? row[1] : "");
  } else {
    return {};
  }
  std::vector<BareNumbers> columns;
  for (std::string_view type : types) {
    BareNumbers bare = BareNumbers::BareNumbersNone;
    for (std::string_view name : {"INT8", "INT16", "INT32", "INT64"}) {
      if (EqualsIgnoringAsciiCase(type, name)) bare = BareNumbers::BareNumbersInteger;
    }
    if (EqualsIgnoringAsciiCase(type, "FLOAT32") || EqualsIgnoringAsciiCase(type, "FLOAT64")) {
      bare = BareNumbers::BareNumbersDecimal;
    }
    columns.push_back(bare);
  }
  return columns;
}

// Whether `field` reads the same as a bare number as it does as text in a column that takes
// `bare`: digits without a sign or a leading zero (a sign would make an expression of it),
// and for a decimal column an optional fraction; short enough that the integer fits 64 bits
// and the text and the number round to the same double.
bool goesBare(std::string_view field, BareNumbers bare) {
  if (bare == BareNumbers::BareNumbersNone) return false;
  std::size_t point = field.find('.');
  if (bare == BareNumbers::BareNumbersInteger && point != std::string_view::npos) return false;
  std::string_view whole = field.substr(0, point);
  if (whole.empty() || whole.size() > 15 || (whole.size() > 1 && whole[0] == '0')) return false;
  auto digits = [](std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(whole)) return false;
  if (point == std::string_view::npos) return true;
  std::string_view fraction = field.substr(point + 1);
  return !fraction.empty() && fraction.size() <= 15 && digits(fraction);
}

}  // namespace

Result<CopyCommand> ParseCopyCommand(std::string_view argument) {
  constexpr std::string_view kUsage =
      "用法: \\copy 表 FROM '文件' [HEADER] | \\copy 表或(SELECT ...) TO '文件' [HEADER]";
  CopyCommand command;
  std::string_view rest = TrimSpace(argument);
  if (rest.ends_with(';')) rest = TrimSpace(rest.substr(0, rest.size() - 1));
  if (rest.starts_with('(')) {
    std::size_t close = rest.rfind(')');
    if (close == std::string_view::npos) return InvalidArgumentError(std::string(kUsage));
    command.query = std::string(TrimSpace(rest.substr(1, close - 1)));
    rest.remove_prefix(close + 1);
  } else {
    std::size_t end = rest.find_first_of(" \t");
    command.table = std::string(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  if (takeKeyword(rest, "FROM")) {
    command.from_file = true;
  } else if (takeKeyword(rest, "TO")) {
    command.from_file = false;
  } else {
    return InvalidArgumentError(std::string(kUsage));
  }
  rest = TrimSpace(rest);
  if (!rest.starts_with('\'')) return InvalidArgumentError(std::string(kUsage));
  std::size_t close = rest.find('\'', 1);
  if (close == std::string_view::npos) return InvalidArgumentError(std::string(kUsage));
  command.path = std::string(rest.substr(1, close - 1));
  rest.remove_prefix(close + 1);
  if (takeKeyword(rest, "HEADER")) command.header = true;
  if (!TrimSpace(rest).empty() || (command.table.empty() && command.query.empty()) ||
      (command.from_file && command.table.empty())) {
    return InvalidArgumentError(std::string(kUsage));
  }
  return command;
}

void AppendEscapeLiteral(std::string& out, std::string_view text) {
  out += "E'";
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c; break;
    }
  }
  out += '\'';
}

void AppendTextLiteral(std::string& out, std::string_view text) {
  if (text.find_first_of("\\'\n\r\t") != std::string_view::npos) {
    AppendEscapeLiteral(out, text);
    return;
  }
  out += '\'';
  out += text;
  out += '\'';
}

Result<std::size_t> CopyFromFile(const CopyCommand& command, StatementSender& sender, const CopyProgress& progress) {
  BV_ASSIGN_OR_RETURN(std::string text, readFile(command.path));
  CsvReader reader(text);
  const std::vector<BareNumbers> bare_numbers = bareNumbersOf(command.table, sender);
  const std::string lead = "INSERT INTO " + command.table + " VALUES ";
  std::size_t width = 0;  // fields per record, from the first one
  bool skip_header = command.header;

  // One INSERT of the records after the last batch's; no rows at the end of the file.
  struct Batch {
    std::string statement;
    std::size_t rows = 0;
    std::size_t first_line = 0;
    std::size_t last_line = 0;
    double fraction = 1.0;  // of the file read once the batch is built
  };
  auto build = [&]() -> Result<Batch> {
    Batch batch;
    for (;;) {
      BV_ASSIGN_OR_RETURN(std::optional<CsvReader::Record> record, reader.Next());
      if (!record) break;
      if (skip_header) {
        skip_header = false;
        continue;
      }
      if (width == 0) width = record->size();
      if (record->size() != width) {
        return InvalidArgumentError("第 " + std::to_string(reader.RecordLine()) + " 行: 有 " +
                                    std::to_string(record->size()) + " 个字段，应为 " + std::to_string(width));
      }
      if (batch.rows == 0) {
        batch.statement = lead;
        batch.first_line = reader.RecordLine();
      } else {
        batch.statement += ", ";
      }
      batch.statement += '(';
      for (std::size_t i = 0; i < record->size(); ++i) {
        if (i > 0) batch.statement += ", ";
        if ((*record)[i] && bare_numbers.size() == width && goesBare(*(*record)[i], bare_numbers[i])) {
          batch.statement += *(*record)[i];
        } else if ((*record)[i]) {
          AppendTextLiteral(batch.statement, *(*record)[i]);
        } else {
          batch.statement += "NULL";
        }
      }
      batch.statement += ')';
      batch.last_line = reader.RecordLine();
      if (++batch.rows == kCopyBatchRows || batch.statement.size() >= kCopyBatchBytes) break;
    }
    if (!text.empty()) batch.fraction = static_cast<double>(reader.Offset()) / text.size();
    return batch;
  };
  // The next batch is built on a thread of its own while the server runs the current one.
  // SIGINT stays with this thread, whose wait for the reply it is to cut short.
  auto buildAside = [&] {
    return std::async(std::launch::async, [&] {
      sigset_t interrupt;
      sigemptyset(&interrupt);
      sigaddset(&interrupt, SIGINT);
      pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
      return build();
    });
  };

  std::size_t inserted = 0;
  std::future<Result<Batch>> next = buildAside();
  for (;;) {
    Result<Batch> batch = next.get();
    if (!batch) return std::unexpected(batch.error());
    if (batch->rows == 0) break;
    next = buildAside();
    Result<std::string> reply = sender.SendSQL(batch->statement);
    if (!reply || reply->starts_with(kReplyErrorPrefix)) {
      next.wait();  // it reads `reader`, which goes with this frame
      if (!reply) return std::unexpected(reply.error());
      return InvalidArgumentError("第 " + std::to_string(batch->first_line) + "-" + std::to_string(batch->last_line) +
                                  " 行的一批没有导入: " + errorLine(*reply));
    }
    inserted += batch->rows;
    if (progress) progress(inserted, batch->fraction);
  }
  return inserted;
}

Result<std::size_t> CopyToFile(const CopyCommand& command, StatementSender& sender) {
  const std::string query = command.query.empty() ? "SELECT * FROM " + command.table : command.query;
  BV_ASSIGN_OR_RETURN(std::string reply, sender.SendSQL(query));
  if (reply.starts_with(kReplyErrorPrefix)) return InvalidArgumentError(errorLine(reply));
  std::optional<TypedResult> result = ParseJsonReply(reply);
  if (!result) return InvalidArgumentError("无法解析服务器的回答");
  std::ofstream file(command.path, std::ios::binary | std::ios::trunc);
  if (!file) return IoError("无法写入文件 " + command.path + ": " + std::strerror(errno));
  std::string out;
  if (command.header) {
    std::vector<Cell> names;
    for (const std::string& column : result->columns) names.push_back({CellKind::CellKindText, column});
    AppendCsvLine(out, names);
  }
  for (const std::vector<Cell>& row : result->rows) AppendCsvLine(out, row);
  file << out;
  file.close();
  if (!file) return IoError("无法写入文件 " + command.path + ": " + std::strerror(errno));
  return result->rows.size();
}

}  // namespace brevault::client
