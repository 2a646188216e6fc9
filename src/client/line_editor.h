#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "client/completion.h"
#include "client/repl.h"

namespace brevault::client {

// Lines typed at a terminal, read through libedit: cursor movement and editing, Up/Down
// and Ctrl-R through the history, Ctrl-C to drop the line, Tab completion of the keywords
// and of the names from `names` (asked at each Tab) that fit the place in the statement
// (completion.h). Every non-empty line that differs from the
// one before joins the history, which is saved to `history_path` after each line (the
// file created readable by its owner only) and loaded from it at the start; an empty
// path keeps history for this run only. Selects the environment's character type, or
// C.UTF-8 when that is not UTF-8, so multi-byte characters edit as one.
// libedit's readline interface is global: one LineEditor at a time, on the main thread.
class LineEditor : public LineSource {
 public:
  // `names` may be null (keywords only); it must outlive the editor.
  LineEditor(std::string history_path, CompletionNames* names, std::ostream& out);
  ~LineEditor() override;
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  // The line without its line end; nullopt at Ctrl-D on an empty line; an empty line
  // after Ctrl-C, which drops what was typed.
  Result<std::optional<std::string>> ReadLine(std::string_view prompt) override;
  bool LastLineDropped() const override { return dropped_; }

  CompletionNames* Names() const { return names_; }
  // The lines of the statement being typed before the current one: those read since the
  // last line read at the main prompt (each line read at kContinuationPrompt continues it).
  std::string StatementSoFar() const { return statement_so_far_; }

  // $HOME/.brevault_history, the home directory taken from the password database when
  // HOME is unset; empty when neither gives one.
  static std::string DefaultHistoryPath();

 private:
  void remember(const std::string& line);

  std::string history_path_;
  CompletionNames* names_;
  std::ostream& out_;
  std::string last_line_;
  std::string statement_so_far_;
  bool dropped_ = false;
};

}  // namespace brevault::client
