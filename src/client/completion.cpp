#include "client/completion.h"

#include <algorithm>
#include <array>
#include <set>

namespace brevault::client {
namespace {

// The words Brevault's statements are written with, type names included; the server's
// lexer knows more keywords, but those are never typed in a statement it runs.
constexpr auto kKeywords = std::to_array<std::string_view>({
    "ALL",       "AND",        "ARGUMENTS", "AS",        "ASC",       "AVG",      "BETWEEN",
    "BOOL",      "BOOLEAN",    "BY",        "CASE",      "CAST",      "COLUMNS",  "COUNT",
    "CREATE",    "CROSS",      "DATABASE",  "DATABASES", "DESC",      "DESCRIBE", "DISTINCT",
    "DOUBLE",    "DROP",       "ELSE",      "END",       "EXECUTABLE", "EXISTS",  "EXPLAIN",
    "FALSE",     "FLOAT",      "FLOAT32",   "FLOAT64",   "FROM",      "FULL",     "FUNCTION",
    "FUNCTIONS", "GET",        "GROUP",     "HAVING",    "HTTP",      "IF",       "IN",
    "INNER",     "INSERT",     "INT",       "INT32",     "INT64",     "INTO",     "IS",
    "JOIN",      "LEFT",       "LIKE",      "LIMIT",     "LIVE",      "MATERIALIZED", "MAX",
    "METHOD",    "MIN",        "NOT",       "NULL",      "OFFSET",    "ON",       "OR",
    "ORDER",     "OUTER",      "POST",      "RECURSIVE", "REFRESH",   "RETURNS",  "RIGHT",
    "SELECT",    "SHOW",       "SQL",       "STRING",    "SUM",       "TABLE",    "TABLES",
    "TEXT",      "THEN",       "TRUE",      "UNION",     "USE",       "VALUES",   "VARCHAR",
    "VIEW",      "VIEWS",
});
static_assert(std::ranges::is_sorted(kKeywords));

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWithIgnoringCase(std::string_view word, std::string_view prefix) {
  if (word.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lowerAscii(word[i]) != lowerAscii(prefix[i])) return false;
  }
  return true;
}

bool wantsLowerCase(std::string_view prefix) {
  bool lower = std::ranges::any_of(prefix, [](char c) { return c >= 'a' && c <= 'z'; });
  bool upper = std::ranges::any_of(prefix, [](char c) { return c >= 'A' && c <= 'Z'; });
  return lower && !upper;
}

}  // namespace

std::vector<std::string> CompletionCandidates(std::string_view prefix, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  bool lower = wantsLowerCase(prefix);
  for (std::string_view keyword : kKeywords) {
    if (!startsWithIgnoringCase(keyword, prefix)) continue;
    std::string word(keyword);
    if (lower) std::ranges::transform(word, word.begin(), lowerAscii);
    if (seen.insert(word).second) out.push_back(std::move(word));
  }
  std::vector<std::string> sorted_names = names;
  std::ranges::sort(sorted_names);
  for (std::string& name : sorted_names) {
    if (startsWithIgnoringCase(name, prefix) && seen.insert(name).second) out.push_back(std::move(name));
  }
  return out;
}

}  // namespace brevault::client
