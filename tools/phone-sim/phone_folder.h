// The virtual phone's folder: everything the phone is, on disk, shared by the
// daemon (this tool) and the agent's host layer running in the phone's JVMs.
//
//   DIR/phone.properties  the phone's state as java.util.Properties text, rewritten
//                         whole (temporary file + rename) on every change. Keys:
//                           ro.*                   system properties (getprop)
//                           display.width/height   logical size in pixels as the
//                                                  apps see it now (rotation and
//                                                  `wm size` override applied)
//                           display.density        dpi in use
//                           display.rotation       0, 1, 2, 3 (quarter turns)
//                           display.state          2 on, 1 off (power button)
//                           battery.level          0..100
//                           companion.installed    true / false
//   DIR/sockets/NAME      the socket file standing for abstract socket NAME;
//                         the host layer binds it, `localabstract:NAME` connects
//   DIR/logcat            the phone's log, one line per entry, already in the
//                         `logcat -v epoch` form:
//                           "SECONDS.MILLIS PID TID P TAG: MESSAGE"
//                         appended by whoever logs (host layer, daemon)
//   DIR/events            input the phone received, one event per line, appended
//                         by the host layer (injected events) and by the daemon
//                         (`input` commands), printed by `phone-sim events`:
//                           touch down|move|up|cancel X Y     (pixels)
//                           key down|up CODE [meta=M]
//                           text UTF8TEXT
//                           scroll X Y AMOUNT
//                           panel off|on
//   DIR/fs/...            the phone's file system: /data/local/tmp/x.jar is
//                         DIR/fs/data/local/tmp/x.jar
//   DIR/ctl.sock, DIR/daemon.pid, DIR/daemon.log   the daemon's own files
//
// Agent processes started by `app_process` get PHONE_SIM_DIR=DIR in their
// environment (and the current directory DIR/fs).
#pragma once

#include <filesystem>
#include <string>

namespace orvane::phone_sim {

inline constexpr const char* kPhoneDirEnv = "PHONE_SIM_DIR";

struct PhoneFolder {
  std::filesystem::path root;

  std::filesystem::path properties() const { return root / "phone.properties"; }
  std::filesystem::path sockets() const { return root / "sockets"; }
  std::filesystem::path logcat() const { return root / "logcat"; }
  std::filesystem::path events() const { return root / "events"; }
  std::filesystem::path fs() const { return root / "fs"; }
  std::filesystem::path control_socket() const { return root / "ctl.sock"; }
  std::filesystem::path pid_file() const { return root / "daemon.pid"; }
  std::filesystem::path daemon_log() const { return root / "daemon.log"; }
};

}  // namespace orvane::phone_sim
