/*
 * Turns the service string of a newly opened stream into a closure that serves it. service_starter
 * splits the string at its first colon and hands back an empty function for a service it does not
 * offer. Shell and exec feed run_shell_line and write through StreamOutput, with a Drain reading
 * the host's input when a command was given. Sync parses its requests through one SyncReader,
 * which keeps bytes that arrived early for the next request, and localabstract copies bytes both
 * ways between the stream and a Unix socket.
 */
#include "tools/phone-sim/services.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "tools/phone-sim/adb_message.h"
#include "tools/phone-sim/install.h"
#include "tools/phone-sim/shell_commands.h"
#include "tools/phone-sim/shell_line.h"

namespace orvane::phone_sim {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A year stands in for no timeout; the loops that pass it to recv take an empty result as the end
// of the stream.
constexpr auto kForever = std::chrono::hours(24 * 365);

// Low byte first: 0x01020304 is appended as 04 03 02 01.
void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xffu));
}
// The caller must have four bytes at `at`. The cast through uint8_t stops a byte such as 0xff from
// being sign-extended into the upper bits.
uint32_t get32(std::string_view s, std::size_t at) {
  uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(s[at + i])) << (8 * i);
  return v;
}

class StreamOutput : public ShellOutput {
 public:
  // `crlf`: a terminal in raw mode needs "\r\n" to start a new line.
  StreamOutput(Stream& stream, bool v2, bool crlf = false) : stream_(stream), v2_(v2), crlf_(crlf) {}
  void out(std::string_view d) override { send(ShellPacket::Stdout, d); }
  void err(std::string_view d) override { send(ShellPacket::Stderr, d); }
  bool closed() const override { return stream_.closed(); }

 private:
  // With v2 each call becomes one packet tagged with its stream. Without it stdout and stderr are
  // sent as the same plain bytes, and the host cannot tell them apart.
  void send(ShellPacket id, std::string_view d) {
    if (d.empty()) return;
    std::string text(d);
    if (crlf_) {
      // In "a\nb" the newline is at 1; the insertion moves it to 2 and p += 2 lands on 3, just
      // past it. Where a '\r' is already there, --p makes the net step 1. The p == 0 test comes
      // first because there is no byte before it to look at.
      for (std::size_t p = 0; (p = text.find('\n', p)) != std::string::npos; p += 2) {
        if (p == 0 || text[p - 1] != '\r') text.insert(p, 1, '\r'); else --p;
      }
    }
    stream_.send(v2_ ? shell_packet(id, text) : text);
  }
  Stream& stream_;
  bool v2_;
  bool crlf_;
};

// Acknowledges whatever the host writes while a command runs (stdin is not fed
// to commands).
class Drain {
 public:
  // The 200 ms limit lets the thread notice a closed stream. The destructor joins, so the owner
  // has to close the stream before the Drain leaves scope, or it waits until the host does.
  explicit Drain(Stream& s) : thread_([&s] {
      while (!s.closed()) (void)s.recv(200ms);
    }) {}
  ~Drain() { thread_.join(); }

 private:
  std::thread thread_;
};

