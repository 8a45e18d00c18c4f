/*
 * Runs the simulated phone as a set of threads around one Phone. start() prepares the folder,
 * opens the Wi-Fi listener and, last, the control socket; wait() then blocks until a stop request
 * sets stopping_, and the destructor takes things down. An accept thread per listener turns
 * connections into Transports, while the control thread hands requests to control(), which changes
 * the phone's state, opens or closes listeners, or starts a reboot. mutex_ guards the listeners
 * and link flags these threads share, and cv_ wakes wait() and plug_cable(). Thread joins, long
 * sleeps and the adb server request run with mutex_ released.
 */
#include "tools/phone-sim/daemon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/base/try.h"
#include "tools/phone-sim/adb_message.h"
#include "tools/phone-sim/services.h"

namespace orvane::phone_sim {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Accepts 0, which callers treat differently: the adb server port lookups reject it, while
// restore-link passes it on to mean any free port.
std::optional<int> parse_port(std::string_view text) {
  int v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character it can't use, so the pointer check is what rejects
  // "5555x". Empty text fails through ec.
  if (ec != std::errc() || ptr != text.data() + text.size() || v < 0 || v > 65535) return std::nullopt;
  return v;
}

// Both bounds are inclusive, and the whole text must be a number, so "90deg" gives nothing rather
// than 90.
std::optional<int> parse_int_in(std::string_view text, int low, int high) {
  int v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size() || v < low || v > high) return std::nullopt;
  return v;
}

// Returns a connected socket that the caller must close, or -1.
int loopback_connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// recv may hand over fewer bytes than asked, so this loops until n have arrived. End of stream, an
// error or a timeout gives false, and out then still has size n with its tail zeroed.
bool read_n(int fd, std::string& out, std::size_t n) {
  out.resize(n);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = ::recv(fd, out.data() + done, n - done, 0);
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace

Result<int> adb_server_port_from_env() {
  // An empty variable counts as unset. This one wins over ANDROID_ADB_SERVER_PORT, and a malformed
  // value is an error instead of falling through to the next source.
  if (const char* socket = std::getenv("ADB_SERVER_SOCKET"); socket != nullptr && *socket != '\0') {
    std::string_view spec(socket);
    if (!spec.starts_with("tcp:")) return fail("ADB_SERVER_SOCKET must be tcp:PORT or tcp:localhost:PORT");
    spec.remove_prefix(4);
    // After "tcp:" is removed, "localhost:5038" splits into host and port at the last colon, while
    // a plain "5038" has no colon and skips the host check.
    const auto colon = spec.rfind(':');
    if (colon != std::string_view::npos) {
      const auto host = spec.substr(0, colon);
      if (host != "localhost" && host != "127.0.0.1") return fail("the adb server must be on this machine's loopback");
      spec.remove_prefix(colon + 1);
    }
    const auto port = parse_port(spec);
    if (!port || *port == 0) return fail("bad port in ADB_SERVER_SOCKET");
    return *port;
  }
  if (const char* port_text = std::getenv("ANDROID_ADB_SERVER_PORT"); port_text != nullptr && *port_text != '\0') {
    const auto port = parse_port(port_text);
    if (!port || *port == 0) return fail("bad ANDROID_ADB_SERVER_PORT");
    return *port;
  }
  return 5037;
}

// The request goes out behind its length in four hex digits. A reply is read as a four-byte
// status, a four-digit hex length and that many bytes of text; without expect_reply the result is
// an empty string once the request is sent.
Result<std::string> adb_host_request(int server_port, const std::string& request, bool expect_reply) {
  const int fd = loopback_connect(server_port);
  if (fd < 0) return fail("cannot reach the adb server on port " + std::to_string(server_port));
  char len[5];
  // The mask keeps the length to four digits, which with the terminator fill len exactly.
  // "host:emulator:5555" has 18 characters and is sent as "0012host:emulator:5555".
  std::snprintf(len, sizeof len, "%04x", static_cast<unsigned>(request.size() & 0xffffu));
  const std::string message = std::string(len) + request;
  const bool sent = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size());
  std::string status;
  std::string answer;
  if (sent && expect_reply && read_n(fd, status, 4)) {
    std::string size_text;
    if (read_n(fd, size_text, 4)) {
      const unsigned long size = std::strtoul(size_text.c_str(), nullptr, 16);
      // Four hex digits end at 65535, but strtoul also takes a minus sign, so "-001" would turn
      // into a huge count. The bound keeps read_n from allocating it.
      if (size < 65536) read_n(fd, answer, size);
    }
  } else if (sent && !expect_reply) {
    // The server acts on it without answering; give it the request whole.
    ::shutdown(fd, SHUT_WR);
    char sink[64];
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Reads until the server closes its side, so that our close does not come before it has taken
    // the request. The timeout ends the loop after one second of silence.
    while (::recv(fd, sink, sizeof sink, 0) > 0) {
    }
  }
  ::close(fd);
  if (!sent) return fail("the adb server closed the connection");
  // A refusal usually carries its own text, which becomes the error. With no text, as when the
  // status never arrived, the request itself is named instead.
  if (expect_reply && status != "OKAY") return fail(answer.empty() ? "the adb server refused: " + request : answer);
  return answer;
}

