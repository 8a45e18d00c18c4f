#include "app/qr_pairing/test_phone_runner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace orvane::qr_pairing::testing {

std::string test_phone_path() {
  // Without the variable the executable is looked for in the current directory.
  const char* dir = std::getenv("ORVANE_TEST_TOOLS");
  return std::string(dir ? dir : ".") + "/pairing_test_phone";
}

std::vector<std::string> run_spake2_service(const std::vector<std::string>& lines) {
  std::random_device rd;
  // Two random numbers in the name keep test processes running side by side from sharing a file.
  auto input = std::filesystem::temp_directory_path() /
               ("spake2-input-" + std::to_string(rd()) + "-" + std::to_string(rd()));
  {
    // The stream lives in its own block so that the file is flushed and closed before the child
    // reads it.
    std::ofstream out(input);
    for (const auto& line : lines) out << line << "\n";
  }
  // popen gives a pipe in one direction only, so the input goes through a file.
  std::string cmd = "'" + test_phone_path() + "' spake2 < '" + input.string() + "'";
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) throw std::runtime_error("could not start the stand-in phone");
  std::vector<std::string> answers;
  // Long enough for a whole answer: 64 hex digits of message, a space, 128 of key and the newline
  // make 194 characters.
  char buffer[1024];
  while (fgets(buffer, sizeof(buffer), pipe)) {
    std::string line(buffer);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    answers.push_back(line);
  }
  pclose(pipe);
  std::filesystem::remove(input);
  return answers;
}

StandInPhone::StandInPhone(const std::string& password, const std::string& fault, const std::string& address) {
  // The shell reads this line, so the password must not contain a single quote; fault and address
  // go in unquoted and must be plain words.
  std::string cmd = "'" + test_phone_path() + "' serve --password '" + password + "'";
  if (!fault.empty()) cmd += " --fault " + fault;
  if (!address.empty()) cmd += " --address " + address;
  pipe_ = popen(cmd.c_str(), "r");
  if (!pipe_) throw std::runtime_error("could not start the stand-in phone");
  char buffer[256];
  // Blocks until the phone is listening. Later lines may already sit in this stream's buffer, so
  // finish has to read from the same FILE.
  if (!fgets(buffer, sizeof(buffer), pipe_)) throw std::runtime_error("the stand-in phone printed no port");
  unsigned port = 0;
  if (std::sscanf(buffer, "port %u", &port) != 1) throw std::runtime_error(std::string("bad port line: ") + buffer);
  port_ = static_cast<uint16_t>(port);
}

StandInPhone::~StandInPhone() {
  // Waits for a phone the test did not finish itself; if nobody connected, that lasts until the
  // phone's own wait runs out.
  if (pipe_) finish();
}

std::string StandInPhone::finish() {
  std::string out;
  // A second call returns an empty string and leaves the exit code as it was.
  if (!pipe_) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe_)) > 0) out.append(buffer, n);
  int status = pclose(pipe_);
  pipe_ = nullptr;
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

namespace {

// A socket bound to 127.0.0.1 on a port the system picks.
int bind_loopback(uint16_t& port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    throw std::runtime_error("could not bind a loopback socket");
  }
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

SilentListener::SilentListener() {
  fd_ = bind_loopback(port_);
  // listen is enough: the system completes connections from the queue without any accept call.
  if (listen(fd_, 4) != 0) throw std::runtime_error("could not listen on loopback");
}

SilentListener::~SilentListener() { close(fd_); }

uint16_t closed_loopback_port() {
  uint16_t port = 0;
  close(bind_loopback(port));
  return port;
}

PairingSecrets scan(const std::string& data_url, const std::filesystem::path& folder) {
  const std::string prefix = "data:image/png;base64,";
  EXPECT_EQ(data_url.rfind(prefix, 0), 0u) << data_url;
  std::string b64 = data_url.substr(prefix.size());
  std::vector<uint8_t> png(b64.size());
  int n = EVP_DecodeBlock(png.data(), reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  png.resize(static_cast<size_t>(n));  // trailing fill bytes do not disturb the PNG reader
  auto file = folder / "scanned.png";
  {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  }
  // Needs zbarimg on the machine; if it is missing, the text stays empty and the match below fails
  // the test.
  FILE* pipe = popen(("zbarimg --quiet --raw '" + file.string() + "' 2>/dev/null").c_str(), "r");
  char buffer[256] = {};
  std::string text = fgets(buffer, sizeof(buffer), pipe) ? buffer : "";
  pclose(pipe);
  std::smatch m;
  std::regex form(R"(^WIFI:T:ADB;S:(adbpair[A-Za-z0-9]{10});P:([A-Za-z0-9]{10});;\n?$)");
  EXPECT_TRUE(std::regex_match(text, m, form)) << text;
  // A match has three parts: the whole text, the name and the password.
  return m.size() == 3 ? PairingSecrets{m[1], m[2]} : PairingSecrets{};
}

std::string output_field(const std::string& output, const std::string& name) {
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    // The "=" belongs to the comparison, so "client_key" does not pick up the "client_key_size="
    // line printed before it.
    if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
  }
  return "";
}

}  // namespace orvane::qr_pairing::testing
