// A stand-in phone for the pairing tests, built on BoringSSL (the library
// phones use for the pairing exchange). It lives in its own executable: it is
// never linked into a product binary, and BoringSSL's symbols must not meet
// OpenSSL's in one process.
//
//   pairing_test_phone serve --password PW [--fault NAME] [--guid TEXT] [--address A] [--wait SECONDS]
//       Listens on 127.0.0.1 or another address A (port chosen by the
//       system), prints "port N", waits up to SECONDS (30) for the PC,
//       accepts one connection and plays the phone's side of the exchange.
//       Prints "sni=...", "client_cert=...", "client_key=..." lines and
//       "result=ok" or "result=fail: reason"; exit code 0 on success.
//   pairing_test_phone spake2
//       Reads lines "PASSWORD_HEX CLIENT_MSG_HEX" and answers each with
//       "SERVER_MSG_HEX KEY_HEX" (or "error"), using SPAKE2 in the server role.
//   pairing_test_phone bench ROUNDS
//       Times SPAKE2 generate-and-process in the client role; prints "ns_per_op N".
//
// Faults: wrong-password, bad-version, bad-type, size-zero, size-too-big,
// size-max, msg-31, msg-33, bad-point, close-early, short-peer-info.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/aead.h>
#include <openssl/bn.h>
#include <openssl/bytestring.h>
#include <openssl/curve25519.h>
#include <openssl/digest.h>
#include <openssl/ec.h>
#include <openssl/ec_key.h>
#include <openssl/evp.h>
#include <openssl/hkdf.h>
#include <openssl/mem.h>
#include <openssl/nid.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "core/base/hex.h"

