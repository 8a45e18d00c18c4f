/*
 * Runs the name, log and folder functions in a temporary home and checks both their answers and
 * what they leave on disk. The Paths fixture puts shell scripts named xdg-open and gdbus on PATH;
 * each writes its arguments to a file that recorded() waits for and reads, which shows what the
 * desktop would have been asked to open. Files the app expects beside its executable are placed
 * beside this test program and removed in TearDown. Unsetting HOME, or pointing it at a plain
 * file, brings about the failure answers.
 */
#include "app/paths/paths.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>
#include <set>
#include <thread>

#include "app/process/process.h"
#include "platform/paths.h"
#include "tests/support/temp_home.h"

namespace fs = std::filesystem;
using namespace orvane::app;
using namespace std::chrono_literals;
using orvane::testing::read_file;
using orvane::testing::TempHome;
using orvane::testing::write_file;

namespace {

// A private home, and stand-ins for the desktop programs on PATH that record
// their arguments (so no real file manager or browser starts).
class Paths : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = home_.temp() / "bin";
    fs::create_directories(bin_);
    // Each script prints one argument per line and truncates its file, so only the latest call is
    // kept. PATH will hold nothing but this folder, so the scripts name /bin/sh in full and use
    // the shell's built-in printf.
    for (const char* tool : {"xdg-open", "gdbus"}) {
      write_file(bin_ / tool, std::string("#!/bin/sh\nprintf '%s\\n' \"$@\" > '") + (home_.temp() / tool).string() +
                                  ".args'\n");
      fs::permissions(bin_ / tool, fs::perms::owner_all);
    }
    home_.set_env("PATH", bin_.string());
  }

  void TearDown() override {
    // A file left behind would break the tests that expect it to be missing. A name placed twice
    // is listed twice; removing it again does nothing, as fs::remove only returns false for a
    // missing file.
    for (const auto& f : placed_) fs::remove(f);
  }

  fs::path log_file() const { return home_.documents() / "Orvane" / "activity.log"; }

  // Puts a file into the app's folder (this test program's own folder).
  fs::path place(const std::string& name, const std::string& text) {
    // The same lookup the commands use, so both sides mean the same folder.
    fs::path file = *orvane::platform::executable_dir() / name;
    write_file(file, text);
    placed_.push_back(file);
    return file;
  }

  std::string recorded(const std::string& tool) {
    fs::path file = home_.temp() / (tool + ".args");
    // The script may still be running when the command returns, so this waits up to 500 x 10 ms =
    // 5 seconds for its file. The shell creates the file before printf writes to it, hence the
    // short extra wait.
    for (int i = 0; i < 500 && !fs::exists(file); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(20ms);
    return read_file(file);
  }

  TempHome home_;
  fs::path bin_;
  std::vector<fs::path> placed_;
};

}  // namespace

