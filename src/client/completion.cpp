#include "client/completion.h"

#include <algorithm>
#include <array>
#include <set>

#include "common/ascii.h"

namespace brevault::client {
namespace {

// The words Brevault's statements are written with, type names included; the server's
// lexer knows more keywords, but those are never typed in a statement it runs.
constexpr auto kKeywords = std::to_array<std::string_view>({
    "ADD",       "ALL",       "ALTER",     "AND",        "ARGUMENTS", "AS",        "ASC",       "AVG",
    "BETWEEN",   "BOOL",      "BOOLEAN",   "BY",         "CASE",      "CAST",      "COLUMN",    "COLUMNS",
    "COUNT",     "CREATE",    "CROSS",     "DATABASE",   "DATABASES", "DEFAULT",   "DELETE",    "DESC",
    "DESCRIBE",  "DISTINCT",  "DOUBLE",    "DROP",       "ELSE",      "END",       "EXECUTABLE", "EXISTS",
    "EXPLAIN",   "FALSE",     "FLOAT",     "FLOAT32",    "FLOAT64",   "FROM",      "FULL",      "FUNCTION",
    "FUNCTIONS", "GET",       "GROUP",     "HAVING",     "HTTP",      "IF",        "IN",        "INNER",
    "INSERT",    "INT",       "INT32",     "INT64",      "INTO",      "IS",        "JOIN",      "KEY",
    "LEFT",      "LIKE",      "LIMIT",     "LIVE",       "MATERIALIZED", "MAX",    "METHOD",    "MIN",
    "NOT",       "NULL",      "OFFSET",    "ON",         "OR",        "ORDER",     "OUTER",     "POST",
    "PRIMARY",   "RECURSIVE", "REFRESH",   "RENAME",     "RETURNS",   "RIGHT",     "SELECT",    "SET",
    "SHOW",      "SQL",       "STRING",    "SUM",        "TABLE",     "TABLES",    "TEXT",      "THEN",
    "TO",        "TRUE",      "TRUNCATE",  "UNION",      "UNIQUE",    "UPDATE",    "USE",       "VALUES",
    "VARCHAR",   "VIEW",      "VIEWS",     "WHEN",       "WHERE",     "WITH",
});
static_assert(std::ranges::is_sorted(kKeywords));

// The words a statement starts with.
constexpr auto kStatementKeywords = std::to_array<std::string_view>({
    "ALTER", "CREATE", "DELETE", "DESCRIBE", "DROP", "EXPLAIN", "INSERT", "REFRESH", "SELECT", "SHOW",
    "TRUNCATE", "UPDATE", "USE", "WITH",
});

// The keywords a value may start with; the aggregates among them are functions.
constexpr auto kValueKeywords = std::to_array<std::string_view>({
    "AVG", "CASE", "CAST", "COUNT", "DISTINCT", "EXISTS", "FALSE", "MAX", "MIN", "NOT", "NULL", "SUM", "TRUE",
});

// After these a table or view is named.
constexpr auto kRelationLeads = std::to_array<std::string_view>({
    "DESCRIBE", "FROM", "INTO", "JOIN", "TABLE", "UPDATE",
});

// After these (and after an operator, an opening parenthesis or a comma inside such a
// clause) a value may start.
constexpr auto kValueLeads = std::to_array<std::string_view>({
    "AND", "BETWEEN", "BY", "ELSE", "HAVING", "IN", "IS", "LIKE", "LIMIT", "NOT", "OFFSET", "ON", "OR",
    "SELECT", "SET", "THEN", "WHEN", "WHERE",
});

// Words after which the next bare word is no alias.
constexpr auto kNotAliases = std::to_array<std::string_view>({
    "CROSS", "FULL", "GROUP", "INNER", "JOIN", "LEFT", "LIMIT", "ON", "ORDER", "OUTER", "RIGHT", "SET", "UNION",
    "VALUES", "WHERE",
});

// Keywords that only one word may follow.
constexpr std::pair<std::string_view, std::string_view> kOnlyFollower[] = {
    {"DELETE", "FROM"}, {"GROUP", "BY"}, {"INSERT", "INTO"}, {"ORDER", "BY"}, {"PRIMARY", "KEY"},
};

template <std::size_t N>
bool isOneOf(const std::array<std::string_view, N>& words, std::string_view upper) {
  return std::ranges::find(words, upper) != words.end();
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool isWordByte(char c) {
  return (c >= '0' && c <= '9') || lowerAscii(c) != upperAscii(c) || c == '_' || c == '.' || static_cast<unsigned char>(c) >= 0x80;
}

std::string upperWord(std::string_view word) {
  std::string upper(word);
  for (char& c : upper) c = upperAscii(c);
  return upper;
}

struct Token {
  std::string text;  // a word as written (quotes of a quoted name removed), or one punctuation byte
  bool word = false;
  std::size_t start = 0;
};

// The tokens of the statement of `line` around byte `at`: words, quoted names and single
// punctuation bytes; string literals and comments leave a "'" token or nothing.
std::vector<Token> statementTokens(std::string_view line, std::size_t at) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
    } else if (c == '-' && i + 1 < line.size() && line[i + 1] == '-') {
      i = std::min(line.size(), line.find('\n', i));  // a comment runs to the end of its line
    } else if (c == '\'' || c == '"' || c == '`') {
      std::size_t end = line.find(c, i + 1);
      if (end == std::string_view::npos) end = line.size();
      Token token{c == '\'' ? std::string("'") : std::string(line.substr(i + 1, end - i - 1)), c != '\'', i};
      tokens.push_back(std::move(token));
      i = end + 1;
    } else if (c == ';') {
      if (i >= at) break;
      tokens.clear();  // a statement before the one at the cursor
      ++i;
    } else if (isWordByte(c)) {
      std::size_t end = i;
      while (end < line.size() && isWordByte(line[end])) ++end;
      tokens.push_back(Token{std::string(line.substr(i, end - i)), true, i});
      i = end;
    } else {
      tokens.push_back(Token{std::string(1, c), false, i});
      ++i;
    }
  }
  return tokens;
}

