/*
 * Drives the phone-sim and adb programs as child processes, each call being one run to its end.
 * The folder identifies the phone and adb_port the private server, so every command carries one or
 * both. start must succeed before serial means anything. The destructor issues its stop commands
 * whether or not start was called.
 */
#include "tests/support/virtual_phone.h"

#include <algorithm>
#include <thread>

#include "core/adb/adb.h"
#include "tests/support/adb_program.h"

namespace orvane::testing {

using namespace std::chrono_literals;

std::string phone_sim_program() { return ORVANE_PHONE_SIM; }

VirtualPhone::VirtualPhone(std::filesystem::path folder)
    : dir(std::move(folder)), adb_port(std::to_string(free_port())) {}

// The phone is stopped first, while its adb server is still up. Results are dropped, as there may
// be nothing to stop.
VirtualPhone::~VirtualPhone() {
  (void)run({phone_sim_program(), "stop", "--dir", dir.string()});
  (void)adb({"kill-server"});
}

Status VirtualPhone::start(const std::vector<std::string>& args, bool start_adb_server) {
  if (start_adb_server) (void)adb({"start-server"});
  std::vector<std::string> argv = {phone_sim_program(), "start", "--dir", dir.string(), "--adb", test_adb(),
                                   "--adb-port", adb_port};
  argv.insert(argv.end(), args.begin(), args.end());
  // Twice run's usual limit; a start that takes longer is killed and reported as code -1.
  auto started = run(argv, {}, 120s);
  if (started.code != 0) return fail("phone-sim start failed (" + std::to_string(started.code) + "): " + started.out);
  // Keeps the text before the first newline, or all of it when there is none.
  serial = started.out.substr(0, started.out.find('\n'));
  if (serial.empty()) return fail("phone-sim start printed no serial");
  return {};
}

std::vector<std::string> VirtualPhone::adb_argv(const std::vector<std::string>& args) const {
  // -P is a global adb option and has to come before the command.
  std::vector<std::string> argv = {test_adb(), "-P", adb_port};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

RunOutcome VirtualPhone::adb(const std::vector<std::string>& args) const { return run(adb_argv(args)); }

RunOutcome VirtualPhone::ctl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {phone_sim_program(), "ctl", "--dir", dir.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

std::vector<std::string> VirtualPhone::events() const {
  const auto out = run({phone_sim_program(), "events", "--dir", dir.string()}).out;
  std::vector<std::string> lines;
  // Only lines ended by a newline count: "a\nb" yields just "a".
  for (std::size_t from = 0, end; (end = out.find('\n', from)) != std::string::npos; from = end + 1) {
    lines.push_back(out.substr(from, end - from));
  }
  return lines;
}

bool VirtualPhone::wait_listed(const std::string& target, bool listed, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto ready = adb::ready_serials(adb({"devices"}).out);
    // Comparing with `listed` serves both directions: a missing target is success when `listed` is
    // false.
    if ((std::find(ready.begin(), ready.end(), target) != ready.end()) == listed) return true;
    // Checked after the look, so even a zero limit gets one try, and the total wait can exceed
    // `limit` by the length of an adb run.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(100ms);
  }
}

}  // namespace orvane::testing
