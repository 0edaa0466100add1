// Preparing the converter component "ffmpeg" (two parts, about 97 MiB, from the fake makers' service over
// HTTPS on loopback: download, digests, staging, receipt) beside curl fetching the same parts and unzip
// unpacking them in the same run. Medians of repeated runs.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "conversion/catalog.h"
#include "conversion/component_install.h"
#include "conversion/conversion_state.h"
#include "core/builtin_settings.h"
#include "support/fake_makers_service.h"

namespace {

namespace fs = std::filesystem;
using namespace tavolet;

const fs::path kBuilt = TAVOLET_COMPONENTS_FOLDER;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Setup shared by both benchmarks. Its order matters: the service must run before its origin and
// certificate file can go into the settings and the part URLs. A service that does not start or a
// catalog that does not parse aborts the program, since no figure would mean anything then.
struct Fixture {
  fs::path folder;
  std::unique_ptr<test_support::FakeMakersService> service;
  conversion::Component ffmpeg;

  Fixture() {
    folder = fs::temp_directory_path() / "tavolet-component-bench";
    fs::remove_all(folder);
    fs::create_directories(folder / "service");
    service = test_support::FakeMakersService::start(folder / "service");
    if (!service) std::abort();
    service->serve_components(kBuilt / "parts");
    // The release settings stay except for the origin and the certificate file, which point at the
    // loopback service.
    auto settings = core::release_builtin_settings();
    settings.service_origin = service->origin();
    settings.service_ca_file = service->ca_file().string();
    core::install_builtin_settings(settings);
    auto catalog = conversion::parse_conversion_catalog(read_file(kBuilt / "catalog.json"));
    if (!catalog) std::abort();
    for (auto& component : *catalog)
      if (component.id == "ffmpeg") ffmpeg = component;
    // Both sides read these rewritten URLs, so curl fetches from the same service as the
    // installer.
    for (auto& part : ffmpeg.layer.full.parts) part.url = service->origin() + "/models/components/" + part.name;
  }
};

// Built on the first call, which each benchmark makes before its timed loop, so the setup never
// counts as measured time.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_PrepareFfmpegComponent(benchmark::State& st) {
  auto& f = fixture();
  conversion::ConversionDesktop desktop{nullptr, nullptr, core::system_clock_ptr()};
  for (auto _ : st) {
    st.PauseTiming();
    // Without this, a later repetition would start on the folder an earlier one had filled.
    fs::remove_all(f.folder / "data");
    conversion::ConversionState state(f.folder / "data", desktop);
    // The claim stays alive through the installation, which takes its cancel member.
    auto claim = conversion::claim_conversion_job(*state.job);
    if (!claim) std::abort();
    st.ResumeTiming();
    const bool done = conversion::install_conversion_components(state, {f.ffmpeg}, claim->cancel, {});
    if (!done) st.SkipWithError("the preparation failed");
  }
}
// One installation per repetition, and only the aggregates of the five are printed. Real time is
// used because waiting on the service is part of the work.
BENCHMARK(BM_PrepareFfmpegComponent)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)
    ->ReportAggregatesOnly(true)->UseRealTime();

void BM_CurlAndUnzipOfTheSameParts(benchmark::State& st) {
  auto& f = fixture();
  const fs::path out = f.folder / "reference";
  for (auto _ : st) {
    st.PauseTiming();
    fs::remove_all(out);
    fs::create_directories(out / "parts");
    std::string fetch = "cd '" + (out / "parts").string() + "'";
    for (const auto& part : f.ffmpeg.layer.full.parts)
      fetch += " && curl -sS --fail --cacert '" + f.service->ca_file().string() + "' -o '" + part.name + "' '" +
               part.url + "'";
    // The shell expands the pattern in sorted order, so part names must sort in the order they are
    // joined, as a.zip.001 before a.zip.002. The output joined.zip has nothing after .zip and so
    // does not match the pattern. The && chain stops at the first failure, which reaches the check
    // below as a non-zero status.
    fetch += " && cat *.zip.* > joined.zip && unzip -q -o joined.zip -d '" + (out / "content").string() + "'";
    st.ResumeTiming();
    if (std::system(fetch.c_str()) != 0) st.SkipWithError("curl or unzip failed");
  }
}
BENCHMARK(BM_CurlAndUnzipOfTheSameParts)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)
    ->ReportAggregatesOnly(true)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
