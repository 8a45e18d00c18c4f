/*
 * Runs a Dispatcher over small hand-built tables and checks the path of a call: the name is looked
 * up, the JSON arguments are checked against the declared keys, the body runs on its declared
 * thread and a Reply comes back. dispatch hands the Reply to a callback and returns false for an
 * unknown name; call returns the Reply itself, or an empty optional for such a name. The bodies in
 * sample_table that take arguments count their runs, which shows whether a refused call got as far
 * as its body.
 */
#include "app/commands/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace orvane::commands {
namespace {

using nlohmann::json;

// A small table shaped like the real one: every argument type, both threads.
std::vector<CommandSpec> sample_table(std::atomic<int>* body_runs) {
  // The bodies keep the raw counter pointer, so a test declares its counter before the Dispatcher,
  // which is then destroyed first. The counter is atomic because Worker bodies increment it off
  // the test's thread.
  std::vector<CommandSpec> t;
  t.push_back({"update_device", Thread::Ui,
               {{"id", ArgType::U64}, {"alias", ArgType::OptionalText},
                {"hostPort", ArgType::OptionalText}, {"serial", ArgType::OptionalText}},
               [body_runs](const Args& a) {
                 ++*body_runs;
                 Json out = Json::object();
                 out["id"] = a.u64("id");
                 // An absent or null text arrives as an empty optional and is echoed as null, so
                 // the tests can tell it from an empty string, which is echoed as "".
                 out["alias"] = a.optional_text("alias") ? Json(*a.optional_text("alias")) : Json();
                 out["hostPort"] = a.optional_text("hostPort") ? Json(*a.optional_text("hostPort")) : Json();
                 return Reply::of(out);
               }});
  t.push_back({"repair_system", Thread::Worker, {{"watcher", ArgType::Bool}, {"firewall", ArgType::Bool}},
               [body_runs](const Args& a) {
                 ++*body_runs;
                 // Each flag has its own letter and position, so swapped arguments would show:
                 // true and false give "w-", false and true give "-f".
                 return Reply::of(std::string(a.boolean("watcher") ? "w" : "-") +
                                  (a.boolean("firewall") ? "f" : "-"));
               }});
  t.push_back({"pair", Thread::Worker, {{"hostPort", ArgType::Text}, {"code", ArgType::Text}},
               [body_runs](const Args& a) {
                 ++*body_runs;
                 return Reply::of(a.text("hostPort") + "/" + a.text("code"));
               }});
  // A thread id has no JSON form, so its hash is sent back as a number for the test to compare
  // with its own.
  t.push_back({"where", Thread::Ui, {}, [](const Args&) {
                 return Reply::of(std::hash<std::thread::id>{}(std::this_thread::get_id()));
               }});
  t.push_back({"where_worker", Thread::Worker, {}, [](const Args&) {
                 return Reply::of(std::hash<std::thread::id>{}(std::this_thread::get_id()));
               }});
  return t;
}

TEST(Dispatcher, ConvertsEachDeclaredType) {
  std::atomic<int> runs{0};
  Dispatcher d(sample_table(&runs));
  auto r = d.call("update_device", json::parse(R"({"id": 3, "alias": null})"));
  ASSERT_TRUE(r && r->ok) << r->rejection;
  // The null alias and the missing hostPort both come back as null. The expected text starts with
  // id, so Json has to keep insertion order; sorted keys would put alias first.
  EXPECT_EQ(r->value.dump(), R"({"id":3,"alias":null,"hostPort":null})");
  // The id is 2^64 - 1, the largest U64. A detour through a signed integer or a double would
  // change it.
  r = d.call("update_device", json::parse(R"({"id": 18446744073709551615, "alias": "A", "hostPort": ""})"));
  ASSERT_TRUE(r && r->ok) << r->rejection;
  EXPECT_EQ(r->value.dump(), R"({"id":18446744073709551615,"alias":"A","hostPort":""})");
  r = d.call("repair_system", json::parse(R"({"watcher": true, "firewall": false})"));
  ASSERT_TRUE(r && r->ok);
  EXPECT_EQ(r->value, "w-");
  r = d.call("pair", json::parse(R"({"hostPort": " 203.0.113.34:5 ", "code": ""})"));
  ASSERT_TRUE(r && r->ok);
  EXPECT_EQ(r->value, " 203.0.113.34:5 /");  // texts are passed as given
  // Unknown keys are ignored.
  r = d.call("pair", json::parse(R"({"hostPort": "h", "code": "c", "extra": [1]})"));
  ASSERT_TRUE(r && r->ok);
}

TEST(Dispatcher, RejectsBadArgumentsBeforeTheBodyRuns) {
  struct Case {
    const char* name;
    const char* args;
    const char* key;  // the key the text must name
  };
  // Covers wrong types, a negative and a fractional id, missing required keys, and null for a
  // required text. Optional keys may be absent or null, but a value of another type, such as 5 for
  // serial, is still refused.
  const Case cases[] = {
      {"update_device", R"({"id": "3"})", "`id`"},
      {"update_device", R"({"id": -1})", "`id`"},
      {"update_device", R"({"id": 1.5})", "`id`"},
      {"update_device", R"({})", "`id`"},
      {"update_device", R"({"id": 1, "serial": 5})", "`serial`"},
      {"update_device", R"({"id": 1, "alias": false})", "`alias`"},
      {"repair_system", R"({"watcher": 1, "firewall": true})", "`watcher`"},
      {"repair_system", R"({"watcher": true})", "`firewall`"},
      {"pair", R"({"hostPort": null, "code": "1"})", "`hostPort`"},
      {"pair", R"({"hostPort": "a"})", "`code`"},
  };
  std::atomic<int> runs{0};
  Dispatcher d(sample_table(&runs));
  for (const auto& c : cases) {
    auto r = d.call(c.name, json::parse(c.args));
    ASSERT_TRUE(r.has_value()) << c.args;
    EXPECT_FALSE(r->ok) << c.name << " " << c.args;
    // The backticks are part of the searched text, so the rejection has to quote the key itself
    // and not merely contain its letters.
    EXPECT_NE(r->rejection.find(c.key), std::string::npos) << r->rejection;
    EXPECT_NE(r->rejection.find(std::string("`") + c.name + "`"), std::string::npos) << r->rejection;
  }
  // Arguments that are not an object are rejected as well; positional values are not matched to
  // the declared keys.
  auto r = d.call("pair", json::parse("[1, 2]"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(runs.load(), 0);
}

TEST(Dispatcher, UnknownNamesAreNotHandled) {
  std::atomic<int> runs{0};
  Dispatcher d(sample_table(&runs));
  bool called = false;
  // Names match exactly: a different case, a trailing space or an empty name is not found, and the
  // callback is then never called.
  EXPECT_FALSE(d.dispatch("Pair", json::object(), [&](Reply) { called = true; }));
  EXPECT_FALSE(d.dispatch("pair ", json::object(), [&](Reply) { called = true; }));
  EXPECT_FALSE(d.dispatch("", json::object(), [&](Reply) { called = true; }));
  EXPECT_FALSE(called);
  EXPECT_FALSE(d.call("UPDATE_DEVICE", json::object()).has_value());
  EXPECT_EQ(runs.load(), 0);
}

TEST(Dispatcher, UiCommandsRunOnTheCallerAndWorkerCommandsOnThePool) {
  std::atomic<int> runs{0};
  Dispatcher d(sample_table(&runs));
  const auto me = std::hash<std::thread::id>{}(std::this_thread::get_id());
  bool answered_inline = false;
  d.dispatch("where", json::object(), [&](Reply r) {
    answered_inline = true;
    EXPECT_EQ(r.value.get<std::size_t>(), me);
  });
  // The flag is read straight after dispatch returns, which works because a Ui command calls back
  // before that, on the calling thread.
  EXPECT_TRUE(answered_inline);
  auto w = d.call("where_worker", json::object());
  ASSERT_TRUE(w && w->ok);
  EXPECT_NE(w->value.get<std::size_t>(), me);
}

TEST(Dispatcher, WorkerCommandsRunInParallel) {
  // Two slow worker commands must not wait for each other.
  std::promise<void> both_started;
  std::atomic<int> started{0};
  std::shared_future<void> gate = both_started.get_future().share();
  std::vector<CommandSpec> t;
  t.push_back({"slow", Thread::Worker, {}, [&](const Args&) {
                 // The second body to start opens the gate for both. If they ran one after the
                 // other, the first would give up after ten seconds and answer 1, so the test
                 // fails instead of hanging.
                 if (++started == 2) both_started.set_value();
                 gate.wait_for(std::chrono::seconds(10));
                 return Reply::of(started.load());
               }});
  Dispatcher d(std::move(t), 4);
  std::promise<Reply> a, b;
  d.dispatch("slow", json::object(), [&](Reply r) { a.set_value(r); });
  d.dispatch("slow", json::object(), [&](Reply r) { b.set_value(r); });
  // Both bodies read the counter after the gate, when both have started, so each answers 2.
  EXPECT_EQ(a.get_future().get().value, 2);
  EXPECT_EQ(b.get_future().get().value, 2);
}

TEST(Dispatcher, ABodyThatThrowsRejectsInsteadOfCrashing) {
  std::vector<CommandSpec> t;
  t.push_back({"boom", Thread::Ui, {}, [](const Args& a) {
                 (void)a.text("undeclared");
                 return Reply::of(1);
               }});
  Dispatcher d(std::move(t));
  // The body asks for a key that its empty argument list does not declare. The error must come
  // back as a Reply with ok false and not escape from call.
  auto r = d.call("boom", json::object());
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ok);
}

TEST(Dispatcher, SerialiserFailureBecomesARejection) {
  std::string text;
  // The byte 0xff never occurs in valid UTF-8, so this string can be held in a Reply but not
  // written out as JSON. The failure only shows at serialisation.
  auto r = serialise_check(Reply::of(std::string("bad \xff utf8")), &text);
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.rejection.empty());
  r = serialise_check(Reply::of(Json::array({"a", nullptr})), &text);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(text, R"(["a",null])");
}

}  // namespace
}  // namespace orvane::commands
