// Every adb command line the programs use, built in one place as argument
// lists (never through a shell), so callers never spell adb's arguments.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::adb_args {

using Args = std::vector<std::string>;

// Server and host-side commands.
Args devices();                                    // devices
Args devices_long();                               // devices -l
Args mdns_services();                              // mdns services
Args pair(std::string_view endpoint, std::string_view code);  // pair ip:port code
Args connect(std::string_view endpoint);           // connect ip:port
Args disconnect(std::string_view endpoint);        // disconnect ip:port
Args kill_server();                                // kill-server
Args start_server();                               // start-server
Args keygen(std::string_view path);                // keygen path (writes path and path.pub)
Args version();                                    // version

// Commands for one device, named by its serial.
Args shell(std::string_view serial, std::string_view command);
// The phone process's standard output passes through unchanged.
Args exec_out(std::string_view serial, std::string_view command);  // exec-out sh -c command
Args push(std::string_view serial, std::string_view local, std::string_view remote);
// install -r file (replacing an installed version of the app).
Args install(std::string_view serial, std::string_view apk);
// install-multiple -r files: the apks of one split app, installed together.
Args install_multiple(std::string_view serial, const std::vector<std::string>& apks);
Args reboot(std::string_view serial);
Args bugreport(std::string_view serial, std::string_view file);
// forward tcp:0 localabstract:name (adb prints the local port it chose).
Args forward(std::string_view serial, std::string_view socket_name);
Args forward_remove(std::string_view serial, uint16_t port);  // forward --remove tcp:port
Args forward_remove(std::string_view serial, std::string_view spec);  // forward --remove spec
// The phone's log from the newest line on: logcat -v epoch -T 1 filters...
Args logcat(std::string_view serial, const std::vector<std::string>& filters);

}  // namespace orvane::adb_args
