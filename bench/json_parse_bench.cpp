// The program's JSON reading (parse_strict_json: duplicate keys refused, depth bounded) on a catalogue-sized
// text, an array of 20,000 file records (about 2 MB, the size of the conversion catalogue), beside nlohmann's
// plain parse that checks nothing, and beside its callback parser with a callback that keeps everything, the
// way the checks were made before (it walks the members of the enclosing container at each object's end).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>

#include "core/json.h"

namespace {

const std::string& catalogue_text() {
  static const std::string text = [] {
    nlohmann::json files = nlohmann::json::array();
    for (int i = 0; i < 20000; ++i)
      files.push_back({{"path", "program/lib/part-" + std::to_string(i) + ".so"},
                       {"size", 100000 + i},
                       {"sha256", std::string(64, static_cast<char>('a' + i % 6))}});
    return files.dump();
  }();
  return text;
}

void BM_ProgramStrictParse(benchmark::State& state) {
  for (auto _ : state) {
    auto parsed = tavolet::core::parse_strict_json(catalogue_text(), "bench_invalid");
    if (!parsed) state.SkipWithError("refused");
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * catalogue_text().size()));
}

void BM_ReferencePlainParse(benchmark::State& state) {
  for (auto _ : state) {
    auto parsed = nlohmann::json::parse(catalogue_text(), nullptr, false);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * catalogue_text().size()));
}

void BM_ReferenceCallbackParse(benchmark::State& state) {
  const nlohmann::json::parser_callback_t keep = [](int, nlohmann::json::parse_event_t, nlohmann::json&) {
    return true;
  };
  for (auto _ : state) {
    auto parsed = nlohmann::json::parse(catalogue_text(), keep, false);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * catalogue_text().size()));
}

}  // namespace

BENCHMARK(BM_ProgramStrictParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferencePlainParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceCallbackParse)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
