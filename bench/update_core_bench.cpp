// Update engine benchmarks: SHA-256 verification throughput over a large file beside the system's
// sha256sum on the same file, and the time to plan and apply an update of 1,000 files.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "core/digest.h"
#include "update_core/apply.h"
#include "update_core/lib.h"

namespace fs = std::filesystem;
using namespace tavolet::update_core;

namespace {

// mkdtemp replaces the X characters in place, so it needs a writable buffer rather than a literal.
// The returned pointer refers to that buffer; building the path copies the text before pattern is
// destroyed.
fs::path make_temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "tavolet-update-bench-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

// The stream is a temporary, so the file is flushed and closed by the end of the statement and can
// be read right after the call.
void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Keeps the shortest round, since other load on the machine only adds time. The start value is
// larger than any real round; with zero rounds it would be returned as it is.
template <class F>
double best_seconds(int rounds, F&& run) {
  double best = 1e30;
  for (int i = 0; i < rounds; ++i) {
    auto start = std::chrono::steady_clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

// Both hash the same file, warm in the page cache; the best of several rounds counts.
void report_digest_ratio() {
  fs::path dir = make_temp_dir();
  fs::path file = dir / "large.bin";
  constexpr std::size_t kBytes = 512u << 20;
  {
    // The inner scope closes the stream, so all 512 blocks of 1 MiB are flushed before either side
    // hashes the file.
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, '\0');
    // Fills the block with varied but repeatable bytes: i = 1 gives 2654435761 >> 13 = 324027,
    // whose low byte is 187.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
    for (std::size_t written = 0; written < kBytes; written += block.size())
      out.write(block.data(), block.size());
  }
  std::string ours_digest;
  double ours = best_seconds(3, [&] { ours_digest = *sha256_file_hex(file); });
  std::string tool_digest;
  std::string command = "sha256sum '" + file.string() + "'";
  double tool = best_seconds(3, [&] {
    FILE* pipe = ::popen(command.c_str(), "r");
    char line[256] = {};
    // sha256sum prints the digest first, as 64 hex digits, then the file name. If nothing could be
    // read, tool_digest stays empty and the report says that the digests differ.
    if (pipe && std::fgets(line, sizeof line, pipe)) tool_digest.assign(line, 64);
    if (pipe) ::pclose(pipe);
  });
  double mib = static_cast<double>(kBytes) / (1 << 20);
  // The ratio is tool time over own time: 2 s against 1 s prints 2.00, so values above 1 mean
  // sha256_file_hex was faster.
  std::printf(
      "sha256 over %.0f MiB: sha256_file_hex %.0f MiB/s, sha256sum %.0f MiB/s, ratio %.2f (goal >= 1)%s\n",
      mib, mib / ours, mib / tool, tool / ours, ours_digest == tool_digest ? "" : " DIGESTS DIFFER");
  fs::remove_all(dir);
}

void BM_ApplyThousandFiles(benchmark::State& state) {
  constexpr int kFiles = 1000;
  fs::path dir = make_temp_dir();
  std::map<std::string, std::string> old_files, new_files;
  old_files["tavolet"] = "exe v1";
  new_files["tavolet"] = "exe v2";
  std::vector<FileEntry> old_entries, new_entries;
  for (int i = 0; i < kFiles - 1; ++i) {
    std::string path = "components/conversion/core/lib/file" + std::to_string(i) + ".dll";
    old_files[path] = std::string(4096, static_cast<char>('a' + i % 26));
    // The appended index changes the size as well as the content: for i = 27 the old file is 4096
    // times 'b', the new one 4096 times 'B' followed by "27", 4098 bytes.
    new_files[path] = std::string(4096, static_cast<char>('A' + i % 26)) + std::to_string(i);
  }
  // Sorts the files into two layers, the program itself into app and everything else into
  // conversion-core, with sizes and digests taken from the same strings that are written to disk.
  auto manifest = [](const std::string& version, const std::map<std::string, std::string>& files) {
    Manifest m{1, std::string(kManifestLayout), version, "", {}};
    Layer app{"app", false, {}, {}, std::nullopt};
    Layer core{"conversion-core", false, {}, {}, std::nullopt};
    for (const auto& [path, content] : files) {
      Layer& layer = path == "tavolet" ? app : core;
      layer.files.push_back({path, content.size(), tavolet::core::sha256_hex(content)});
      layer.full.files.push_back(path);
    }
    app.full.parts.push_back({"app-" + version, "u", 1, std::string(64, 'a')});
    core.full.parts.push_back({"core-" + version, "u", 1, std::string(64, 'a')});
    m.layers = {app, core};
    return m;
  };
  Manifest installed = manifest("0.2.9", old_files);
  Manifest target = manifest("0.2.18", new_files);
  // Written once before the loop, so every round depends on finding the new files still here.
  for (const auto& [path, content] : new_files) write_file(dir / "content" / path, content);
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The previous round left updated files behind, so both trees are removed and the old files
    // written again, untimed. The split between install and tools matches the layers in the
    // manifest.
    fs::remove_all(dir / "install");
    fs::remove_all(dir / "tools");
    for (const auto& [path, content] : old_files) {
      write_file(dir / (path == "tavolet" ? "install" : "tools") / path, content);
    }
    // Backups stay until the end, so each round needs a folder name of its own.
    fs::path backup = dir / ("backup-" + std::to_string(round++));
    state.ResumeTiming();
    auto plan = plan_layered_update(dir / "install", dir / "tools", "0.2.9", target, &installed);
    auto journal =
        apply_layered_update(dir / "install", dir / "tools", dir / "content", backup, target, *plan);
    if (!journal) state.SkipWithError(journal.error().code().c_str());
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_ApplyThousandFiles)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  // Runs before the library reads its arguments, so a benchmark filter does not leave it out.
  report_digest_ratio();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
