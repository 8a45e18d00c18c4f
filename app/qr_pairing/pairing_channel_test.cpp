/*
 * Tests the pairing exchange over loopback against a StandInPhone, and the header, cipher, record
 * and key file functions on their own. pair_with connects, runs run_pairing_exchange and gathers
 * the status, the progress lines and the phone's output in an Outcome for the tests to compare.
 * The timeout and refused connection tests call the platform layer themselves. Error texts are
 * mostly compared word for word, so rewording one in the code means changing it here too.
 */
#include "app/qr_pairing/pairing_channel.h"

#include <gtest/gtest.h>

#include "app/qr_pairing/test_phone_runner.h"
#include "tests/support/temp_home.h"

namespace orvane::qr_pairing {
namespace {

using testing::output_field;
using testing::StandInPhone;

const std::string kPassword = "Ab3dE6gH9k";
const std::string kPublicKey = "QAAAAHNvbWUta2V5LWJ5dGVz user@orvane-test";

struct Outcome {
  Status status;
  std::vector<std::string> log;
  // Stays empty when the connection could not be made, since pair_with then returns early.
  std::string phone_output;
};

Outcome pair_with(StandInPhone& phone, const std::string& password, const std::string& public_key,
                  std::chrono::milliseconds read_timeout = std::chrono::seconds(10)) {
  Outcome out;
  auto sock = platform::connect_ipv4("127.0.0.1", phone.port(), 10000);
  if (!sock) {
    out.status = sock.err();
    return out;
  }
  // EXPECT and not ASSERT, because gtest's fatal checks work only in functions that return void.
  EXPECT_TRUE(configure_pairing_socket(*sock, static_cast<uint32_t>(read_timeout.count())).ok());
  PairingExchange exchange;
  exchange.socket = &*sock;
  exchange.password = password;
  // Hands over the given text directly, so these runs do not depend on an adbkey.pub on the
  // machine.
  exchange.read_public_key = [&] { return Result<std::string>(public_key); };
  exchange.log = [&](const std::string& line) { out.log.push_back(line); };
  out.status = run_pairing_exchange(exchange);
  // Closed before finish(), so that a phone still reading after a failed exchange sees the stream
  // end.
  sock->close();
  out.phone_output = phone.finish();
  return out;
}

TEST(PairingChannel, CompletesAgainstTheStandInPhone) {
  StandInPhone phone(kPassword);
  auto out = pair_with(phone, kPassword, kPublicKey);
  ASSERT_TRUE(out.status.ok()) << out.status.error() << "\n" << out.phone_output;
  EXPECT_EQ(phone.exit_code(), 0) << out.phone_output;
  // The phone saw our name, our certificate and our key.
  EXPECT_EQ(output_field(out.phone_output, "sni"), "adb-pairing");
  EXPECT_EQ(output_field(out.phone_output, "client_cert"), "ec-p256 sig-ecdsa-sha256 dns=adb-pairing");
  EXPECT_EQ(output_field(out.phone_output, "client_key"), kPublicKey);
  // Fatal, because the lines below index the log and would run past a shorter one.
  ASSERT_EQ(out.log.size(), 5u);
  // The client sets no protocol version, so this expects the defaults of both sides to settle on
  // TLS 1.3.
  EXPECT_EQ(out.log[0], "TLS handshake completed (version TLSv1.3)");
  EXPECT_EQ(out.log[1], "sent our SPAKE2 message");
  EXPECT_EQ(out.log[2], "received peer SPAKE2 message (32 bytes)");
  EXPECT_EQ(out.log[3], "sent our encrypted peer info (public key)");
  EXPECT_EQ(out.log[4], "decrypted peer info from phone");
}

TEST(PairingChannel, EachPhoneFaultGivesItsText) {
  struct Case {
    std::string fault;
    std::string text;
  };
  // The faults reach different stages. Version, type and size are refused in parse_packet_header
  // on the phone's first packet, the message cases at the 32-byte check or in SPAKE2, the password
  // at the tag check, and the short record after decryption. 16385 is one above kMaxPayload; 31
  // and 33 lie on either side of the one accepted length.
  const std::vector<Case> cases = {
      {"wrong-password", "failed to decrypt peer info (wrong password or corrupted data)"},
      {"bad-version", "unsupported pairing packet version 2"},
      {"bad-type", "unexpected pairing packet type (expected 0, got 1)"},
      {"size-zero", "pairing packet payload size out of range: 0"},
      {"size-too-big", "pairing packet payload size out of range: 16385"},
      // 16384 is a valid size; it fails only as a SPAKE2 message.
      {"size-max", "peer's SPAKE2 message had an unexpected size"},
      {"msg-31", "peer's SPAKE2 message had an unexpected size"},
      {"msg-33", "peer's SPAKE2 message had an unexpected size"},
      {"bad-point", "peer's SPAKE2 point is not on the curve"},
      {"short-peer-info", "peer info had an unexpected size after decryption"},
  };
  for (const auto& c : cases) {
    StandInPhone phone(kPassword, c.fault);
    auto out = pair_with(phone, kPassword, kPublicKey);
    // Fatal, because a status without an error has no text to compare; the fault's name tells
    // which case it was.
    ASSERT_FALSE(out.status.ok()) << c.fault;
    EXPECT_EQ(out.status.error(), c.text) << c.fault;
  }
}

TEST(PairingChannel, WrongPasswordOnOurSideFailsAtDecryption) {
  StandInPhone phone(kPassword);
  // Only the first two letters differ from kPassword. Both sides still finish SPAKE2, but with
  // different keys, so the tag check is the first step to notice.
  auto out = pair_with(phone, "Zz3dE6gH9k", kPublicKey);
  ASSERT_FALSE(out.status.ok());
  EXPECT_EQ(out.status.error(), "failed to decrypt peer info (wrong password or corrupted data)");
  // The phone cannot read our record either.
  EXPECT_NE(phone.exit_code(), 0);
}

TEST(PairingChannel, PhoneClosingEarlyIsAReadError) {
  StandInPhone phone(kPassword, "close-early");
  auto out = pair_with(phone, kPassword, kPublicKey);
  ASSERT_FALSE(out.status.ok());
  const std::string& e = out.status.error();
  // The text depends on timing: the phone may be gone before our write or only before our read, so
  // end of stream, reset and broken pipe all count.
  EXPECT_TRUE(e == "connection closed by the phone" || e == "Connection reset by peer" || e == "Broken pipe") << e;
}

// The type byte and 8191 characters fill the 8192-byte record exactly; one more character and
// build_peer_info refuses before a record is sent.
TEST(PairingChannel, PublicKeyOf8191BytesFitsAnd8192DoesNot) {
  {
    StandInPhone phone(kPassword);
    auto out = pair_with(phone, kPassword, std::string(8191, 'k'));
    ASSERT_TRUE(out.status.ok()) << out.status.error();
    EXPECT_EQ(output_field(out.phone_output, "client_key_size"), "8191");
  }
  {
    StandInPhone phone(kPassword);
    auto out = pair_with(phone, kPassword, std::string(8192, 'k'));
    ASSERT_FALSE(out.status.ok());
    EXPECT_EQ(out.status.error(), "local adb public key is unexpectedly large");
  }
}

TEST(PairingChannel, SilentPeerHitsTheReadTimeout) {
  testing::SilentListener silent;
  auto sock = platform::connect_ipv4("127.0.0.1", silent.port(), 5000);
  ASSERT_TRUE(sock.ok()) << sock.error();
  ASSERT_TRUE(configure_pairing_socket(*sock, 300).ok());
  PairingExchange exchange;
  exchange.socket = &*sock;
  exchange.password = kPassword;
  exchange.read_public_key = [] { return Result<std::string>(kPublicKey); };
  auto status = run_pairing_exchange(exchange);
  ASSERT_FALSE(status.ok());
  // The text grows in three steps: the platform's "timed out" after 300 ms, "read" put in front by
  // bio_read, and the handshake prefix from run_pairing_exchange.
  EXPECT_EQ(status.error(), "TLS handshake failed: read timed out");
}

TEST(PairingChannel, ConnectToAClosedPortFails) {
  auto sock = platform::connect_ipv4("127.0.0.1", testing::closed_loopback_port(), 5000);
  // The refusal comes from the platform layer, before pairing code is involved.
  ASSERT_FALSE(sock.ok());
  EXPECT_EQ(sock.error(), "Connection refused");
}

TEST(PacketHeader, SizesFromOneToTheLimitAreAccepted) {
  using Header = std::array<uint8_t, kPacketHeaderSize>;
  EXPECT_EQ(parse_packet_header(Header{1, kPacketSpake2, 0, 0, 0, 1}, kPacketSpake2).value(), 1u);
  // 0x40 in the second-lowest size byte is 64 * 256 = 16384, exactly the limit.
  EXPECT_EQ(parse_packet_header(Header{1, kPacketPeerInfo, 0, 0, 0x40, 0}, kPacketPeerInfo).value(), kMaxPayload);
  // All bits set must read as 4294967295; a signed size would come out as -1 and print
  // differently.
  EXPECT_EQ(parse_packet_header(Header{1, kPacketPeerInfo, 0xFF, 0xFF, 0xFF, 0xFF}, kPacketPeerInfo).error(),
            "pairing packet payload size out of range: 4294967295");
}

TEST(Aead, CountersGiveNoncesZeroThenOne) {
  // The thirteen key bytes not listed are zero, and the receivers below use the same key.
  AeadCipher sender{AesKey{1, 2, 3}, 0, 0};
  std::vector<uint8_t> record(kPeerInfoSize, 7);
  auto first = aead_encrypt(sender, record);
  auto second = aead_encrypt(sender, record);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->size(), kPeerInfoSize + 16);
  EXPECT_NE(*first, *second);  // a different nonce for the same plaintext
  EXPECT_EQ(sender.encrypt_counter, 2u);

