/*
 * Builds adb argument lists and does nothing else: no process starts here, and no value is checked
 * or quoted. Commands for one phone go through for_device, which puts the serial ahead of the
 * subcommand, while server and host commands return their list directly. Each value becomes one
 * element, so a path or shell command with spaces stays a single argument. The lists leave out the
 * program itself, which AdbClient::process_spec adds.
 */
#include "core/adb/args.h"

namespace orvane::adb_args {

namespace {
// adb takes -s as a global option, so it has to stand before the subcommand. The parts are only
// views; they are copied into owned strings before this returns.
Args for_device(std::string_view serial, std::initializer_list<std::string_view> rest) {
  Args args{"-s", std::string(serial)};
  for (auto part : rest) args.emplace_back(part);
  return args;
}
}  // namespace

Args devices() { return {"devices"}; }
Args devices_long() { return {"devices", "-l"}; }
Args mdns_services() { return {"mdns", "services"}; }
Args pair(std::string_view endpoint, std::string_view code) {
  return {"pair", std::string(endpoint), std::string(code)};
}
Args connect(std::string_view endpoint) { return {"connect", std::string(endpoint)}; }
Args disconnect(std::string_view endpoint) { return {"disconnect", std::string(endpoint)}; }
Args kill_server() { return {"kill-server"}; }
Args start_server() { return {"start-server"}; }
Args keygen(std::string_view path) { return {"keygen", std::string(path)}; }
Args version() { return {"version"}; }

Args shell(std::string_view serial, std::string_view command) {
  return for_device(serial, {"shell", command});
}
Args exec_out(std::string_view serial, std::string_view command) {
  return for_device(serial, {"exec-out", "sh", "-c", command});
}
Args push(std::string_view serial, std::string_view local, std::string_view remote) {
  return for_device(serial, {"push", local, remote});
}
Args install(std::string_view serial, std::string_view apk) { return for_device(serial, {"install", "-r", apk}); }
Args install_multiple(std::string_view serial, const std::vector<std::string>& apks) {
  Args args = for_device(serial, {"install-multiple", "-r"});
  args.insert(args.end(), apks.begin(), apks.end());
  return args;
}
Args reboot(std::string_view serial) { return for_device(serial, {"reboot"}); }
Args bugreport(std::string_view serial, std::string_view file) {
  return for_device(serial, {"bugreport", file});
}
Args forward(std::string_view serial, std::string_view socket_name) {
  // The joined string is a temporary that the list merely views. It lives until the end of this
  // statement, after for_device has copied it.
  return for_device(serial, {"forward", "tcp:0", "localabstract:" + std::string(socket_name)});
}
Args forward_remove(std::string_view serial, uint16_t port) {
  return for_device(serial, {"forward", "--remove", "tcp:" + std::to_string(port)});
}
Args forward_remove(std::string_view serial, std::string_view spec) {
  return for_device(serial, {"forward", "--remove", spec});
}
Args logcat(std::string_view serial, const std::vector<std::string>& filters) {
  Args args = for_device(serial, {"logcat", "-v", "epoch", "-T", "1"});
  args.insert(args.end(), filters.begin(), filters.end());
  return args;
}

}  // namespace orvane::adb_args
