// What the runner costs over starting a trivial program and waiting for it:
// both are measured side by side in one run.
//   build/<preset>/bin/app_process_bench
#include <benchmark/benchmark.h>

#include "app/process/process.h"
#include "platform/process.h"

namespace {

const char* kProgram = "/bin/true";

void BareSpawnAndWait(benchmark::State& state) {
  for (auto _ : state) {
    orvane::platform::ProcessSpec spec;
    spec.program = kProgram;
    spec.stdout_mode = spec.stderr_mode = orvane::platform::StreamMode::Null;
    auto child = orvane::platform::spawn(spec);
    if (!child) {
      state.SkipWithError(child.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(orvane::platform::wait(*child));
  }
}

void RunProcess(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(orvane::app::run_process(kProgram, {}));
  }
}

}  // namespace

BENCHMARK(BareSpawnAndWait)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(RunProcess)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_MAIN();
