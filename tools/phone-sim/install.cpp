/*
 * Plays the package manager's side of streamed installs. exec_words splits the command line, and
 * run_streamed_install picks the verb, reads the announced number of bytes from the stream, and
 * answers as a phone would. The package data is not kept: its first bytes alone decide whether it
 * counts as an apk. A split install spans several commands, so its progress lives in a
 * process-wide session table that install-create fills, install-write adds to, and commit or
 * abandon empties.
 */
#include "tools/phone-sim/install.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

namespace orvane::phone_sim {
namespace {

// Long enough that a wait in practice ends with data or a closed stream.
constexpr auto kForever = std::chrono::hours(24 * 365);
constexpr std::string_view kZipMagic = "PK\x03\x04";

// Sessions opened by install-create: whether each written part was an apk.
struct Sessions {
  std::mutex mutex;
  // An entry with an empty list is an open session without files, which differs from an id that
  // isn't there.
  std::map<int, std::vector<bool>> parts;
  int next = 1000;
};

Sessions& sessions() {
  // One table for the whole process, as the commands of one install may come over separate
  // streams.
  static Sessions s;
  return s;
}

std::optional<uint64_t> parse_size(const std::string& text) {
  // The largest 19-digit number still fits in 64 bits, so stoull can't overflow and throw.
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoull(text);
}

// The value after "-S", when there is one.
std::optional<uint64_t> streamed_size(const std::vector<std::string>& words) {
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == "-S") return parse_size(words[i + 1]);
  }
  return std::nullopt;
}

// Reads exactly `size` bytes of stdin; true when they start like a zip.
// nullopt when the host closed the stream first.
std::optional<bool> read_apk(Stream& stream, uint64_t size) {
  std::string head;
  uint64_t got = 0;
  while (got < size) {
    auto data = stream.recv(kForever);
    if (!data) return std::nullopt;
    // Gathers the first four bytes across chunks, because the first chunk may be shorter than the
    // signature. A size of 0 reads nothing and so doesn't count as an apk.
    if (head.size() < kZipMagic.size()) head += data->substr(0, kZipMagic.size() - head.size());
    got += data->size();
  }
  return head == kZipMagic;
}

std::string parse_failure(int session) {
  const std::string file = "/data/app/vmdl" + std::to_string(session) + ".tmp/base.apk";
  return "Failure [INSTALL_PARSE_FAILED_NOT_APK: Failed to parse " + file + ": Failed to load asset path " + file + "]\n";
}

void answer(Stream& stream, const std::string& text) {
  stream.send(text);
  stream.close();
}

int new_session() {
  auto& s = sessions();
  std::lock_guard lock(s.mutex);
  const int id = s.next++;
  // Indexing creates the empty entry that marks the session as open.
  s.parts[id];
  return id;
}

}  // namespace

std::vector<std::string> exec_words(std::string_view command) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < command.size()) {
    while (i < command.size() && command[i] == ' ') ++i;
    if (i == command.size()) break;
    std::string word;
    // Quoted and bare parts that touch form one word, so 'a b'c becomes "a bc". Inside quotes
    // nothing is special except the closing quote.
    while (i < command.size() && command[i] != ' ') {
      if (command[i] == '\'') {
        const auto close = command.find('\'', i + 1);
        if (close == std::string_view::npos) break;
        word.append(command.substr(i + 1, close - i - 1));
        i = close + 1;
      } else {
        word.push_back(command[i++]);
      }
    }
    words.push_back(std::move(word));
    if (i < command.size() && command[i] == '\'') break;  // an unclosed quote ends the line
  }
  return words;
}

// Returns false when the command is left to the caller, with the stream untouched. True means it
// was dealt with here and the stream is closed.
bool run_streamed_install(Phone& phone, Stream& stream, const std::vector<std::string>& words) {
  std::size_t verb_at = 0;
  // The verb is the third word after "cmd package" and the second after "pm".
  if (words.size() >= 2 && words[0] == "cmd" && words[1] == "package") verb_at = 2;
  else if (!words.empty() && words[0] == "pm") verb_at = 1;
  else return false;
  if (words.size() <= verb_at) return false;
  const std::string& verb = words[verb_at];
  auto& s = sessions();

  if (verb == "install") {
    const auto size = streamed_size(words);
    if (!size) return false;  // a path install is the shell's
    // A single install needs a session id too, for the file name in its failure text.
    const int session = new_session();
    const auto apk = read_apk(stream, *size);
    if (!apk) return (stream.close(), true);
    {
      std::lock_guard lock(s.mutex);
      s.parts.erase(session);
    }
    if (!*apk) return (answer(stream, parse_failure(session)), true);
    phone.add_event("install " + std::to_string(*size));
    phone.log('I', "PackageManager", "installed a package of " + std::to_string(*size) + " bytes from shell");
    return (answer(stream, "Success\n"), true);
  }
  if (verb == "install-create") {
    const int session = new_session();
    return (answer(stream, "Success: created install session [" + std::to_string(session) + "]\n"), true);
  }
  if (verb == "install-write") {
    const auto size = streamed_size(words);
    // install-write -S SIZE SESSION NAME -
    std::optional<uint64_t> session;
    // The session follows the size: in "pm install-write -S 1234 1000 base.apk -" it is 1000, two
    // words after "-S".
    for (std::size_t i = verb_at + 1; i + 1 < words.size(); ++i) {
      if (words[i] == "-S") {
        if (i + 2 < words.size()) session = parse_size(words[i + 2]);
        break;
      }
    }
    bool known = false;
    if (session) {
      // Held just for the lookup, since reading the upload may take long and would block other
      // installs.
      std::lock_guard lock(s.mutex);
      known = s.parts.contains(static_cast<int>(*session));
    }
    if (!size || !known) {
      return (answer(stream, "Error: java.lang.IllegalArgumentException: invalid session\n"), true);
    }
    const auto apk = read_apk(stream, *size);
    if (!apk) return (stream.close(), true);
    {
      std::lock_guard lock(s.mutex);
      s.parts[static_cast<int>(*session)].push_back(*apk);
    }
    return (answer(stream, "Success: streamed " + std::to_string(*size) + " bytes\n"), true);
  }
  if (verb == "install-commit" || verb == "install-abandon") {
    const auto session = words.size() > verb_at + 1 ? parse_size(words[verb_at + 1]) : std::nullopt;
    // Taken out of the table whatever the outcome, so a second commit of the same session is told
    // it is invalid.
    std::optional<std::vector<bool>> parts;
    if (session) {
      std::lock_guard lock(s.mutex);
      if (auto it = s.parts.find(static_cast<int>(*session)); it != s.parts.end()) {
        parts = it->second;
        s.parts.erase(it);
      }
    }
    if (!parts) return (answer(stream, "Error: java.lang.IllegalArgumentException: invalid session\n"), true);
    if (verb == "install-abandon") return (answer(stream, "Success\n"), true);
    // One part that isn't an apk fails the whole set.
    for (bool apk : *parts) {
      if (!apk) return (answer(stream, parse_failure(static_cast<int>(*session))), true);
    }
    if (parts->empty()) {
      return (answer(stream, "Failure [INSTALL_FAILED_INVALID_APK: Session has no files]\n"), true);
    }
    phone.add_event("install-multiple " + std::to_string(parts->size()));
    phone.log('I', "PackageManager", "installed a split set of " + std::to_string(parts->size()) + " files from shell");
    return (answer(stream, "Success\n"), true);
  }
  return false;
}

}  // namespace orvane::phone_sim