// The relations the statement names, and the aliases given to them (alias -> relation).
void namedRelations(const std::vector<Token>& tokens, std::size_t skip, std::vector<std::string>& relations,
                    std::vector<std::pair<std::string, std::string>>& aliases) {
  bool in_from = false;  // inside a FROM list, where a comma leads to the next relation
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (i == skip || !tokens[i].word) continue;
    const std::string upper = upperWord(tokens[i].text);
    if (upper == "FROM") in_from = true;
    if (isOneOf(kNotAliases, upper) && upper != "JOIN") in_from = false;
    const bool after_comma = in_from && i > 0 && tokens[i - 1].text == ",";
    const bool leads = i > 0 && tokens[i - 1].word && isOneOf(kRelationLeads, upperWord(tokens[i - 1].text));
    if (!leads && !after_comma) continue;
    if (isOneOf(kKeywords, upper)) continue;
    const std::string& relation = tokens[i].text;
    if (std::ranges::find(relations, relation) == relations.end()) relations.push_back(relation);
    // An alias: "t AS a" or "t a".
    std::size_t next = i + 1;
    if (next < tokens.size() && tokens[next].word && upperWord(tokens[next].text) == "AS") ++next;
    if (next < tokens.size() && next != skip && tokens[next].word) {
      const std::string alias_upper = upperWord(tokens[next].text);
      if (!isOneOf(kKeywords, alias_upper)) aliases.emplace_back(tokens[next].text, relation);
    }
  }
}

CompletionSlot slotAfter(const std::vector<Token>& tokens, std::size_t before) {
  using enum CompletionSlot;
  if (before == 0) return CompletionSlotStatement;
  const Token& previous = tokens[before - 1];
  if (previous.word) {
    const std::string upper = upperWord(previous.text);
    if (isOneOf(kRelationLeads, upper)) return CompletionSlotRelation;
    if (upper == "USE" || upper == "DATABASE") return CompletionSlotDatabase;
    if (isOneOf(kValueLeads, upper)) return CompletionSlotExpression;
    return CompletionSlotKeyword;
  }
  if (previous.text == "'" || previous.text == ")") return CompletionSlotKeyword;
  if (previous.text == ",") {
    // A comma of a FROM list leads to a relation; in a select list, a SET list or an
    // argument list to a value.
    for (std::size_t i = before - 1; i-- > 0;) {
      if (!tokens[i].word) continue;
      const std::string upper = upperWord(tokens[i].text);
      if (upper == "FROM") return CompletionSlotRelation;
      if (isOneOf(kValueLeads, upper) || upper == "VALUES" || upper == "INTO") break;
    }
  }
  return CompletionSlotExpression;  // after an operator, "(" or ","
}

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

