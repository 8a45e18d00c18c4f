/*
 * Speaks the device side of the ADB protocol over one socket. A single reader thread,
 * Transport::run(), reads and decodes messages and passes them to streams, while each accepted
 * service runs on a thread of its own and talks to the host through its Stream. A stream's mutex
 * and condition variable join the two: the reader changes the state, and the service waits for it
 * in send() or recv(). The transport owns its streams by id and they point back weakly, so neither
 * keeps the other alive in a cycle.
 */
#include "tools/phone-sim/transport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <vector>

#include "tools/phone-sim/adb_message.h"

namespace orvane::phone_sim {

namespace {

// Counts whole writes rather than bytes: eight may wait in a stream's inbox, and a ninth closes
// the stream.
constexpr std::size_t kMaxUnacknowledged = 8;

// Also returns false when the connection ends partway, with buf partly filled; callers treat that
// as the end of the connection.
bool read_exact(int fd, char* buf, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::recv(fd, buf + done, size - done, 0);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

Stream::Stream(std::weak_ptr<Transport> transport, uint32_t local_id, uint32_t remote_id, std::string service)
    : transport_(std::move(transport)), local_id_(local_id), remote_id_(remote_id), service_(std::move(service)) {}

// With a maximum of 4096, 10000 bytes go out as 4096, 4096 and 1808, each after the OKAY for the
// one before. The last piece's OKAY is not awaited, so true means written, not received by the
// host.
bool Stream::send(std::string_view data) {
  while (!data.empty()) {
    auto t = transport_.lock();
    if (!t) return false;
    const std::size_t piece = std::min<std::size_t>(data.size(), t->max_payload());
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [this] { return can_send_ || closed_; });
      if (closed_) return false;
      // The turn is used up before the write, because the host's OKAY can reach on_okay() before
      // write_message() returns; clearing the flag afterwards would lose it and block the next
      // piece for good.
      can_send_ = false;
    }
    if (!t->write_message(kWrte, local_id_, remote_id_, data.substr(0, piece))) {
      on_remote_close();
      return false;
    }
    data.remove_prefix(piece);
  }
  return !closed();
}

std::optional<std::string> Stream::recv(std::chrono::milliseconds limit, bool* timed_out) {
  if (timed_out != nullptr) *timed_out = false;
  std::string data;
  {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, limit, [this] { return !inbox_.empty() || closed_; })) {
      if (timed_out != nullptr) *timed_out = true;
      return std::nullopt;
    }
    // The inbox is looked at before the closed flag matters, so writes queued before a close are
    // still handed out one by one.
    if (inbox_.empty()) return std::nullopt;
    data = std::move(inbox_.front());
    inbox_.pop_front();
  }
  // Acknowledging only now, when the service has taken the data, is what slows a host down to the
  // pace of the service. It is sent outside the lock so that the reader can go on delivering.
  if (auto t = transport_.lock()) t->write_message(kOkay, local_id_, remote_id_, {});
  return data;
}

bool Stream::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void Stream::close() {
  bool send_close = false;
  {
    std::lock_guard lock(mutex_);
    // Only the call that turns closed_ from false to true sends CLSE, so repeated calls, or one
    // after the host's own CLSE, send nothing.
    send_close = !closed_;
    closed_ = true;
  }
  cv_.notify_all();
  if (auto t = transport_.lock()) {
    if (send_close) t->write_message(kClse, local_id_, remote_id_, {});
    t->forget(local_id_);
  }
}

void Stream::on_okay() {
  {
    std::lock_guard lock(mutex_);
    // A flag and not a counter: two OKAYs in a row still permit one write.
    can_send_ = true;
  }
  cv_.notify_all();
}

void Stream::on_write(std::string data) {
  bool overrun = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    // A host waits for OKAY before writing again; one that does not is cut off
    // rather than buffered without end.
    overrun = inbox_.size() >= kMaxUnacknowledged;
    if (!overrun) inbox_.push_back(std::move(data));
  }
  // close() locks the same non-recursive mutex, so it has to wait until the block above has
  // released it.
  if (overrun) {
    close();
    return;
  }
  cv_.notify_all();
}

