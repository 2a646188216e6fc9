#include "client/line_editor.h"

#include <fcntl.h>
#include <langinfo.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <editline/readline.h>

#include "client/completion.h"
#include "client/messages.h"

namespace brevault::client {
namespace {

constexpr int kHistoryLimit = 1000;
constexpr std::string_view kHistoryFileName = ".brevault_history";

// libedit calls plain functions; these point at the editor in use and the words being
// offered for the current Tab.
LineEditor* active_editor = nullptr;
std::vector<std::string> offered;
std::size_t next_offered = 0;

// Set by Ctrl-C while a line is being typed.
volatile sig_atomic_t interrupted = 0;

void onInterrupt(int) { interrupted = 1; }

// Keywords only.
class NoNames : public CompletionNames {
 public:
  std::vector<std::string> Relations() override { return {}; }
  std::vector<std::string> Databases() override { return {}; }
  std::vector<std::string> Functions() override { return {}; }
  std::vector<std::string> Columns(const std::string&) override { return {}; }
};

char* nextCandidate(const char* /*text*/, int state) {
  if (state == 0) next_offered = 0;
  if (next_offered >= offered.size()) return nullptr;
  return ::strdup(offered[next_offered++].c_str());
}

char** completeWord(const char* text, int start, int /*end*/) {
  rl_attempted_completion_over = 1;  // never fall back to file names
  NoNames none;
  CompletionNames* names = active_editor != nullptr && active_editor->Names() != nullptr ? active_editor->Names() : &none;
  // The lines typed before this one in the same statement name its tables too.
  const std::string earlier = active_editor != nullptr ? active_editor->StatementSoFar() : std::string();
  offered = CompletionCandidates(earlier + rl_line_buffer, earlier.size() + static_cast<std::size_t>(start), text,
                                 *names);
  return rl_completion_matches(text, nextCandidate);
}

bool characterTypeIsUtf8() {
  const char* codeset = ::nl_langinfo(CODESET);
  return codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0;
}

}  // namespace

LineEditor::LineEditor(std::string history_path, CompletionNames* names, std::ostream& out)
    : history_path_(std::move(history_path)), names_(names), out_(out) {
  // libedit works in wide characters converted through the C library's character type;
  // under the "C" default a Chinese character would be edited as three unknown bytes.
  if (std::setlocale(LC_CTYPE, "") == nullptr || !characterTypeIsUtf8()) std::setlocale(LC_CTYPE, "C.UTF-8");
  rl_readline_name = "sqlterm";
  rl_attempted_completion_function = completeWord;
  rl_initialize();
  using_history();
  stifle_history(kHistoryLimit);
  if (!history_path_.empty()) (void)read_history(history_path_.c_str());
  active_editor = this;
}

LineEditor::~LineEditor() {
  active_editor = nullptr;
  rl_attempted_completion_function = nullptr;
  offered.clear();
}

Result<std::optional<std::string>> LineEditor::ReadLine(std::string_view prompt) {
  out_.flush();
  // Ctrl-C while a line is typed drops the line instead of ending the client: the
  // handler only notes it, and without SA_RESTART the read under readline fails and
  // readline returns. While an answer is awaited Ctrl-C keeps its usual effect.
  struct sigaction on_interrupt {};
  struct sigaction usual {};
  on_interrupt.sa_handler = onInterrupt;
  sigemptyset(&on_interrupt.sa_mask);
  interrupted = 0;
  // A line at the main prompt starts a statement; one at the continuation prompt goes on
  // with the lines before it.
  if (prompt != kContinuationPrompt) statement_so_far_.clear();
  ::sigaction(SIGINT, &on_interrupt, &usual);
  char* typed = ::readline(std::string(prompt).c_str());
  ::sigaction(SIGINT, &usual, nullptr);
  dropped_ = interrupted != 0;
  if (interrupted) {
    std::free(typed);
    out_ << kInterrupted;
    return std::optional<std::string>(std::string());
  }
  if (typed == nullptr) {
    // Ctrl-D leaves the cursor after the prompt; what follows starts a line of its own.
    out_ << '\n';
    return std::nullopt;
  }
  std::string line(typed);
  std::free(typed);
  remember(line);
  statement_so_far_ += line;
  statement_so_far_ += '\n';
  return std::optional<std::string>(std::move(line));
}

void LineEditor::remember(const std::string& line) {
  if (TrimSpace(line).empty() || line == last_line_) return;
  last_line_ = line;
  add_history(line.c_str());
  if (history_path_.empty()) return;
  // write_history keeps the mode of a file that exists; statements are nobody else's
  // business, so a new file is made private first.
  int fd = ::open(history_path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;  // no history file this time; editing goes on
  ::close(fd);
  (void)write_history(history_path_.c_str());
}

std::string LineEditor::DefaultHistoryPath() {
  std::string home;
  if (const char* env = std::getenv("HOME"); env != nullptr) home = env;
  if (home.empty()) {
    if (const passwd* user = ::getpwuid(::getuid()); user != nullptr && user->pw_dir != nullptr) home = user->pw_dir;
  }
  if (home.empty()) return {};
  if (!home.ends_with('/')) home += '/';
  return home + std::string(kHistoryFileName);
}

}  // namespace brevault::client