// options_ is declared before phone_, so it is already filled when phone_ is built from it; the
// parameter has been moved from by then. Swapping the two members would break this.
Daemon::Daemon(DaemonOptions options) : options_(std::move(options)), phone_(options_.phone) {
  phone_.on_reboot = [this](std::string reason) {
    // reboot() sleeps for seconds and closes listeners, so it gets a thread of its own and the
    // callback returns at once. The reason is copied into that thread.
    std::thread([this, reason] { reboot(reason); }).detach();
  };
}

// stopping_ goes first so that serve_control leaves its loop and a reboot in progress does not
// reopen its listeners. Shutting the control socket down wakes the blocked accept; the descriptor
// is closed after the join so its number can't be reused while the thread still holds it.
Daemon::~Daemon() {
  stopping_ = true;
  if (control_fd_ >= 0) ::shutdown(control_fd_, SHUT_RDWR);
  if (control_thread_.joinable()) control_thread_.join();
  if (control_fd_ >= 0) ::close(control_fd_);
  close_listener(wifi_);
  close_listener(cable_);
  phone_.kill_all();
}

Status Daemon::start() {
  TRY(phone_.prepare());
  std::error_code ec;
  // Socket files outlive the process that bound them, and binding to an existing path fails, so
  // leftovers of an earlier run are cleared before any service starts. The error code keeps a
  // missing file or folder from throwing.
  for (const auto& e : fs::directory_iterator(phone_.folder().sockets(), ec)) fs::remove(e.path(), ec);
  fs::remove(phone_.folder().control_socket(), ec);
  screen_ = std::make_unique<ScreenService>(phone_);
  TRY(screen_->start());
  WirelessOptions wireless;
  wireless.dir = phone_.folder().root;
  // at() throws when the property is absent, so the state must already hold ro.serialno here,
  // after prepare().
  wireless.serial = phone_.state().props.at("ro.serialno");
  wireless.address = options_.address;
  wireless.mdns = options_.mdns;
  wireless.pairing_program = options_.pairing_program;
  wireless_ = std::make_unique<Wireless>(wireless);
  // Must come before the Wi-Fi listener opens, because its accept thread reads tls_ without a lock
  // for each new connection.
  if (options_.tls) {
    tls_ = TRY(TlsService::create(trusted_keys_file(phone_.folder().root)));
  }
  TRY(open_listener(wifi_, options_.port, "wifi"));
  {
    std::lock_guard lock(mutex_);
    wifi_up_ = true;
  }
  // Announces the port actually bound, since options_.port may be 0.
  wireless_->connect_service(wifi_port());
  // Opened last, so a client that can reach the control socket finds the Wi-Fi listener and the
  // other services already set up.
  control_fd_ = listen_socket_file(phone_.folder().control_socket());
  if (control_fd_ < 0) return fail("cannot create the control socket " + phone_.folder().control_socket().string());
  control_thread_ = std::thread([this] { serve_control(); });
  phone_.log('I', "phone-sim", "phone started, wifi on " + wifi_serial());
  return {};
}

void Daemon::wait() {
  std::unique_lock lock(mutex_);
  // cv_ is also notified for every new connection, so the predicate, not the wake-up, decides when
  // waiting ends.
  cv_.wait(lock, [this] { return stopping_.load(); });
}

// After the listener closes this still gives its last port, because close_listener leaves that
// field alone.
int Daemon::wifi_port() const {
  std::lock_guard lock(mutex_);
  return wifi_.port;
}

