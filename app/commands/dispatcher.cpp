/*
 * Carries a named call from JSON arguments to a Reply. Dispatcher::dispatch looks up the table
 * row, convert_args checks and copies the arguments, and run_body calls the body, on the calling
 * thread for UI commands or through the pool for the others. Failures after the lookup travel as
 * rejections through the same callback as results. call adds waiting on top of dispatch, and
 * dispatch_text adds serialising. Table rows must stay in place while commands run, because the
 * name index, the converted arguments and the queued jobs all refer to them.
 */
#include "app/commands/dispatcher.h"

#include <future>
#include <stdexcept>

namespace orvane::commands {

namespace {

const char* json_kind(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::object: return "an object";
    case nlohmann::json::value_t::array: return "an array";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::number_integer:
      return v.get<int64_t>() < 0 ? "a negative integer" : "an integer";
    case nlohmann::json::value_t::number_unsigned: return "an integer";
    case nlohmann::json::value_t::number_float: return "a floating-point number";
    default: return "an unsupported value";
  }
}

const char* expected_kind(ArgType type) {
  switch (type) {
    case ArgType::Text: return "a string";
    case ArgType::OptionalText: return "a string or null";
    case ArgType::U64: return "a non-negative integer";
    case ArgType::Bool: return "true or false";
  }
  return "";
}

std::string bad_arg(const CommandSpec& spec, const std::string& key, const std::string& why) {
  return "invalid args `" + key + "` for command `" + spec.name + "`: " + why;
}

}  // namespace

// The exception thrown for an undeclared key is caught by run_body, so it reaches the page as a
// rejection.
const Args::Value& Args::find(std::string_view key) const {
  for (const auto& [k, v] : values_) {
    if (k == key) return v;
  }
  // A body asking for a key its table row does not declare is a build fault.
  throw std::logic_error("command argument not declared: " + std::string(key));
}

std::variant<Args, std::string> convert_args(const CommandSpec& spec, const nlohmann::json& args) {
  if (!args.is_object()) {
    return "invalid args for command `" + spec.name + "`: expected an object of arguments, got " +
           json_kind(args);
  }
  Args out;
  // Only declared keys are visited, so extra ones in the object are ignored. Args stores each key
  // as a view of the row's string, so the row must outlive it.
  for (const auto& a : spec.args) {
    auto it = args.find(a.key);
    const bool present = it != args.end();
    // Past this check the iterator is valid for every type but OptionalText, whose case tests for
    // absence before it dereferences.
    if (!present && a.type != ArgType::OptionalText) {
      return bad_arg(spec, a.key, "command " + spec.name + " missing required key " + a.key);
    }
    const auto mismatch = [&] {
      return bad_arg(spec, a.key,
                     std::string("expected ") + expected_kind(a.type) + ", got " + json_kind(*it));
    };
    switch (a.type) {
      case ArgType::Text:
        if (!it->is_string()) return mismatch();
        out.add(a.key, it->get<std::string>());
        break;
      case ArgType::OptionalText:
        if (!present || it->is_null()) {
          out.add(a.key, std::optional<std::string>{});
        } else if (it->is_string()) {
          out.add(a.key, std::optional<std::string>{it->get<std::string>()});
        } else {
          return mismatch();
        }
        break;
      case ArgType::U64:
        if (it->is_number_unsigned()) {
          out.add(a.key, it->get<uint64_t>());
        } else if (it->is_number_integer() && it->get<int64_t>() >= 0) {
          out.add(a.key, static_cast<uint64_t>(it->get<int64_t>()));
        } else {
          return mismatch();
        }
        break;
      case ArgType::Bool:
        if (!it->is_boolean()) return mismatch();
        out.add(a.key, it->get<bool>());
        break;
    }
  }
  return out;
}

Reply serialise_check(Reply reply, std::string* text_out) {
  if (!reply.ok) return reply;
  try {
    *text_out = reply.value.dump();
  } catch (const nlohmann::json::exception& e) {
    // dump throws on strings that are not valid UTF-8, for example; the caller then gets a
    // rejection and text_out keeps its old content.
    return Reply::reject(e.what());
  }
  return reply;
}

Dispatcher::Dispatcher(std::vector<CommandSpec> table, std::size_t max_workers)
    : table_(std::move(table)), pool_(max_workers) {
  // The keys are views of the names inside table_, so the table must not change after this. For a
  // repeated name emplace keeps the first row.
  for (std::size_t i = 0; i < table_.size(); ++i) by_name_.emplace(table_[i].name, i);
}

const CommandSpec* Dispatcher::find(std::string_view name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : &table_[it->second];
}

namespace {

Reply run_body(const CommandSpec& spec, const Args& args) {
  try {
    return spec.body(args);
  } catch (const std::exception& e) {
    // Bodies report failures as values; this is a last guard so that one fault
    // never takes the whole app down.
    return Reply::reject("command `" + spec.name + "` failed: " + e.what());
  }
}

}  // namespace

bool Dispatcher::dispatch(std::string_view name, const nlohmann::json& args, Done done) {
  const CommandSpec* spec = find(name);
  if (spec == nullptr) return false;
  auto converted = convert_args(*spec, args);
  if (auto* error = std::get_if<std::string>(&converted)) {
    // Bad arguments are answered on the calling thread, for worker commands too.
    done(Reply::reject(std::move(*error)));
    return true;
  }
  auto& ready = std::get<Args>(converted);
  if (spec->thread == Thread::Ui) {
    done(run_body(*spec, ready));
  } else {
    // The job owns its argument values, so the caller's JSON may go once dispatch returns; spec
    // still points into table_.
    pool_.post([spec, a = std::move(ready), done = std::move(done)]() mutable {
      done(run_body(*spec, a));
    });
  }
  return true;
}

std::optional<Reply> Dispatcher::call(std::string_view name, const nlohmann::json& args) {
  // Shared because std::function needs a copyable callable and a promise can only be moved.
  auto promise = std::make_shared<std::promise<Reply>>();
  auto future = promise->get_future();
  if (!dispatch(name, args, [promise](Reply r) { promise->set_value(std::move(r)); })) {
    return std::nullopt;
  }
  return future.get();
}

bool dispatch_text(Dispatcher& dispatcher, std::string_view name, const nlohmann::json& args,
                   std::function<void(TextReply)> done) {
  // Serialising happens inside the callback, so a worker command's large reply is turned into text
  // on the worker thread.
  return dispatcher.dispatch(name, args, [done = std::move(done)](Reply reply) {
    std::string text;
    reply = serialise_check(std::move(reply), &text);
    done(reply.ok ? TextReply{true, std::move(text)} : TextReply{false, std::move(reply.rejection)});
  });
}

}  // namespace orvane::commands
