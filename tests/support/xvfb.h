// A private X display for tests: Xvfb picks a free display number itself and
// names it only once it accepts clients (-displayfd), so tests running side by
// side never share or race for a display.
#pragma once

#include <string>

#include "platform/process.h"

namespace orvane::testing {

class Xvfb {
 public:
  // Starts a server with one screen of the given size ("1280x1000x24").
  explicit Xvfb(const std::string& screen = "1280x1000x24");
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N", or empty when the server did not start.
  const std::string& display() const { return display_; }

 private:
  platform::Child server_;
  std::string display_;
};

}  // namespace orvane::testing
