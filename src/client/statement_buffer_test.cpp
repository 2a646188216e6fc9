/*
 * Checks StatementBuffer against a table of cases. Gather numbers each case's lines from 1 and
 * records every finished statement with the line it began on. It then records whatever is still
 * open, so each expected string shows both how lines are joined and where a statement's numbering
 * starts.
 */
#include "client/statement_buffer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brevault::client {
namespace {

// Feeds `lines` one by one; the statements that come out, each with the number of the
// line it began on, then what is left open.
std::vector<std::string> Gather(const std::vector<std::string>& lines) {
  StatementBuffer buffer;
  std::vector<std::string> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (std::optional<std::string> statement = buffer.AddLine(lines[i], i + 1)) {
      out.push_back(std::to_string(buffer.FirstLine()) + ": " + *statement);
    }
  }
  // A statement never ended by ';' is reported with the prefix "open: ", as the "left open" case
  // expects.
  if (!buffer.Empty()) out.push_back("open: " + buffer.TakeRest());
  return out;
}

TEST(StatementBufferTest, StatementsEndWithALineEndingInASemicolon) {
  using Out = std::vector<std::string>;
  struct Case {
    std::string_view name;
    std::vector<std::string> lines;
    Out statements;
  };
  // The cases show that a comment-only first line does not set the first line: the statement
  // starting at "SELECT 1" is numbered 2. They also show that ';' inside quotes or a block comment
  // does not end a statement.
  const Case cases[] = {
      {"one line", {"SELECT 1;"}, Out{"1: SELECT 1;"}},
      {"help's CREATE TABLE",
       {"  CREATE TABLE employees (", "    id INT,", "    name STRING,", "    salary FLOAT", "  );"},
       Out{"1: CREATE TABLE employees ( id INT, name STRING, salary FLOAT );"}},
      {"comment-only lines", {"-- note", "SELECT 1", "  /* c */  ", "-- x", "FROM t;"}, Out{"2: SELECT 1 FROM t;"}},
      {"trailing comment dropped", {"SELECT 1 -- one", "+ 2; -- done"}, Out{"1: SELECT 1 + 2;"}},
      {"semicolon in a quote", {"SELECT 'a;", "b';"}, Out{"1: SELECT 'a; b';"}},
      {"doubled quote and backslash", {"SELECT 'it''s;' ,'\\';';"}, Out{"1: SELECT 'it''s;' ,'\\';';"}},
      {"dashes in a quote", {"SELECT '--';"}, Out{"1: SELECT '--';"}},
      {"block comment across lines", {"SELECT /* ;", "; */ 1;"}, Out{"1: SELECT /* ; ; */ 1;"}},
      {"blank before the semicolon's end", {"SELECT 1;  \t"}, Out{"1: SELECT 1;"}},
      {"semicolon mid line", {"SELECT ';' x", "FROM t;"}, Out{"1: SELECT ';' x FROM t;"}},
      {"two statements", {"A;", "", "B", "C;"}, Out{"1: A;", "3: B C;"}},
      {"left open", {"SELECT", "1"}, Out{"open: SELECT 1"}},
      {"lone semicolon", {";"}, Out{"1: ;"}},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE names the failing case, since all cases share one EXPECT_EQ.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Gather(c.lines), c.statements);
  }
}

}  // namespace
}  // namespace brevault::client
