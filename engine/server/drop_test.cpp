// The rules a dropped file's name and a drop's query must keep before
// anything reaches adb or the disk.
#include <gtest/gtest.h>

#include "engine/server/drop.h"

namespace orvane::engine {
namespace {

TEST(DropFileName, KeepsOrdinaryNamesAndRefusesOnesThatNameAFolder) {
  struct Case {
    std::string_view encoded;
    std::optional<std::string_view> name;  // nullopt: refused
  };
  // Each row gives an encoded name and what it must decode to. The escaped rows check that the
  // rules see the decoded text: %2E%2E is "..", and %07 and %00 are control characters.
  const Case cases[] = {
      {"notes.txt", "notes.txt"},
      {"Notes%20%C3%A9t%C3%A9%20%E7%AC%94%E8%AE%B0.txt", "Notes été 笔记.txt"},
      {"photo's%20(1)%3B%20%24HOME%20%60x%60.jpg", "photo's (1); $HOME `x`.jpg"},  // no shell: plain text
      {"-rf", "-rf"},              // reaches adb after the folder, never as an option
      {"..hidden", "..hidden"},    // dots inside a name leave no folder
      {"a+b.txt", "a+b.txt"},
      {"..%2Fescaped.txt", std::nullopt},
      {"a%2Fb", std::nullopt},
      {"a%5Cb", std::nullopt},
      {"..", std::nullopt},
      {".", std::nullopt},
      {"%2E%2E", std::nullopt},
      {"", std::nullopt},
      {"bell%07.txt", std::nullopt},
      {"line%0Abreak", std::nullopt},
      {"del%7F", std::nullopt},
      {"nul%00.txt", std::nullopt},
      {"bad%C3", std::nullopt},      // not UTF-8
      {"cut%2", std::nullopt},       // a broken escape
      {"odd%zz", std::nullopt},
  };
  for (const auto& c : cases) {
    auto name = drop_file_name(c.encoded);
    if (c.name) {
      ASSERT_TRUE(name.ok()) << c.encoded << ": " << name.error();
      EXPECT_EQ(*name, *c.name);
    } else {
      EXPECT_FALSE(name.ok()) << c.encoded;
    }
  }
  // The limit is inclusive: 255 bytes pass and 256 are refused.
  EXPECT_TRUE(drop_file_name(std::string(255, 'x')).ok());
  EXPECT_FALSE(drop_file_name(std::string(256, 'x')).ok());
}

TEST(DropQuery, ReadsFilesInOrderAndKeepsSeveralOnlyForOneApp) {
  auto one = parse_drop_query("name=a.txt&size=12");
  ASSERT_TRUE(one.ok()) << one.error();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().name, "a.txt");
  EXPECT_EQ(one->front().size, 12u);

  // A size of 0 is a valid file, and .APK counts as .apk.
  auto split = parse_drop_query("name=base.apk&size=3&name=split_de.APK&size=0");
  ASSERT_TRUE(split.ok()) << split.error();
  ASSERT_EQ(split->size(), 2u);
  EXPECT_EQ((*split)[1].name, "split_de.APK");
  EXPECT_EQ((*split)[1].size, 0u);

  // In turn: nothing sent, a size before its name, a name without a size, sizes that are not plain
  // digits, two names in a row, a text file beside an apk and a refused name. In the last query
  // ".apk" is no apk name, so the two are not parts of one app.
  for (std::string_view bad : {"", "size=3", "name=a.txt", "name=a.txt&size=-1", "name=a.txt&size=3x",
                               "name=a.txt&name=b.txt&size=1", "name=base.apk&size=1&name=notes.txt&size=1",
                               "name=..&size=1", "name=.apk&size=1&name=b.apk&size=1"}) {
    EXPECT_FALSE(parse_drop_query(bad).ok()) << bad;
  }
}

// The ending alone is not enough: ".apk" is 4 bytes long and the name must be longer, while
// "app.apk.txt" ends otherwise.
TEST(DropQuery, ApkNamesIgnoreCaseButNeedAName) {
  EXPECT_TRUE(is_apk_name("app.apk"));
  EXPECT_TRUE(is_apk_name("App.APK"));
  EXPECT_FALSE(is_apk_name(".apk"));
  EXPECT_FALSE(is_apk_name("app.apk.txt"));
  EXPECT_FALSE(is_apk_name("apk"));
}

}  // namespace
}  // namespace orvane::engine
