/*
 * Runs the preference functions against real files. Each test builds a TempHome, puts files under
 * its data folder or lets the functions write them, then checks both the answer and what is left
 * on disk. The get and set functions take no path, so the TempHome has to be built before the
 * first call and stay alive until the last check. Only the move test passes its two folders in
 * directly.
 */
#include "app/prefs/prefs.h"

#include <gtest/gtest.h>

#include "tests/support/temp_home.h"

namespace orvane::prefs {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempHome;
using testing::write_file;

// The folder name is written out here and not taken from kAppIdentifier, so it has to stay equal
// to the folder the preference functions really use.
fs::path data_folder(const TempHome& home) { return home.data() / "com.vobra.assistant"; }

// The one name in the folder (no temporary file left behind), or a list of all.
std::string only_file_in(const fs::path& folder) {
  std::string names;
  // Names are joined with commas in whatever order the directory gives them, so only a result of
  // one name can be compared reliably. Subfolders are listed too, and an empty folder gives an
  // empty text.
  for (const auto& e : fs::directory_iterator(folder)) names += (names.empty() ? "" : ",") + e.path().filename().string();
  return names;
}

TEST(DataFolder, FilesOfTheOldLocalFolderMoveInOnceAndTheNewerOnesWin) {
  TempHome home;
  const fs::path old_dir = home.root() / "old", new_dir = home.root() / "new";
  write_file(old_dir / "devices.json", "[1]");
  // Both folders get a theme.json with different text, so the checks below can tell which one
  // survived.
  write_file(old_dir / "theme.json", "old");
  write_file(old_dir / "WebView2/Default/Cookies", "web");
  write_file(new_dir / "theme.json", "new");
  move_old_data(old_dir, new_dir);
  EXPECT_EQ(read_file(new_dir / "devices.json"), "[1]");
  EXPECT_FALSE(fs::exists(old_dir / "devices.json"));
  EXPECT_EQ(read_file(new_dir / "theme.json"), "new");
  EXPECT_EQ(read_file(old_dir / "theme.json"), "old");  // left where it was, not lost
  EXPECT_TRUE(fs::exists(old_dir / "WebView2/Default/Cookies"));  // the web view's storage stays local
  EXPECT_FALSE(fs::exists(new_dir / "WebView2"));
  // A second run finds nothing more to move; the same folder twice is left alone.
  move_old_data(old_dir, new_dir);
  // With the same folder as source and target every file already exists there; the move must
  // neither fail nor delete it.
  move_old_data(new_dir, new_dir);
  EXPECT_EQ(read_file(new_dir / "devices.json"), "[1]");
  EXPECT_TRUE(fs::exists(new_dir / "devices.json"));
  // A missing source folder has nothing to check afterwards: the call only has to return without
  // throwing.
  move_old_data(home.root() / "absent", new_dir);
}

TEST(Theme, ReadsTheSavedThemeAndFallsBackToLight) {
  TempHome home;
  EXPECT_EQ(get_theme(), "light");  // no file yet
  struct Case {
    const char* file;
    const char* theme;
  };
  const Case cases[] = {
      {R"({"theme":"dark"})", "dark"},
      {R"({"theme":"Dark"})", "Dark"},  // stored and answered unchanged
      {R"({"mode":"dark"})", "light"},
      {R"({"theme":1})", "light"},
      {R"(["dark"])", "light"},
      {"not json", "light"},
      {"", "light"},
  };
  // One home serves all rows, so get_theme has to read the file again on every call; an answer
  // remembered from before the first write would fail on the "dark" row.
  for (const auto& c : cases) {
    write_file(data_folder(home) / "theme.json", c.file);
    EXPECT_EQ(get_theme(), c.theme) << c.file;
  }
}

TEST(Theme, SetThemeWritesTheCompactObjectAtomically) {
  TempHome home;
  ASSERT_TRUE(set_theme("dark"));
  EXPECT_EQ(read_file(data_folder(home) / "theme.json"), R"({"theme":"dark"})");
  EXPECT_EQ(only_file_in(data_folder(home)), "theme.json");
  EXPECT_EQ(get_theme(), "dark");
  // The quotes have to be escaped in the JSON text, so this value comes back intact only if
  // writing and reading agree on the escaping.
  ASSERT_TRUE(set_theme("solar \"x\""));
  EXPECT_EQ(get_theme(), "solar \"x\"");
}

TEST(Theme, AFailedWriteKeepsWhatWasThereAndSaysWhy) {
  TempHome home;
  // A folder with something in it cannot be replaced by the new file.
  fs::create_directories(data_folder(home) / "theme.json" / "inside");
  auto s = set_theme("light");
  EXPECT_FALSE(s);
  // Only the file name is looked for, since the rest of the message may differ between systems.
  EXPECT_NE(s.error().find("theme.json"), std::string::npos) << s.error();
  EXPECT_TRUE(fs::is_directory(data_folder(home) / "theme.json" / "inside"));
  // The one entry left is the blocking folder itself; a temporary file left by the failed write
  // would show up as a second name.
  EXPECT_EQ(only_file_in(data_folder(home)), "theme.json");
}

TEST(Theme, NoDataFolderReadsLightAndRefusesToWrite) {
  TempHome home;
  // The data root is a file: the folder cannot be made.
  write_file(home.root() / "blocker", "x");
  home.set_env("XDG_DATA_HOME", (home.root() / "blocker").string());
  // Reads hide the missing folder behind their defaults, while writes have to report it.
  EXPECT_EQ(get_theme(), "light");
  EXPECT_FALSE(set_theme("dark"));
  EXPECT_EQ(get_keybindings(), "{}");
  EXPECT_FALSE(set_keybindings("{}"));
}

TEST(Keybindings, GetAnswersTheFileTextUnchangedOrAnEmptyObject) {
  TempHome home;
  EXPECT_EQ(get_keybindings(), "{}");
  const std::string spaced = "{ \"home\" : \"F1\" ,\n \"extra\": \"X\" }";
  write_file(data_folder(home) / "keybindings.json", spaced);
  EXPECT_EQ(get_keybindings(), spaced);
  write_file(data_folder(home) / "keybindings.json", "[1,2]");  // JSON, though not an object
  // Reading only asks whether the text is JSON; the demand for an object is made when setting. A
  // caller can therefore receive an array from a file edited by hand.
  EXPECT_EQ(get_keybindings(), "[1,2]");
  write_file(data_folder(home) / "keybindings.json", "{\"home\":");
  EXPECT_EQ(get_keybindings(), "{}");
}

TEST(Keybindings, SetChecksInOrderAndWritesTheTextUnchanged) {
  TempHome home;
  const std::string good = R"({"panel_power":"Ctrl+S","home":"F1"})";
  ASSERT_TRUE(set_keybindings(good));
  EXPECT_EQ(read_file(data_folder(home) / "keybindings.json"), good);
  EXPECT_EQ(only_file_in(data_folder(home)), "keybindings.json");

  auto s = set_keybindings("{\"home\":");
  ASSERT_FALSE(s);
  // rfind with position 0 matches only at the start, which leaves the parser's own words after the
  // prefix free.
  EXPECT_EQ(s.error().rfind("shortcuts are not valid JSON: ", 0), 0u) << s.error();
  s = set_keybindings(R"(["F1"])");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "shortcuts must be an object of action -> shortcut");
  s = set_keybindings(R"({"home":1})");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "every shortcut must be text");
  // A null is not a text, and one bad value refuses the whole object even though "x" is fine.
  s = set_keybindings(R"({"home":null,"x":"F2"})");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "every shortcut must be text");
  // None of the refused texts touched the file.
  EXPECT_EQ(read_file(data_folder(home) / "keybindings.json"), good);
}

}  // namespace
}  // namespace orvane::prefs
