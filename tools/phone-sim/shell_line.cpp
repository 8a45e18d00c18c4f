/*
 * Text becomes a list of pipelines in two passes. The Lexer cuts the line into word, operator and
 * redirect tokens; parse_shell_line then gathers tokens into a command, commands into a pipeline
 * and pipelines into the list. Variables stay in the words as named parts, so expand_word can look
 * up their values later, after an earlier command on the same line has changed them. The first
 * syntax error ends the parse and no partial list comes back.
 */
#include "tools/phone-sim/shell_line.h"

#include <cctype>
#include <optional>

#include "core/base/try.h"

namespace orvane::phone_sim {
namespace {

// The cast matters: a negative char, such as a byte of UTF-8 text, is undefined input for the
// ctype functions.
bool name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_'; }
bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }
// Quotes, "\", "$" and "#" are absent because they continue a word: a"b c"d is one word, and so is
// a#b.
bool ends_word(char c) {
  return is_blank(c) || c == ';' || c == '&' || c == '|' || c == '\n' || c == '<' || c == '>' || c == '\r';
}

// The kind decides which fields count: word for Word, op for Operator, op and fd for Redirect.
struct Token {
  enum class Kind { Word, Operator, Redirect } kind = Kind::Word;
  Word word;
  std::string op;  // ";", "&&", "||", "|", "&", or the redirect operator
  int fd = -1;     // redirect: explicit descriptor, -1 for the default
};

// Only views the text, which must outlive the lexer; the tokens hold copies and may be kept
// longer.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : s_(text) {}

  Result<std::vector<Token>> run() {
    std::vector<Token> tokens;
    while (true) {
      while (i_ < s_.size() && (is_blank(s_[i_]) || s_[i_] == '\r')) ++i_;
      if (i_ >= s_.size()) break;
      const char c = s_[i_];
      if (c == '#') break;  // a comment runs to the end
      if (c == '\n' || c == ';') {
        ++i_;
        tokens.push_back(op_token(std::string(1, c)));
        continue;
      }
      if (c == '&' || c == '|') {
        if (i_ + 1 < s_.size() && s_[i_ + 1] == c) {
          i_ += 2;
          tokens.push_back(op_token(std::string(2, c)));
        } else if (c == '&' && i_ + 1 < s_.size() && s_[i_ + 1] == '>') {
          return fail("syntax error: '&>' is not supported");
        } else {
          ++i_;
          tokens.push_back(op_token(std::string(1, c)));
        }
        continue;
      }
      // "2>" and friends: digits directly before a redirect operator.
      std::size_t j = i_;
      while (j < s_.size() && std::isdigit(static_cast<unsigned char>(s_[j])) != 0) ++j;
      // Two digits at most keep stoi far from overflow. "2>>log" gives fd 2 and ">>", while in
      // "123>x" the digits become a word and ">" keeps the default descriptor. With no digits, j
      // equals i_, which is how a plain "<" or ">" gets here.
      if (j < s_.size() && (s_[j] == '>' || s_[j] == '<') && (j == i_ || j - i_ <= 2)) {
        int fd = -1;
        if (j > i_) fd = std::stoi(std::string(s_.substr(i_, j - i_)));
        i_ = j;
        std::string op(1, s_[i_++]);
        if (op == ">" && i_ < s_.size() && (s_[i_] == '>' || s_[i_] == '&')) op.push_back(s_[i_++]);
        Token t;
        t.kind = Token::Kind::Redirect;
        t.op = op;
        t.fd = fd;
        tokens.push_back(std::move(t));
        continue;
      }
      Token t;
      // Every character that ends a word has been handled above, so read_word consumes at least
      // one character here and the loop moves on.
      t.word = TRY(read_word());
      tokens.push_back(std::move(t));
    }
    return tokens;
  }

 private:
  static Token op_token(std::string op) {
    Token t;
    t.kind = Token::Kind::Operator;
    t.op = std::move(op);
    return t;
  }

  // Extends the last part when the kind matches, so a run of plain characters is one part.
  // as_assignment relies on this to find the name and its "=" together in the first part.
  static void add(Word& w, WordPart::Kind kind, char c) {
    if (w.empty() || w.back().kind != kind) w.push_back({kind, {}});
    w.back().text.push_back(c);
  }