std::string Daemon::wifi_serial() const { return options_.address + ":" + std::to_string(wifi_port()); }

// Binds, listens and starts the accept thread for l, which must be closed at this point. Port 0
// lets the kernel choose, and l.port receives the real number. On failure l is untouched.
Status Daemon::open_listener(Listener& l, int port, const std::string& kind) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("cannot open a socket");
  // Lets a reboot or restore-link bind the same port again while old connections on it are still
  // in TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // The cable listens on loopback whatever address the options give, as the adb server is on this
  // machine.
  const std::string host = kind == "wifi" ? options_.address : "127.0.0.1";
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    ::close(fd);
    return fail("not an IPv4 address: " + host);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    // Taken before close(), which may overwrite errno.
    const std::string why = std::strerror(errno);
    ::close(fd);
    return fail("cannot listen on " + host + ":" + std::to_string(port) + ": " + why);
  }
  // With port 0 the number is known only after bind, so it is read back from the socket.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Held until return, so the accept thread, which needs mutex_ to register a connection, can't
  // touch l before its fd, port and thread are all stored.
  std::lock_guard lock(mutex_);
  l.fd = fd;
  l.port = ntohs(addr.sin_port);
  // fd is copied in because close_listener resets l.fd to -1 while this thread may still be in
  // accept. l is a member of the Daemon, so the reference outlives this call.
  l.thread = std::thread([this, fd, kind, &l] {
    while (true) {
      const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        // An interrupted call or a peer that gave up early is no reason to stop. Other errors end
        // the thread, including the one caused by close_listener shutting the socket down.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      const int on = 1;
      ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      // Read anew for each connection, so the banner is built from properties as ctl last left
      // them.
      const std::string banner = connect_banner(phone_.state().props, kDeviceFeatures);
      auto t = std::make_shared<Transport>(conn, banner, service_starter(phone_), kind);
      // The lambda holds its own reference to the TLS service, so the service lives as long as the
      // transport may call it. The cable stays plain even when TLS is on.
      if (kind == "wifi" && tls_) t->tls_upgrade = [tls = tls_](int peer) { return tls->accept(peer); };
      {
        std::lock_guard inner(mutex_);
        // Finished transports are dropped when the next connection arrives, so the list may hold
        // dead ones until then.
        std::erase_if(l.transports, [](const auto& x) { return !x->alive(); });
        l.transports.push_back(t);
        if (kind == "cable") ++cable_connections_;
      }
      // Wakes plug_cable, which waits for cable_connections_ to rise.
      cv_.notify_all();
      t->start();
    }
  });
  return {};
}

// Takes the fields out under the lock, then works without it: the accept thread locks mutex_
// itself, so joining it with the lock held could deadlock. Calling this on a closed listener does
// nothing. l.port is kept so that the phone can come back on the same port.
void Daemon::close_listener(Listener& l) {
  std::thread thread;
  std::vector<std::shared_ptr<Transport>> transports;
  int fd = -1;
  {
    std::lock_guard lock(mutex_);
    fd = std::exchange(l.fd, -1);
    thread = std::move(l.thread);
    transports.swap(l.transports);
  }
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  if (thread.joinable()) thread.join();
  if (fd >= 0) ::close(fd);
  for (auto& t : transports) t->shutdown();
}

Result<std::string> Daemon::plug_cable() {
  {
    std::lock_guard lock(mutex_);
    if (cable_plugged_) return "emulator-" + std::to_string(cable_.port - 1);
    // Reset before the listener opens, so a connection from an earlier plugging can't pass for a
    // new one.
    cable_connections_ = 0;
  }
  int server = options_.adb_server_port;
  if (server == 0) {
    server = TRY(adb_server_port_from_env());
  }
  // The listener has to exist before the server is told its port, since the connection to it is
  // the sign of success.
  TRY(open_listener(cable_, 0, "cable"));
  int port = 0;
  {
    std::lock_guard lock(mutex_);
    port = cable_.port;
  }
  // The adb server names a transport it reaches this way "emulator-" + (port - 1).
  auto sent = adb_host_request(server, "host:emulator:" + std::to_string(port), false);
  // The server sends no answer to this request, so success is judged by a connection arriving
  // within five seconds. If none comes, the listener is closed again and the cable stays
  // unplugged.
  bool connected = false;
  if (sent.ok()) {
    std::unique_lock lock(mutex_);
    connected = cv_.wait_for(lock, 5s, [this] { return cable_connections_ > 0; });
  }
  if (!connected) {
    close_listener(cable_);
    return fail(sent.ok() ? "the adb server on port " + std::to_string(server) + " did not pick up the cable" : sent.error());
  }
  std::lock_guard lock(mutex_);
  cable_plugged_ = true;
  // A listener on port 40001 gives the serial "emulator-40000".
  return "emulator-" + std::to_string(port - 1);
}

