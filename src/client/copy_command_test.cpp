/*
 * Tests the \copy client pieces: ParseCopyCommand's FROM/TO forms, the writers that turn field
 * text into SQL literals, CsvReader's records and line counting, and CopyFromFile run against
 * RecordingSender, which records statements instead of sending them. The CopyFromFile tests write
 * CSV into temporary files through the fixture, then check the INSERT text, its batching, the
 * progress callback and the line-numbered errors that stop an import.
 */
#include "client/copy_command.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/csv_reader.h"

namespace brevault::client {
namespace {

// The path must be single-quoted and keeps spaces and multi-byte characters; HEADER matches in any
// case and may be followed by ';'; a parenthesized query may nest parentheses but only goes TO a
// file, and an unknown direction or a word after the path fails.
TEST(CopyCommandTest, ParsesTheThreeForms) {
  struct Case {
    std::string_view argument;
    std::string parsed;  // from/to table|query path header, or the error
  };
  const Case cases[] = {
      {" t FROM 'a.csv'", "from t|| a.csv"},
      {"t from '/x/中 文.csv' header;", "from t|| /x/中 文.csv header"},
      {"t TO 'out.csv' HEADER", "to t|| out.csv header"},
      {"(SELECT a, (b) FROM t) TO 'q.csv'", "to |SELECT a, (b) FROM t| q.csv"},
      {"(SELECT 1) FROM 'q.csv'", "error"},
      {"t FROM a.csv", "error"},
      {"t INTO 'a.csv'", "error"},
      {"t FROM 'a.csv' extra", "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    Result<CopyCommand> command = ParseCopyCommand(c.argument);
    std::string got = "error";
    // A table copy shows an empty query between the bars, e.g. "from t|| a.csv", and a query copy
    // an empty table.
    if (command) {
      got = std::string(command->from_file ? "from " : "to ") + command->table + "|" + command->query + "| " +
            command->path + (command->header ? " header" : "");
    }
    EXPECT_EQ(got, c.parsed);
  }
}

TEST(CopyCommandTest, EscapeLiteralsKeepEveryByteOnOneLine) {
  std::string out;
  // AppendEscapeLiteral always writes the E'' form, escaping quote, backslash, newline, carriage
  // return and tab, and leaves multi-byte UTF-8 as it is.
  AppendEscapeLiteral(out, "a'b\\c\nd\re\tf中");
  EXPECT_EQ(out, "E'a\\'b\\\\c\\nd\\re\\tf中'");

  // A text literal is plain unless one of the escaped bytes is in it.
  const std::pair<std::string, std::string> cases[] = {
      {"", "''"},           {"x, y 中", "'x, y 中'"}, {"it's", "E'it\\'s'"}, {"a\\b", "E'a\\\\b'"},
      {"a\nb", "E'a\\nb'"}, {"a\rb", "E'a\\rb'"},  {"a\tb", "E'a\\tb'"},
  };
  for (const auto& [text, literal] : cases) {
    out.clear();
    AppendTextLiteral(out, text);
    EXPECT_EQ(out, literal) << text;
  }
}

TEST(CsvReaderTest, ReadsQuotedFieldsNullsAndLineNumbers) {
  CsvReader reader("a,b,c\r\n1,\"x,\"\"y\"\"\nz\",\n2,\"\",中\n\"open");
  std::vector<std::string> seen;
  for (;;) {
    Result<std::optional<CsvReader::Record>> record = reader.Next();
    if (!record) {
      seen.push_back(record.error().Message());
      break;
    }
    if (!*record) break;
    std::string line = std::to_string(reader.RecordLine()) + ":";
    for (const auto& field : **record) line += field ? "[" + *field + "]" : "NULL";
    seen.push_back(line);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1:[a][b][c]", "2:[1][x,\"y\"\nz]NULL", "4:[2][][中]",
                                            "第 5 行: 引号没有结束"}));
}

// Any statement containing "refuse" gets an error reply and every other non-DESCRIBE one a one-row
// success.
class RecordingSender : public StatementSender {
 public:
  // DESCRIBE gets `describe` (by default the answer for a table that does not exist) and
  // is kept apart from the INSERTs in `sent`.
  Result<std::string> SendSQL(std::string_view statement) override {
    if (statement.starts_with("DESCRIBE ")) {
      described.emplace_back(statement);
      return describe;
    }
    sent.emplace_back(statement);
    if (statement.find("refuse") != std::string_view::npos) return std::string("Error: bad value\n");
    return std::string("\nAffected rows: 1\n");
  }
  std::string describe = "Error: table not found: t\n";
  std::vector<std::string> described;
  std::vector<std::string> sent;
};

class CopyFromFileTest : public ::testing::Test {
 protected:
  // Each call makes a new file named by process id and a counter, written in binary so line ends
  // stay as given; TearDown removes them all.
  std::string Write(const std::string& text) {
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("bv_copy_" + std::to_string(::getpid()) + "_" + std::to_string(files_++) + ".csv");
    std::ofstream(path, std::ios::binary) << text;
    paths_.push_back(path);
    return path.string();
  }
  void TearDown() override {
    for (const auto& path : paths_) std::filesystem::remove(path);
  }
  int files_ = 0;
  std::vector<std::filesystem::path> paths_;
};

// Batches of kCopyBatchRows rows, or fewer when their statement reaches kCopyBatchBytes.
TEST_F(CopyFromFileTest, BatchesByRowsAndBytes) {
  // Two and a half full batches of data rows; with the row added below, the third INSERT holds
  // kCopyBatchRows / 2 + 1 rows, and the header line is skipped because the command sets header.
  const std::size_t rows = 2 * kCopyBatchRows + kCopyBatchRows / 2;
  std::string text = "id,name\n";
  for (std::size_t i = 0; i < rows; ++i) text += std::to_string(i) + ",n" + std::to_string(i) + "\n";
  text += std::to_string(rows) + ",\n";
  RecordingSender sender;
  std::vector<std::size_t> progress;
  Result<std::size_t> inserted = CopyFromFile(CopyCommand{true, "t", "", Write(text), true}, sender,
                                              [&](std::size_t sent_rows, double) { progress.push_back(sent_rows); });
  ASSERT_TRUE(inserted.has_value()) << inserted.error().Message();
  EXPECT_EQ(*inserted, rows + 1);
  ASSERT_EQ(sender.sent.size(), 3u);
  EXPECT_TRUE(sender.sent[0].starts_with("INSERT INTO t VALUES ('0', 'n0'), ('1', 'n1')")) << sender.sent[0].substr(0, 100);
  const std::string last = std::to_string(rows - 1);
  EXPECT_TRUE(sender.sent[2].ends_with("('" + last + "', 'n" + last + "'), ('" + std::to_string(rows) + "', NULL)"))
      << sender.sent[2].substr(sender.sent[2].size() - 100);
  // The callback gets the running total after each batch is sent, ending at the total inserted.
  EXPECT_EQ(progress, (std::vector<std::size_t>{kCopyBatchRows, 2 * kCopyBatchRows, rows + 1}));

  // Rows of a megabyte each: four to a batch.
  const std::string long_field(1 << 20, 'x');
  text.clear();
  for (int i = 0; i < 10; ++i) text += std::to_string(i) + "," + long_field + "\n";
  sender.sent.clear();
  inserted = CopyFromFile(CopyCommand{true, "t", "", Write(text), false}, sender, {});
  ASSERT_TRUE(inserted.has_value()) << inserted.error().Message();
  EXPECT_EQ(*inserted, 10u);
  ASSERT_EQ(sender.sent.size(), 3u);
  // A batch may pass kCopyBatchBytes by at most about one row, so the ten rows take three
  // statements.
  for (const std::string& sent : sender.sent) EXPECT_LE(sent.size(), kCopyBatchBytes + long_field.size() + 100);
}

// Plain decimal numbers go bare into numeric columns (a text column keeps its quotes),
// anything a bare number could read otherwise stays quoted; a DESCRIBE answer in either
// reply format is read, and the first statement of the copy is the DESCRIBE.
TEST_F(CopyFromFileTest, PlainNumbersGoBareIntoNumericColumns) {
  // With id Int64, name STRING, score Float64 and tag STRING, only 7, 0, 0.5 and 12 go bare;
  // negative values, leading zeros, exponents, a leading or trailing dot, 1.0 in the integer
  // column and both sixteen-digit values keep quotes, and the empty tag is NULL.
  const std::string csv =
      "7,7,0.5,x\n"
      "0,0,12,\n"
      "-3,-3,-1.5,y\n"
      "007,1e3,.5,z\n"
      "1.0,5.,1.25e2,w\n"
      "1234567890123456,1,0.1234567890123456,v\n";
  const std::string expected =
      "INSERT INTO t VALUES (7, '7', 0.5, 'x'), (0, '0', 12, NULL), ('-3', '-3', '-1.5', 'y'), "
      "('007', '1e3', '.5', 'z'), ('1.0', '5.', '1.25e2', 'w'), "
      "('1234567890123456', '1', '0.1234567890123456', 'v')";
  const std::string text_reply =
      "column\ttype\tnullable\tdefault\tkey\nid\tInt64\tYES\t<nil>\t<nil>\nname\tSTRING\tYES\t<nil>\t<nil>\n"
      "score\tFloat64\tYES\t<nil>\t<nil>\ntag\tSTRING\tYES\t<nil>\t<nil>\n\nAffected rows: 4\n";
  const std::string json_reply =
      "[\"column\",\"type\",\"nullable\",\"default\",\"key\"]\n"
      "[\"string\",\"string\",\"string\",\"string\",\"string\"]\n"
      "[\"id\",\"int64\",\"YES\",null,null]\n[\"name\",\"STRING\",\"YES\",null,null]\n"
      "[\"score\",\"FLOAT64\",\"YES\",null,null]\n[\"tag\",\"TEXT\",\"YES\",null,null]\n\nAffected rows: 4\n";
  // The JSON reply writes types in other cases (int64, FLOAT64) and calls the text type TEXT, yet
  // both replies must give the same INSERT after exactly one DESCRIBE.
  for (const std::string& reply : {text_reply, json_reply}) {
    RecordingSender sender;
    sender.describe = reply;
    Result<std::size_t> inserted = CopyFromFile(CopyCommand{true, "t", "", Write(csv), false}, sender, {});
    ASSERT_TRUE(inserted.has_value()) << inserted.error().Message();
    EXPECT_EQ(sender.described, std::vector<std::string>{"DESCRIBE t"});
    ASSERT_EQ(sender.sent.size(), 1u);
    EXPECT_EQ(sender.sent[0], expected);
  }
}

TEST_F(CopyFromFileTest, ABadRowStopsWithItsLine) {
  RecordingSender sender;
  // The third CSV line has one field where two are expected, so the import fails before its batch
  // is sent.
  Result<std::size_t> short_row =
      CopyFromFile(CopyCommand{true, "t", "", Write("1,a\n2,b\n3\n4,d\n"), false}, sender, {});
  ASSERT_FALSE(short_row.has_value());
  EXPECT_EQ(short_row.error().Message(), "第 3 行: 有 1 个字段，应为 2");
  EXPECT_TRUE(sender.sent.empty());  // nothing of the batch went out

  Result<std::size_t> refused = CopyFromFile(CopyCommand{true, "t", "", Write("1,a\n2,refuse\n"), false}, sender, {});
  ASSERT_FALSE(refused.has_value());
  // The message names the CSV lines of the refused batch and drops the reply's trailing newline.
  EXPECT_EQ(refused.error().Message(), "第 1-2 行的一批没有导入: Error: bad value");

  // The batch after a refused one is never sent; one with a bad record stops after the
  // batches before it went in.
  std::string rows;
  for (std::size_t i = 0; i < kCopyBatchRows; ++i) rows += std::to_string(i) + ",a\n";
  // In the first case rows 1 to kCopyBatchRows are refused and the extra row is never sent; in the
  // second the full batch goes in and the bad row after it fails; each sends one INSERT.
  const std::pair<std::string, std::string> stops[] = {
      {"0,refuse\n" + rows, "第 1-" + std::to_string(kCopyBatchRows) + " 行的一批没有导入: Error: bad value"},
      {rows + "x\n", "第 " + std::to_string(kCopyBatchRows + 1) + " 行: 有 1 个字段，应为 2"},
  };
  for (const auto& [text, message] : stops) {
    sender.sent.clear();
    Result<std::size_t> stopped = CopyFromFile(CopyCommand{true, "t", "", Write(text), false}, sender, {});
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().Message(), message);
    EXPECT_EQ(sender.sent.size(), 1u);
  }

  Result<std::size_t> missing = CopyFromFile(CopyCommand{true, "t", "", "/nonexistent/x.csv", false}, sender, {});
  ASSERT_FALSE(missing.has_value());
  // A file that cannot be opened is reported with its path and the system's error text.
  EXPECT_EQ(missing.error().Message(), "无法读取文件 /nonexistent/x.csv: No such file or directory");
}

}  // namespace
}  // namespace brevault::client
