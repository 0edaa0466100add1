// Desktop discovery over 1,500 generated desktop entries, and the detection of every built-in desktop tool
// over a search path of 256 folders, each beside the bare reading of the same folders in the same run
// (readdir and stat for the menu, stat of every probed name for the search path): what parsing the entries,
// judging the programs and the rules add on top of touching the files.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "desktop_programs/builtin_tools.h"
#include "desktop_programs/desktop_detection.h"
#include "navigation/desktop_discovery.h"

namespace {

namespace fs = std::filesystem;

constexpr int kEntries = 1500;
constexpr int kPrograms =
    300;  // five entries a program: the scan reads them all and keeps one candidate each
constexpr int kPathFolders = 256;

// A position-independent ELF program header, which the launcher's rule takes for a program.
void write_program(const fs::path& path) {
  std::vector<char> bytes(64 + 56, 0);
  const char head[] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
  std::copy(std::begin(head), std::end(head), bytes.begin());
  bytes[16] = 3;
  bytes[18] = 62;
  bytes[32] = 64;
  bytes[54] = 56;
  bytes[56] = 1;
  bytes[64] = 3;
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  fs::permissions(path, fs::perms::owner_all);
}

struct Fixture {
  fs::path root = fs::temp_directory_path() / ("tavolet-desktop-bench-" + std::to_string(::getpid()));
  fs::path applications = root / "applications";
  fs::path bin = root / "bin";
  std::string path_variable;
  Fixture() {
    fs::create_directories(applications);
    fs::create_directories(bin);
    for (int i = 0; i < kPrograms; ++i) write_program(bin / ("program-" + std::to_string(i)));
    for (int i = 0; i < kEntries; ++i) {
      std::ofstream(applications / ("entry-" + std::to_string(i) + ".desktop"))
          << "[Desktop Entry]\nType=Application\nName=程序 " << i << "\nName[zh_CN]=本机程序 " << i
          << "\nComment=A generated entry\nExec=program-" << (i % kPrograms)
          << (i < kPrograms ? " %U" : " --option")
          << "\nIcon=program\nCategories=Utility;\nMimeType=text/plain;\n";
    }
    // The search path: 256 folders, the last one holding "code".
    for (int i = 0; i < kPathFolders; ++i) {
      const auto folder = root / "path" / std::to_string(i);
      fs::create_directories(folder);
      if (!path_variable.empty()) path_variable += ':';
      path_variable += folder.string();
    }
    write_program(root / "path" / std::to_string(kPathFolders - 1) / "code");
  }
  ~Fixture() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_DiscoveryOf1500Entries(benchmark::State& state) {
  auto& f = fixture();
  tavolet::navigation::ScanLimits limits;
  limits.max_entries = kEntries + 1;  // every generated entry is read
  limits.budget = std::chrono::milliseconds(60'000);
  for (auto _ : state) {
    auto scan = tavolet::navigation::scan_start_menu_shortcuts({{f.applications, 5}}, f.bin.string(), limits);
    if (!scan || scan->candidates.size() != kPrograms) {
      state.SkipWithError("the scan did not find every program");
      return;
    }
    benchmark::DoNotOptimize(scan);
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_DiscoveryOf1500Entries)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The reference: list the same folder and stat each entry.
void BM_ReaddirAndStatOfTheEntries(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    std::size_t files = 0;
    DIR* dir = ::opendir(f.applications.c_str());
    while (dirent* item = ::readdir(dir)) {
      struct stat info {};
      const auto path = f.applications / item->d_name;
      if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) ++files;
    }
    ::closedir(dir);
    benchmark::DoNotOptimize(files);
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_ReaddirAndStatOfTheEntries)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_DetectionOver256PathFolders(benchmark::State& state) {
  auto& f = fixture();
  tavolet::desktop_programs::DetectionEnvironment environment{{}, {}, {}, f.path_variable};
  for (auto _ : state) {
    std::size_t found = 0;
    for (const auto& tool : tavolet::desktop_programs::builtin_tools())
      if (const auto* spec = tool.desktop_spec())
        found += tavolet::desktop_programs::detect_builtin_tool_path(*spec, environment).has_value();
    if (found != 1) {
      state.SkipWithError("detection did not find the one program");
      return;
    }
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_DetectionOver256PathFolders)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The reference: one stat of every name detection probes, in every folder.
void BM_StatOfTheSameNames(benchmark::State& state) {
  auto& f = fixture();
  std::vector<std::string> names;
  for (const auto& tool : tavolet::desktop_programs::builtin_tools())
    if (const auto* spec = tool.desktop_spec())
      for (auto name : spec->executable_names) names.emplace_back(name);
  for (auto _ : state) {
    std::size_t found = 0;
    for (int i = 0; i < kPathFolders; ++i) {
      const auto folder = f.root / "path" / std::to_string(i);
      for (const auto& name : names) {
        struct stat info {};
        found += ::stat((folder / name).c_str(), &info) == 0;
      }
    }
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_StatOfTheSameNames)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