void Daemon::unplug_cable() {
  close_listener(cable_);
  std::lock_guard lock(mutex_);
  cable_plugged_ = false;
}

// Takes the links down, waits, and brings back those that were up before. Which links those were
// is noted under the lock first, because the teardown clears cable_plugged_.
void Daemon::reboot(const std::string& reason) {
  bool wifi = false;
  bool cable = false;
  int port = 0;
  {
    std::lock_guard lock(mutex_);
    // A second request during a reboot is dropped, not queued.
    if (rebooting_) return;
    rebooting_ = true;
    wifi = wifi_up_;
    cable = cable_plugged_;
    port = wifi_.port;
  }
  phone_.log('I', "phone-sim", "rebooting (" + reason + ")");
  std::this_thread::sleep_for(200ms);  // let the reboot answer reach the host
  close_listener(wifi_);
  wireless_->connect_service(std::nullopt);
  unplug_cable();
  phone_.kill_all();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(phone_.folder().sockets(), ec)) fs::remove(e.path(), ec);
  // Sleeps in tenths of a second so that a stop is noticed quickly: the default 3 seconds make 30
  // rounds, and 0 skips the wait.
  for (int i = 0; i < options_.reboot_seconds * 10 && !stopping_; ++i) std::this_thread::sleep_for(100ms);
  phone_.reset_boot_clock();
  (void)phone_.update([](PhoneState& s) { s.display_on = true; });
  // Reusing the old port keeps the Wi-Fi serial the same across the reboot. A link that was
  // dropped before stays down.
  if (wifi && !stopping_ && open_listener(wifi_, port, "wifi").ok()) wireless_->connect_service(port);
  // Registers the cable afresh on a free port, so its emulator serial may differ from the one
  // before the reboot.
  if (cable && !stopping_) (void)plug_cable();
  phone_.log('I', "phone-sim", "boot completed");
  std::lock_guard lock(mutex_);
  rebooting_ = false;
}

// Writes one line per fact, with the name first. The last line, "rebooting", is present only while
// a reboot runs.
std::string Daemon::status_text() {
  const auto s = phone_.state();
  const auto [w, h] = logical_size(s);
  std::lock_guard lock(mutex_);
  std::string text = "wifi " + options_.address + ":" + std::to_string(wifi_.port) + (wifi_up_ ? " up" : " down") +
                     (options_.tls ? " tls" : "") + "\n";
  text += "service " + wireless_->connect_instance() + "\n";
  text += cable_plugged_ ? "cable emulator-" + std::to_string(cable_.port - 1) + "\n" : "cable unplugged\n";
  text += "model " + s.props.at("ro.product.model") + "\nserial " + s.props.at("ro.serialno") + "\n";
  text += "display " + std::to_string(w) + "x" + std::to_string(h) + " rotation " + std::to_string(s.rotation) +
          (s.display_on ? " on" : " off") + "\n";
  text += "battery " + std::to_string(s.battery_level) + "\n";
  text += std::string("companion ") + (s.companion_installed ? "installed" : "missing") + "\n";
  text += "processes " + std::to_string(phone_.processes().size()) + "\n";
  if (rebooting_) text += "rebooting\n";
  return text;
}

