// The command layer: one dispatcher for every named command the page can call.
// A command has a fixed list of typed arguments, a thread (UI or worker) and a
// body. The dispatcher converts the page's JSON argument object before the body
// runs, rejecting a missing or mistyped argument with a text naming the command
// and the key, runs UI bodies on the calling thread and worker bodies on a pool.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands/worker_pool.h"

namespace orvane::commands {

// Results keep their members in insertion order.
using Json = nlohmann::ordered_json;

enum class ArgType {
  Text,          // a JSON string, required
  OptionalText,  // a JSON string, null or absent (null and absent are the same)
  U64,           // a non-negative JSON integer
  Bool,          // true or false
};

enum class Thread { Ui, Worker };

struct ArgSpec {
  std::string key;
  ArgType type;
};

// The converted arguments of one call, looked up by key.
class Args {
 public:
  using Value = std::variant<std::string, std::optional<std::string>, uint64_t, bool>;

  void add(std::string_view key, Value value) { values_.emplace_back(key, std::move(value)); }
  const std::string& text(std::string_view key) const { return std::get<std::string>(find(key)); }
  const std::optional<std::string>& optional_text(std::string_view key) const {
    return std::get<std::optional<std::string>>(find(key));
  }
  uint64_t u64(std::string_view key) const { return std::get<uint64_t>(find(key)); }
  bool boolean(std::string_view key) const { return std::get<bool>(find(key)); }

 private:
  const Value& find(std::string_view key) const;
  std::vector<std::pair<std::string_view, Value>> values_;
};

// What a command answers: a JSON value, or a rejection text.
struct Reply {
  bool ok = true;
  Json value;
  std::string rejection;

  static Reply of(Json v) { return Reply{true, std::move(v), {}}; }
  static Reply reject(std::string text) { return Reply{false, nullptr, std::move(text)}; }
};

using Body = std::function<Reply(const Args&)>;

struct CommandSpec {
  std::string name;
  Thread thread;
  std::vector<ArgSpec> args;
  Body body;
};

// Converts the argument object by the command's declared types. The error text
// names the command and the key.
std::variant<Args, std::string> convert_args(const CommandSpec& spec, const nlohmann::json& args);

// The reply's value as JSON text, or the serialiser's error as a rejection.
Reply serialise_check(Reply reply, std::string* text_out);

class Dispatcher {
 public:
  using Done = std::function<void(Reply)>;

  explicit Dispatcher(std::vector<CommandSpec> table, std::size_t max_workers = 32);
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Runs the command called exactly `name`. Returns false, without calling
  // `done`, when no command has that name. A UI command calls `done` before
  // returning; a worker command calls it from a worker thread when it ends.
  bool dispatch(std::string_view name, const nlohmann::json& args, Done done);

  // The command's entry, or null for an unknown name.
  const CommandSpec* find(std::string_view name) const;

  // Runs a command and waits for its reply (worker commands included).
  // nullopt for an unknown name. For tests and scripts.
  std::optional<Reply> call(std::string_view name, const nlohmann::json& args);

  const std::vector<CommandSpec>& table() const { return table_; }

 private:
  std::vector<CommandSpec> table_;
  std::unordered_map<std::string_view, std::size_t> by_name_;
  WorkerPool pool_;
};

// A reply as a bridge hands it on: the JSON text of the value, or the
// rejection text (the serialiser's own failure included).
struct TextReply {
  bool ok = true;
  std::string text;
};

// Dispatches and serialises. Returns false, without calling `done`, for an
// unknown name.
bool dispatch_text(Dispatcher& dispatcher, std::string_view name, const nlohmann::json& args,
                   std::function<void(TextReply)> done);

}  // namespace orvane::commands