namespace {

// Both names are passed with sizeof, so each counts as 16 bytes with its terminating zero. SPAKE2
// mixes them into the key; a peer that leaves the zero out ends up with another key.
const uint8_t kClientName[] = "adb pair client";
const uint8_t kServerName[] = "adb pair server";
const char kExportLabel[] = "adb-label";  // exported with its terminating zero: 10 bytes
// Measured with strlen, unlike the names and the label above: 32 bytes, without the terminating
// zero.
const char kHkdfInfo[] = "adb pairing_auth aes-128-gcm key";
// One type byte followed by up to 8191 bytes of text, filled up with zeros.
constexpr size_t kPeerInfoSize = 8192;

// ---- SPAKE2 line service and benchmark -------------------------------------

int run_spake2_lines() {
  std::string line;
  while (std::getline(std::cin, line)) {
    // The split is at the first space. A line without one is taken whole as the message, with an
    // empty password field.
    size_t space = line.find(' ');
    std::string pw_hex = space == std::string::npos ? "" : line.substr(0, space);
    std::string msg_hex = space == std::string::npos ? line : line.substr(space + 1);
    auto password = orvane::from_hex(pw_hex);
    auto client_msg = orvane::from_hex(msg_hex);
    // A bad line still gets its one answer, so callers can match answers to input lines by
    // position.
    if (!password || !client_msg) {
      std::cout << "error" << std::endl;
      continue;
    }
    // A SPAKE2 context serves a single exchange, so each line needs a new one. Our own name comes
    // first, then the peer's; the client role passes them the other way round.
    bssl::UniquePtr<SPAKE2_CTX> ctx(SPAKE2_CTX_new(spake2_role_bob, kServerName, sizeof(kServerName),
                                                   kClientName, sizeof(kClientName)));
    uint8_t msg[SPAKE2_MAX_MSG_SIZE];
    size_t msg_len = 0;
    uint8_t key[SPAKE2_MAX_KEY_SIZE];
    size_t key_len = 0;
    // The order matters: a context can process the peer's message only after it has generated its
    // own. Processing fails when the client's bytes are not a valid curve point, but a different
    // password goes unnoticed here and simply gives a different key.
    if (!SPAKE2_generate_msg(ctx.get(), msg, &msg_len, sizeof(msg), password->data(), password->size()) ||
        !SPAKE2_process_msg(ctx.get(), key, &key_len, sizeof(key), client_msg->data(), client_msg->size())) {
      std::cout << "error" << std::endl;
      continue;
    }
    std::cout << orvane::to_hex(msg, msg_len) << " " << orvane::to_hex(key, key_len) << std::endl;
  }
  return 0;
}

int run_bench(long rounds) {
  const uint8_t password[] = "benchmark-password-0123456789";
  // One fixed, valid server message to process in every round.
  bssl::UniquePtr<SPAKE2_CTX> server(SPAKE2_CTX_new(spake2_role_bob, kServerName, sizeof(kServerName),
                                                    kClientName, sizeof(kClientName)));
  uint8_t server_msg[SPAKE2_MAX_MSG_SIZE];
  size_t server_len = 0;
  // Made before the clock starts, so the server's work is not part of the measured time.
  SPAKE2_generate_msg(server.get(), server_msg, &server_len, sizeof(server_msg), password, sizeof(password));
  auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < rounds; ++i) {
    // Creating the context is inside the timed loop, because a real exchange needs a new one as
    // well.
    bssl::UniquePtr<SPAKE2_CTX> ctx(SPAKE2_CTX_new(spake2_role_alice, kClientName, sizeof(kClientName),
                                                   kServerName, sizeof(kServerName)));
    uint8_t msg[SPAKE2_MAX_MSG_SIZE];
    size_t msg_len = 0;
    uint8_t key[SPAKE2_MAX_KEY_SIZE];
    size_t key_len = 0;
    if (!SPAKE2_generate_msg(ctx.get(), msg, &msg_len, sizeof(msg), password, sizeof(password)) ||
        !SPAKE2_process_msg(ctx.get(), key, &key_len, sizeof(key), server_msg, server_len)) {
      std::cerr << "spake2 failed\n";
      return 1;
    }
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  // Integer division gives the mean rounded down: 2000 rounds in 300,000,000 ns print 150000.
  std::cout << "ns_per_op " << std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / rounds
            << std::endl;
  return 0;
}

// ---- The phone's side of the exchange ----------------------------------------

struct Options {
  std::string password;
  // Empty for a normal exchange. A name that matches none of the comparisons in serve_connection
  // also runs the normal exchange.
  std::string fault;
  std::string guid = "stand-in-phone-guid";
  std::string address = "127.0.0.1";
  // main keeps a given value within 1 to 600, so the conversion to milliseconds for poll stays
  // within an int (at most 600,000).
  int wait_seconds = 30;
};

// With size 0 the loop is skipped and the result is true, which lets write_packet send a header
// with no payload after it.
bool write_all(SSL* ssl, const uint8_t* data, size_t size) {
  while (size > 0) {
    int n = SSL_write(ssl, data, static_cast<int>(size));
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// False covers a closed connection, a TLS error and the receive timeout that run_serve sets on the
// socket, so callers cannot tell these apart.
bool read_exact(SSL* ssl, uint8_t* data, size_t size) {
  while (size > 0) {
    int n = SSL_read(ssl, data, static_cast<int>(size));
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Header fields may be forced to wrong values by the fault options.
bool write_packet(SSL* ssl, uint8_t version, uint8_t type, uint32_t declared_size,
                  const std::vector<uint8_t>& payload) {
  // The size goes out with its highest byte first: 16385 (0x4001) becomes 00 00 40 01.
  uint8_t header[6] = {version, type, static_cast<uint8_t>(declared_size >> 24),
                       static_cast<uint8_t>(declared_size >> 16), static_cast<uint8_t>(declared_size >> 8),
                       static_cast<uint8_t>(declared_size)};
  // The declared size is not compared with the payload, because the size faults need a header that
  // disagrees with what follows.
  return write_all(ssl, header, sizeof(header)) && write_all(ssl, payload.data(), payload.size());
}

bool read_packet(SSL* ssl, uint8_t expected_type, std::vector<uint8_t>& payload, std::string& why) {
  uint8_t header[6];
  if (!read_exact(ssl, header, sizeof(header))) {
    why = "connection closed while reading a header";
    return false;
  }
  // Each byte is widened before its shift, so a high first byte cannot run into the sign bit of an
  // int.
  uint32_t size = (uint32_t{header[2]} << 24) | (uint32_t{header[3]} << 16) | (uint32_t{header[4]} << 8) | header[5];
  // The size is checked before the payload buffer is allocated, so a header cannot ask for more
  // than 16 KiB: 16384 passes, 16385 is refused. Zero is refused too, so a successful read always
  // gives at least one byte.
  if (header[0] != 1 || header[1] != expected_type || size == 0 || size > 16384) {
    why = "bad header";
    return false;
  }
  payload.resize(size);
  if (!read_exact(ssl, payload.data(), size)) {
    why = "connection closed while reading a payload";
    return false;
  }
  return true;
}

bssl::UniquePtr<EVP_PKEY> make_rsa_key() {
  bssl::UniquePtr<RSA> rsa(RSA_new());
  bssl::UniquePtr<BIGNUM> e(BN_new());
  BN_set_word(e.get(), RSA_F4);
  if (!RSA_generate_key_ex(rsa.get(), 2048, e.get(), nullptr)) return nullptr;
  bssl::UniquePtr<EVP_PKEY> pkey(EVP_PKEY_new());
  // The EVP_PKEY takes over the RSA key, hence release(): keeping it in the UniquePtr as well
  // would free it twice.
  EVP_PKEY_assign_RSA(pkey.get(), rsa.release());
  return pkey;
}

bssl::UniquePtr<X509> make_cert(EVP_PKEY* pkey) {
  bssl::UniquePtr<X509> cert(X509_new());
  // Versions count from zero in the certificate, so 2 means X.509 v3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 365);
  X509_set_pubkey(cert.get(), pkey);
  // This points into the certificate, so the entry added below changes the subject in place, and
  // the name must not be freed here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const uint8_t*>("adb"), -1, -1, 0);
  // The issuer equals the subject, which makes the certificate self-signed. Signing comes last
  // because the signature covers all the fields set above.
  X509_set_issuer_name(cert.get(), name);
  if (!X509_sign(cert.get(), pkey, EVP_sha256())) return nullptr;
  return cert;
}

// Builds one line for the tests to compare, for instance "ec-p256 sig-ecdsa-sha256 dns=NAME", with
// one dns part for each DNS name in the certificate.
std::string describe_client_cert(SSL* ssl) {
  // This call returns a reference of our own, so it has to be released; the get0 calls below only
  // lend their objects.
  bssl::UniquePtr<X509> cert(SSL_get_peer_certificate(ssl));
  if (!cert) return "none";
  std::string out;
  bssl::UniquePtr<EVP_PKEY> key(X509_get_pubkey(cert.get()));
  if (key && EVP_PKEY_id(key.get()) == EVP_PKEY_EC) {
    const EC_KEY* ec = EVP_PKEY_get0_EC_KEY(key.get());
    out += EC_GROUP_get_curve_name(EC_KEY_get0_group(ec)) == NID_X9_62_prime256v1 ? "ec-p256" : "ec-other";
  } else {
    out += "not-ec";
  }
  int nid = X509_get_signature_nid(cert.get());
  out += nid == NID_ecdsa_with_SHA256 ? " sig-ecdsa-sha256" : " sig-other";
  bssl::UniquePtr<GENERAL_NAMES> names(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr)));
  if (names) {
    for (size_t i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
      const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
      // Other kinds of alternative names are left out of the description.
      if (gn->type == GEN_DNS) {
        out += " dns=";
        // ASN.1 strings carry their length, so the text is appended by length and not up to a zero
        // byte.
        out.append(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                   static_cast<size_t>(ASN1_STRING_length(gn->d.dNSName)));
      }
    }
  }
  return out;
}

// The cipher context with one packet counter for each direction, both starting at 0. The peer has
// to count the same way, since a packet opens only with the nonce it was sealed with. The context
// is unset until EVP_AEAD_CTX_init runs. A nonce is the counter with its lowest byte first in
// bytes 0 to 7, then four zero bytes: counter 258 starts 02 01 00.
struct Aead {
  EVP_AEAD_CTX ctx;
  uint64_t enc_counter = 0;
  uint64_t dec_counter = 0;
  static void nonce(uint64_t counter, uint8_t out[12]) {
    std::memset(out, 0, 12);
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(counter >> (8 * i));
  }
};

// The returned 1 travels through serve_connection and run_serve to main and becomes the exit code.
int fail(const std::string& why) {
  std::cout << "result=fail: " << why << std::endl;
  return 1;
}

// Plays the exchange in a fixed order: TLS handshake, SPAKE2 messages, then the sealed peer info
// each way. The phone sends its packet first in both rounds. The caller keeps ownership of fd and
// closes it afterwards.
int serve_connection(int fd, const Options& opt) {
  bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
  // Minimum and maximum are the same, so a client that cannot speak TLS 1.3 fails the handshake.
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  bssl::UniquePtr<EVP_PKEY> pkey = make_rsa_key();
  bssl::UniquePtr<X509> cert = pkey ? make_cert(pkey.get()) : nullptr;
  if (!cert || !SSL_CTX_use_certificate(ctx.get(), cert.get()) || !SSL_CTX_use_PrivateKey(ctx.get(), pkey.get())) {
    return fail("could not build the phone's certificate");
  }
  // Like the phone: a client certificate is required but not checked here;
  // the key exchange proves the peer.
  SSL_CTX_set_custom_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                            [](SSL*, uint8_t*) { return ssl_verify_ok; });
  bssl::UniquePtr<SSL> ssl(SSL_new(ctx.get()));
  SSL_set_fd(ssl.get(), fd);
  if (SSL_accept(ssl.get()) != 1) return fail("TLS handshake failed");
  // Null when the client sent no server name; the line is then printed with an empty value.
  const char* sni = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name);
  std::cout << "sni=" << (sni ? sni : "") << std::endl;
  std::cout << "client_cert=" << describe_client_cert(ssl.get()) << std::endl;

  // Placed after the handshake lines and before any pairing packet, so the PC sees a working TLS
  // connection that ends without a message.
  if (opt.fault == "close-early") return fail("closed early on purpose");

  uint8_t exported[64];
  // Both ends of one TLS session derive the same 64 bytes. Appending them to the password ties the
  // exchange to this connection: someone relaying between two sessions would have different bytes
  // on each side. A 10-character password becomes 74 bytes.
  if (!SSL_export_keying_material(ssl.get(), exported, sizeof(exported), kExportLabel, sizeof(kExportLabel),
                                  nullptr, 0, 0)) {
    return fail("export failed");
  }
  // SPAKE2 messages do not reveal a wrong password. Both sides finish that step with different
  // keys, and the mismatch shows only when the peer info is decrypted.
  std::string pw = opt.fault == "wrong-password" ? opt.password + "x" : opt.password;
  std::vector<uint8_t> password(pw.begin(), pw.end());
  password.insert(password.end(), exported, exported + sizeof(exported));

  bssl::UniquePtr<SPAKE2_CTX> spake(SPAKE2_CTX_new(spake2_role_bob, kServerName, sizeof(kServerName),
                                                   kClientName, sizeof(kClientName)));
  uint8_t msg[SPAKE2_MAX_MSG_SIZE];
  size_t msg_len = 0;
  // Has to run before SPAKE2_process_msg below, on the same context.
  SPAKE2_generate_msg(spake.get(), msg, &msg_len, sizeof(msg), password.data(), password.size());
  std::vector<uint8_t> my_msg(msg, msg + msg_len);

  // From here each fault spoils one aspect of the first packet and leaves the rest valid, so a
  // test sees the PC's reaction to that aspect alone.
  uint8_t version = opt.fault == "bad-version" ? 2 : 1;
  uint8_t type = opt.fault == "bad-type" ? 1 : 0;
  uint32_t declared = static_cast<uint32_t>(my_msg.size());
  if (opt.fault == "size-zero") {
    declared = 0;
    my_msg.clear();
  } else if (opt.fault == "size-too-big") {
    // One more than the largest size read_packet accepts. Only the header is sent.
    declared = 16385;
    my_msg.clear();
  } else if (opt.fault == "size-max") {
    // The largest size a header may declare, with that many bytes really sent: the SPAKE2 message
    // followed by filler. The header is valid; the length is wrong only for a SPAKE2 message.
    my_msg.resize(16384, 0x55);
    declared = 16384;
  } else if (opt.fault == "msg-31" || opt.fault == "msg-33") {
    // Cuts the last byte off the 32-byte message or adds a zero byte. The header declares the
    // changed length, so the packet itself is consistent.
    my_msg.resize(opt.fault == "msg-31" ? 31 : 33, 0);
    declared = static_cast<uint32_t>(my_msg.size());
  } else if (opt.fault == "bad-point") {
    // y = 2 has no matching x on the curve.
    my_msg.assign(32, 0);
    // The encoding stores y with its lowest byte first, so the 2 belongs in byte 0.
    my_msg[0] = 2;
  }
  if (!write_packet(ssl.get(), version, type, declared, my_msg)) return fail("could not send the SPAKE2 message");

  std::vector<uint8_t> their_msg;
  std::string why;
  if (!read_packet(ssl.get(), 0, their_msg, why)) return fail(why);
  uint8_t key[SPAKE2_MAX_KEY_SIZE];
  size_t key_len = 0;
  if (!SPAKE2_process_msg(spake.get(), key, &key_len, sizeof(key), their_msg.data(), their_msg.size())) {
    return fail("SPAKE2 processing failed");
  }

  uint8_t aes_key[16];
  // Shortens the SPAKE2 key to the 16 bytes AES-128 needs. There is no salt; the PC must use the
  // same hash and info text to reach the same key.
  HKDF(aes_key, sizeof(aes_key), EVP_sha256(), key, key_len, nullptr, 0,
       reinterpret_cast<const uint8_t*>(kHkdfInfo), std::strlen(kHkdfInfo));
  Aead aead;
  EVP_AEAD_CTX_init(&aead.ctx, EVP_aead_aes_128_gcm(), aes_key, sizeof(aes_key), EVP_AEAD_DEFAULT_TAG_LENGTH,
                    nullptr);

  // The phone's record: type 1 (device GUID) and the GUID text.
  std::vector<uint8_t> info(kPeerInfoSize, 0);
  info[0] = 1;
  // A longer GUID is cut at 8191 bytes, which keeps the type byte and the record size intact. The
  // zeros already in the buffer end a shorter one.
  std::memcpy(info.data() + 1, opt.guid.data(), std::min(opt.guid.size(), kPeerInfoSize - 1));
  // Shortened before sealing, so the packet still decrypts and only the record's length is wrong.
  if (opt.fault == "short-peer-info") info.resize(100);
  // Room for the authentication tag: 8192 bytes of record and 16 of tag make 8208, which is also
  // the size the header declares.
  std::vector<uint8_t> sealed(info.size() + EVP_AEAD_max_overhead(EVP_aead_aes_128_gcm()));
  size_t sealed_len = 0;
  uint8_t nonce[12];
  Aead::nonce(aead.enc_counter++, nonce);
  EVP_AEAD_CTX_seal(&aead.ctx, sealed.data(), &sealed_len, sealed.size(), nonce, sizeof(nonce), info.data(),
                    info.size(), nullptr, 0);
  sealed.resize(sealed_len);
  if (!write_packet(ssl.get(), 1, 1, static_cast<uint32_t>(sealed.size()), sealed)) {
    return fail("could not send the peer info");
  }

  std::vector<uint8_t> their_sealed;
  if (!read_packet(ssl.get(), 1, their_sealed, why)) return fail(why);
  std::vector<uint8_t> opened(their_sealed.size());
  size_t opened_len = 0;
  Aead::nonce(aead.dec_counter++, nonce);
  // Opening checks the tag, so this is where differing passwords come to light on the phone's
  // side.
  if (!EVP_AEAD_CTX_open(&aead.ctx, opened.data(), &opened_len, opened.size(), nonce, sizeof(nonce),
                         their_sealed.data(), their_sealed.size(), nullptr, 0)) {
    EVP_AEAD_CTX_cleanup(&aead.ctx);
    return fail("could not decrypt the PC's peer info");
  }
  EVP_AEAD_CTX_cleanup(&aead.ctx);
  // The PC's record must have the full size and type 0, where the phone's own has type 1.
  if (opened_len != kPeerInfoSize || opened[0] != 0) return fail("bad PC peer info record");
  // The search for the end stops at the record's end, so a text that fills all 8191 bytes without
  // a zero is still read within bounds.
  std::string client_key(reinterpret_cast<const char*>(opened.data() + 1),
                         strnlen(reinterpret_cast<const char*>(opened.data() + 1), kPeerInfoSize - 1));
  std::cout << "client_key_size=" << client_key.size() << std::endl;
  std::cout << "client_key=" << client_key << std::endl;
  // Wait for the PC to close so it never sees a reset before reading our record.
  uint8_t byte;
  SSL_read(ssl.get(), &byte, 1);
  std::cout << "result=ok" << std::endl;
  return 0;
}

int run_serve(const Options& opt) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the system choose; getsockname below finds out which port it took.
  addr.sin_port = 0;
  if (inet_pton(AF_INET, opt.address.c_str(), &addr.sin_addr) != 1) return fail("bad address");
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(listener, 1) != 0) {
    return fail("could not listen");
  }
  socklen_t len = sizeof(addr);
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  // Printed only once the socket is listening, so a parent that reads this line can connect at
  // once. std::endl flushes it, which matters because output to a pipe is otherwise held back.
  std::cout << "port " << ntohs(addr.sin_port) << std::endl;
  pollfd pfd{listener, POLLIN, 0};
  // poll returns 0 when the time runs out and -1 on an error; both end up here.
  if (poll(&pfd, 1, opt.wait_seconds * 1000) != 1) return fail("nobody connected");
  int fd = accept(listener, nullptr, nullptr);
  close(listener);
  if (fd < 0) return fail("accept failed");
  // A PC that goes silent ends a pending read after 20 seconds instead of hanging the test. The
  // limit holds for each read, not for the whole exchange.
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  int rc = serve_connection(fd, opt);
  close(fd);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::cerr << "usage: pairing_test_phone serve|spake2|bench ...\n";
    return 2;
  }
  if (args[0] == "spake2") return run_spake2_lines();
  if (args[0] == "bench") return run_bench(args.size() > 1 ? std::stol(args[1]) : 2000);
  if (args[0] == "serve") {
    Options opt;
    // Options come in pairs of name and value. A last name without a value is ignored, and so is a
    // pair with an unknown name.
    for (size_t i = 1; i + 1 < args.size(); i += 2) {
      // The wait is held between 1 and 600 seconds; text that is not a number counts as 0 and so
      // becomes 1.
      if (args[i] == "--password") opt.password = args[i + 1];
      else if (args[i] == "--fault") opt.fault = args[i + 1];
      else if (args[i] == "--guid") opt.guid = args[i + 1];
      else if (args[i] == "--address") opt.address = args[i + 1];
      else if (args[i] == "--wait") opt.wait_seconds = std::max(1, std::min(600, std::atoi(args[i + 1].c_str())));
    }
    return run_serve(opt);
  }
  std::cerr << "unknown mode\n";
  return 2;
}
