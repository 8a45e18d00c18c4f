// The platform tools fetch against a stand-in SDK repository on loopback: the
// manifest, the archive, every way a fetch can go wrong, and that a failed
// fetch leaves the old platform-tools folder exactly as it was.
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/platform_tools/platform_tools.h"
#include "app/platform_tools/xml.h"
#include "platform/http.h"
#include "platform/net.h"
#include "tests/support/temp_home.h"

namespace orvane::platform_tools {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempHome;
using testing::write_file;

// ---- a zip archive made here ----

void put16(std::string& s, uint32_t v) {
  // Low byte first, as zip stores its numbers: 0x0102 becomes 02 01.
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
// The low half goes first for the same reason, so 0x04034b50 becomes the bytes 50 4B 03 04.
void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

// An entry as the test wants it read back: bytes is the plain content, and deflate chooses whether
// make_zip compresses it or stores it as it is.
struct ZipEntry {
  std::string name;
  std::string bytes;
  bool deflate = true;
};

// Negative window bits give a raw deflate stream without the zlib header and trailer, which is the
// form zip entries hold.
std::string deflated(const std::string& in) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // Sized for the worst case with some spare room, so a single deflate call with Z_FINISH can take
  // the whole input. The string is cut to the real length afterwards.
  std::string out(compressBound(static_cast<uLong>(in.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Builds the archive in two strings: body takes each local header with its data, directory takes
// the matching central entry. They are joined at the end and closed by the end record.
std::string make_zip(const std::vector<ZipEntry>& entries) {
  std::string body, directory;
  for (const auto& e : entries) {
    const std::string data = e.deflate ? deflated(e.bytes) : e.bytes;
    // The CRC is taken over the plain bytes, not the compressed ones, since a reader checks it
    // after unpacking.
    const uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.bytes.data()), static_cast<uInt>(e.bytes.size())));
    // Taken before the header is written, so it points at the header itself. The first entry is at
    // 0, the second at 30 header bytes plus the first name and its data.
    const uint32_t offset = static_cast<uint32_t>(body.size());
    // Method 8 is deflate and 0 is stored. The flags are 0, so the sizes stand in this header and
    // not in a descriptor behind the data.
    put32(body, 0x04034b50); put16(body, 20); put16(body, 0); put16(body, e.deflate ? 8 : 0);
    put32(body, 0); put32(body, crc); put32(body, static_cast<uint32_t>(data.size()));
    put32(body, static_cast<uint32_t>(e.bytes.size())); put16(body, static_cast<uint32_t>(e.name.size())); put16(body, 0);
    body += e.name + data;
    // The central entry repeats method, CRC and sizes, and ends with the offset of the local
    // header. The extra field, comment and attributes are left at zero.
    put32(directory, 0x02014b50); put16(directory, 20); put16(directory, 20); put16(directory, 0);
    put16(directory, e.deflate ? 8 : 0); put32(directory, 0); put32(directory, crc);
    put32(directory, static_cast<uint32_t>(data.size())); put32(directory, static_cast<uint32_t>(e.bytes.size()));
    put16(directory, static_cast<uint32_t>(e.name.size())); put16(directory, 0); put16(directory, 0);
    put16(directory, 0); put16(directory, 0); put32(directory, 0); put32(directory, offset);
    directory += e.name;
  }
  std::string zip = body + directory;
  // The end record holds the entry count twice, for this disk and in total, then the directory's
  // length and its start, which is where body ends.
  put32(zip, 0x06054b50); put16(zip, 0); put16(zip, 0);
  put16(zip, static_cast<uint32_t>(entries.size())); put16(zip, static_cast<uint32_t>(entries.size()));
  put32(zip, static_cast<uint32_t>(directory.size())); put32(zip, static_cast<uint32_t>(body.size()));
  put16(zip, 0);
  return zip;
}

const std::string kAdb(200000, 'A');  // compresses well, spans many reads
const std::string kWinApi = "AdbWinApi.dll bytes";
const std::string kWinUsbApi = "AdbWinUsbApi.dll bytes";

// Mixes deflated and stored entries so that both ways of reading are used, and adds fastboot.exe,
// which is not in kToolFiles and must be left out.
std::string tools_zip() {
  return make_zip({{"platform-tools/adb.exe", kAdb, true},
                   {"platform-tools/AdbWinApi.dll", kWinApi, false},
                   {"platform-tools/fastboot.exe", "not taken", true},
                   {"platform-tools/AdbWinUsbApi.dll", kWinUsbApi, true}});
}

// Written as it stands in XML. The parsed text has a plain & in place of the entity, so expected
// values and hashes use that form.
const std::string kLicense = "Terms and Conditions\n\nThis is the Android Software Development Kit License &amp; more.";

// A repository2 manifest as Google publishes it, trimmed: two stable
// platform-tools packages, a newer preview one, and an add-on package.
std::string manifest(const std::string& sha1, uint64_t size, const std::string& url = "platform-tools_r35.0.2-win.zip",
                     const std::string& license_ref = "android-sdk-license") {
  // Each package tests one choice. 34.0.5 comes first and has a checksum without a type; 35.0.2
  // lists a Linux archive ahead of the Windows one; 36.0.0 would win on its number but is in
  // channel-1; the build-tools package has another path. Only the Windows archive of 35.0.2 takes
  // the arguments.
  return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<!-- stand-in -->
<sdk:sdk-repository xmlns:sdk="http://schemas.android.com/sdk/android/repo/repository2/01"
    xmlns:common="http://schemas.android.com/repository/android/common/01"
    xmlns:generic="http://schemas.android.com/repository/android/generic/01"
    xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
  <license id="android-sdk-license" type="text">)" + kLicense + R"(</license>
  <license id="android-sdk-preview-license" type="text">Preview terms</license>
  <channel id="channel-0">stable</channel>
  <channel id="channel-1">beta</channel>
  <remotePackage path="platform-tools">
    <type-details xsi:type="generic:genericDetailsType"/>
    <revision><major>34</major><minor>0</minor><micro>5</micro></revision>
    <display-name>Android SDK Platform-Tools</display-name>
    <uses-license ref="android-sdk-license"/>
    <channelRef ref="channel-0"/>
    <archives>
      <archive><complete><size>1</size><checksum>0000000000000000000000000000000000000000</checksum>
        <url>platform-tools_r34.0.5-win.zip</url></complete><host-os>windows</host-os></archive>
    </archives>
  </remotePackage>
  <remotePackage path="platform-tools">
    <type-details xsi:type="generic:genericDetailsType"/>
    <revision><major>35</major><minor>0</minor><micro>2</micro></revision>
    <display-name>Android SDK Platform-Tools</display-name>
    <uses-license ref=")" + license_ref + R"("/>
    <channelRef ref="channel-0"/>
    <archives>
      <archive><complete><size>123</size><checksum type="sha1">1111111111111111111111111111111111111111</checksum>
        <url>platform-tools_r35.0.2-linux.zip</url></complete><host-os>linux</host-os></archive>
      <archive><complete><size>)" + std::to_string(size) + R"(</size><checksum type="sha1">)" + sha1 + R"(</checksum>
        <url>)" + url + R"(</url></complete><host-os>windows</host-os></archive>
    </archives>
  </remotePackage>
  <remotePackage path="platform-tools">
    <revision><major>36</major><minor>0</minor><micro>0</micro><preview>1</preview></revision>
    <uses-license ref="android-sdk-preview-license"/>
    <channelRef ref="channel-1"/>
    <archives><archive><complete><size>9</size><checksum>2222222222222222222222222222222222222222</checksum>
      <url>preview-win.zip</url></complete><host-os>windows</host-os></archive></archives>
  </remotePackage>
  <remotePackage path="build-tools;35.0.0">
    <revision><major>35</major></revision>
    <uses-license ref="android-sdk-license"/>
    <archives><archive><complete><size>9</size><checksum>3333333333333333333333333333333333333333</checksum>
      <url>build-tools-win.zip</url></complete><host-os>windows</host-os></archive></archives>
  </remotePackage>
</sdk:sdk-repository>
)";
}

// ---- the stand-in repository ----

struct Route {
  std::string body;
  // The answer's reason text knows two cases: 200 is OK and any other status is Not Found.
  int status = 200;
  std::size_t cut_after = std::string::npos;  // announce the whole body, send this much, close
};

// A small HTTP server on loopback with one thread that answers one connection at a time. Tests
// change routes_ and read requested_ while it runs, so both are behind mutex_. The destructor
// stops the thread before the members go away.
class StandinRepository {
 public:
  StandinRepository() {
    // Port 0 lets the system choose a free port, so runs side by side do not collide. The chosen
    // one is read back for url().
    auto listener = platform::listen_loopback(0);
    EXPECT_TRUE(listener.ok());
    listener_ = std::move(*listener);
    port_ = *platform::local_port(listener_);
    // Started in the constructor's body, when the members are all constructed, including mutex_
    // and routes_, which are declared after thread_.
    thread_ = std::thread([this] { serve(); });
  }
  ~StandinRepository() {
    // The flag has to be set before the connection below. If serve() is waiting in accept, that
    // connection wakes it and it finds the flag. The other way round it could go back to waiting,
    // and join would hang.
    stopping_ = true;
    (void)platform::connect_loopback(port_);
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  void route(const std::string& path, Route r) {
    std::lock_guard lock(mutex_);
    // Replaces an earlier answer for the same path, which is how a test brings a fault into a
    // running server.
    routes_[path] = std::move(r);
  }
  std::vector<std::string> requested() {
    std::lock_guard lock(mutex_);
    // Answers a copy, so the caller can walk through it while further requests come in.
    return requested_;
  }

 private:
  void serve() {
    while (!stopping_) {
      auto accepted = platform::accept_pending(listener_);
      // The flag is read again after accept, so the destructor's wake-up connection is dropped and
      // not served as a request.
      if (!accepted || !*accepted || stopping_) continue;
      platform::Socket s = std::move(**accepted);
      std::string head;
      char c;
      // Reads byte by byte up to the blank line that ends a request head. The 8192 limit ends the
      // loop for a client that never sends one.
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
        auto n = platform::read_some(s, &c, 1);
        if (!n || *n == 0) break;
        head += c;
      }
      const auto sp = head.find(' ');
      // Takes what stands between the first two spaces. In \"GET /a.zip HTTP/1.1\" they are at 3
      // and 10, so 6 characters from position 4 give \"/a.zip\". An empty head gives an empty path
      // and so a 404.
      const std::string path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
      Route r;
      {
        // The lock covers only the lookup. The route is copied out, so a slow send does not block
        // route() or requested().
        std::lock_guard lock(mutex_);
        requested_.push_back(path);
        auto it = routes_.find(path);
        r = it == routes_.end() ? Route{"no such file", 404} : it->second;
      }
      // The length announced is that of the whole body even when cut_after sends less, so the
      // client can tell that bytes are missing.
      const std::string answer = "HTTP/1.1 " + std::to_string(r.status) + (r.status == 200 ? " OK" : " Not Found") +
                                 "\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n";
      // With cut_after at its default npos, substr gives the whole body.
      const std::string body = r.body.substr(0, r.cut_after);
      (void)platform::write_all(s, answer.data(), answer.size());
      (void)platform::write_all(s, body.data(), body.size());
      platform::shutdown_both(s);
    }
  }

