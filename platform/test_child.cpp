// A child program for the process tests. Its arguments are steps, done in
// order:
//   out TEXT / err TEXT        write TEXT to stdout / stderr
//   outhex HEX / errhex HEX    write raw bytes given in hex
//   fill-out N / fill-err N    write N bytes of 'x'
//   env NAME                   write the variable's value (or "<unset>")
//   cwd                        write the working folder
//   fds                        write the open descriptors above 2, space-separated
//   cat                        copy stdin to stdout until it ends
//   sleep-ms N                 sleep N milliseconds
//   hang                       sleep until killed
//   linger-ms N                leave a process behind that keeps our stdout and
//                              stderr open for N milliseconds
//   exit N                     end with exit code N
#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/base/hex.h"

namespace {

void write_fd(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::exit(3);
    done += static_cast<std::size_t>(n);
  }
}

// The bytes of a hex argument; a bad one ends the child with code 2.
std::string hex_bytes(const std::string& hex) {
  auto bytes = orvane::from_hex(hex);
  if (!bytes) std::exit(2);
  return std::string(bytes->begin(), bytes->end());
}

std::string open_fds() {
  std::string out;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return "?";
  int own = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd > 2 && fd != own) out += (out.empty() ? "" : " ") + std::to_string(fd);
  }
  closedir(dir);
  return out;
}

void sleep_ms(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string step = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) std::exit(2);
      return argv[++i];
    };
    if (step == "out") {
      write_fd(1, next());
    } else if (step == "err") {
      write_fd(2, next());
    } else if (step == "outhex") {
      write_fd(1, hex_bytes(next()));
    } else if (step == "errhex") {
      write_fd(2, hex_bytes(next()));
    } else if (step == "fill-out") {
      write_fd(1, std::string(std::stoul(next()), 'x'));
    } else if (step == "fill-err") {
      write_fd(2, std::string(std::stoul(next()), 'x'));
    } else if (step == "env") {
      const char* v = std::getenv(next().c_str());
      write_fd(1, v != nullptr ? v : "<unset>");
    } else if (step == "cwd") {
      char buffer[4096];
      write_fd(1, getcwd(buffer, sizeof buffer) != nullptr ? buffer : "?");
    } else if (step == "fds") {
      write_fd(1, open_fds());
    } else if (step == "cat") {
      char buffer[4096];
      ssize_t n = 0;
      while ((n = read(0, buffer, sizeof buffer)) > 0) write_fd(1, std::string(buffer, static_cast<std::size_t>(n)));
    } else if (step == "sleep-ms") {
      sleep_ms(std::stol(next()));
    } else if (step == "hang") {
      while (true) pause();
    } else if (step == "linger-ms") {
      long ms = std::stol(next());
      if (fork() == 0) {
        sleep_ms(ms);
        _exit(0);
      }
    } else if (step == "exit") {
      return std::stoi(next());
    } else {
      std::fprintf(stderr, "unknown step %s\n", step.c_str());
      return 2;
    }
  }
  return 0;
}