// words[0] is the action and the rest its arguments. Bad arguments give an error before any state
// changes.
Result<std::string> Daemon::control(const std::vector<std::string>& words) {
  if (words.empty()) return fail("no action given");
  const std::string& action = words[0];
  const std::size_t argc = words.size() - 1;
  // A missing argument reads as an empty string, so actions needn't check the count unless empty
  // and absent differ, as they do for set.
  auto arg = [&](std::size_t i) -> std::string { return i <= argc ? words[i] : std::string(); };

  if (action == "ping") return std::string();
  if (action == "status") return status_text();
  // Only ends the wait; the teardown itself is left to the destructor.
  if (action == "stop") {
    stopping_ = true;
    cv_.notify_all();
    return std::string();
  }
  if (action == "rotate") {
    // 0 to 3 are absolute quarter turns, so 90 becomes 1 and 270 becomes 3. Negative values are
    // relative to the current rotation. "2" is no valid angle and is taken as quarter turns, while
    // "45" fits neither form and is refused.
    std::optional<int> turn;
    const std::string a = arg(1);
    if (a.empty()) turn = -1;  // toggles portrait and landscape
    else if (a == "portrait") turn = 0;
    else if (a == "landscape") turn = 1;
    else if (a == "left") turn = -2;
    else if (a == "right") turn = -3;
    else if (auto n = parse_int_in(a, 0, 270); n && (*n == 0 || *n == 90 || *n == 180 || *n == 270)) turn = *n / 90;
    else if (auto q = parse_int_in(a, 0, 3)) turn = *q;
    if (!turn) return fail("rotate takes 0, 90, 180, 270, portrait, landscape, left or right");
    (void)phone_.update([&](PhoneState& s) {
      // A toggle takes 0 or 2 to 1, and 1 or 3 to 0. Right adds 3 instead of subtracting 1, so
      // that 0 becomes 3 and never goes negative.
      if (*turn == -1) s.rotation = s.rotation % 2 == 0 ? 1 : 0;
      else if (*turn == -2) s.rotation = (s.rotation + 1) % 4;
      else if (*turn == -3) s.rotation = (s.rotation + 3) % 4;
      else s.rotation = *turn;
    });
    const auto [w, h] = logical_size(phone_.state());
    return std::to_string(w) + "x" + std::to_string(h) + "\n";
  }
  // Nothing back means the action isn't a wireless one and the search goes on; an error from a
  // wireless action is still an answer.
  if (auto answer = wireless_control(words)) return *answer;
  if (action == "drop-link") {
    close_listener(wifi_);
    wireless_->connect_service(std::nullopt);
    std::lock_guard lock(mutex_);
    wifi_up_ = false;
    (void)phone_.update([](PhoneState& s) { s.wifi_up = false; });
    return std::string();
  }
  if (action == "restore-link") {
    int port = 0;
    {
      std::lock_guard lock(mutex_);
      if (wifi_up_) return wifi_serial() + "\n";
      port = wifi_.port;
    }
    // Without an argument the port of the dropped link is used again, so the serial stays the
    // same.
    if (arg(1) == "new") {
      port = 0;
    } else if (!arg(1).empty()) {
      const auto p = parse_port(arg(1));
      if (!p) return fail("restore-link takes a port, or \"new\" for a free one");
      port = *p;
    }
    TRY(open_listener(wifi_, port, "wifi"));
    {
      // Set after the listener has opened, so a port that can't be bound leaves the link marked as
      // down.
      std::lock_guard lock(mutex_);
      wifi_up_ = true;
    }
    wireless_->connect_service(wifi_port());
    (void)phone_.update([](PhoneState& s) { s.wifi_up = true; });
    return wifi_serial() + "\n";
  }
  if (action == "plug-cable") {
    return TRY(plug_cable()) + "\n";
  }
  if (action == "unplug-cable") {
    unplug_cable();
    return std::string();
  }
  if (action == "battery") {
    const auto level = parse_int_in(arg(1), 0, 100);
    if (!level) return fail("battery takes a level from 0 to 100");
    (void)phone_.update([&](PhoneState& s) { s.battery_level = *level; });
    return std::string();
  }
  if (action == "screen") {
    const std::string size = arg(1);
    // "1080x2340" splits into 1080 and 2340; with no "x" both sides are empty and the request is
    // refused.
    const auto x = size.find('x');
    const auto w = x == std::string::npos ? std::nullopt : parse_int_in(size.substr(0, x), 16, 8192);
    const auto h = x == std::string::npos ? std::nullopt : parse_int_in(size.substr(x + 1), 16, 8192);
    // 0 stands for no density given and leaves the current one as it is. A density that is given
    // but out of range refuses the whole request, size included.
    const auto d = argc >= 2 ? parse_int_in(arg(2), 72, 1000) : std::optional<int>(0);
    if (!w || !h || !d) return fail("screen takes WIDTHxHEIGHT and an optional density");
    (void)phone_.update([&](PhoneState& s) {
      s.physical_width = *w;
      s.physical_height = *h;
      if (*d > 0) s.physical_density = *d;
    });
    return std::string();
  }
  if (action == "density") {
    const auto d = parse_int_in(arg(1), 72, 1000);
    if (!d) return fail("density takes a value from 72 to 1000");
    (void)phone_.update([&](PhoneState& s) { s.physical_density = *d; });
    return std::string();
  }
  if (action == "model") {
    std::string name;
    // Joins the words with single spaces, so a name may come as one word or several.
    for (std::size_t i = 1; i <= argc; ++i) name += (i > 1 ? " " : "") + words[i];
    if (name.empty() || name.size() > 100) return fail("model takes a name of 1 to 100 characters");
    (void)phone_.update([&](PhoneState& s) { s.props["ro.product.model"] = name; });
    return std::string();
  }
  if (action == "companion") {
    if (arg(1) != "installed" && arg(1) != "missing") return fail("companion takes installed or missing");
    (void)phone_.update([&](PhoneState& s) { s.companion_installed = arg(1) == "installed"; });
    return std::string();
  }
  if (action == "power") {
    if (arg(1) != "on" && arg(1) != "off") return fail("power takes on or off");
    (void)phone_.update([&](PhoneState& s) { s.display_on = arg(1) == "on"; });
    return std::string();
  }
  if (action == "set") {
    const std::string key = arg(1);
    // Knob names are kept to a small character set, and the ro. prefix is refused.
    const bool good = !key.empty() && key.size() <= 64 && !key.starts_with("ro.") &&
                      key.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789._") == std::string::npos;
    if (!good || argc < 2 || arg(2).size() > 256) return fail("set takes a lower-case KEY (not ro.*) and a VALUE");
    (void)phone_.update([&](PhoneState& s) { s.knobs[key] = arg(2); });
    return std::string();
  }
  if (action == "reboot") {
    // Runs apart from the request, so the answer goes out without waiting for the reboot to
    // finish.
    std::thread([this] { reboot("ctl"); }).detach();
    return std::string();
  }
  if (action == "hold-agent-start" || action == "release-agent-start") {
    (void)phone_.update([&](PhoneState& s) { s.hold_agent_start = action == "hold-agent-start"; });
    return std::string();
  }
  return fail("unknown action " + action);
}

