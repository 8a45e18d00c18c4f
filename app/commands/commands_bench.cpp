// Speed of the command layer (run by hand, not by the tests):
//   list_devices with 500 saved devices: under 5 ms;
//   add_device's own work with 500 saved devices (read, merge, format): under
//   5 ms; the whole command adds the crash-safe write, whose two flushes to disk
//   (the new file, then its folder) take what the disk takes;
//   dispatching a UI command: under 50 µs beyond its body.
#include <benchmark/benchmark.h>

#include "app/commands/table.h"
#include "app/devices/devices.h"
#include "tests/support/temp_home.h"

namespace orvane::commands {
namespace {

void save_devices(std::size_t count) {
  std::vector<devices::Device> list;
  for (std::size_t i = 0; i < count; ++i) {
    list.push_back({i + 1, "Phone " + std::to_string(i), "10.0." + std::to_string(i / 250) + "." +
                                                              std::to_string(i % 250) + ":5555",
                    i % 2 ? std::optional<std::string>("SERIAL" + std::to_string(i)) : std::nullopt});
  }
  (void)devices::write_devices(list);
}

void BM_ListDevices500(benchmark::State& state) {
  testing::TempHome home;
  save_devices(500);
  Dispatcher d(command_table({}));
  for (auto _ : state) {
    auto r = d.call("list_devices", nlohmann::json::object());
    std::string text;
    benchmark::DoNotOptimize(serialise_check(std::move(*r), &text));
  }
}
BENCHMARK(BM_ListDevices500)->Unit(benchmark::kMillisecond);

void BM_AddDevice500(benchmark::State& state) {
  testing::TempHome home;
  save_devices(500);
  Dispatcher d(command_table({}));
  // Merges into a saved device by host, so the list stays at 500.
  const auto args = nlohmann::json::parse(R"({"alias":"Phone","hostPort":"198.51.100.17:41235","serial":null})");
  for (auto _ : state) {
    auto r = d.call("add_device", args);
    std::string text;
    benchmark::DoNotOptimize(serialise_check(std::move(*r), &text));
  }
}
BENCHMARK(BM_AddDevice500)->Unit(benchmark::kMillisecond);

// add_device's work without its write: read and parse the file, merge, format.
void BM_AddDeviceWork500(benchmark::State& state) {
  testing::TempHome home;
  save_devices(500);
  const auto file = devices::devices_file_path().value();
  for (auto _ : state) {
    auto list = devices::read_devices_at(file);
    devices::upsert_device(list, "Phone", "198.51.100.17:41235", std::nullopt);
    benchmark::DoNotOptimize(devices::format_devices(list));
  }
}
BENCHMARK(BM_AddDeviceWork500)->Unit(benchmark::kMillisecond);

// The same trivial body run directly and through the dispatcher: the
// difference is what dispatching costs.
Reply trivial_body(const Args& a) { return Reply::of(a.text("key")); }

void BM_BodyDirect(benchmark::State& state) {
  Args a;
  a.add("key", std::string("7"));
  for (auto _ : state) benchmark::DoNotOptimize(trivial_body(a));
}
BENCHMARK(BM_BodyDirect);

void BM_DispatchUiCommand(benchmark::State& state) {
  std::vector<CommandSpec> table = command_table({});
  table.push_back({"trivial", Thread::Ui, {{"key", ArgType::Text}}, trivial_body});
  Dispatcher d(std::move(table));
  const auto args = nlohmann::json::parse(R"({"key":"7"})");
  for (auto _ : state) {
    d.dispatch("trivial", args, [](Reply r) { benchmark::DoNotOptimize(r); });
  }
}
BENCHMARK(BM_DispatchUiCommand);

}  // namespace
}  // namespace orvane::commands

BENCHMARK_MAIN();