// Collects bytes into `line` and runs it at each line end, in one session, so variables and the
// last status carry over between lines. When the stream ends or a packet is malformed it returns
// at once, without the exit packet that a requested exit sends under v2.
void run_interactive(Phone& phone, Stream& stream, bool v2, bool pty) {
  ShellSession session{phone, {}, 0, false};
  StreamOutput io(stream, v2, pty);
  // A terminal gets a prompt and its keys echoed; piped input runs silently.
  const std::string prompt = pty ? phone.state().props["ro.product.device"] + ":/ $ " : "";
  io.out(prompt);
  std::string line;
  ShellPacketReader packets;
  while (!session.exit_requested) {
    auto data = stream.recv(kForever);
    if (!data) return;
    std::string input;
    if (v2) {
      // A packet may be split over several reads, or several may share one, so bytes gather in the
      // reader's buffer and the loop takes packets out until no complete one is left.
      packets.buffer += *data;
      ShellPacket id{};
      std::string body;
      bool stdin_closed = false;
      while (true) {
        auto got = packets.next(id, body);
        if (!got.ok()) return;
        if (!*got) break;
        if (id == ShellPacket::Stdin) input += body;
        if (id == ShellPacket::CloseStdin) stdin_closed = true;
      }
      // The added newline runs a last line that the host did not terminate.
      if (stdin_closed) input += '\n';
    } else {
      input = *data;
    }
    for (char c : input) {
      if (c == '\r' || c == '\n') {
        if (pty) io.out("\r\n");
        // An overlong line is dropped whole, and an empty line is run in its place.
        if (line.size() > kMaxShellLine) line.clear();
        run_shell_line(session, line, io);
        line.clear();
        if (session.exit_requested) break;
        io.out(prompt);
      } else if (c == 0x7f || c == 0x08) {
        if (!line.empty()) {
          line.pop_back();
          // Steps back, overwrites the character with a space and steps back again, since a
          // backspace alone only moves the cursor.
          if (pty) io.out("\b \b");
        }
      } else if (c == 0x04 && line.empty()) {
        // Ctrl-D ends the session only on an empty line; after other characters it is added to the
        // line like any byte.
        session.exit_requested = true;
        break;
      } else {
        line.push_back(c);
        if (pty) io.out(std::string_view(&c, 1));
      }
    }
  }
  if (v2) stream.send(shell_packet(ShellPacket::Exit, std::string(1, static_cast<char>(session.last_status & 0xff))));
}

