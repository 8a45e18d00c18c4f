/*
 * Runs the computer's side of ADB wireless pairing over a socket that is already connected.
 * run_pairing_exchange drives the path: TLS through a custom socket BIO, a password joined with
 * bytes exported from that TLS connection, a SPAKE2 message swap, then HKDF to the AES key that
 * seals the peer info records. write_packet and read_packet carry the payloads behind a six-byte
 * header. The BIO callbacks and the error texts share a SocketBioState, so a socket failure
 * reaches the caller in the system's words. The order is fixed: the password needs a finished
 * handshake, and the cipher needs a finished SPAKE2 swap.
 */
#include "app/qr_pairing/pairing_channel.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/core_names.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "core/base/try.h"
#include "platform/paths.h"

namespace orvane::qr_pairing {
namespace {

constexpr char kServerName[] = "adb-pairing";
constexpr char kExportLabel[] = "adb-label";  // sent with its terminating zero: 10 bytes
// A string_view does not count a terminating zero, so HKDF gets the bare text, unlike the label
// above.
constexpr std::string_view kHkdfInfo = "adb pairing_auth aes-128-gcm key";
constexpr std::size_t kTagSize = 16;

// The free function is a template argument, so the deleter holds no state of its own.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Deleter<SSL, SSL_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using KdfPtr = std::unique_ptr<EVP_KDF, Deleter<EVP_KDF, EVP_KDF_free>>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, Deleter<EVP_KDF_CTX, EVP_KDF_CTX_free>>;

// The library's queued error texts, oldest first; `fallback` when none.
std::string openssl_error(const std::string& fallback) {
  std::string text;
  // ERR_get_error removes the entry it returns, so the loop leaves this thread's queue empty and a
  // later failure does not repeat old errors.
  while (unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof(buffer));
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? fallback : text;
}

// ---- A socket BIO that never raises SIGPIPE and remembers the last error ----

struct SocketBioState {
  // Borrowed from the PairingExchange; the BIO neither closes nor frees it.
  platform::Socket* socket = nullptr;
  std::string error;  // the system's text of the last failure
  // Set when a read yields zero bytes, the peer's orderly end of the stream, which comes without
  // an error text.
  bool closed = false;
};

// Interrupted writes and reads are retried by the platform calls.
int bio_write(BIO* bio, const char* data, size_t size, size_t* written) {
  auto* state = static_cast<SocketBioState*>(BIO_get_data(bio));
  if (auto sent = platform::write_all(*state->socket, data, size); !sent) {
    state->error = sent.error();
    // No retry flag is set on the BIO, so OpenSSL takes the failure as final and not as a
    // would-block condition.
    return 0;
  }
  *written = size;
  return 1;
}

int bio_read(BIO* bio, char* data, size_t size, size_t* read) {
  auto* state = static_cast<SocketBioState*>(BIO_get_data(bio));
  auto got = platform::read_some(*state->socket, data, size);
  if (!got) {
    // The bare "timed out" gets "read" in front to show which operation stalled; other texts pass
    // unchanged.
    state->error = got.error() == "timed out" ? "read timed out" : got.error();
    return 0;
  }
  if (*got == 0) {
    state->closed = true;
    return 0;
  }
  *read = *got;
  return 1;
}

// OpenSSL flushes the BIO during the handshake and stops if that fails, so a flush must answer 1
// although nothing is buffered here.
long bio_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

// The method table is built once, on first use, and stays until the process ends because BIOs keep
// pointing to it.
BIO_METHOD* socket_bio_method() {
  static BIO_METHOD* method = [] {
    // BIO_TYPE_SOURCE_SINK marks the BIO as the end of a chain: it talks to the socket and passes
    // nothing on to another BIO.
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "pairing socket");
    BIO_meth_set_write_ex(m, bio_write);
    BIO_meth_set_read_ex(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    return m;
  }();
  return method;
}

// Why the last TLS read or write on `ssl` failed, as one line.
std::string io_failure(SSL* ssl, int ret, const SocketBioState& bio_state) {
  // SSL_get_error looks at the thread's error queue, so it must run before the clearing calls
  // below.
  int code = SSL_get_error(ssl, ret);
  // The socket's own text is the most precise cause and wins over what OpenSSL made of it. The
  // early returns clear the queue, or its entries would turn up in the text of a later failure.
  if (!bio_state.error.empty()) {
    ERR_clear_error();
    return bio_state.error;
  }
  // ZERO_RETURN is a TLS close_notify, the closed flag a TCP end without one; both give the user
  // the same text.
  if (code == SSL_ERROR_ZERO_RETURN || bio_state.closed) {
    ERR_clear_error();
    return "connection closed by the phone";
  }
  return openssl_error("TLS error " + std::to_string(code));
}

// read_packet and write_packet find their error state here, so an SSL passed to them must carry
// the socket BIO with its state set. One BIO serves both directions, so the read side's data also
// covers writes.
SocketBioState* bio_state_of(SSL* ssl) { return static_cast<SocketBioState*>(BIO_get_data(SSL_get_rbio(ssl))); }

// ---- The client certificate: self-signed, ECDSA P-256, DNS name "adb-pairing" ----

struct ClientIdentity {
  PkeyPtr key;
  X509Ptr cert;
};

// Makes a new key and certificate on each call and stores neither. The ADB public key is separate
// from this key and travels later, in the peer info record.
Result<ClientIdentity> make_client_identity() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return fail(openssl_error("could not create the certificate key"));
  X509Ptr cert(X509_new());
  if (!cert) return fail(openssl_error("could not create the certificate"));
  std::array<uint8_t, 16> serial_bytes{};
  if (RAND_bytes(serial_bytes.data(), static_cast<int>(serial_bytes.size())) != 1) {
    return fail(openssl_error("secure random generator failed"));
  }
  // Clearing the top bit also keeps the encoded number within 16 bytes, as DER would otherwise put
  // a zero byte in front; 0xF3 becomes 0x73.
  serial_bytes[0] &= 0x7f;  // a positive serial number
  std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>> serial(
      BN_bin2bn(serial_bytes.data(), static_cast<int>(serial_bytes.size()), nullptr));
  // Points into the certificate, so it is not freed here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>> san(
      X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "DNS:adb-pairing"));
  // The chain stops at the first failure, and its order matters: the name needs its CN before it
  // is copied as the issuer, and the signature comes last because it covers the fields set before
  // it. Validity starts one hour ago, which tolerates a phone clock that runs a little behind, and
  // ends in 365 days. X509_add_ext copies the extension, so `san` still frees its own. X509_sign
  // returns the signature's length, hence the test for more than zero.
  bool ok = X509_set_version(cert.get(), X509_VERSION_3) == 1 && serial &&
            BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr &&
            X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 365) != nullptr &&
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>(kServerName), -1, -1, 0) == 1 &&
            X509_set_issuer_name(cert.get(), name) == 1 && X509_set_pubkey(cert.get(), key.get()) == 1 && san &&
            X509_add_ext(cert.get(), san.get(), -1) == 1 && X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) return fail(openssl_error("could not build the client certificate"));
  return ClientIdentity{std::move(key), std::move(cert)};
}

