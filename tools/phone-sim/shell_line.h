// The phone shell's command lines, parsed without running anything: words with
// quoting and $VARIABLE parts, NAME=value assignments, redirections, pipes and
// the list operators ; && || &. Command substitution is refused.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.h"

namespace orvane::phone_sim {

struct WordPart {
  enum class Kind { Literal, Quoted, Variable } kind = Kind::Literal;
  std::string text;  // for Variable: the name ("?" for the last exit status)
};
using Word = std::vector<WordPart>;

struct Redirect {
  enum class Kind { Write, Append, Read, Duplicate } kind = Kind::Write;
  int fd = 1;
  Word target;  // a file, or for Duplicate the other descriptor ("1") or "-"
};

struct SimpleCommand {
  std::vector<std::pair<std::string, Word>> assignments;
  std::vector<Word> words;
  std::vector<Redirect> redirects;
};

struct Pipeline {
  enum class Connector { Always, IfSuccess, IfFailure } connector = Connector::Always;
  std::vector<SimpleCommand> commands;  // joined by "|"
  bool background = false;              // ended by "&"
};

inline constexpr std::size_t kMaxShellLine = 64 * 1024;

// Parses one line (it may hold several commands). Errors read like the
// phone's shell: "syntax error: ...".
Result<std::vector<Pipeline>> parse_shell_line(std::string_view line);

// Joins a word's parts, taking variables from `lookup`.
std::string expand_word(const Word& word, const std::function<std::string(const std::string&)>& lookup);

}  // namespace orvane::phone_sim