// `options` is a comma list such as "v2,raw". A terminal is assumed when there is no command, and
// "raw" or "pty" overrides that, the later one winning. The terminal setting matters only to the
// interactive branch.
void run_shell_service(Phone& phone, Stream& stream, std::string_view options, std::string command) {
  bool v2 = false;
  bool pty = command.empty();
  std::size_t start = 0;
  while (start <= options.size()) {
    const auto comma = options.find(',', start);
    const auto opt = options.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (opt == "v2") v2 = true;
    if (opt == "raw") pty = false;
    if (opt == "pty") pty = true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (command.empty()) {
    run_interactive(phone, stream, v2, pty);
  } else {
    StreamOutput io(stream, v2);
    Drain drain(stream);
    ShellSession session{phone, {}, 0, false};
    const int status = run_shell_line(session, command, io);
    // The exit packet has to precede the close. The close in turn must come before the return,
    // where the Drain's destructor joins its thread.
    if (v2) stream.send(shell_packet(ShellPacket::Exit, std::string(1, static_cast<char>(status & 0xff))));
    stream.close();
    return;
  }
  stream.close();
}

void run_exec_service(Phone& phone, Stream& stream, std::string command) {
  // This must be tried before the Drain exists, because the Drain would swallow the bytes the host
  // sends for the installation.
  if (run_streamed_install(phone, stream, exec_words(command))) return;
  StreamOutput io(stream, false);
  Drain drain(stream);
  ShellSession session{phone, {}, 0, false};
  run_shell_line(session, command, io);
  stream.close();
}

// ---- sync -------------------------------------------------------------------

class SyncReader {
 public:
  explicit SyncReader(Stream& s) : s_(s) {}
  // Waits until at least `n` bytes are buffered; more may be there, and they stay for the next
  // call. False means the stream ended first.
  bool need(std::size_t n) {
    while (buf_.size() < n) {
      auto d = s_.recv(kForever);
      if (!d) return false;
      buf_ += *d;
    }
    return true;
  }
  // Call it after need(n) has succeeded; with less in the buffer it returns a shorter string.
  std::string take(std::size_t n) {
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }
  // Copies `n` bytes straight to a file descriptor.
  bool copy_to(int fd, std::size_t n) {
    // Buffered bytes go first, then whatever arrives. With n = 10 and 4 bytes buffered, 4 are
    // written, n becomes 6 and need(1) waits for more. False covers both a lost stream and a
    // failed write.
    while (n > 0) {
      if (buf_.empty() && !need(1)) return false;
      const std::size_t piece = std::min(n, buf_.size());
      std::size_t done = 0;
      while (done < piece) {
        const ssize_t w = ::write(fd, buf_.data() + done, piece - done);
        if (w <= 0) return false;
        done += static_cast<std::size_t>(w);
      }
      buf_.erase(0, piece);
      n -= piece;
    }
    return true;
  }

 private:
  Stream& s_;
  std::string buf_;
};

std::string sync_fail(std::string_view message) {
  std::string out = "FAIL";
  put32(out, static_cast<uint32_t>(message.size()));
  out += message;
  return out;
}

// A path that is missing or cannot be mapped is answered with three zero words and not with FAIL,
// so the session goes on.
std::string sync_stat(Phone& phone, const std::string& path) {
  std::string out = "STAT";
  struct stat st {};
  auto host = phone.host_path(path);
  if (host.ok() && ::stat(host->c_str(), &st) == 0) {
    put32(out, st.st_mode);
    put32(out, static_cast<uint32_t>(st.st_size));
    put32(out, static_cast<uint32_t>(st.st_mtime));
  } else {
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
  }
  return out;
}

std::string sync_list(Phone& phone, const std::string& path) {
  std::string out;
  auto host = phone.host_path(path);
  std::error_code ec;
  if (host.ok() && fs::is_directory(*host, ec)) {
    for (const auto& e : fs::directory_iterator(*host, ec)) {
      struct stat st {};
      // lstat describes a link itself, unlike the stat in sync_stat. An entry that vanished since
      // it was listed is left out.
      if (::lstat(e.path().c_str(), &st) != 0) continue;
      const std::string name = e.path().filename().string();
      out += "DENT";
      put32(out, st.st_mode);
      put32(out, static_cast<uint32_t>(st.st_size));
      put32(out, static_cast<uint32_t>(st.st_mtime));
      put32(out, static_cast<uint32_t>(name.size()));
      out += name;
    }
  }
  out += "DONE";
  // Four zero words give DONE the same 20 bytes as the fixed part of a DENT record.
  for (int i = 0; i < 4; ++i) put32(out, 0);
  return out;
}

// SEND: DATA pieces then DONE with the file's time. The bytes go to a
// temporary file that replaces the target only when complete.
bool sync_send(Phone& phone, Stream& stream, SyncReader& in, const std::string& spec) {
  // The last comma is the separator, so a path may contain commas: "/data/a,b,33188" gives
  // "/data/a,b" and the decimal mode 33188, which is 0100644 in octal.
  const auto comma = spec.rfind(',');
  const std::string path = comma == std::string::npos ? spec : spec.substr(0, comma);
  const unsigned long mode = comma == std::string::npos ? 0644 : std::strtoul(spec.c_str() + comma + 1, nullptr, 10);
  // An error found early is kept here while the host's remaining pieces are read and thrown away;
  // it is sent at DONE, when the host expects an answer.
  std::string error;
  auto host = phone.host_path(path);
  if (!host.ok()) error = host.error();
  if (error.empty() && S_ISLNK(mode)) error = "symbolic links cannot be pushed to this phone";
  int fd = -1;
  fs::path temp;
  if (error.empty()) {
    std::error_code ec;
    fs::create_directories(host->parent_path(), ec);
    if (fs::is_directory(*host, ec)) error = path + ": Is a directory";
    // The temporary file sits in the target's own folder so that the rename stays within one file
    // system and replaces the target in one step.
    temp = host->parent_path() / ("." + host->filename().string() + ".push-" + std::to_string(::getpid()));
    if (error.empty()) fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (error.empty() && fd < 0) error = "couldn't create file: " + std::string(std::strerror(errno));
  }
  uint64_t total = 0;
  while (true) {
    if (!in.need(8)) break;
    const std::string head = in.take(8);
    const uint32_t len = get32(head, 4);
    if (head.compare(0, 4, "DATA") == 0) {
      if (len > kSyncDataMax) {
        error = "data piece too large";
        break;
      }
      total += len;
      if (total > kMaxPushBytes && error.empty()) error = "file too large for this phone";
      if (fd >= 0 && error.empty()) {
        if (!in.copy_to(fd, len)) {
          error = "write failed";
          break;
        }
      } else {
        if (!in.need(len)) break;
        (void)in.take(len);
      }
      continue;
    }
    if (head.compare(0, 4, "DONE") == 0) {
      // The permission bits are cut to 0777 and the owner always keeps read and write, so 0444
      // becomes 0644.
      if (fd >= 0) {
        ::fchmod(fd, static_cast<mode_t>((mode & 0777) | 0600));
        // In a DONE record the length field holds the file's time in seconds; no data follows it.
        const timespec times[2] = {{static_cast<time_t>(len), 0}, {static_cast<time_t>(len), 0}};
        ::futimens(fd, times);
        ::close(fd);
        fd = -1;
        std::error_code ec;
        // Mode and times are set before the rename, so the target appears with them already in
        // place.
        if (error.empty()) fs::rename(temp, *host, ec);
        if (ec) error = ec.message();
      }
      if (!error.empty()) {
        std::error_code ec;
        fs::remove(temp, ec);
        stream.send(sync_fail(error));
        return false;
      }
      std::string ok = "OKAY";
      put32(ok, 0);
      return stream.send(ok);
    }
    error = "unexpected message in file data";
    break;
  }
  if (fd >= 0) ::close(fd);
  std::error_code ec;
  // Reached when the loop broke off: the partial file is removed and the target is left untouched.
  if (!temp.empty()) fs::remove(temp, ec);
  if (!error.empty()) stream.send(sync_fail(error));
  return false;
}

bool sync_recv(Phone& phone, Stream& stream, const std::string& path) {
  auto host = phone.host_path(path);
  const int fd = host.ok() ? ::open(host->c_str(), O_RDONLY | O_CLOEXEC) : -1;
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    // fd keeps its number after the close, so a failed open and a file that is not regular still
    // get different messages.
    stream.send(sync_fail(std::strerror(fd < 0 ? ENOENT : EISDIR)));
    return false;
  }
  std::string block;
  char buf[kSyncDataMax];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      ::close(fd);
      stream.send(sync_fail("read failed"));
      return false;
    }
    if (n == 0) break;
    block += "DATA";
    put32(block, static_cast<uint32_t>(n));
    block.append(buf, static_cast<std::size_t>(n));
    // Pieces are sent in batches: four full ones with their 8-byte headers make 262176 bytes,
    // which passes the limit of 262144. The remainder goes out together with DONE.
    if (block.size() >= 4 * kSyncDataMax) {
      if (!stream.send(block)) {
        ::close(fd);
        return false;
      }
      block.clear();
    }
  }
  ::close(fd);
  block += "DONE";
  put32(block, 0);
  return stream.send(block);
}