// TLS client settings: our certificate on request, any phone certificate
// accepted (the key exchange proves the phone), the library's default
// versions and cipher suites.
Result<SslCtxPtr> make_client_context(const ClientIdentity& identity) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return fail(openssl_error("could not create the TLS context"));
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  // The context takes its own references to the certificate and key. The certificate goes in
  // first, so that OpenSSL can check the key against it.
  if (SSL_CTX_use_certificate(ctx.get(), identity.cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), identity.key.get()) != 1 ||
      SSL_CTX_set1_sigalgs_list(ctx.get(), "RSA+SHA256:ECDSA+SHA256:ed25519:rsa_pss_rsae_sha256") != 1) {
    return fail(openssl_error("could not configure the TLS client"));
  }
  return ctx;
}

// SSL_read_ex may deliver less than asked, for example when a payload spans several TLS records,
// so the loop advances until nothing is left. A close halfway is a failure, not a short result.
Status read_exact(SSL* ssl, uint8_t* data, std::size_t size) {
  while (size > 0) {
    std::size_t got = 0;
    int ret = SSL_read_ex(ssl, data, size, &got);
    if (ret != 1) return fail(io_failure(ssl, ret, *bio_state_of(ssl)));
    data += got;
    size -= got;
  }
  return {};
}

}  // namespace

