// Test harness: the virtual phone behind its private adb server, with helpers
// to run adb and follow long-running adb children.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/temp_home.h"
#include "tests/support/virtual_phone.h"

namespace orvane::phone_sim::testing {

struct Ran {
  std::string out;
  std::string err;
  int code = -1;
};

// Runs a program to its end (argument list, no shell).
Ran run(const std::vector<std::string>& argv);

// A running child whose standard output the test reads.
class Follower {
 public:
  explicit Follower(const std::vector<std::string>& argv);
  ~Follower();
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;
  // Reads until `done(all output so far)` holds or the limit passes; false on
  // a timeout or when the output ended first.
  bool read_until(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit);
  // True when the output ended within the limit.
  bool wait_end(std::chrono::milliseconds limit);
  const std::string& output() const { return output_; }
  void kill();

 private:
  int pid_ = -1;
  int fd_ = -1;
  std::string output_;
};

// A TCP connection to 127.0.0.1:port (-1 on failure).
int connect_local(int port);
// Waits for `fd` to reach its end (EOF or error) within the limit.
bool socket_ends(int fd, std::chrono::milliseconds limit);

// A phone on the shared test fixture, with this suite's defaults (model
// "E2E Phone", serial E2E0042, the adb server started first) and runs that
// keep standard output and standard error apart.
class PhoneHarness {
 public:
  // Starts a private adb server and a phone; `extra` goes to `phone-sim start`.
  explicit PhoneHarness(std::vector<std::string> extra = {});

  std::string phone_sim() const { return orvane::testing::phone_sim_program(); }
  Ran adb(std::vector<std::string> args) const;
  std::vector<std::string> adb_argv(std::vector<std::string> args) const;
  Ran ctl(std::vector<std::string> args) const;
  // Polls `adb devices` until `serial` is (or is not) listed as "device".
  bool wait_listed(const std::string& serial, bool listed, std::chrono::milliseconds limit) const;

  orvane::testing::TempHome home;

 private:
  orvane::testing::VirtualPhone phone_;

 public:
  std::filesystem::path dir;
  int adb_port = 0;
  std::string serial;
  std::string start_error;
};

}  // namespace orvane::phone_sim::testing