  // "$NAME", "${NAME}", "$?"; a "$" followed by anything else stays literal.
  Result<bool> read_variable(Word& w) {
    if (i_ + 1 >= s_.size()) return false;
    const char n = s_[i_ + 1];
    if (n == '(') return fail("syntax error: command substitution is not supported");
    if (n == '?' || n == '$') {
      w.push_back({WordPart::Kind::Variable, std::string(1, n)});
      i_ += 2;
      return true;
    }
    if (n == '{') {
      const auto close = s_.find('}', i_ + 2);
      if (close == std::string_view::npos) return fail("syntax error: missing '}'");
      // For "${HOME}/x" with i_ at 0, close is 6, the name is the 4 characters from 2, and reading
      // resumes at 7, the "/".
      std::string name(s_.substr(i_ + 2, close - i_ - 2));
      if (name.empty() || !name_start(name[0])) return fail("syntax error: bad substitution");
      for (char c : name) {
        if (!name_char(c)) return fail("syntax error: bad substitution");
      }
      w.push_back({WordPart::Kind::Variable, name});
      i_ = close + 1;
      return true;
    }
    // False means nothing was consumed: i_ is still on the "$" and the caller adds it as text.
    // "$5" stays as typed, since a digit cannot start a name.
    if (!name_start(n)) return false;
    std::size_t j = i_ + 1;
    while (j < s_.size() && name_char(s_[j])) ++j;
    w.push_back({WordPart::Kind::Variable, std::string(s_.substr(i_ + 1, j - i_ - 1))});
    i_ = j;
    return true;
  }

  Result<Word> read_word() {
    Word w;
    while (i_ < s_.size() && !ends_word(s_[i_])) {
      const char c = s_[i_];
      if (c == '`') return fail("syntax error: command substitution is not supported");
      if (c == '\'') {
        const auto close = s_.find('\'', i_ + 1);
        if (close == std::string_view::npos) return fail("syntax error: unterminated quoted string");
        // Pushed even when the text is empty, so '' still counts as an argument.
        w.push_back({WordPart::Kind::Quoted, std::string(s_.substr(i_ + 1, close - i_ - 1))});
        i_ = close + 1;
        continue;
      }
      if (c == '"') {
        ++i_;
        w.push_back({WordPart::Kind::Quoted, {}});  // "" is an (empty) word
        bool closed = false;
        while (i_ < s_.size()) {
          const char d = s_[i_];
          if (d == '"') {
            ++i_;
            closed = true;
            break;
          }
          if (d == '`') return fail("syntax error: command substitution is not supported");
          // Before other characters the backslash is kept, so "\n" in double quotes stays two
          // characters.
          if (d == '\\' && i_ + 1 < s_.size() &&
              (s_[i_ + 1] == '"' || s_[i_ + 1] == '\\' || s_[i_ + 1] == '$' || s_[i_ + 1] == '`')) {
            add(w, WordPart::Kind::Quoted, s_[i_ + 1]);
            i_ += 2;
            continue;
          }
          if (d == '$') {
            // A variable splits the quoted text: "a$X b" becomes Quoted a, Variable X and Quoted "
            // b".
            auto var = TRY(read_variable(w));
            if (var) continue;
          }
          add(w, WordPart::Kind::Quoted, d);
          ++i_;
        }
        if (!closed) return fail("syntax error: unterminated quoted string");
        continue;
      }
      if (c == '\\') {
        if (i_ + 1 < s_.size()) {
          // An escaped character is stored as Quoted, which keeps \$X from being a variable and
          // A\=b from being an assignment.
          if (s_[i_ + 1] != '\n') add(w, WordPart::Kind::Quoted, s_[i_ + 1]);
          i_ += 2;
        } else {
          ++i_;
        }
        continue;
      }
      if (c == '$') {
        auto var = TRY(read_variable(w));
        if (var) continue;
      }
      add(w, WordPart::Kind::Literal, c);
      ++i_;
    }
    return w;
  }

  std::string_view s_;
  // Next unread position, shared by run, read_word and read_variable.
  std::size_t i_ = 0;
};

// NAME=value when the word starts with an unquoted NAME followed by "=".
std::optional<std::pair<std::string, Word>> as_assignment(const Word& w) {
  // A quoted start rules an assignment out, so "A"=b is an ordinary word. A$X=b is one too,
  // because its first part is only "A" and holds no "=".
  if (w.empty() || w[0].kind != WordPart::Kind::Literal) return std::nullopt;
  const std::string& t = w[0].text;
  const auto eq = t.find('=');
  if (eq == std::string::npos || eq == 0 || !name_start(t[0])) return std::nullopt;
  for (std::size_t k = 0; k < eq; ++k) {
    if (!name_char(t[k])) return std::nullopt;
  }
  Word value;
  // For A="b c" the first part is just "A=", so the value consists of the quoted part alone. A
  // bare "A=" gives a value without parts, which expands to the empty string.
  if (eq + 1 < t.size()) value.push_back({WordPart::Kind::Literal, t.substr(eq + 1)});
  for (std::size_t k = 1; k < w.size(); ++k) value.push_back(w[k]);
  return std::make_pair(t.substr(0, eq), value);
}

}  // namespace