// ---- Keys and records --------------------------------------------------------

Result<AesKey> derive_aes_key(const Spake2Key& spake2_key) {
  KdfPtr kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return fail(openssl_error("HKDF is not available"));
  KdfCtxPtr ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return fail(openssl_error("HKDF is not available"));
  // OSSL_PARAM takes non-const pointers, so the digest name and the info text are writable copies.
  // Both must live until EVP_KDF_derive has read them.
  char digest[] = "SHA256";
  std::string info(kHkdfInfo);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(spake2_key.data()),
                                        spake2_key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end(),
  };
  AesKey key{};
  // The size of `key` sets the output length: HKDF hands out the first 16 bytes of its 32-byte
  // SHA-256 block.
  if (EVP_KDF_derive(ctx.get(), key.data(), key.size(), params) != 1) return fail(openssl_error("HKDF failed"));
  return key;
}

namespace {

// Shifting makes the result independent of the machine's byte order: counter 258 (0x0102) gives 02
// 01 and then ten zero bytes.
std::array<uint8_t, 12> nonce_for(uint64_t counter) {
  std::array<uint8_t, 12> nonce{};
  for (std::size_t i = 0; i < 8; ++i) nonce[i] = static_cast<uint8_t>(counter >> (8 * i));
  return nonce;
}

}  // namespace

// Seals under the current counter; a record of 8192 bytes comes back as 8208.
Result<std::vector<uint8_t>> aead_encrypt(AeadCipher& cipher, std::span<const uint8_t> plaintext) {
  auto nonce = nonce_for(cipher.encrypt_counter);
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  std::vector<uint8_t> out(plaintext.size() + kTagSize);
  int len = 0;
  int tail = 0;
  // GCM ciphertext is as long as its plaintext and the final call adds no bytes, so the tag's
  // place is plaintext.size(). The tag can be fetched only after EVP_EncryptFinal_ex has completed
  // it.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, cipher.key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out.data() + plaintext.size()) != 1) {
    return fail(openssl_error("encryption failed"));
  }
  ++cipher.encrypt_counter;
  return out;
}

Result<std::vector<uint8_t>> aead_decrypt(AeadCipher& cipher, std::span<const uint8_t> sealed) {
  // Without this check the subtraction below would wrap around to a huge size. Exactly 16 bytes
  // pass and leave an empty body.
  if (sealed.size() < kTagSize) return fail("ciphertext too short");
  auto nonce = nonce_for(cipher.decrypt_counter);
  std::size_t body = sealed.size() - kTagSize;
  // The control call wants a non-const pointer, so the tag is copied out of the const span.
  std::vector<uint8_t> tag(sealed.begin() + static_cast<std::ptrdiff_t>(body), sealed.end());
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  std::vector<uint8_t> out(body);
  int len = 0;
  int tail = 0;
  // The tag must be set before EVP_DecryptFinal_ex, which compares it. Until then the bytes in
  // `out` are unproven; on a mismatch they are dropped with the vector and do not reach the
  // caller.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, cipher.key.data(), nonce.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &tail) != 1) {
    ERR_clear_error();
    return fail("authentication failed");
  }
  ++cipher.decrypt_counter;
  return out;
}

Result<std::vector<uint8_t>> build_peer_info(std::string_view public_key) {
  // The type byte takes one place, so 8191 characters is the longest key that fits, and such a key
  // has no zero byte after it.
  if (public_key.size() > kPeerInfoSize - 1) return fail("local adb public key is unexpectedly large");
  std::vector<uint8_t> record(kPeerInfoSize, 0);
  record[0] = 0;  // ADB public key
  std::copy(public_key.begin(), public_key.end(), record.begin() + 1);
  return record;
}

