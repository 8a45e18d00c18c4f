// What the runner costs over starting a trivial program and waiting for it:
// both are measured side by side in one run.
//   build/<preset>/bin/app_process_bench
#include <benchmark/benchmark.h>

#include <chrono>

#include "app/process/process.h"
#include "platform/process.h"

namespace {

const char* kProgram = "/bin/true";

bool bare_spawn_and_wait() {
  orvane::platform::ProcessSpec spec;
  spec.program = kProgram;
  spec.stdout_mode = spec.stderr_mode = orvane::platform::StreamMode::Null;
  auto child = orvane::platform::spawn(spec);
  return child && orvane::platform::wait(*child).ok();
}

void BareSpawnAndWait(benchmark::State& state) {
  for (auto _ : state) {
    if (!bare_spawn_and_wait()) {
      state.SkipWithError("could not start the program");
      break;
    }
  }
}

void RunProcess(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(orvane::app::run_process(kProgram, {}));
  }
}

// Both in turns within one loop, so changing machine load hits them alike;
// the counters give each one's mean and the difference, in microseconds.
void Alternating(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Clock::duration bare{};
  Clock::duration runner{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    bare_spawn_and_wait();
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(orvane::app::run_process(kProgram, {}));
    auto t2 = Clock::now();
    bare += t1 - t0;
    runner += t2 - t1;
  }
  auto n = static_cast<double>(state.iterations());
  auto us = [n](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count() / n; };
  state.counters["bare_us"] = us(bare);
  state.counters["run_process_us"] = us(runner);
  state.counters["extra_us"] = us(runner) - us(bare);
}

}  // namespace

BENCHMARK(BareSpawnAndWait)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(RunProcess)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(Alternating)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_MAIN();