  AeadCipher receiver{AesKey{1, 2, 3}, 0, 0};
  // The second message was sealed under counter 1. The refusal must leave the receiver at 0, or
  // the in-order decryption that follows would fail.
  EXPECT_FALSE(aead_decrypt(receiver, *second).ok());  // counter 0 does not open the second
  EXPECT_EQ(receiver.decrypt_counter, 0u);
  auto a = aead_decrypt(receiver, *first);
  auto b = aead_decrypt(receiver, *second);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, record);
  EXPECT_EQ(*b, record);

  auto tampered = *first;
  // One flipped ciphertext bit must break the tag. The fresh receiver starts at counter 0, which
  // fits `first`, so the change is the only reason to fail.
  tampered[100] ^= 1;
  AeadCipher fresh{AesKey{1, 2, 3}, 0, 0};
  EXPECT_FALSE(aead_decrypt(fresh, tampered).ok());
}

TEST(PeerInfo, RecordLayout) {
  auto record = build_peer_info("key text");
  ASSERT_TRUE(record.ok());
  ASSERT_EQ(record->size(), kPeerInfoSize);
  EXPECT_EQ((*record)[0], 0);
  // The eight characters take bytes 1 to 8, so the padding has to start at byte 9.
  EXPECT_EQ(std::string(record->begin() + 1, record->begin() + 9), "key text");
  EXPECT_TRUE(std::all_of(record->begin() + 9, record->end(), [](uint8_t b) { return b == 0; }));
}

