/*
 * Checks three entry points of the reply formatting code against case tables. ParseResultReply
 * splits a text reply into columns, rows and the affected-rows count. RenderReply turns one reply
 * into each ReplyFormat, with or without the vertical layout. DisplayWidth counts terminal
 * columns. The shared reply constants feed both the parse and render tables, so editing one
 * changes cases in both tests, and every loop wraps its checks in SCOPED_TRACE so a failure names
 * its input.
 */
#include "client/reply_format.h"

#include <string>

#include <gtest/gtest.h>

namespace brevault::client {
namespace {

using enum ReplyFormat;

// A header, two rows and the count. The last cell's text is three characters wide but six terminal
// columns, so the table case pads the name column to 6, not to the 5 of "Alice".
constexpr std::string_view kUsers = "id\tname\n1\tAlice\n2\t中文名\n\nAffected rows: 0\n";
// No header and no rows, only the count. Table output keeps just the count line, while CSV and
// JSON output nothing.
constexpr std::string_view kNoColumns = "\nAffected rows: 2\n";
// A one-line error reply. Parsing rejects it, raw adds a newline, and every other format passes it
// through unchanged.
constexpr std::string_view kError = "Error: table not found: t\n";

TEST(ParseResultReplyTest, TakesRepliesApart) {
  struct Case {
    std::string_view reply;
    // nullopt means the reply must be rejected, not read as an empty table.
    std::optional<ResultTable> table;
  };
  using Rows = std::vector<std::vector<std::string>>;
  const Case cases[] = {
      {kUsers, ResultTable{{"id", "name"}, Rows{{"1", "Alice"}, {"2", "中文名"}}, "0"}},
      {kNoColumns, ResultTable{{}, {}, "2"}},
      {"\nAffected rows: -1\n", ResultTable{{}, {}, "-1"}},
      {"Databases\n\nAffected rows: 0\n", ResultTable{{"Databases"}, {}, "0"}},
      // Rows of no cells in a result without columns.
      {"\n\n\nAffected rows: 0\n", ResultTable{{}, Rows{{}, {}}, "0"}},
      // An empty cell, a raw tab inside the last cell, a short row.
      {"a\tb\n\t\nx\ty\tz\nonly\n\nAffected rows: 0\n",
       ResultTable{{"a", "b"}, Rows{{"", ""}, {"x", "y\tz"}, {"only", ""}}, "0"}},
      // The count line inside a row is a cell; the reply ends at the last one.
      {"v\nAffected rows: 3\n\nAffected rows: 0\n", ResultTable{{"v"}, Rows{{"Affected rows: 3"}}, "0"}},
      {kError, std::nullopt},
      {"", std::nullopt},
      {"name\nAlice\n", std::nullopt},
      {"x\nAffected rows: 0\n", std::nullopt},
      {"\nAffected rows: 1x\n", std::nullopt},
      {"\nAffected rows: 1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    std::optional<ResultTable> got = ParseResultReply(c.reply);
    // ASSERT returns from the whole test, so a presence mismatch ends the loop before the
    // dereferences below touch an empty optional.
    ASSERT_EQ(got.has_value(), c.table.has_value());
    if (!got) continue;
    EXPECT_EQ(got->columns, c.table->columns);
    EXPECT_EQ(got->rows, c.table->rows);
    EXPECT_EQ(got->affected_rows, c.table->affected_rows);
  }
}

TEST(RenderReplyTest, EveryFormat) {
  struct Case {
    std::string_view reply;
    ReplyFormat format;
    bool vertical;
    std::string_view shown;
  };
  // In vertical mode, raw output still turns a parsable reply with rows into records, with each
  // key padded to the widest column name ("id" gains two spaces to match "name"). A reply that
  // does not parse, or has no rows, stays as it came.
  const Case cases[] = {
      // Raw is the reply and the newline the plain client adds, whatever it holds.
      {kUsers, ReplyFormatRaw, false, "id\tname\n1\tAlice\n2\t中文名\n\nAffected rows: 0\n\n"},
      {kError, ReplyFormatRaw, false, "Error: table not found: t\n\n"},
      {"not a reply", ReplyFormatRaw, true, "not a reply\n"},
      {kNoColumns, ReplyFormatRaw, true, "\nAffected rows: 2\n\n"},
      {kUsers, ReplyFormatRaw, true,
       "-[ RECORD 1 ]-\nid   | 1\nname | Alice\n-[ RECORD 2 ]-\nid   | 2\nname | 中文名\n\nAffected rows: 0\n\n"},
      {"a\n\nAffected rows: 0\n", ReplyFormatRaw, true, "a\n\nAffected rows: 0\n\n"},  // no rows to turn

      {kUsers, ReplyFormatCsv, false, "id,name\n1,Alice\n2,中文名\n"},
      {"q\n\"x\", y\nplain\n\n a \n\nAffected rows: 0\n", ReplyFormatCsv, false,
       "q\n\"\"\"x\"\", y\"\nplain\n\n a \n"},
      {"a,b\tc\"d\n\nAffected rows: 0\n", ReplyFormatCsv, true, "\"a,b\",\"c\"\"d\"\n"},
      {kNoColumns, ReplyFormatCsv, false, ""},
      {kError, ReplyFormatCsv, false, "Error: table not found: t\n"},

      {kUsers, ReplyFormatJson, false, "{\"id\":\"1\",\"name\":\"Alice\"}\n{\"id\":\"2\",\"name\":\"中文名\"}\n"},
      {"k\"\\\tv\n<nil>\ta\\b\"\n\nAffected rows: 0\n", ReplyFormatJson, false,
       "{\"k\\\"\\\\\":\"\\u003cnil\\u003e\",\"v\":\"a\\\\b\\\"\"}\n"},  // Brevault's JSON escapes < and >
      {"a\n\nAffected rows: 0\n", ReplyFormatJson, false, ""},
      {kNoColumns, ReplyFormatJson, false, ""},
      {kError, ReplyFormatJson, false, "Error: table not found: t\n"},

      {kUsers, ReplyFormatTable, false,
       "+----+--------+\n"
       "| id | name   |\n"
       "+----+--------+\n"
       "| 1  | Alice  |\n"
       "| 2  | 中文名 |\n"
       "+----+--------+\n"},
      {"名字\tx\n\n\nAffected rows: 0\n", ReplyFormatTable, false,
       "+------+---+\n"
       "| 名字 | x |\n"
       "+------+---+\n"
       "|      |   |\n"
       "+------+---+\n"},
      {"a\tbb\n\nAffected rows: 0\n", ReplyFormatTable, false, "+---+----+\n| a | bb |\n+---+----+\n"},
      {kUsers, ReplyFormatTable, true,
       "-[ RECORD 1 ]-\nid   | 1\nname | Alice\n-[ RECORD 2 ]-\nid   | 2\nname | 中文名\n"},
      {kNoColumns, ReplyFormatTable, false, "Affected rows: 2\n"},
      {kError, ReplyFormatTable, true, "Error: table not found: t\n"},
  };
  for (const Case& c : cases) {
    // The format appears as its enum's integer and vertical cases are flagged, so cases sharing
    // one reply stay distinguishable in the trace.
    SCOPED_TRACE(std::string(c.reply) + " as format " + std::to_string(static_cast<int>(c.format)) +
                 (c.vertical ? " vertical" : ""));
    EXPECT_EQ(RenderReply(c.reply, c.format, c.vertical), c.shown);
  }
}

// Wide scripts count two columns per character and combining marks or zero-width spaces count
// none. A byte that is not valid UTF-8 counts as one column.
TEST(DisplayWidthTest, CountsTerminalColumns) {
  struct Case {
    std::string_view text;
    std::size_t width;
  };
  const Case cases[] = {
      {"", 0},          {"Alice", 5},       {"中文", 4},       {"ｱＡ", 3},  // half-width katakana, full-width A
      {"e\u0301", 1},   {"a\u200bb", 2},    {"한국어", 6},     {"\xff", 1},
      {"🙂", 2},        {"é", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DisplayWidth(c.text), c.width);
  }
}

}  // namespace
}  // namespace brevault::client
