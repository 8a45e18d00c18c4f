// The client's pure parts: combined output, the device list, endpoints and the
// command lines.
#include <gtest/gtest.h>

#include "core/adb/adb.h"

namespace orvane::adb {
namespace {

TEST(AdbResult, CombinedOutput) {
  struct Case {
    std::string out, err, combined;
  };
  // The rows cover output on one stream, on both and on neither. A line break inside a stream is
  // kept; only the ends are trimmed.
  const std::vector<Case> cases = {
      {"  \n\t ", "error: device offline\n", "error: device offline"},
      {"connected to 203.0.113.34:5555\r\n", "", "connected to 203.0.113.34:5555"},
      {" out \n", "\n err ", "out\nerr"},
      {"", "", ""},
      {"line one\nline two\n", "warn\n", "line one\nline two\nwarn"},
  };
  for (const auto& c : cases) {
    // The status is 1 in every row, even for the "connected" text, because combined_output does
    // not look at it.
    EXPECT_EQ((AdbResult{c.out, c.err, 1}.combined_output()), c.combined);
  }
}

TEST(ParseDevices, SkipsNoiseAndReadsProperties) {
  // Mixes CRLF and LF endings, both layouts, daemon notes and broken lines in one text, so that a
  // bad line is seen not to disturb its neighbours.
  const std::string text =
      "* daemon not running; starting now at tcp:5037\r\n"
      "* daemon started successfully\r\n"
      "List of devices attached\r\n"
      "\r\n"
      "R58M123ABC             device usb:1-1 product:a51 model:SM_A515F device:a51 transport_id:3\r\n"
      "192.0.2.20:5555\toffline transport_id:4\n"
      "lonely-serial\n"
      "   \n"
      "emulator-5556 unauthorized noise model: model:Pixel_7 \n";
  auto devices = parse_devices(text);
  // Three of the lines name a serial and a state. "lonely-serial" has no state, and the line of
  // spaces is empty once trimmed.
  ASSERT_EQ(devices.size(), 3u);

  EXPECT_EQ(devices[0].serial, "R58M123ABC");
  EXPECT_EQ(devices[0].state, "device");
  // The five are usb, product, model, device and transport_id. The "device" key is a property and
  // separate from the state of the same name.
  EXPECT_EQ(devices[0].properties.size(), 5u);
  EXPECT_EQ(devices[0].properties.at("usb"), "1-1");
  EXPECT_EQ(devices[0].model(), "SM_A515F");
  EXPECT_EQ(devices[0].product(), "a51");

  // This line has a tab, so the serial ends there and the rest is split into words as in the long
  // form.
  EXPECT_EQ(devices[1].serial, "192.0.2.20:5555");
  EXPECT_EQ(devices[1].state, "offline");
  EXPECT_EQ(devices[1].model(), std::nullopt);

  // A later equal key wins; an empty value is kept; words without ":" are ignored.
  EXPECT_EQ(devices[2].state, "unauthorized");
  // Three words follow the state: "noise" has no colon and is skipped, "model:" stores an empty
  // value, and "model:Pixel_7" replaces it under the same key.
  EXPECT_EQ(devices[2].properties.size(), 1u);
  EXPECT_EQ(devices[2].model(), "Pixel_7");
}

TEST(ParseDevices, FourPropertiesAndEmptyValue) {
  auto devices = parse_devices("List of devices attached\nabc device a:1 b: c:x:y d:4\n");
  ASSERT_EQ(devices.size(), 1u);
  // Only the first colon separates, so "c:x:y" keeps "x:y" as its value, and "b:" is stored with
  // an empty one instead of being dropped.
  const std::map<std::string, std::string> expected = {{"a", "1"}, {"b", ""}, {"c", "x:y"}, {"d", "4"}};
  EXPECT_EQ(devices[0].properties, expected);
  EXPECT_TRUE(parse_devices("").empty());
  EXPECT_TRUE(parse_devices("List of devices attached\n\n").empty());
}

// Covers the short form, where splitting at spaces would cut an mDNS name in two and take
// "(2)._adb-tls-connect._tcp" for the state.
TEST(ParseDevices, ATabEndsASerialThatHoldsSpaces) {
  const std::string text =
      "List of devices attached\n"
      "adb-R58M123-Xyz1._adb-tls-connect._tcp\toffline\n"
      "adb-R58M123-Xyz1 (2)._adb-tls-connect._tcp\tdevice\n"
      "127.0.0.1:5555\tdevice\n"
      "emulator-5556\toffline\n"
      "R5CT\tdevice product:x\n"
      "lonely\n"
      "\t\n\n";
  auto devices = parse_devices(text);
  // Five of the lines count. "lonely" has neither a tab nor a state, and the line with just a tab
  // is blank after trimming.
  ASSERT_EQ(devices.size(), 5u);
  EXPECT_EQ(devices[1].serial, "adb-R58M123-Xyz1 (2)._adb-tls-connect._tcp");
  EXPECT_EQ(devices[1].state, "device");
  EXPECT_EQ(devices[4].product(), "x");
  // The two offline transports are missing and the others keep their listed order.
  EXPECT_EQ(ready_serials(text), (std::vector<std::string>{"adb-R58M123-Xyz1 (2)._adb-tls-connect._tcp",
                                                           "127.0.0.1:5555", "R5CT"}));
  EXPECT_TRUE(ready_serials("* daemon started successfully\n").empty());
}

TEST(AdbEndpoint, ParseAndDisplay) {
  // A row with an error text expects a refusal and can leave out the remaining members, which is
  // why those have defaults.
  struct Case {
    std::string in;
    std::string error;    // empty: parses
    std::string host = "";
    uint16_t port = 0;
    std::string display = "";
  };
  const std::string ipv6 = "IPv6 endpoints must use [address]:port";
  const std::string host = "host is empty or contains whitespace";
  const std::string port = "port must be between 1 and 65535";
  // The ports probe both ends of the range: 1 and 65535 pass, 0 and 65536 do not. "[::1]:5555:1"
  // fails on its port, since everything after "]:" is port text. The bytes C2 A0 are a no-break
  // space, and that literal is split in two because the hex escape would otherwise take in the
  // "b".
  const std::vector<Case> cases = {
      {"192.0.2.20:5555", "", "192.0.2.20", 5555, "192.0.2.20:5555"},
      {"  phone.local:40449 \n", "", "phone.local", 40449, "phone.local:40449"},
      {"[fe80::1%wlan0]:37000", "", "fe80::1%wlan0", 37000, "[fe80::1%wlan0]:37000"},
      {"[::1]:+5555", "", "::1", 5555, "[::1]:5555"},
      {"h:65535", "", "h", 65535, "h:65535"},
      {"h:1", "", "h", 1, "h:1"},
      {"", "endpoint is required"},
      {" \t ", "endpoint is required"},
      {"192.0.2.20", "endpoint must use host:port"},
      {"fe80::1:5555", ipv6},
      {"[fe80::1]5555", ipv6},
      {"[fe80::1", ipv6},
      {"[fe80::1]", ipv6},
      {"[[]:37000", ipv6},  // found by fuzzing: its display form "[:37000" did not read back
      {"[a[b]:5555", ipv6},
      {"[]:5555", host},
      {":5555", host},
      {"my phone:5555", host},
      {"[a b]:5555", host},
      {"a\xC2\xA0" "b:5555", host},
      {"h:0", port},
      {"h:70000", port},
      {"h:65536", port},
      {"h:", port},
      {"h:+", port},
      {"h:-1", port},
      {"h:55 55", port},
      {"[::1]:", port},
      {"[::1]:5555:1", port},
      {"h:99999999999999999999", port},
  };
  for (const auto& c : cases) {
    auto r = AdbEndpoint::parse(c.in);
    if (!c.error.empty()) {
      // The "<ok>" text makes a wrongly accepted input show up as a plain mismatch, and error() is
      // read only when there is an error.
      EXPECT_EQ(r.ok() ? "<ok>" : r.error(), c.error) << c.in;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error();
    EXPECT_EQ(r->host, c.host) << c.in;
    EXPECT_EQ(r->port, c.port) << c.in;
    // The display form is normalised and need not equal the input: "[::1]:+5555" comes back as
    // "[::1]:5555", and outer spaces are gone.
    EXPECT_EQ(r->text(), c.display) << c.in;
    // The display form parses back to the same endpoint.
    EXPECT_EQ(AdbEndpoint::parse(r->text()).value(), *r) << c.in;
  }
}

// Pins the exact words and their order, since adb receives these lists as they are. The extra
// parentheses around each expected list keep the preprocessor from splitting the macro's arguments
// at the commas inside the braces.
TEST(AdbArgs, CommandLines) {
  using V = std::vector<std::string>;
  EXPECT_EQ(adb_args::devices(), (V{"devices"}));
  EXPECT_EQ(adb_args::devices_long(), (V{"devices", "-l"}));
  EXPECT_EQ(adb_args::mdns_services(), (V{"mdns", "services"}));
  EXPECT_EQ(adb_args::pair("203.0.113.34:37000", "123456"), (V{"pair", "203.0.113.34:37000", "123456"}));
  EXPECT_EQ(adb_args::connect("203.0.113.34:5555"), (V{"connect", "203.0.113.34:5555"}));
  EXPECT_EQ(adb_args::disconnect("203.0.113.34:5555"), (V{"disconnect", "203.0.113.34:5555"}));
  EXPECT_EQ(adb_args::kill_server(), (V{"kill-server"}));
  EXPECT_EQ(adb_args::start_server(), (V{"start-server"}));
  EXPECT_EQ(adb_args::keygen("/k/adbkey"), (V{"keygen", "/k/adbkey"}));
  EXPECT_EQ(adb_args::shell("S1", "wm size"), (V{"-s", "S1", "shell", "wm size"}));
  // The assignment, the spaces and the redirection all stay in one element, so nothing on the host
  // side interprets them.
  EXPECT_EQ(adb_args::exec_out("S1", "CLASSPATH=/x app_process / a.B 2>/dev/null"),
            (V{"-s", "S1", "exec-out", "sh", "-c", "CLASSPATH=/x app_process / a.B 2>/dev/null"}));
  EXPECT_EQ(adb_args::push("S1", "/l/f", "/data/local/tmp/f"),
            (V{"-s", "S1", "push", "/l/f", "/data/local/tmp/f"}));
  EXPECT_EQ(adb_args::reboot("S1"), (V{"-s", "S1", "reboot"}));
  EXPECT_EQ(adb_args::bugreport("S1", "/o/b.zip"), (V{"-s", "S1", "bugreport", "/o/b.zip"}));
  // The socket name is given bare, and the "localabstract:" prefix is added by the builder.
  EXPECT_EQ(adb_args::forward("S1", "orvane_video_ab"),
            (V{"-s", "S1", "forward", "tcp:0", "localabstract:orvane_video_ab"}));
  // The argument's type picks the overload: a number gets the "tcp:" prefix, while the text passed
  // below must already carry it. Both give the same list.
  EXPECT_EQ(adb_args::forward_remove("S1", uint16_t{40123}),
            (V{"-s", "S1", "forward", "--remove", "tcp:40123"}));
  EXPECT_EQ(adb_args::forward_remove("S1", std::string_view("tcp:40123")),
            (V{"-s", "S1", "forward", "--remove", "tcp:40123"}));
  // The filters come after the fixed options, in the order given.
  EXPECT_EQ(adb_args::logcat("S1", {"OrvaneVideo:V", "*:S"}),
            (V{"-s", "S1", "logcat", "-v", "epoch", "-T", "1", "OrvaneVideo:V", "*:S"}));
}

}  // namespace
}  // namespace orvane::adb