  platform::Socket listener_;
  uint16_t port_ = 0;
  // Atomic because the destructor sets it on the test's thread while serve() reads it on its own.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  // Guards routes_ and requested_.
  std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::vector<std::string> requested_;
};

// The tests go through the real transfer function, so its status handling and errors are part of
// what they check.
HttpGet real_http() {
  return [](const std::string& url, const DataSink& sink) { return platform::http_get(url, sink); };
}

// ---- the manifest ----

TEST(Manifest, TakesTheNewestStableWindowsArchiveWithItsLicence) {
  // No archive stands behind these values. Forty times \"a\" is merely a well-formed SHA-1, which
  // is as much as parse_repository can check.
  const auto offer = parse_repository(manifest(std::string(40, 'a'), 4242), "https://dl.example/android/repository/repository2-1.xml", "windows");
  ASSERT_TRUE(offer.ok()) << offer.error();
  EXPECT_EQ(offer->revision, "35.0.2");
  EXPECT_EQ(offer->size, 4242u);
  EXPECT_EQ(offer->sha1, std::string(40, 'a'));
  // The manifest gives only a file name, so the folder part has to come from the manifest's own
  // address.
  EXPECT_EQ(offer->archive_url, "https://dl.example/android/repository/platform-tools_r35.0.2-win.zip");
  EXPECT_EQ(offer->license_id, "android-sdk-license");
  EXPECT_EQ(offer->license_text, "Terms and Conditions\n\nThis is the Android Software Development Kit License & more.");
  EXPECT_EQ(offer->license_hash, sha256_hex(offer->license_text));
}

TEST(Manifest, RefusesWhatCannotBeTrustedOrUsed) {
  const std::string ok_sha1(40, 'b');
  struct Case {
    std::string what, xml, error_part;
  };
  const std::vector<Case> cases = {
      {"no licence for the package", manifest(ok_sha1, 10, "a.zip", "missing-licence"), "no licence"},
      {"a checksum that is no SHA-1", manifest("abc", 10), "not a SHA-1"},
      {"a size of zero", manifest(ok_sha1, 0), "size"},
      {"a path out of the repository", manifest(ok_sha1, 10, "../../x.zip"), "not accepted"},
      {"an address of another scheme", manifest(ok_sha1, 10, "file:///etc/passwd"), "not accepted"},
      {"a document type declaration", "<!DOCTYPE x [<!ENTITY a 'b'>]><sdk-repository/>", "document type"},
      {"another document", "<html><body>login</body></html>", "not hold an Android SDK repository"},
      {"a cut manifest", manifest(ok_sha1, 10).substr(0, 900), "ends"},
      {"no platform tools at all", "<sdk-repository><license id='l'>x</license></sdk-repository>", "no platform tools"},
  };
  for (const auto& c : cases) {
    const auto offer = parse_repository(c.xml, "https://dl.example/repository2-1.xml", "windows");
    ASSERT_FALSE(offer.ok()) << c.what;
    // Looking at the message makes sure the document was refused for the reason meant and not for
    // some other mistake in it.
    EXPECT_NE(offer.error().find(c.error_part), std::string::npos) << c.what << ": " << offer.error();
  }
}

TEST(Manifest, XmlEntitiesCdataAndNesting) {
  // Covers a named entity, a decimal one and a hexadecimal one: 65 is A and hexadecimal 42 is B,
  // so x reads \"<AB\". The CDATA part must come through as text and not as an element.
  auto doc = parse_xml("<a x='&lt;&#65;&#x42;'><b><![CDATA[<raw>]]></b><!-- c --><c/></a>");
  ASSERT_TRUE(doc.ok()) << doc.error();
  EXPECT_EQ(doc->attribute("x"), "<AB");
  EXPECT_EQ(doc->child_text("b"), "<raw>");
  EXPECT_NE(doc->child("c"), nullptr);
  EXPECT_FALSE(parse_xml("<a>&unknown;</a>").ok());
  EXPECT_FALSE(parse_xml("<a><b></a></b>").ok());
  // Character 0 is not allowed in XML, not even as a numeric reference.
  EXPECT_FALSE(parse_xml("<a>&#0;</a>").ok());
  std::string deep;
  // The loop includes kMaxXmlDepth, so it opens one element more than allowed. None is closed, so
  // the message also shows that depth is checked before the missing end tags are noticed.
  for (std::size_t i = 0; i <= kMaxXmlDepth; ++i) deep += "<a>";
  EXPECT_NE(parse_xml(deep).error().find("too deeply"), std::string::npos);
}

// ---- the archive ----

TEST(Archive, TakesTheThreeFilesAndChecksThem) {
  const std::string zip = tools_zip();
  auto files = extract_files(zip, "platform-tools/", kToolFiles);
  ASSERT_TRUE(files.ok()) << files.error();
  // The archive holds four entries. fastboot.exe was not asked for and must not appear.
  EXPECT_EQ(files->size(), 3u);
  EXPECT_EQ(files->at("adb.exe"), kAdb);
  EXPECT_EQ(files->at("AdbWinApi.dll"), kWinApi);
  EXPECT_EQ(files->at("AdbWinUsbApi.dll"), kWinUsbApi);

  // A damaged byte inside the stored DLL's data fails its CRC.
  std::string damaged = zip;
  // This entry is stored, so its text can be found in the raw archive. The name in the header is
  // not followed by \" bytes\", so the match is the data. Flipping 0x20 at offset 3 turns W into
  // w: the length stays right and only the CRC can notice.
  damaged[damaged.find(kWinApi) + 3] ^= 0x20;
  auto bad = extract_files(damaged, "platform-tools/", kToolFiles);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("AdbWinApi.dll does not match its checksum"), std::string::npos) << bad.error();

