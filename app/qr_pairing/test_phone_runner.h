// Test side of the stand-in phone: runs the BoringSSL executable as a child
// process and reads what it prints.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/qr_pairing/qr_code.h"

namespace orvane::qr_pairing::testing {

std::string test_phone_path();

// Feeds the lines to "pairing_test_phone spake2" and returns its answer lines.
std::vector<std::string> run_spake2_service(const std::vector<std::string>& lines);

// One stand-in phone serving one pairing exchange on 127.0.0.1.
class StandInPhone {
 public:
  StandInPhone(const std::string& password, const std::string& fault = "", const std::string& address = "");
  ~StandInPhone();
  StandInPhone(const StandInPhone&) = delete;
  StandInPhone& operator=(const StandInPhone&) = delete;

  uint16_t port() const { return port_; }
  // Waits for the phone to end; its printed lines after the port line.
  std::string finish();
  int exit_code() const { return exit_code_; }

 private:
  FILE* pipe_ = nullptr;
  uint16_t port_ = 0;
  int exit_code_ = -1;
};

// A loopback listener that accepts connections (through the backlog) and never
// says anything: a peer that goes silent.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A loopback port that nobody listens on (bound, then released).
uint16_t closed_loopback_port();

// Reads the instance name and password back out of a QR image (a PNG data
// URL), as the phone's camera does; the image is written into `folder`.
PairingSecrets scan(const std::string& data_url, const std::filesystem::path& folder);

// The value of "name=" in the stand-in's output, or "" when absent.
std::string output_field(const std::string& output, const std::string& name);

}  // namespace orvane::qr_pairing::testing