CompletionContext ClassifyCompletion(std::string_view line, std::size_t word_start) {
  const std::vector<Token> tokens = statementTokens(line, word_start);
  // The tokens before the word; the word itself, when typed, is the token at word_start.
  std::size_t before = 0;
  while (before < tokens.size() && tokens[before].start < word_start) ++before;
  const std::size_t skip =
      before < tokens.size() && tokens[before].start == word_start ? before : tokens.size();

  CompletionContext context;
  context.slot = slotAfter(tokens, before);
  // Values of a VALUES list stand outside any row: no column names there.
  for (std::size_t i = before; i-- > 0;) {
    if (!tokens[i].word) continue;
    const std::string upper = upperWord(tokens[i].text);
    if (upper == "VALUES") context.columns_allowed = false;
    if (upper == "VALUES" || isOneOf(kValueLeads, upper)) break;
  }
  if (before > 0 && tokens[before - 1].word) context.previous_word = tokens[before - 1].text;
  std::vector<std::pair<std::string, std::string>> aliases;
  namedRelations(tokens, skip, context.relations, aliases);
  if (skip < tokens.size()) {
    const std::string& word = tokens[skip].text;
    if (std::size_t dot = word.rfind('.'); dot != std::string::npos && context.slot == CompletionSlot::CompletionSlotExpression) {
      const std::string qualifier = word.substr(0, dot);
      for (const auto& [alias, relation] : aliases) {
        if (EqualsIgnoringAsciiCase(alias, qualifier)) context.qualified_relation = relation;
      }
      for (const std::string& relation : context.relations) {
        if (EqualsIgnoringAsciiCase(relation, qualifier)) context.qualified_relation = relation;
      }
    }
  }
  return context;
}

std::vector<std::string> CompletionCandidates(std::string_view line, std::size_t word_start, std::string_view word,
                                              CompletionNames& names) {
  using enum CompletionSlot;
  const CompletionContext context = ClassifyCompletion(line, word_start);
  std::vector<std::string> out;
  std::set<std::string> seen;
  const bool lower = wantsLowerCase(word);
  auto offer_keywords = [&](auto& keywords) {
    std::vector<std::string> words;
    for (std::string_view keyword : keywords) {
      if (!startsWithIgnoringCase(keyword, word)) continue;
      std::string text(keyword);
      if (lower) std::ranges::transform(text, text.begin(), lowerAscii);
      words.push_back(std::move(text));
    }
    std::ranges::sort(words);
    for (std::string& text : words) {
      if (seen.insert(text).second) out.push_back(std::move(text));
    }
  };
  std::vector<std::string> found;
  auto gather = [&](std::vector<std::string> more, std::string_view qualifier = {}) {
    for (std::string& name : more) {
      std::string offered = qualifier.empty() ? std::move(name) : std::string(qualifier) + "." + name;
      if (startsWithIgnoringCase(offered, word)) found.push_back(std::move(offered));
    }
  };

  switch (context.slot) {
    case CompletionSlotStatement:
      offer_keywords(kStatementKeywords);
      break;
    case CompletionSlotRelation:
      gather(names.Relations());
      break;
    case CompletionSlotDatabase:
      gather(names.Databases());
      break;
    case CompletionSlotExpression:
      if (std::size_t dot = word.rfind('.'); dot != std::string_view::npos) {
        if (!context.qualified_relation.empty()) {
          gather(names.Columns(context.qualified_relation), word.substr(0, dot));
        }
        break;
      }
      offer_keywords(kValueKeywords);
      if (context.columns_allowed) {
        for (const std::string& relation : context.relations) gather(names.Columns(relation));
      }
      gather(names.Functions());
      break;
    case CompletionSlotKeyword: {
      std::array<std::string_view, 1> only{};
      for (const auto& [keyword, follower] : kOnlyFollower) {
        if (EqualsIgnoringAsciiCase(context.previous_word, keyword)) only[0] = follower;
      }
      if (only[0].empty()) {
        offer_keywords(kKeywords);
      } else {
        offer_keywords(only);
      }
      break;
    }
  }
  std::ranges::sort(found);
  for (std::string& name : found) {
    if (seen.insert(name).second) out.push_back(std::move(name));
  }
  return out;
}

}  // namespace brevault::client