  // adb.exe is there, so the error has to name the next file of kToolFiles.
  auto missing = extract_files(make_zip({{"platform-tools/adb.exe", "x", true}}), "platform-tools/", kToolFiles);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("no platform-tools/AdbWinApi.dll"), std::string::npos) << missing.error();
  // Files of another folder with the same names are not taken.
  EXPECT_FALSE(extract_files(make_zip({{"other/adb.exe", "x", true}}), "platform-tools/", {"adb.exe"}).ok());
  // The end record is the last thing in the archive, so half of the file has lost it.
  EXPECT_FALSE(extract_files(zip.substr(0, zip.size() / 2), "platform-tools/", kToolFiles).ok());
  EXPECT_FALSE(extract_files("not a zip at all, just some text", "platform-tools/", kToolFiles).ok());
}

// ---- whole fetches ----

class Fetch : public ::testing::Test {
 protected:
  // Runs before each test, and the fault test also calls it by hand before each case. It therefore
  // has to set everything back: the counter, the old files and both routes.
  void SetUp() override {
    swaps_ = 0;
    tools_ = home_.root() / "Orvane" / "platform-tools";
    // The old copy has no AdbWinUsbApi.dll, so finding that file later shows that new files got
    // in.
    write_file(tools_ / "adb.exe", "old adb");
    write_file(tools_ / "AdbWinApi.dll", "old api");
    write_file(tools_ / "README.txt", "readme");
    zip_ = tools_zip();
    serve_manifest(sha1_hex(zip_), zip_.size());
    // This path is the manifest's folder plus the relative address inside the manifest, so it has
    // to match the default url in manifest().
    repo_.route("/repository/platform-tools_r35.0.2-win.zip", Route{zip_});
  }
  // Takes the checksum and size as arguments so that a test can announce values the archive does
  // not have.
  void serve_manifest(const std::string& sha1, uint64_t size) {
    repo_.route("/repository/repository2-1.xml", Route{manifest(sha1, size)});
  }
  // The default hash is made from the text written out here, so it also checks that the parser
  // decodes the licence as expected.
  FetchRequest request(std::string license_hash = sha256_hex(
                           "Terms and Conditions\n\nThis is the Android Software Development Kit License & more.")) {
    return FetchRequest{repo_.url("/repository/repository2-1.xml"), std::move(license_hash), tools_,
                        [this] { ++swaps_; }};
  }
  // The old folder is exactly as it was, and nothing was left beside it.
  void expect_untouched() {
    EXPECT_EQ(read_file(tools_ / "adb.exe"), "old adb");
    EXPECT_EQ(read_file(tools_ / "AdbWinApi.dll"), "old api");
    EXPECT_FALSE(fs::exists(tools_ / "AdbWinUsbApi.dll"));
    std::vector<std::string> names;
    // Listing the parent folder catches a platform-tools.new or platform-tools.old that was left
    // behind.
    for (const auto& e : fs::directory_iterator(tools_.parent_path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"platform-tools"});
  }