// Three outcomes: no value for an action that isn't handled here, or a value holding either the
// reply or the error. words must not be empty; control() has checked that.
std::optional<Result<std::string>> Daemon::wireless_control(const std::vector<std::string>& words) {
  if (words[0] == "pair-code") {
    auto opened = wireless_->pair_code();
    if (!opened.ok()) return Result<std::string>(opened.err());
    return Result<std::string>(*opened + "\n");
  }
  if (words[0] == "pair-qr") {
    auto opened = wireless_->pair_qr(words.size() > 1 ? words[1] : "", words.size() > 2 ? words[2] : "");
    if (!opened.ok()) return Result<std::string>(opened.err());
    return Result<std::string>(*opened + "\n");
  }
  return std::nullopt;
}

void Daemon::serve_control() {
  while (!stopping_) {
    const int conn = ::accept4(control_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // Each request gets its own thread, as plug-cable may block for seconds and others, such as
    // stop, should still be served meanwhile.
    std::thread([this, conn] {
      std::string request;
      // A request ends at a newline, at end of stream or at 4096 bytes, whichever comes first.
      char c;
      while (request.size() < 4096 && ::recv(conn, &c, 1, 0) == 1 && c != '\n') request.push_back(c);
      // Words are separated by the unit separator so that they may hold spaces.
      std::vector<std::string> words;
      std::size_t start = 0;
      // Running up to and including the end keeps a trailing empty word, so set with an empty
      // value still counts two arguments. An empty request gives one empty word and is answered as
      // an unknown action.
      while (start <= request.size()) {
        const auto sep = request.find('\x1f', start);
        words.push_back(request.substr(start, sep == std::string::npos ? std::string::npos : sep - start));
        if (sep == std::string::npos) break;
        start = sep + 1;
      }
      auto answer = control(words);
      // The first line tells the client the outcome: "ok" followed by the reply text, or "error: "
      // with the reason.
      const std::string reply = answer.ok() ? "ok\n" + *answer : "error: " + answer.error() + "\n";
      ::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(conn);
    }).detach();
  }
}

}  // namespace orvane::phone_sim
