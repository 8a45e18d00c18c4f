/*
 * Runs the agent's route probe once on a phone: a fresh token names the archive, the agent is
 * pushed and started, the archive is removed, and only then is the output printed and judged. A
 * failed push ends the run before anything is started or printed.
 */
#include "engine/probe/probe.h"

#include "core/base/try.h"
#include "engine/session/context.h"
#include "engine/session/session.h"

namespace orvane::engine {

Status run_probe(const adb::AdbClient& adb, const std::string& serial, std::ostream& out) {
  if (serial.empty()) return fail("probe: which phone? Give its serial as `adb devices` lists it");
  auto token = TRY(make_session_token());
  TRY(push_agent(adb, serial, token));
  const std::string archive = remote_agent_path(token);
  // Standard error joins the report: a failure of the runtime itself is part of the answer.
  auto ran = adb.run(adb_args::exec_out(
      serial, "CLASSPATH=" + archive + " app_process / dev.halvero.agent." + std::string(kProbeEntry) + " 2>&1"));
  // Comes before the check of ran, so a failed start still cleans up.
  const auto removed = adb.run(adb_args::shell(serial, "rm -f " + archive));
  if (!ran) return ran.err();
  out << "Orvane probe of " << serial << "\n" << ran->stdout_text;
  if (!ran->stdout_text.empty() && ran->stdout_text.back() != '\n') out << "\n";
  // Only a note; a failed removal does not change the returned status.
  if (!removed || removed->status != 0) out << "note: the agent archive " << archive << " is still on the phone\n";
  // The closing marker decides, not the exit status.
  if (ran->stdout_text.find(kProbeDone) == std::string::npos) {
    return fail("probe: the agent's route probe did not finish (exit status " + std::to_string(ran->status) +
                "); the lines above are what it printed");
  }
  out.flush();
  return {};
}

}  // namespace orvane::engine
