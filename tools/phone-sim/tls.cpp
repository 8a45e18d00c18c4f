/*
 * Acts as the TLS 1.3 server for a connected socket and gives the caller a plain local socket to
 * use in its place. create() makes a self-signed certificate and a context whose callback,
 * Impl::verify, compares the client's RSA key with the lines of the key file through
 * key_trusted(). accept() runs the handshake on the calling thread, then leaves the traffic to two
 * detached threads, one per direction. Both threads own the same Relay, so the TLS object and its
 * two sockets are released when the later one ends.
 */
#include "tools/phone-sim/tls.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

namespace orvane::phone_sim {

namespace {

// Android's RSA public key record: word count (64), n0inv, modulus and R^2
// as 64 little-endian words each, then the exponent.
constexpr std::size_t kKeyWords = 64;
// Comes to 4 + 4 + 512 + 4 = 524 bytes.
constexpr std::size_t kKeyRecordSize = 4 + 4 + kKeyWords * 4 * 2 + 4;

// Collects 6 bits per character and emits a byte whenever at least 8 are waiting. For "TW" the
// values 19 and 22 make 19 * 64 + 22 = 1238 in 12 bits; shifting right by the 4 bits left over
// gives 77, the letter M. Decoding stops at the first '=', and a character outside the alphabet
// before it fails the whole text.
std::optional<std::string> base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    if (c == '=') break;
    const int v = value(c);
    if (v < 0) return std::nullopt;
    // acc is not cleared between bytes: old bits move out at the top of the unsigned value, and
    // the 0xff mask below drops those still there.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

// The caller must make sure that four bytes exist at `at`. Each byte passes through uint8_t first,
// since a negative char such as 0x80 would otherwise widen to 0xffffff80 and spoil the upper
// bytes.
uint32_t le32(const std::string& bytes, std::size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3])) << 24;
}

// Lets a fixed-width modulus compare equal to one written in the fewest bytes. The result points
// into the caller's storage, which must outlive it.
std::string_view without_leading_zeros(std::string_view bytes) {
  while (!bytes.empty() && bytes.front() == '\0') bytes.remove_prefix(1);
  return bytes;
}

std::string ssl_error() {
  // Takes the oldest entry off this thread's error queue, so a second call reports the next error
  // or none.
  const unsigned long e = ERR_get_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// A file that cannot be opened reads as empty text, which for verify() means that no key is
// trusted.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One TLS connection relayed to a local socket pair. The TLS object is used
// under one lock by the two relay threads (one per direction).
struct Relay {
  SSL* ssl = nullptr;
  int net = -1;    // the host's TCP connection
  int local = -1;  // our end of the pair
  std::mutex mutex;
  ~Relay() {
    // SSL_set_fd does not pass on ownership of the descriptor, so the socket needs its own close.
    // SSL_free accepts null, the case when SSL_new failed in accept().
    SSL_free(ssl);
    ::close(net);
    ::close(local);
  }
};

void host_to_phone(const std::shared_ptr<Relay>& r) {
  char buf[16384];
  while (true) {
    pollfd p{r->net, POLLIN, 0};
    {
      std::lock_guard lock(r->mutex);
      // Bytes already decrypted inside the TLS object are invisible to poll(), so waiting on the
      // socket while some are pending could stall. The poll itself runs without the lock to let
      // the other direction write.
      if (SSL_pending(r->ssl) == 0) p.revents = 0; else p.revents = POLLIN;
    }
    if (p.revents == 0 && ::poll(&p, 1, -1) < 0 && errno != EINTR) break;
    int n = 0;
    int error = SSL_ERROR_NONE;
    {
      std::lock_guard lock(r->mutex);
      n = SSL_read(r->ssl, buf, sizeof buf);
      // Has to run on this thread and under the same lock as the read: it looks at the state that
      // read left in the TLS object and in the thread's error queue.
      if (n <= 0) error = SSL_get_error(r->ssl, n);
    }
    if (n <= 0) {
      if (error == SSL_ERROR_WANT_READ) continue;  // a record that was no data (a ticket, an update)
      break;
    }
    for (int done = 0; done < n;) {
      const ssize_t w = ::send(r->local, buf + done, static_cast<std::size_t>(n - done), MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ::shutdown(r->net, SHUT_RDWR);
        return;
      }
      done += static_cast<int>(w);
    }
  }
  ::shutdown(r->local, SHUT_RDWR);
}

// Waits in recv() without the lock and takes it just for the write. The two shutdowns at the end
// wake host_to_phone() from its poll or send, so that it ends too and the Relay can go.
void phone_to_host(const std::shared_ptr<Relay>& r) {
  char buf[16384];
  while (true) {
    const ssize_t n = ::recv(r->local, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(r->mutex);
    // No loop for the rest is needed: without partial-write mode, SSL_write reports success only
    // once the whole buffer is written.
    if (SSL_write(r->ssl, buf, static_cast<int>(n)) <= 0) break;
  }
  ::shutdown(r->net, SHUT_RDWR);
  ::shutdown(r->local, SHUT_RDWR);
}

}  // namespace

bool key_trusted(std::string_view keys_text, std::string_view modulus_be, unsigned long exponent) {
  const auto wanted = without_leading_zeros(modulus_be);
  std::istringstream lines{std::string(keys_text)};
  std::string line;
  while (std::getline(lines, line)) {
    const auto space = line.find_first_of(" \t\r");
    // Without a blank in the line, space is npos and the whole line is taken as the key.
    const auto record = base64_decode(line.substr(0, space));
    // The size test must come before le32(), which reads without a bounds check. A malformed line
    // is skipped, and the lines after it still count.
    if (!record || record->size() != kKeyRecordSize || le32(*record, 0) != kKeyWords) continue;
    // The modulus starts at byte 8, after the word count and n0inv. Little-endian words in
    // little-endian order are one little-endian number, so reversing all 256 bytes gives the
    // big-endian form of modulus_be.
    std::string modulus = record->substr(8, kKeyWords * 4);
    std::reverse(modulus.begin(), modulus.end());
    if (without_leading_zeros(modulus) == wanted && le32(*record, kKeyRecordSize - 4) == exponent) return true;
  }
  return false;
}

struct TlsService::Impl {
  std::filesystem::path keys_file;
  SSL_CTX* ctx = nullptr;
  ~Impl() { SSL_CTX_free(ctx); }

  // The host's certificate must carry an RSA key the phone trusts.
  static int verify(X509_STORE_CTX* store, void* arg) {
    auto* self = static_cast<Impl*>(arg);
    // This callback replaces OpenSSL's own chain check, so a self-signed certificate is accepted
    // or refused by its key alone. The certificate and key are borrowed from the store; n and e
    // are allocated by the calls below and freed here.
    X509* cert = X509_STORE_CTX_get0_cert(store);
    EVP_PKEY* key = cert != nullptr ? X509_get0_pubkey(cert) : nullptr;
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    bool trusted = false;
    if (key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA &&
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) == 1) {
      std::string modulus(static_cast<std::size_t>(BN_num_bytes(n)), '\0');
      BN_bn2bin(n, reinterpret_cast<unsigned char*>(modulus.data()));
      trusted = key_trusted(read_file(self->keys_file), modulus, BN_get_word(e));
    }
    BN_free(n);
    BN_free(e);
    if (!trusted) X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return trusted ? 1 : 0;
  }
};