  TempHome home_;
  StandinRepository repo_;
  fs::path tools_;
  std::string zip_;
  int swaps_ = 0;
  FetchProgress progress_;
};

TEST_F(Fetch, SuccessReplacesTheOldCopyAndKeepsTheReadme) {
  const std::string answer = fetch_and_install(request(), real_http(), progress_);
  // rfind with position 0 can only match at the very start, so this tests for a prefix.
  EXPECT_EQ(answer.rfind("Done. Android platform tools 35.0.2 are installed", 0), 0u) << answer;
  EXPECT_EQ(read_file(tools_ / "adb.exe"), kAdb);
  EXPECT_EQ(read_file(tools_ / "AdbWinApi.dll"), kWinApi);
  EXPECT_EQ(read_file(tools_ / "AdbWinUsbApi.dll"), kWinUsbApi);
  EXPECT_EQ(read_file(tools_ / "README.txt"), "readme");
  EXPECT_FALSE(fs::exists(tools_ / "fastboot.exe"));
  // The hook that stops the adb server must run, and run once, for one install.
  EXPECT_EQ(swaps_, 1);
  const FetchState s = progress_.snapshot();
  EXPECT_EQ(s.state, "done");
  // The counts from the last piece are still there, because set() changes only the state and the
  // message.
  EXPECT_EQ(s.received, zip_.size());
  EXPECT_EQ(s.total, zip_.size());
  // A first fetch, with no folder yet, makes it.
  fs::remove_all(tools_);
  // Progress belongs to one fetch, so the second run gets its own and its state does not mix with
  // the first.
  FetchProgress again;
  EXPECT_EQ(fetch_and_install(request(), real_http(), again).rfind("Done.", 0), 0u);
  EXPECT_EQ(read_file(tools_ / "adb.exe"), kAdb);
}