Result<std::vector<Pipeline>> parse_shell_line(std::string_view line) {
  if (line.size() > kMaxShellLine) return fail("syntax error: line too long");
  const auto tokens = TRY(Lexer(line).run());

  std::vector<Pipeline> list;
  Pipeline pipeline;
  SimpleCommand command;
  bool command_open = false;  // something was added to `command`
  // Moves the open command into the pipeline and resets both for the next one. It fails on an
  // empty command, which is how "a | | b" is refused.
  auto end_command = [&]() -> Status {
    if (!command_open) return fail("syntax error: missing command");
    pipeline.commands.push_back(std::move(command));
    command = {};
    command_open = false;
    return {};
  };

  for (std::size_t k = 0; k < tokens.size(); ++k) {
    const Token& t = tokens[k];
    if (t.kind == Token::Kind::Word) {
      // Assignments count only before the first word: in "A=1 env B=2", B=2 is an argument of env.
      if (command.words.empty()) {
        if (auto a = as_assignment(t.word)) {
          command.assignments.push_back(std::move(*a));
          command_open = true;
          continue;
        }
      }
      command.words.push_back(t.word);
      command_open = true;
      continue;
    }
    if (t.kind == Token::Kind::Redirect) {
      if (k + 1 >= tokens.size() || tokens[k + 1].kind != Token::Kind::Word) {
        return fail("syntax error: missing redirect target");
      }
      Redirect r;
      if (t.op == "<") {
        r.kind = Redirect::Kind::Read;
        r.fd = t.fd < 0 ? 0 : t.fd;
      } else {
        r.kind = t.op == ">>" ? Redirect::Kind::Append : t.op == ">&" ? Redirect::Kind::Duplicate : Redirect::Kind::Write;
        r.fd = t.fd < 0 ? 1 : t.fd;
      }
      // The target token is consumed here, so it never becomes an argument: "echo > out hi" has
      // the words echo and hi.
      r.target = tokens[++k].word;
      command.redirects.push_back(std::move(r));
      command_open = true;
      continue;
    }
    // Operators.
    if (t.op == "|") {
      // The pipeline stays open for the next command; only the other operators move it to the
      // list.
      TRY(end_command());
      continue;
    }
    if (!command_open && pipeline.commands.empty()) {
      // Blank lines, and the ";" after "cmd &", separate nothing.
      const bool after_background = !list.empty() && list.back().background && k > 0 && tokens[k - 1].op == "&";
      // Skipping leaves the pipeline's connector untouched, so in "a &&" followed by b on the next
      // line, b still depends on a.
      if (t.op == "\n" || (t.op == ";" && after_background)) continue;
      return fail("syntax error: unexpected '" + t.op + "'");
    }
    TRY(end_command());
    if (t.op == "&") pipeline.background = true;
    list.push_back(std::move(pipeline));
    pipeline = {};
    // The connector belongs to the pipeline that follows the operator: in "a && b || c", b gets
    // IfSuccess and c gets IfFailure.
    if (t.op == "&&") pipeline.connector = Pipeline::Connector::IfSuccess;
    if (t.op == "||") pipeline.connector = Pipeline::Connector::IfFailure;
    // The checks after the loop look only at commands, so they would not notice an operator that
    // is the last token.
    if ((t.op == "&&" || t.op == "||") && k + 1 >= tokens.size()) {
      return fail("syntax error: unexpected end of line");
    }
  }
  if (command_open) {
    TRY(end_command());
  } else if (!pipeline.commands.empty()) {
    // Reached by "a |": the pipeline holds a, but no command was opened after the bar.
    return fail("syntax error: unexpected end of line");
  }
  if (!pipeline.commands.empty()) list.push_back(std::move(pipeline));
  return list;
}

// The result is one string whatever the values contain, so a variable holding spaces does not
// split into several arguments. The lookup also receives "?" and "$" as names.
std::string expand_word(const Word& word, const std::function<std::string(const std::string&)>& lookup) {
  std::string out;
  for (const auto& part : word) out += part.kind == WordPart::Kind::Variable ? lookup(part.text) : part.text;
  return out;
}

}  // namespace orvane::phone_sim