TlsService::TlsService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsService::~TlsService() = default;

Result<std::shared_ptr<TlsService>> TlsService::create(std::filesystem::path keys_file) {
  auto impl = std::make_unique<Impl>();
  impl->keys_file = std::move(keys_file);
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  bool made = key != nullptr && cert != nullptr;
  if (made) {
    // X.509 versions count from zero, so 2 means version 3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("adbd"), -1, -1, 0);
    // Subject and issuer are the same, as in any self-signed certificate. The signature covers the
    // fields set so far, so signing must stay last.
    X509_set_issuer_name(cert, name);
    made = X509_sign(cert, key, EVP_sha256()) > 0;
  }
  impl->ctx = made ? SSL_CTX_new(TLS_server_method()) : nullptr;
  made = impl->ctx != nullptr && SSL_CTX_set_min_proto_version(impl->ctx, TLS1_3_VERSION) == 1 &&
         SSL_CTX_use_certificate(impl->ctx, cert) == 1 && SSL_CTX_use_PrivateKey(impl->ctx, key) == 1;
  // The context holds its own references to certificate and key, so these are dropped on success
  // and failure alike; both calls accept null.
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!made) return fail("cannot make the phone's TLS certificate: " + ssl_error());
  // Without the second flag a client that shows no certificate would complete the handshake and
  // the callback would not run.
  SSL_CTX_set_verify(impl->ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // The raw pointer stays valid when impl is moved into the service below, because the Impl object
  // itself does not move.
  SSL_CTX_set_cert_verify_callback(impl->ctx, &Impl::verify, impl.get());
  // A read that meets a record without data returns instead of waiting, so
  // the relay never holds the lock across an idle wait.
  SSL_CTX_clear_mode(impl->ctx, SSL_MODE_AUTO_RETRY);
  return std::shared_ptr<TlsService>(new TlsService(std::move(impl)));
}

// Owns fd from the first line: a failed socketpair() closes it directly, later failures through
// the Relay's destructor. The call blocks until the handshake is over.
Result<int> TlsService::accept(int fd) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    ::close(fd);
    return fail("cannot make a socket pair");
  }
  auto relay = std::make_shared<Relay>();
  relay->net = fd;
  relay->local = pair[1];
  relay->ssl = SSL_new(impl_->ctx);
  if (relay->ssl == nullptr || SSL_set_fd(relay->ssl, fd) != 1) {
    ::close(pair[0]);
    return fail("cannot start TLS: " + ssl_error());
  }
  // Drops errors left by earlier calls on this thread, which ssl_error() would otherwise report as
  // the cause of this handshake's failure.
  ERR_clear_error();
  if (SSL_accept(relay->ssl) != 1) {
    ::close(pair[0]);
    return fail("TLS handshake failed: " + ssl_error());
  }
  std::thread([relay] { host_to_phone(relay); }).detach();
  std::thread([relay] { phone_to_host(relay); }).detach();
  return pair[0];
}

}  // namespace orvane::phone_sim
