// The virtual phone (tools/phone-sim) for end-to-end tests: started in a
// folder of its own against a private adb server on a free port; the phone
// and that server are stopped when the object goes.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "tests/support/programs.h"

namespace orvane::testing {

// The phone-sim program of this build.
std::string phone_sim_program();

class VirtualPhone {
 public:
  // Nothing runs yet; `dir` is the phone's folder.
  explicit VirtualPhone(std::filesystem::path dir);
  ~VirtualPhone();
  VirtualPhone(const VirtualPhone&) = delete;
  VirtualPhone& operator=(const VirtualPhone&) = delete;

  // `phone-sim start` with the private adb and `args` (for example "--model",
  // "--tls", "--agent-classpath"); on success `serial` holds the first line it
  // printed (the serial adb lists, or the address with "--tls"). The error is
  // what phone-sim printed. With `start_adb_server` the adb server is running
  // before the phone starts.
  Status start(const std::vector<std::string>& args, bool start_adb_server = false);

  // adb against the private server: the argument list, and a run of it.
  std::vector<std::string> adb_argv(const std::vector<std::string>& args) const;
  RunOutcome adb(const std::vector<std::string>& args) const;
  // `phone-sim ctl` on this phone.
  RunOutcome ctl(const std::vector<std::string>& args) const;
  // The lines of `phone-sim events`: what the phone saw, oldest first.
  std::vector<std::string> events() const;
  // Polls `adb devices` until `target` is (or is not) listed in the "device" state.
  bool wait_listed(const std::string& target, bool listed, std::chrono::milliseconds limit) const;
  // ADB_SERVER_SOCKET for programs that should use the private server.
  std::string adb_server_socket() const { return "tcp:localhost:" + adb_port; }

  std::filesystem::path dir;
  std::string adb_port;
  std::string serial;
};

}  // namespace orvane::testing
