#include "client/completion.h"

#include <gtest/gtest.h>

namespace brevault::client {
namespace {

TEST(CompletionCandidatesTest, KeywordsInTheTypedCaseThenNames) {
  const std::vector<std::string> names = {"users", "shop", "Sales", "SELECT_log", "TABLES"};
  struct Case {
    std::string_view prefix;
    std::vector<std::string> offered;
  };
  const Case cases[] = {
      {"SEL", {"SELECT", "SELECT_log"}},
      {"sel", {"select", "SELECT_log"}},
      {"Sel", {"SELECT", "SELECT_log"}},
      {"TAB", {"TABLE", "TABLES"}},  // a name equal to an offered keyword is offered once
      {"us", {"use", "users"}},
      {"s", {"select", "show", "sql", "string", "sum", "SELECT_log", "Sales", "shop"}},
      {"sh", {"show", "shop"}},
      {"DA", {"DATABASE", "DATABASES"}},  // no DATE: no column can hold one
      {"desc", {"desc", "describe"}},
      {"zz", {}},
      {"中", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    EXPECT_EQ(CompletionCandidates(c.prefix, names), c.offered);
  }
  EXPECT_GT(CompletionCandidates("", {}).size(), 50u);
}

}  // namespace
}  // namespace brevault::client
