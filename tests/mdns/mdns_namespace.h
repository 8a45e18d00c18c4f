// A private mDNS world for tests: a network namespace with a veth pair, its own
// D-Bus system bus and its own avahi-daemon, and services published into it.
// This process's DBUS_SYSTEM_BUS_ADDRESS points at that bus while the object
// lives, so Avahi clients in the test talk to the private daemon only.
// Needs root (network namespaces, mounts); `available()` says why not.
//
//   MdnsNamespace ns;
//   if (!ns.available()) GTEST_SKIP() << ns.why_unavailable();
//   ns.publish("adb-R58M123-Xyz1", "_adb-tls-connect._tcp", "phone.local", "192.0.2.7", 37123);
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace orvane::testing {

class MdnsNamespace {
 public:
  // Starts the namespace, the bus and the daemon. With `with_daemon` false only
  // the bus runs (browsing then finds no mDNS daemon).
  explicit MdnsNamespace(bool with_daemon = true);
  ~MdnsNamespace();
  MdnsNamespace(const MdnsNamespace&) = delete;
  MdnsNamespace& operator=(const MdnsNamespace&) = delete;

  bool available() const { return error_.empty(); }
  const std::string& why_unavailable() const { return error_; }

  // Publishes a service of `host` (an address record host -> ipv4 is added
  // once per host). Returns false with a message in `why_unavailable`.
  bool publish(const std::string& instance, const std::string& type, const std::string& host,
               const std::string& ipv4, int port);
  // Withdraws a published service (ends its publisher).
  void withdraw(const std::string& instance);

  // Moves the calling thread, and the programs it starts from then on, into
  // the namespace's network (its interface has the address kAddress); the
  // thread goes back when the object goes. False with a message.
  bool enter();
  static constexpr const char* kAddress = "192.0.2.1";

 private:
  struct Proc {
    pid_t pid = -1;
    std::string name;
    std::filesystem::path output;
  };
  bool run(const std::vector<std::string>& argv);  // runs and waits; false unless exit 0
  std::size_t start(const std::string& name, const std::vector<std::string>& argv);  // index in procs_
  bool wait_for_output(std::size_t index, const std::string& words, int millis);
  void stop(Proc& p);

  std::string error_;
  std::string ns_;
  std::filesystem::path dir_;
  bool ns_created_ = false;
  std::vector<Proc> procs_;  // started in order; stopped in reverse
  std::set<std::string> hosts_;
  std::string saved_bus_;
  int saved_net_ = -1;
  bool had_bus_ = false;
};

}  // namespace orvane::testing