Result<std::string> read_own_adb_pubkey(const std::optional<std::filesystem::path>& home) {
  if (!home || home->empty()) return fail("could not determine the user's home directory");
  auto path = *home / ".android" / "adbkey.pub";
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  if (in) content << in.rdbuf();
  // An empty file is not an error here: inserting no characters marks only `content` as failed, so
  // the result is an empty string.
  if (!in || in.bad()) {
    // Copied at once, because building the message may change errno.
    std::string why = std::strerror(errno);
    return fail("could not read " + platform::utf8_of(path) + ": " + why +
                ". Make sure adb is installed (it generates this key), then try again.");
  }
  std::string text = content.str();
  auto is_space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  auto first = std::find_if_not(text.begin(), text.end(), is_space);
  // base() turns the reverse hit into the position just after the last kept character. With
  // nothing but white space, `first` is the end and `last` the beginning, so the comparison below
  // fails and the result is empty.
  auto last = std::find_if_not(text.rbegin(), text.rend(), is_space).base();
  return first < last ? std::string(first, last) : std::string();
}

// Call this before run_pairing_exchange, which leaves the socket's settings alone. Blocking mode
// is required because the BIO callbacks have no would-block case and would report one as a
// failure.
Status configure_pairing_socket(platform::Socket& socket, uint32_t read_timeout_millis) {
  TRY(platform::set_nonblocking(socket, false));
  TRY(platform::set_nodelay(socket));
  return platform::set_read_timeout(socket, read_timeout_millis);
}

Result<std::string> read_own_adb_pubkey() { return read_own_adb_pubkey(platform::home_dir()); }

// ---- Packets -------------------------------------------------------------------

Status write_packet(SSL* ssl, uint8_t type, std::span<const uint8_t> payload) {
  std::vector<uint8_t> bytes;
  bytes.reserve(6 + payload.size());
  auto size = static_cast<uint32_t>(payload.size());
  // The size goes out high byte first: a sealed record of 8208 bytes (0x2010) is announced as 00
  // 00 20 10.
  bytes.insert(bytes.end(), {kPacketVersion, type, static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16),
                             static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)});
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  std::size_t done = 0;
  while (done < bytes.size()) {
    std::size_t written = 0;
    int ret = SSL_write_ex(ssl, bytes.data() + done, bytes.size() - done, &written);
    if (ret != 1) return fail(io_failure(ssl, ret, *bio_state_of(ssl)));
    done += written;
  }
  // Records leave at once through our BIO; the flush keeps that true for any BIO.
  BIO_flush(SSL_get_wbio(ssl));
  return {};
}

Result<uint32_t> parse_packet_header(std::span<const uint8_t, kPacketHeaderSize> header, uint8_t expected_type) {
  if (header[0] != kPacketVersion) {
    return fail("unsupported pairing packet version " + std::to_string(header[0]));
  }
  if (header[1] != expected_type) {
    return fail("unexpected pairing packet type (expected " + std::to_string(expected_type) + ", got " +
                std::to_string(header[1]) + ")");
  }
  // The bytes are widened before the shift, so a high byte of 0x80 or more cannot land in the sign
  // bit of an int.
  uint32_t size = (uint32_t{header[2]} << 24) | (uint32_t{header[3]} << 16) | (uint32_t{header[4]} << 8) | header[5];
  // Checked before read_packet allocates, so a header cannot ask for more than 16384 bytes.
  if (size < 1 || size > kMaxPayload) return fail("pairing packet payload size out of range: " + std::to_string(size));
  return size;
}

Result<std::vector<uint8_t>> read_packet(SSL* ssl, uint8_t expected_type) {
  std::array<uint8_t, kPacketHeaderSize> header{};
  TRY(read_exact(ssl, header.data(), header.size()));
  uint32_t size = TRY(parse_packet_header(header, expected_type));
  std::vector<uint8_t> payload(size);
  TRY(read_exact(ssl, payload.data(), payload.size()));
  return payload;
}

// ---- The exchange ------------------------------------------------------------------

