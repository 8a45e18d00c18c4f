// The phone's shell: runs parsed command lines against the simulated phone
// with built-in commands only (nothing from outside is run on this machine,
// except the agent's JVM for app_process, started from an argument list).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "tools/phone-sim/phone.h"

namespace orvane::phone_sim {

class ShellOutput {
 public:
  virtual ~ShellOutput() = default;
  virtual void out(std::string_view data) = 0;
  virtual void err(std::string_view data) = 0;
  // True once nobody reads any more (the adb stream closed): long-running
  // commands end.
  virtual bool closed() const = 0;
};

// Collects both streams in memory.
class CaptureOutput : public ShellOutput {
 public:
  void out(std::string_view data) override { out_text.append(data); }
  void err(std::string_view data) override { err_text.append(data); }
  bool closed() const override { return false; }
  std::string out_text;
  std::string err_text;
};

struct ShellSession {
  Phone& phone;
  std::map<std::string, std::string> env;  // shell variables
  int last_status = 0;
  bool exit_requested = false;
};

// Runs one command line; its exit status (127 for an unknown command, 1 and
// the shell's message for a line it cannot parse).
int run_shell_line(ShellSession& session, std::string_view line, ShellOutput& output, std::string_view input = {});

// Android key codes by name ("KEYCODE_HOME" or "HOME"), or a number.
std::optional<int> key_code(std::string_view name);

}  // namespace orvane::phone_sim
