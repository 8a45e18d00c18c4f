// The virtual phone's folder: everything the phone is, on disk, shared by the
// daemon (this tool) and the agent's host layer running in the phone's JVMs.
//
//   DIR/phone.properties  the phone's state as java.util.Properties text, rewritten
//                         whole (temporary file + rename) on every change. Keys:
//                           ro.*                   system properties (getprop)
//                           display.width/height   the panel's natural (portrait)
//                                                  size with any `wm size` override;
//                                                  readers swap them for odd rotations
//                           display.density        dpi in use
//                           display.rotation       0, 1, 2, 3 (quarter turns)
//                           display.state          2 on, 1 off (power button)
//                           battery.level          0..100
//                           companion.installed    true / false
//                           sdk                    the SDK level (as ro.build.version.sdk)
//                           other keys             knobs set with `phone-sim ctl set`
//                                                  (video.encoder, video.fps, ...)
//   DIR/sockets/NAME      the socket file standing for abstract socket NAME;
//                         the host layer binds it, `localabstract:NAME` connects
//   DIR/logcat.txt        the phone's log, one line per entry, already in the
//                         `logcat -v epoch` form:
//                           "SECONDS.MILLIS PID TID P TAG: MESSAGE"
//                         (the fields may be padded with spaces)
//                         appended by whoever logs (host layer, daemon)
//   DIR/events.txt        what the phone received, one event per line, each
//                         "MILLIS EVENT", appended by the host layer (injected
//                         events, panel power) and by the daemon (`input`):
//                           motion action=A source=S count=N id0=.. tool0=.. x0=X y0=Y ...
//                           key action=A code=C meta=M ...
//                           power mode=M
//                           text UTF8TEXT
//                         `phone-sim events` prints them in short form
//   DIR/fs/...            the phone's file system: /data/local/tmp/x.jar is
//                         DIR/fs/data/local/tmp/x.jar
//   DIR/screen.sock       the phone's screen encoder (screen.h), which the host
//                         layer's codec asks for pictures
//   DIR/ctl.sock, DIR/daemon.pid, DIR/daemon.log   the daemon's own files
//
// Agent processes started by `app_process` get ORVANE_PHONE_DIR=DIR in their
// environment (and the current directory DIR/fs).
#pragma once

#include <filesystem>
#include <string>

namespace orvane::phone_sim {

inline constexpr const char* kPhoneDirEnv = "ORVANE_PHONE_DIR";

struct PhoneFolder {
  std::filesystem::path root;

  std::filesystem::path properties() const { return root / "phone.properties"; }
  std::filesystem::path sockets() const { return root / "sockets"; }
  std::filesystem::path logcat() const { return root / "logcat.txt"; }
  std::filesystem::path events() const { return root / "events.txt"; }
  std::filesystem::path fs() const { return root / "fs"; }
  std::filesystem::path control_socket() const { return root / "ctl.sock"; }
  std::filesystem::path pid_file() const { return root / "daemon.pid"; }
  std::filesystem::path daemon_log() const { return root / "daemon.log"; }
};

}  // namespace orvane::phone_sim