TEST_F(Fetch, EveryFaultSaysWhatAndChangesNothing) {
  // arrange spoils one thing in the freshly set up repository. license_hash is what the user is
  // supposed to have accepted, and answer_part must appear in the message.
  struct Case {
    std::string what;
    std::function<void()> arrange;
    std::string license_hash;
    std::string answer_part;
    std::string final_state = "failed";
  };
  // The hash of the licence actually served. Cases with any other value must be refused before the
  // download.
  const std::string accepted = request().accepted_license_hash;
  // The expected texts are built once, from the archive of the first SetUp, while the arrange
  // functions read zip_ when they run. The two agree because tools_zip() gives the same bytes each
  // time.
  const std::vector<Case> cases = {
      {"wrong checksum", [&] { serve_manifest(std::string(40, 'c'), zip_.size()); }, accepted,
       "does not match the SDK repository's checksum"},
      {"cut connection", [&] { repo_.route("/repository/platform-tools_r35.0.2-win.zip", Route{zip_, 200, zip_.size() / 3}); },
       accepted, "stopped after " + std::to_string(zip_.size() / 3) + " of "},
      {"longer than announced", [&] { serve_manifest(sha1_hex(zip_), zip_.size() - 10); }, accepted, "larger than the SDK repository says"},
      {"archive missing on the server", [&] { repo_.route("/repository/platform-tools_r35.0.2-win.zip", Route{"", 404}); },
       accepted, "answered 404"},
      {"licence declined", [] {}, "", "licence has to be accepted first"},
      {"licence changed since it was read", [] {}, sha256_hex("an older licence"), "licence has to be accepted first"},
      {"manifest missing", [&] { repo_.route("/repository/repository2-1.xml", Route{"", 404}); }, accepted,
       "could not read the SDK repository"},
  };
  for (const auto& c : cases) {
    // The framework calls SetUp once per test, not per case, so the fault of the case before has
    // to be cleared here.
    SetUp();
    c.arrange();
    FetchProgress progress;
    // The server keeps its list of requests across the cases, so only what is added from this
    // point on belongs to this one.
    const std::size_t asked_before = repo_.requested().size();
    const std::string answer = fetch_and_install(request(c.license_hash), real_http(), progress);
    // Without the accepted licence the archive is never asked for.
    if (c.license_hash != accepted) {
      for (std::size_t i = asked_before; i < repo_.requested().size(); ++i) {
        EXPECT_EQ(repo_.requested()[i].find(".zip"), std::string::npos) << c.what;
      }
    }
    EXPECT_EQ(answer.rfind("Error: ", 0), 0u) << c.what << ": " << answer;
    EXPECT_NE(answer.find(c.answer_part), std::string::npos) << c.what << ": " << answer;
    EXPECT_NE(answer.find("Nothing was changed."), std::string::npos) << c.what << ": " << answer;
    EXPECT_EQ(progress.snapshot().state, c.final_state) << c.what;
    // before_swap stops the user's adb server, so a fetch that fails before the install must not
    // call it.
    EXPECT_EQ(swaps_, 0) << c.what;
    expect_untouched();
  }
}

