// Stands in for the JVM that app_process starts, for tests that run before
// (or without) the agent's classes: takes java's command line, writes the
// readiness byte 0x7F, logs "{token} listening" under the tag "FakeAgent"
// and echoes every connection on the abstract socket named by its first
// argument (a socket file in $ORVANE_PHONE_DIR/sockets).
//   fake_java [-options...] -cp CP CLASS SOCKET_NAME TOKEN
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  int i = 1;
  while (i < argc && argv[i][0] == '-') {
    // Options that take their value as the next word.
    if (std::strcmp(argv[i], "-cp") == 0 || std::strcmp(argv[i], "--add-opens") == 0) ++i;
    ++i;
  }
  if (i + 2 >= argc) return 2;
  const std::string socket_name = argv[i + 1];
  const std::string token = argv[i + 2];
  const char* dir = std::getenv("ORVANE_PHONE_DIR");
  if (dir == nullptr) return 3;
  // Relative names keep the socket path short.
  if (::chdir(dir) != 0) return 4;
  const std::string path = "sockets/" + socket_name;
  ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) return 5;
  {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    std::ofstream log("logcat.txt", std::ios::app);
    log << ms / 1000 << "." << ms % 1000 << " " << ::getpid() << " " << ::getpid() << " I FakeAgent: " << token
        << " listening socket=" << socket_name << "\n";
  }
  const char ready = 0x7f;
  if (::write(1, &ready, 1) != 1) return 6;
  while (true) {
    const int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) return 7;
    std::thread([c] {
      char buf[65536];
      ssize_t n;
      while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) {
        if (::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
      }
      ::close(c);
    }).detach();
  }
}
