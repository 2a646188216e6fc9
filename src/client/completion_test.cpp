#include "client/completion.h"

#include <gtest/gtest.h>

#include <map>

namespace brevault::client {
namespace {

// A server with two tables, a view and a function; records which tables' columns were
// asked for.
class FakeNames : public CompletionNames {
 public:
  std::vector<std::string> Relations() override { return {"users", "orders", "Sales_view"}; }
  std::vector<std::string> Databases() override { return {"shop", "stats"}; }
  std::vector<std::string> Functions() override { return {"add_one", "usd"}; }
  std::vector<std::string> Columns(const std::string& relation) override {
    asked.push_back(relation);
    auto found = columns.find(relation);
    return found == columns.end() ? std::vector<std::string>() : found->second;
  }

  std::map<std::string, std::vector<std::string>> columns = {
      {"users", {"id", "name", "user_age"}},
      {"orders", {"id", "user_id", "amount"}},
  };
  std::vector<std::string> asked;
};

// `typed` holds the line with "|" where the cursor is; the word being completed runs from
// the last space, "(", "," or start before the cursor to it.
std::vector<std::string> complete(std::string typed, FakeNames& names) {
  const std::size_t cursor = typed.find('|');
  typed.erase(cursor, 1);
  std::size_t start = typed.find_last_of(" (,", cursor == 0 ? 0 : cursor - 1);
  start = start == std::string::npos || cursor == 0 ? 0 : start + 1;
  if (start > cursor) start = cursor;
  return CompletionCandidates(typed, start, std::string_view(typed).substr(start, cursor - start), names);
}

TEST(CompletionCandidatesTest, OffersWhatThePlaceInTheStatementTakes) {
  struct Case {
    std::string typed;
    std::vector<std::string> offered;
    std::vector<std::string> columns_asked;
  };
  const Case cases[] = {
      // The first word: statement keywords only, in the typed case.
      {"SEL|", {"SELECT"}, {}},
      {"sel|", {"select"}, {}},
      {"s|", {"select", "show"}, {}},
      {"u|", {"update", "use"}, {}},
      // After FROM, JOIN, INTO, UPDATE, TABLE, DESCRIBE and in a FROM list: tables and views.
      {"SELECT * FROM |", {"Sales_view", "orders", "users"}, {}},
      {"SELECT * FROM u|", {"users"}, {}},
      {"select * from users u join o|", {"orders"}, {}},
      {"SELECT * FROM users, o|", {"orders"}, {}},
      {"INSERT INTO s|", {"Sales_view"}, {}},
      {"UPDATE |", {"Sales_view", "orders", "users"}, {}},
      {"DROP TABLE o|", {"orders"}, {}},
      {"USE s|", {"shop", "stats"}, {}},
      // Where a value starts: the named tables' columns and functions, never other tables'.
      {"SELECT | FROM orders", {"AVG", "CASE", "CAST", "COUNT", "DISTINCT", "EXISTS", "FALSE", "MAX", "MIN", "NOT",
                                 "NULL", "SUM", "TRUE", "add_one", "amount", "id", "usd", "user_id"},
       {"orders"}},
      {"SELECT u| FROM orders", {"usd", "user_id"}, {"orders"}},
      {"SELECT * FROM users WHERE user_age > 3 AND n|", {"not", "null", "name"}, {"users"}},
      {"UPDATE users SET N|", {"NOT", "NULL", "name"}, {"users"}},
      {"SELECT * FROM orders ORDER BY am|", {"amount"}, {"orders"}},
      {"SELECT count(a| FROM orders", {"avg", "add_one", "amount"}, {"orders"}},
      {"SELECT a| FROM users u JOIN orders o ON u.id = o.user_id", {"avg", "add_one", "amount"}, {"users", "orders"}},
      {"SELECT 1; SELECT * FROM users WHERE i|", {"id"}, {"users"}},
      {"INSERT INTO users VALUES (1, a|", {"avg", "add_one"}, {}},
      // Earlier lines of the statement count, comments in them do not.
      {"SELECT id, -- FROM orders\n  amount FROM users\nWHERE n|", {"not", "null", "name"}, {"users"}},
      // A qualified word: the columns of the table or alias it names.
      {"SELECT o.| FROM orders o", {"o.amount", "o.id", "o.user_id"}, {"orders"}},
      {"SELECT users.n| FROM users", {"users.name"}, {"users"}},
      {"SELECT x.| FROM users", {}, {}},
      // Elsewhere keywords: the one word that must follow, or any.
      {"SELECT * FROM users WH|", {"WHEN", "WHERE"}, {}},
      {"SELECT * FROM users ORDER B|", {"BY"}, {}},
      {"insert i|", {"into"}, {}},
      {"SELECT 'a' A|", {"ADD", "ALL", "ALTER", "AND", "ARGUMENTS", "AS", "ASC", "AVG"}, {}},
      {"SELECT 'FROM x' AS k, | ", {"AVG", "CASE", "CAST", "COUNT", "DISTINCT", "EXISTS", "FALSE", "MAX", "MIN",
                                    "NOT", "NULL", "SUM", "TRUE", "add_one", "usd"},
       {}},
      {"zz|", {}, {}},
      {"中|", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    FakeNames names;
    EXPECT_EQ(complete(c.typed, names), c.offered);
    EXPECT_EQ(names.asked, c.columns_asked);
  }
}

}  // namespace
}  // namespace brevault::client
