#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brevault::client {

// The names the server knows, asked for only when the place being completed takes them, so
// a Tab in a statement about one table asks for that table's columns and no others.
// Implementations answer an empty list when the server cannot tell.
class CompletionNames {
 public:
  virtual ~CompletionNames() = default;
  virtual std::vector<std::string> Relations() = 0;  // tables and views
  virtual std::vector<std::string> Databases() = 0;
  virtual std::vector<std::string> Functions() = 0;
  virtual std::vector<std::string> Columns(const std::string& relation) = 0;
};

// What the statement around the cursor takes at the word being typed.
enum class CompletionSlot : std::uint8_t {
  CompletionSlotStatement,   // the statement's first word: a statement keyword
  CompletionSlotRelation,    // after FROM, JOIN, INTO, UPDATE, TABLE, DESCRIBE (or a comma of a FROM list)
  CompletionSlotDatabase,    // after USE or DATABASE
  CompletionSlotExpression,  // where a value may start: columns, functions, value keywords
  CompletionSlotKeyword,     // anywhere else: keywords
};

struct CompletionContext {
  CompletionSlot slot = CompletionSlot::CompletionSlotStatement;
  // The tables and views the statement names (after FROM, JOIN, INTO, UPDATE, TABLE), each
  // once, in the order written.
  std::vector<std::string> relations;
  // For a word typed as `qualifier.prefix`: the relation the qualifier stands for (its own
  // name or an alias given to it), empty when it stands for none.
  std::string qualified_relation;
  // Whether the statement's columns fit where a value starts (not in a VALUES list).
  bool columns_allowed = true;
  // The word right before the one being typed; empty after punctuation or a literal.
  std::string previous_word;
};

// Reads the statement of `line` (the lines typed so far, joined by line ends) that holds
// byte `word_start` (statements end at `;` outside quotes) and tells what the word
// starting there may be.
CompletionContext ClassifyCompletion(std::string_view line, std::size_t word_start);

// The words offered when Tab is pressed with `word` typed from byte `word_start` of `line`:
// what ClassifyCompletion says the place takes, keywords first (written in lower case when
// `word` has a lower-case letter and no upper-case one, else in upper case), then the
// names, each group sorted, matched ignoring ASCII letter case, no word twice.
std::vector<std::string> CompletionCandidates(std::string_view line, std::size_t word_start, std::string_view word,
                                              CompletionNames& names);

}  // namespace brevault::client
