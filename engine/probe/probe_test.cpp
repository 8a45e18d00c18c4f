// The probe command over the scripted stand-in adb: the archive goes to the phone,
// the route probe runs, its report is printed, and the archive is removed again,
// also when the probe does not finish.
#include "engine/probe/probe.h"

#include <gtest/gtest.h>

#include <sstream>

#include "tools/adb-standin/standin.h"

namespace orvane::engine {
namespace {

constexpr const char* kSerial = "R58M12ABCDE";
// Ends with a newline, so run_probe adds none and the output can be compared exactly. Its last
// line carries the kProbeDone marker that counts as success.
constexpr const char* kReport =
    "release sdk=34 release=14 device=Maker Model\n"
    "route control=InputManager.injectInputEvent\n"
    "route video=VirtualDisplayConfig\n"
    "route text=keys+paste restore=yes\n"
    "route audio=AudioManager.registerAudioPolicy\n"
    "route panel=none IllegalStateException: java.lang.UnsatisfiedLinkError: dlopen failed\n"
    "unresolved android.view.SurfaceControl.getPhysicalDisplayIds(): NoSuchMethodException\n"
    "done unresolved=1\n";

// Scripts the phone's side of a probe: the push and the removal succeed, and each test chooses
// what the probe itself answers.
struct ProbeFixture {
  orvane::testing::StandinAdb adb;
  std::ostringstream out;

  Status run(const orvane::testing::StandinReply& probe) {
    adb.on_glob("-s * push *", {});
    adb.on_glob("-s * exec-out sh -c *RouteProbeMain*", probe);
    adb.on_glob("-s * shell rm -f *", {});
    return run_probe(adb::AdbClient(adb.path()), kSerial, out);
  }

  // The calls after the push: the probe's start and the removal, by their words.
  std::vector<std::vector<std::string>> calls() const { return adb.calls(); }
};

TEST(Probe, PushesRunsPrintsAndRemovesTheArchive) {
  ProbeFixture f;
  auto ran = f.run({.out = kReport});
  ASSERT_TRUE(ran.ok()) << ran.error();
  EXPECT_EQ(f.out.str(), std::string("Orvane probe of ") + kSerial + "\n" + kReport);
  auto calls = f.calls();
  // Push, start and removal, in that order; the indexes below rely on it.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0][2], "push");
  // A call's words are -s, the serial, the verb and its arguments, so word 4 of the push is the
  // path on the phone. The path depends on the run's token, so the later calls are checked against
  // this one.
  const std::string archive = calls[0][4];
  EXPECT_TRUE(archive.starts_with("/data/local/tmp/orvane-connect-")) << archive;
  EXPECT_EQ(calls[1], (std::vector<std::string>{"-s", kSerial, "exec-out", "sh", "-c",
                                                "CLASSPATH=" + archive +
                                                    " app_process / dev.halvero.agent.RouteProbeMain 2>&1"}));
  EXPECT_EQ(calls[2], (std::vector<std::string>{"-s", kSerial, "shell", "rm -f " + archive}));
}

TEST(Probe, AProbeThatDoesNotFinishFailsAfterPrintingWhatItSaidAndStillRemovesTheArchive) {
  ProbeFixture f;
  // The output lacks the closing marker, which is what makes the run fail; the exit status only
  // has to appear in the message.
  auto ran = f.run({.out = "release sdk=36 release=16 device=Maker Model\nAborted\n", .exit_code = 134});
  ASSERT_FALSE(ran.ok());
  EXPECT_NE(ran.error().find("did not finish (exit status 134)"), std::string::npos) << ran.error();
  EXPECT_NE(f.out.str().find("Aborted\n"), std::string::npos) << f.out.str();
  // The third call is the removal, made although the probe did not finish.
  ASSERT_EQ(f.calls().size(), 3u);
  EXPECT_EQ(f.calls()[2][2], "shell");
}

TEST(Probe, AFailedPushRunsNothing) {
  ProbeFixture f;
  // Only the push is scripted, as no other call is expected.
  f.adb.on_glob("-s * push *", {.err = "adb: error: failed to copy\n", .exit_code = 1});
  auto ran = run_probe(adb::AdbClient(f.adb.path()), kSerial, f.out);
  ASSERT_FALSE(ran.ok());
  ASSERT_EQ(f.calls().size(), 1u);
  // Even the heading is missing, because it is printed after the probe has run.
  EXPECT_TRUE(f.out.str().empty());
}

}  // namespace
}  // namespace orvane::engine