Status run_pairing_exchange(const PairingExchange& exchange) {
  // The callback is optional, and calling an empty std::function would throw.
  auto log = [&](const std::string& line) {
    if (exchange.log) exchange.log(line);
  };
  // Drops errors that earlier OpenSSL use left on this thread; they would otherwise mix with the
  // texts reported below.
  ERR_clear_error();
  if (!exchange.socket || !exchange.socket->is_open()) return fail("not connected to the phone");
  SocketBioState bio_state;  // outlives the connection below
  bio_state.socket = exchange.socket;

  // Certificate, settings, server name.
  auto identity = TRY(make_client_identity());
  auto ctx = TRY(make_client_context(identity));
  SslPtr ssl(SSL_new(ctx.get()));
  if (!ssl) return fail(openssl_error("could not create the TLS connection"));
  std::string server_name = kServerName;
  if (SSL_ctrl(ssl.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, server_name.data()) != 1) {
    return fail("invalid TLS server name: " + openssl_error("rejected"));
  }
  BIO* bio = BIO_new(socket_bio_method());
  if (!bio) return fail(openssl_error("could not create the socket BIO"));
  // The state must be in place before the handshake, as the callbacks dereference it without a
  // check.
  BIO_set_data(bio, &bio_state);
  BIO_set_init(bio, 1);
  // Passing the same BIO for both directions uses up a single reference, so it must not be freed
  // separately.
  SSL_set_bio(ssl.get(), bio, bio);  // the connection owns the BIO from here

  // Handshake.
  int ret = SSL_connect(ssl.get());
  if (ret != 1) return fail("TLS handshake failed: " + io_failure(ssl.get(), ret, bio_state));
  log(std::string("TLS handshake completed (version ") + SSL_get_version(ssl.get()) + ")");

  // The SPAKE2 password binds the key to this very TLS connection.
  std::array<uint8_t, 64> exported{};
  // Both ends compute these 64 bytes from the finished handshake; they are not sent. The last
  // three arguments mean that no context value is used.
  if (SSL_export_keying_material(ssl.get(), exported.data(), exported.size(), kExportLabel, sizeof(kExportLabel),
                                 nullptr, 0, 0) != 1) {
    return fail("TLS export_keying_material failed: " + openssl_error("export refused"));
  }
  // The QR password comes first, then the exported bytes: 10 characters give 74 bytes. The phone
  // must join them in the same order, or the two SPAKE2 keys differ.
  std::vector<uint8_t> password(exchange.password.begin(), exchange.password.end());
  password.insert(password.end(), exported.begin(), exported.end());

  // SPAKE2: both sides' messages, then the shared key.
  auto m = TRY(spake2_point_m());
  auto n = TRY(spake2_point_n());
  // Our message is made with `m` and the phone's is processed with `n`. start.state has to be kept
  // for that second step.
  auto start = TRY(spake2_generate_msg(password, m));
  TRY(write_packet(ssl.get(), kPacketSpake2, start.message));
  log("sent our SPAKE2 message");
  auto peer_msg = TRY(read_packet(ssl.get(), kPacketSpake2));
  log("received peer SPAKE2 message (" + std::to_string(peer_msg.size()) + " bytes)");
  // read_packet lets through 1 to 16384 bytes, so the length is checked here; the fixed span below
  // would run past the end of a shorter message.
  if (peer_msg.size() != 32) return fail("peer's SPAKE2 message had an unexpected size");
  auto key = TRY(spake2_process_msg(std::span<const uint8_t, 32>(peer_msg.data(), 32), start.state, n));

  // Cipher.
  auto aes_key = TRY(derive_aes_key(key));
  AeadCipher cipher{aes_key, 0, 0};

  // Our record.
  if (!exchange.read_public_key) return fail("could not determine the user's home directory");
  // Read only now, so a missing or oversized key ends the exchange after the SPAKE2 swap but
  // before a record is sent.
  auto public_key = TRY(exchange.read_public_key());
  auto record = TRY(build_peer_info(public_key));
  auto sealed = TRY(aead_encrypt(cipher, record));
  TRY(write_packet(ssl.get(), kPacketPeerInfo, sealed));
  log("sent our encrypted peer info (public key)");

  // The phone's record proves it holds the same key.
  auto their_sealed = TRY(read_packet(ssl.get(), kPacketPeerInfo));
  // TRY is not used, so that the bare "authentication failed" can give way to a text naming the
  // likely cause. A wrong password first shows here, because SPAKE2 completes on both sides with
  // different keys.
  auto theirs = aead_decrypt(cipher, their_sealed);
  if (!theirs) return fail("failed to decrypt peer info (wrong password or corrupted data)");
  log("decrypted peer info from phone");
  if (theirs->size() != kPeerInfoSize) return fail("peer info had an unexpected size after decryption");

  // Sends our close_notify without waiting for the phone's. The result is ignored, as the phone's
  // record has already been verified.
  SSL_shutdown(ssl.get());
  return {};
}

}  // namespace orvane::qr_pairing