// Sends nothing and leaves the transport's map alone; callers that need the entry gone remove it
// themselves.
void Stream::on_remote_close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

Transport::Transport(int fd, std::string banner, ServiceStarter starter, std::string name)
    : fd_(fd), banner_(std::move(banner)), starter_(std::move(starter)), name_(std::move(name)) {}

Transport::~Transport() {
  shutdown();
  if (reader_.joinable()) {
    // The reader holds a shared pointer to the transport, so the last reference may be dropped on
    // the reader thread itself, and a thread cannot join itself.
    if (reader_.get_id() == std::this_thread::get_id()) reader_.detach(); else reader_.join();
  }
  if (fd_ >= 0) ::close(fd_);
}

// The transport must already be owned by a shared_ptr, or shared_from_this() throws. The captured
// pointer keeps it alive for as long as the reader runs.
void Transport::start() {
  reader_ = std::thread([self = shared_from_this()] { self->run(); });
}

void Transport::shutdown() {
  // Wakes a blocked recv() but keeps the descriptor open, so its number cannot be reused while the
  // reader still works with it.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

bool Transport::alive() const {
  std::lock_guard lock(mutex_);
  return alive_;
}

uint32_t Transport::max_payload() const {
  std::lock_guard lock(mutex_);
  return max_payload_;
}

void Transport::forget(uint32_t local_id) {
  std::lock_guard lock(mutex_);
  streams_.erase(local_id);
}

bool Transport::write_message(uint32_t command, uint32_t arg0, uint32_t arg1, std::string_view data) {
  const std::string bytes = encode_message(command, arg0, arg1, data);
  // Services and the reader write from different threads; holding this lock over the whole loop
  // keeps the bytes of two messages from mixing.
  std::lock_guard lock(write_mutex_);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A message cut short leaves the host unable to find the next header, so the whole
      // connection is given up.
      shutdown();
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void Transport::run() {
  char header[kHeaderSize];
  std::string payload;
  while (read_exact(fd_, header, sizeof header)) {
    auto h = decode_header(std::string_view(header, sizeof header), kMaxPayload);
    if (!h.ok()) break;  // a peer that breaks framing cannot be followed any further
    payload.resize(h->length);
    if (h->length > 0 && !read_exact(fd_, payload.data(), h->length)) break;
    if (h->command == kCnxn) {
      const uint32_t version = std::min(std::max(h->arg0, kMinProtocolVersion), kProtocolVersion);
      // A host that offers 1000 gets 4096, and one that offers more than kMaxPayload gets
      // kMaxPayload.
      const uint32_t max = std::clamp<uint32_t>(h->arg1, 4096, kMaxPayload);
      // TLS comes before the CNXN answer, so the banner travels inside it. The tls_ test keeps a
      // further CNXN from starting a second handshake.
      if (tls_upgrade && !tls_ && !start_tls()) break;
      {
        std::lock_guard lock(mutex_);
        max_payload_ = max;
        connected_ = true;
      }
      write_message(kCnxn, version, max, banner_);
      continue;
    }
    {
      std::lock_guard lock(mutex_);
      // Messages before the first CNXN are dropped, but their payload has been read by now, so the
      // next header is still found.
      if (!connected_) continue;
    }
    std::shared_ptr<Stream> stream;
    if (h->command != kOpen) {
      std::lock_guard lock(mutex_);
      // arg1 of a host message names the stream by our local id, arg0 by the host's. The pointer
      // is copied and the lock released before the stream is called, because on_write() may close
      // it, and forget() takes this mutex again.
      const auto it = streams_.find(h->arg1);
      if (it != streams_.end()) stream = it->second;
    }
    switch (h->command) {
      case kOpen: {
        std::string service = payload;
        while (!service.empty() && service.back() == '\0') service.pop_back();
        handle_open(h->arg0, std::move(service));
        break;
      }
      case kOkay:
        if (stream) stream->on_okay();
        break;
      case kWrte:
        if (stream) {
          stream->on_write(payload);
        } else {
          write_message(kClse, 0, h->arg0, {});
        }
        break;
      case kClse:
        if (stream) {
          stream->on_remote_close();
          forget(h->arg1);
        }
        break;
      default:
        break;  // AUTH and others: this phone needs no authentication
    }
  }
  std::map<uint32_t, std::shared_ptr<Stream>> streams;
  {
    std::lock_guard lock(mutex_);
    alive_ = false;
    // Taking the map out under the lock lets the streams be closed without holding it. No stream
    // can be added afterwards, as handle_open() runs only on this thread.
    streams.swap(streams_);
  }
  for (auto& [id, s] : streams) s->on_remote_close();
  shutdown();
  // Runs last, when alive() is already false and the streams have been told of the end.
  if (on_end) on_end();
}

bool Transport::start_tls() {
  if (!write_message(kStls, kStlsVersion, 0, {})) return false;
  // The host answers STLS and starts the handshake, but its answer may come
  // after the handshake (inside TLS, where it is ignored): a TLS handshake
  // record right away is taken as the answer.
  constexpr char kTlsHandshakeRecord = 0x16;
  char first = 0;
  // Peeking leaves the byte in the socket, where the TLS library or read_exact() still needs it.
  // If the host has hung up, first stays 0 and the header read below fails.
  while (::recv(fd_, &first, 1, MSG_PEEK) < 0 && errno == EINTR) {
  }
  char header[kHeaderSize];
  if (first != kTlsHandshakeRecord && !read_exact(fd_, header, sizeof header)) return false;
  auto h = first == kTlsHandshakeRecord ? Result<MessageHeader>(MessageHeader{kStls, kStlsVersion, 0, 0, 0, ~kStls})
                                        : decode_header(std::string_view(header, sizeof header), 0);
  if (!h.ok() || h->command != kStls) {
    std::fprintf(stderr, "%s: the host answered %s, not STLS; this phone speaks TLS only\n", name_.c_str(),
                 h.ok() ? command_name(h->command).c_str() : h.error().c_str());
    return false;
  }
  auto upgraded = tls_upgrade(fd_);
  if (!upgraded.ok()) {
    std::fprintf(stderr, "%s: %s\n", name_.c_str(), upgraded.error().c_str());
    // With -1 neither shutdown() nor the destructor touches a number that may by now belong to
    // another descriptor.
    fd_ = -1;  // the TLS side owned the connection and has closed it
    return false;
  }
  fd_ = *upgraded;
  tls_ = true;
  return true;
}

void Transport::handle_open(uint32_t remote_id, std::string service) {
  std::shared_ptr<Stream> stream;
  {
    std::lock_guard lock(mutex_);
    const uint32_t local = next_id_++;
    // Zero is skipped when the counter wraps, since a CLSE with local id 0 is how this side
    // answers for a stream it does not have.
    if (next_id_ == 0) next_id_ = 1;
    stream = std::make_shared<Stream>(weak_from_this(), local, remote_id, std::move(service));
    streams_[local] = stream;
  }
  // Runs on the reader thread, so other streams get no messages until it returns. mutex_ is free
  // here, and the stream is already registered.
  auto job = starter_(stream);
  std::fprintf(stderr, "%s: open %s%s\n", name_.c_str(), stream->service().substr(0, 200).c_str(), job ? "" : " (refused)");
  if (!job) {
    forget(stream->local_id());
    stream->on_remote_close();
    write_message(kClse, 0, remote_id, {});
    return;
  }
  // The OKAY tells the host our local id, so it must go out before the job can send its first
  // write.
  write_message(kOkay, stream->local_id(), remote_id, {});
  std::thread(std::move(job)).detach();
}

}  // namespace orvane::phone_sim