TEST(OwnPublicKey, ReadsTrimsAndExplainsFailures) {
  orvane::testing::TempHome home;
  EXPECT_EQ(read_own_adb_pubkey(std::nullopt).error(), "could not determine the user's home directory");
  auto missing = read_own_adb_pubkey(home.home());
  ASSERT_FALSE(missing.ok());
  auto path = (home.home() / ".android" / "adbkey.pub").string();
  // The middle part is the system's text for ENOENT, which shows that errno survived until the
  // message was built.
  EXPECT_EQ(missing.error(), "could not read " + path +
                                 ": No such file or directory. Make sure adb is installed (it generates this "
                                 "key), then try again.");
  // White space of several kinds stands at both ends, while the space inside the key text must
  // survive the trimming.
  orvane::testing::write_file(home.home() / ".android" / "adbkey.pub", "\n  QAAAAkey user@host \r\n\t");
  auto key = read_own_adb_pubkey(home.home());
  ASSERT_TRUE(key.ok()) << key.error();
  EXPECT_EQ(*key, "QAAAAkey user@host");
  // Without an argument: the user's home folder (TempHome sets it).
  auto from_home = read_own_adb_pubkey();
  ASSERT_TRUE(from_home.ok()) << from_home.error();
  EXPECT_EQ(*from_home, "QAAAAkey user@host");
}

}  // namespace
}  // namespace orvane::qr_pairing