void run_sync_service(Phone& phone, Stream& stream) {
  SyncReader in(stream);
  while (in.need(8)) {
    const std::string head = in.take(8);
    const std::string id = head.substr(0, 4);
    const uint32_t len = get32(head, 4);
    if (id == "QUIT") break;
    // The length is tested first, so a huge value is refused without waiting for that many bytes.
    if (len > 1024 || !in.need(len)) {
      stream.send(sync_fail("path too long"));
      break;
    }
    const std::string path = in.take(len);
    bool go_on = true;
    if (id == "STAT") go_on = stream.send(sync_stat(phone, path));
    else if (id == "LIST") go_on = stream.send(sync_list(phone, path));
    else if (id == "SEND") go_on = sync_send(phone, stream, in, path);
    else if (id == "RECV") go_on = sync_recv(phone, stream, path);
    else go_on = (stream.send(sync_fail("unknown sync command")), false);
    if (!go_on) break;
  }
  stream.close();
}

// ---- localabstract ----------------------------------------------------------

void bridge(Stream& stream, int fd) {
  // This thread carries socket to stream while the caller carries stream to socket. When the
  // socket ends, closing the stream ends the loop below.
  std::thread upward([&stream, fd] {
    char buf[64 * 1024];
    while (true) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !stream.send(std::string_view(buf, static_cast<std::size_t>(n)))) break;
    }
    stream.close();
  });
  while (auto data = stream.recv(kForever)) {
    std::size_t done = 0;
    while (done < data->size()) {
      const ssize_t n = ::send(fd, data->data() + done, data->size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    if (done < data->size()) break;
  }
  ::shutdown(fd, SHUT_RDWR);
  // The shutdown before this wakes the thread from recv. The descriptor is closed only after the
  // join, so its number cannot be reused while the thread still reads from it.
  upward.join();
  stream.close();
  ::close(fd);
}

}  // namespace