TEST(Sanitize, FolderNamesFromAliases) {
  struct Case {
    std::string alias;
    std::string name;
  };
  // One literal is split after \x91 because a hex escape would otherwise swallow the "a" that
  // follows. In the case with thirty spaces, the two-byte character counts once: 30 + 1
  // underscores leave room for 29 of the 40 "b".
  const Case cases[] = {
      {"Work phone (home)", "Work_phone__home_"},
      {"", "desconocido"},
      {std::string(70, 'a'), std::string(60, 'a')},
      {"\xc3\x91" "and\xc3\xba", "_and_"},                 // Ñandú: one "_" per character
      {"Pixel-8.pro_2", "Pixel-8.pro_2"},
      {"\xf0\x9f\x93\xb1 phone", "__phone"},              // a four-byte character
      {std::string(30, ' ') + "\xc3\xa9" + std::string(40, 'b'), std::string(31, '_') + std::string(29, 'b')},
      {"a/b\\c:d", "a_b_c_d"},
      {".", "_"},                                          // never the Orvane folder itself
      {"..", "__"},                                        // nor the folder above it
      {"...a", "...a"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_for_filename(c.alias), c.name) << c.alias;
}

TEST_F(Paths, FilesBesideTheAppFallBackToTheDataFolderWhenItsFolderCannotBeWritten) {
  const fs::path app = home_.root() / "app";
  fs::create_directories(app);
  EXPECT_EQ(files_dir(app), app);
  EXPECT_TRUE(fs::is_empty(app));  // the write check leaves nothing behind
  EXPECT_TRUE(read_file(log_file()).empty());

  // A folder no file can be made in (root may write anywhere, so a file
  // stands where the folder's parent would be).
  write_file(home_.root() / "plain", "x");
  const fs::path read_only = home_.root() / "plain" / "Orvane";
  EXPECT_FALSE(folder_is_writable(read_only));
  const fs::path data = home_.data() / "com.vobra.assistant";
  // The fall-back message is written once per process, so it has to come from this call: the log
  // checks below fail if an earlier test in the same process already fell back from a folder.
  EXPECT_EQ(files_dir(read_only), data);
  // Without an app folder the answer is the same, with no folder to name in a message.
  EXPECT_EQ(files_dir(std::nullopt), data);
  const std::string log = read_file(log_file());
  EXPECT_NE(log.find("Orvane's folder " + read_only.string() + " cannot be written"), std::string::npos) << log;
  EXPECT_NE(log.find("kept in " + data.string() + " instead."), std::string::npos) << log;
}

TEST_F(Paths, ActivityLogLinesAreAppended) {
  log_activity("reboot sent to Work phone (192.0.2.20:5555)");
  log_activity("two\nlines");
  std::string text = read_file(log_file());
  // regex_match has to cover the whole text, so this also proves that there are exactly two lines
  // and that the line break inside the second message became a space.
  std::regex line(R"(\[(\d+)\] reboot sent to Work phone \(192\.0\.2\.20:5555\)\n\[(\d+)\] two lines\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, line)) << text;
  auto secs = std::stoull(m[1].str());
  EXPECT_NEAR(static_cast<double>(secs), static_cast<double>(now_secs()), 5.0);
}

TEST_F(Paths, ActivityLogIsPrivateAndRotatesPastItsLimit) {
  log_activity("first");
  struct stat st {};
  ASSERT_EQ(::stat(log_file().c_str(), &st), 0);
  // Read and write for the owner, nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // One byte past the 262,144 byte limit, the smallest size that has to rotate.
  write_file(log_file(), std::string(256 * 1024 + 1, 'x'));
  log_activity("after the limit");
  const std::string fresh = read_file(log_file());
  EXPECT_TRUE(fresh.size() < 64 && fresh.find("] after the limit\n") != std::string::npos) << fresh.substr(0, 64);
  // concat adds ".1" without a separator, giving activity.log.1, which must hold the old text in
  // full.
  EXPECT_EQ(fs::file_size(fs::path(log_file()).concat(".1")), 256u * 1024 + 1);
}

TEST_F(Paths, ActivityLogFollowsTheDocumentsFolderAndNeverFails) {
  write_file(home_.home() / ".config" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
  log_activity("here");
  EXPECT_NE(read_file(home_.home() / "Dokumente" / "Orvane" / "activity.log").find("] here\n"), std::string::npos);

  // The remaining calls have no result to check; they pass by returning without an exception.
  home_.set_env("HOME", std::nullopt);
  log_activity("nowhere to go");  // silently nothing
  write_file(home_.temp() / "file", "");
  home_.set_env("HOME", (home_.temp() / "file").string());  // documents cannot be created
  log_activity("nowhere either");
}

TEST(ToolsFolderName, KeepsALosslessNameAndMakesEveryOtherUnique) {
  EXPECT_EQ(tools_folder_name("Pixel-8.a"), "Pixel-8.a");
  // The cut name of at most 51 characters, "_" and eight hexadecimal digits, 60 in all.
  const std::regex hashed("[A-Za-z0-9._-]{1,51}_[0-9a-f]{8}");
  // Groups that clean to one name are here on purpose: the three "Work phone" forms, the two
  // seven-letter Cyrillic words, and the two long names, which differ only in their 70th
  // character, past the cut. Only the hash tells the members of a group apart. "Phone." loses no
  // character and is hashed for its final ".".
  const std::vector<std::string> lossy = {
      "Work phone (home)", "Work_phone__home_", "Work phone [home]", "\u0422\u0435\u043b\u0435\u0444\u043e\u043d",
      "\u041f\u043b\u0430\u043d\u0448\u0435\u0442", "Phone.", "", "..", std::string(70, 'a'),
      std::string(69, 'a') + "b"};
  std::set<std::string> names;
  for (const auto& alias : lossy) {
    const std::string name = tools_folder_name(alias);
    EXPECT_TRUE(std::regex_match(name, hashed)) << alias << " -> " << name;
    EXPECT_LE(name.size(), 60u);
    EXPECT_EQ(tools_folder_name(alias), name) << "stable";
    names.insert(name);
  }
  EXPECT_EQ(names.size(), lossy.size()) << "two aliases share a folder";
}

TEST_F(Paths, ToolsFolderIsCreated) {
  auto a = tools_output_dir("Work phone (home)");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, home_.documents() / "Orvane" / tools_folder_name("Work phone (home)"));
  EXPECT_TRUE(fs::is_directory(*a));
  // Both aliases clean to "Work_phone__home_", so different folders here come from the hash.
  EXPECT_NE(tools_output_dir("Work phone [home]"), a);

  home_.set_env("HOME", std::nullopt);
  EXPECT_EQ(tools_output_dir("x"), std::nullopt);
}

TEST_F(Paths, OpenToolsFolder) {
  std::string answer = open_tools_folder("Pixel-8");
  auto dir = home_.documents() / "Orvane" / "Pixel-8";
  EXPECT_EQ(answer, "Done. " + dir.string());
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(recorded("xdg-open"), dir.string() + "\n");

  // No file manager to show it: said so, with where the reports are.
  write_file(bin_ / "xdg-open", "#!/bin/sh\nexit 3\n");
  // The exit code 3 must come back as a failed open. The folder itself exists, so the answer can
  // still say where it is.
  EXPECT_EQ(open_tools_folder("Pixel-8"),
            "Error: the file manager could not open the folder. The bug reports are in " + dir.string());

  home_.set_env("HOME", std::nullopt);
  EXPECT_EQ(open_tools_folder("Pixel-8"), "Error: could not create the output folder in Documents.");
}

TEST_F(Paths, DeleteToolsFolder) {
  // Never created: nothing to do, nothing logged.
  EXPECT_EQ(delete_tools_folder("Never used"), "Done.");
  EXPECT_FALSE(fs::exists(log_file()));

  auto dir = *tools_output_dir("Work phone (home)");
  write_file(dir / "bugreport.zip", "zip");
  write_file(dir / "sub" / "x.txt", "x");
  // The alias is its own only user: one match, less its own device, leaves 0, so the folder is not
  // shared and goes with its subfolder.
  EXPECT_EQ(delete_tools_folder("Work phone (home)", {"Work phone (home)"}), "Done.");
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_NE(read_file(log_file()).find("] deleted diagnostics folder for Work phone (home)\n"), std::string::npos);

  // Aliases that look like folder steps stay inside their own folder.
  write_file(home_.documents() / "keep.txt", "mine");
  // ".." is cleaned to "__" and gets a hash suffix; no such folder exists, so this is the early
  // "Done.". Taken literally it would be the documents folder, where keep.txt lies, and "." would
  // be the Orvane folder with the log.
  EXPECT_EQ(delete_tools_folder(".."), "Done.");
  EXPECT_EQ(delete_tools_folder("."), "Done.");
  EXPECT_EQ(read_file(home_.documents() / "keep.txt"), "mine");
  EXPECT_TRUE(fs::exists(log_file()));

  home_.set_env("HOME", std::nullopt);
  EXPECT_EQ(delete_tools_folder("x"), "Error: could not resolve the user profile folder.");
}

// Aliases that differ only in replaced characters once shared one folder, and
// removing one phone with its reports took the other's.
TEST_F(Paths, RemovingOnePhonesReportsKeepsEveryOtherPhones) {
  const std::string phone = "\u0422\u0435\u043b\u0435\u0444\u043e\u043d";   // Телефон
  const std::string tablet = "\u041f\u043b\u0430\u043d\u0448\u0435\u0442";  // Планшет
  const std::vector<std::string> saved = {phone, tablet};
  write_file(*tools_output_dir(phone) / "bugreport-1.zip", "phone");
  write_file(*tools_output_dir(tablet) / "bugreport-2.zip", "tablet");
  // Both aliases clean to seven underscores. Adoption stops because the tablet shares that old
  // name, and the sharing check compares the hashed names, which differ, so only the phone's
  // folder is removed.
  EXPECT_EQ(delete_tools_folder(phone, saved), "Done.");
  EXPECT_FALSE(fs::exists(home_.documents() / "Orvane" / tools_folder_name(phone)));
  EXPECT_EQ(read_file(*tools_output_dir(tablet) / "bugreport-2.zip"), "tablet");

  // Two saved devices with one alias (or one alias in other case, one folder
  // on Windows) share a folder: removing either keeps it.
  for (const std::vector<std::string>& two : {std::vector<std::string>{"Phone", "Phone"}, {"Phone", "phone"}}) {
    write_file(*tools_output_dir("Phone") / "report.zip", "shared");
    // rfind with position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(delete_tools_folder("Phone", two).rfind("Skipped. Its bug reports folder ", 0), 0u);
    EXPECT_EQ(read_file(home_.documents() / "Orvane" / "Phone" / "report.zip"), "shared");
  }
}

// A folder an earlier version made under the lossy name alone keeps its reports.
TEST_F(Paths, AnOldFolderIsAdoptedOnlyWhenNoOtherPhoneSharedIt) {
  const std::string phone = "\u0422\u0435\u043b\u0435\u0444\u043e\u043d";
  const std::string tablet = "\u041f\u043b\u0430\u043d\u0448\u0435\u0442";
  // Seven underscores, the cleaned form of both seven-letter aliases.
  const fs::path old_dir = home_.documents() / "Orvane" / "_______";
  write_file(old_dir / "bugreport-old.zip", "whose?");

  // Shared by both: neither takes it, and removing one deletes nothing of it.
  adopt_old_tools_folder(phone, {phone, tablet});
  // The answer is "Done." because the phone's own hashed folder was never made; the old one is not
  // even looked at for deletion.
  EXPECT_EQ(delete_tools_folder(phone, {phone, tablet}), "Done.");
  EXPECT_EQ(read_file(old_dir / "bugreport-old.zip"), "whose?");

  // Once only the tablet is saved, the old folder is its own.
  adopt_old_tools_folder(tablet, {tablet});
  // Adoption renames instead of copying, so the old path is gone and the report turns up under the
  // hashed name.
  EXPECT_FALSE(fs::exists(old_dir));
  EXPECT_EQ(read_file(home_.documents() / "Orvane" / tools_folder_name(tablet) / "bugreport-old.zip"), "whose?");

  // A lossless alias keeps its folder as it was.
  write_file(home_.documents() / "Orvane" / "Pixel-8" / "r.zip", "p");
  // The old and the own name are equal here, so the call returns before it touches the disk.
  adopt_old_tools_folder("Pixel-8", {"Pixel-8"});
  EXPECT_EQ(read_file(*tools_output_dir("Pixel-8") / "r.zip"), "p");
}

TEST_F(Paths, ShippedDocumentsAreShownSelected) {
  struct Case {
    std::string (*command)();
    std::string name;
  };
  const Case cases[] = {
      {open_eula_folder, "EULA.txt"},
      {open_privacy_folder, "PRIVACY.txt"},
      {open_mpl_source_folder, "mpl-source-code.zip"},
      {open_component_inventory_folder, "COMPONENT-INVENTORY.txt"},
  };
  // Runs before anything is placed, so each command must name its own missing file.
  for (const auto& c : cases) {
    EXPECT_EQ(c.command(), "Error: " + c.name + " was not found next to this app.");
  }
  EXPECT_EQ(shipped_documents(), std::vector<std::string>{});
  auto eula = place("EULA.txt", "terms");
  EXPECT_EQ(shipped_documents(), std::vector<std::string>{"EULA.txt"});
  place("mpl-source-code.zip", "PK");
  // The order is that of the fixed list in shipped_documents, with the missing PRIVACY.txt
  // skipped.
  EXPECT_EQ(shipped_documents(), (std::vector<std::string>{"EULA.txt", "mpl-source-code.zip"}));
  EXPECT_EQ(open_eula_folder(), "Done. " + eula.string());
  // The file itself is handed over, as a file URI in a list of one, and not just its folder.
  EXPECT_NE(recorded("gdbus").find("['file://" + eula.string() + "']"), std::string::npos);
}

TEST_F(Paths, ThirdPartyLicenses) {
  EXPECT_EQ(get_third_party_licenses(), "THIRD_PARTY_LICENSES.txt was not found next to this app.");
  place("THIRD_PARTY_LICENSES.txt", "License \xc2\xa9 text\n\n");
  // The text must come back byte for byte, with both final line feeds.
  EXPECT_EQ(get_third_party_licenses(), "License \xc2\xa9 text\n\n");
  // The byte 0xff occurs nowhere in valid UTF-8, so the file is read without trouble and then
  // refused by the check on its text.
  place("THIRD_PARTY_LICENSES.txt", "bad \xff byte");
  EXPECT_EQ(get_third_party_licenses(),
            "Error reading THIRD_PARTY_LICENSES.txt: stream did not contain valid UTF-8");
}

TEST_F(Paths, OpenWebsite) {
  EXPECT_EQ(open_website(), std::string("Done. ") + ORVANE_WEBSITE);
  // The script receives the address as its single argument, and printf adds the line feed.
  EXPECT_EQ(recorded("xdg-open"), std::string(ORVANE_WEBSITE) + "\n");
}