TEST_F(Fetch, NoNetworkSaysTheRepositoryCouldNotBeRead) {
  // A loopback port nothing listens on: bound, then closed.
  auto listener = platform::listen_loopback(0);
  ASSERT_TRUE(listener.ok());
  const uint16_t port = *platform::local_port(*listener);
  // Closing the listener leaves a port number that was free a moment ago, so a connection to it
  // should be refused.
  listener->close();
  FetchRequest r = request();
  r.repository_url = "http://127.0.0.1:" + std::to_string(port) + "/repository2-1.xml";
  const std::string answer = fetch_and_install(r, real_http(), progress_);
  EXPECT_EQ(answer.rfind("Error: could not read the SDK repository at http://127.0.0.1:", 0), 0u) << answer;
  expect_untouched();
}

TEST_F(Fetch, CancelDuringTheDownloadChangesNothing) {
  // Wraps the real transfer and cancels when the first piece of the archive arrives, before
  // passing it on. The fetch's own sink then sees the flag and answers false. The manifest goes
  // through as usual, so the cancel always falls into the download.
  HttpGet cancelling = [&](const std::string& url, const DataSink& sink) {
    return platform::http_get(url, [&](std::string_view piece, uint64_t total) {
      if (url.ends_with(".zip")) progress_.cancel();
      return sink(piece, total);
    });
  };
  const std::string answer = fetch_and_install(request(), cancelling, progress_);
  // Compared in full, since a cancelled fetch answers its own text without \"Error: \".
  EXPECT_EQ(answer, "Cancelled. The platform tools were not changed.");
  EXPECT_EQ(progress_.snapshot().state, "cancelled");
  EXPECT_EQ(swaps_, 0);
  expect_untouched();
}