std::optional<fs::path> abstract_socket_path(const PhoneFolder& folder, std::string_view name) {
  // The name must stay a single entry of the sockets folder: a slash or ".." would lead out of it,
  // and a NUL would cut the path short.
  if (name.empty() || name.size() > 200 || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  return folder.sockets() / std::string(name);
}

namespace {

// Fills a socket address for `path`; a path too long for it is reached
// through the open folder ("/proc/self/fd/N/name"), whose descriptor is
// returned in `dir_fd` for the caller to close.
bool socket_address(const fs::path& path, sockaddr_un& addr, int& dir_fd) {
  addr = {};
  addr.sun_family = AF_UNIX;
  dir_fd = -1;
  std::string target = path.string();
  // Using >= keeps room for the terminating NUL. `dir_fd` may be open even when false is returned,
  // so the caller closes it either way.
  if (target.size() >= sizeof addr.sun_path) {
    dir_fd = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return false;
    target = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + path.filename().string();
    if (target.size() >= sizeof addr.sun_path) return false;
  }
  std::memcpy(addr.sun_path, target.c_str(), target.size() + 1);
  return true;
}

int unix_socket(const fs::path& path, bool listening) {
  sockaddr_un addr{};
  int dir_fd = -1;
  int fd = -1;
  if (socket_address(path, addr, dir_fd)) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto* a = reinterpret_cast<sockaddr*>(&addr);
    const bool ok = fd >= 0 && (listening ? ::bind(fd, a, sizeof addr) == 0 && ::listen(fd, 16) == 0
                                          : ::connect(fd, a, sizeof addr) == 0);
    if (!ok && fd >= 0) {
      ::close(fd);
      fd = -1;
    }
  }
  // The folder is needed only while bind or connect resolves the path.
  if (dir_fd >= 0) ::close(dir_fd);
  return fd;
}

}  // namespace

int connect_socket_file(const fs::path& path) { return unix_socket(path, false); }
int listen_socket_file(const fs::path& path) { return unix_socket(path, true); }

ServiceStarter service_starter(Phone& phone) {
  return [&phone](const std::shared_ptr<Stream>& stream) -> std::function<void()> {
    // "shell,v2,pty:ls a:b" gives the kind "shell,v2,pty", the head "shell" and the rest "ls a:b".
    // Only shell accepts options; the others compare the whole kind, so "exec,v2" is not matched.
    const std::string& service = stream->service();
    const auto colon = service.find(':');
    if (colon == std::string::npos) return {};
    const std::string kind = service.substr(0, colon);
    std::string rest = service.substr(colon + 1);
    const std::string head = kind.substr(0, kind.find(','));
    if (head == "shell") {
      const std::string options = kind.find(',') == std::string::npos ? "" : kind.substr(kind.find(',') + 1);
      return [&phone, stream, options, rest] { run_shell_service(phone, *stream, options, rest); };
    }
    if (kind == "exec") return [&phone, stream, rest] { run_exec_service(phone, *stream, rest); };
    if (kind == "sync") return [&phone, stream] { run_sync_service(phone, *stream); };
    if (kind == "reboot") {
      return [&phone, stream, rest] {
        stream->close();
        if (phone.on_reboot) phone.on_reboot(rest.empty() ? "adb" : rest);
      };
    }
    if (kind == "root" || kind == "unroot" || kind == "remount") {
      return [stream] {
        stream->send("adbd cannot run as root in production builds\n");
        stream->close();
      };
    }
    if (kind == "localabstract") {
      const auto path = abstract_socket_path(phone.folder(), rest);
      // Connecting happens here and not in the closure, so that a missing socket refuses the
      // service. The closure then owns the descriptor, which bridge closes.
      const int fd = path ? connect_socket_file(*path) : -1;
      if (fd < 0) return {};
      return [stream, fd] { bridge(*stream, fd); };
    }
    return {};
  };
}

}  // namespace orvane::phone_sim