TEST_F(Fetch, AFileThatCannotBeWrittenLeavesTheOldCopy) {
  // The same road as a full disk: a write in the new folder fails.
  std::map<std::string, std::string> files = {{"adb.exe", "new"}, {"no-such-folder/AdbWinApi.dll", "new"}};
  // Calls the install step directly. The map is sorted, so adb.exe is written first and the file
  // in the missing folder fails after it. The new folder is then already partly filled and must
  // still be removed.
  const Status installed = install_tools(tools_, files, [this] { ++swaps_; });
  ASSERT_FALSE(installed.ok());
  EXPECT_NE(installed.error().find("is the disk full?"), std::string::npos) << installed.error();
  // The hook comes after the last write, so a failed write leaves the adb server running.
  EXPECT_EQ(swaps_, 0);
  expect_untouched();
}

TEST(RepositorySetting, DefaultsToGoogleAndKeepsOnlyHttpAddresses) {
  TempHome home;
  // Nothing has been saved yet, so this is the answer for a missing file.
  EXPECT_EQ(repository_url(), kDefaultRepository);
  EXPECT_TRUE(set_repository_url("http://127.0.0.1:8080/repo/repository2-1.xml").ok());
  EXPECT_EQ(repository_url(), "http://127.0.0.1:8080/repo/repository2-1.xml");
  EXPECT_FALSE(set_repository_url("file:///C:/repository2-1.xml").ok());
  EXPECT_FALSE(set_repository_url("https://has space/x.xml").ok());
  // Addresses are checked before anything is written, so the two refusals leave the earlier
  // setting in place.
  EXPECT_EQ(repository_url(), "http://127.0.0.1:8080/repo/repository2-1.xml");
  // An empty address means back to the default, which removes the saved file.
  EXPECT_TRUE(set_repository_url("").ok());
  EXPECT_EQ(repository_url(), kDefaultRepository);
}

}  // namespace
}  // namespace orvane::platform_tools
