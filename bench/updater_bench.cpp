// The full check that every start makes (the first background pass): the signed layered manifest verified
// with the public key, the installed state read and verified, and the plan made against the installation,
// the program and 1,000 small component files, all hashed. Beside it, sha256sum of the same files in the
// same run, the floor for any check that reads every byte.
#include <sodium.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/digest.h"
#include "core/encoding.h"
#include "support/minisign_key.h"
#include "update_core/lib.h"
#include "update_core/minisign.h"
#include "updater/update_files.h"

namespace fs = std::filesystem;
using namespace tavolet;

namespace {

// The stream is closed by the end of the statement, so the bytes are there for the size and hash
// reads that follow.
void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Keeps the fastest round, which drops rounds slowed by a cold cache or other load on the machine.
// The huge starting value loses to any real time; with zero rounds it would be returned as it is.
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

}  // namespace

int main() {
  // mkdtemp fills in the X characters in place, which is why data() of a non-const string is
  // passed.
  std::string pattern = (fs::temp_directory_path() / "tavolet-updater-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  const fs::path install = dir / "install", tools = dir / "data" / "managed-tools";
  const fs::path data = dir / "data";

  // The program: this benchmark's own executable stands in for it, copied into the installation.
  const std::string program = read_file("/proc/self/exe");
  write_file(install / std::string(update_core::kProgramFileName), program);
  update_core::Layer app{"app", false, {}, {}, std::nullopt};
  app.files.push_back(
      {std::string(update_core::kProgramFileName), program.size(), core::sha256_hex(program)});
  app.full.files.push_back(std::string(update_core::kProgramFileName));
  // No part is published or fetched in this benchmark; the measured work concerns the installed
  // files, not the download entries.
  app.full.parts.push_back({"app.zip.001", "app.zip.001", 1, std::string(64, 'a')});
  update_core::Layer component{"conversion-core", false, {}, {}, std::nullopt};
  // Gathers the same paths the manifest describes, the program first and then the component files,
  // so that sha256sum later reads exactly this set of 1,001 files.
  std::vector<fs::path> files{install / std::string(update_core::kProgramFileName)};
  for (int i = 0; i < 1000; ++i) {
    const std::string path = "components/conversion/core/lib/file" + std::to_string(i) + ".bin";
    // Sizes run from 4,096 to 5,095 bytes, so no two component files share their content or
    // digest. For i = 27 the file is 4,123 bytes of 'b'. Together they come to 4,595,500 bytes,
    // about 4.4 MiB.
    const std::string content(4096 + i, static_cast<char>('a' + i % 26));
    write_file(tools / path, content);
    files.push_back(tools / path);
    component.files.push_back({path, content.size(), core::sha256_hex(content)});
    component.full.files.push_back(path);
  }
  component.full.parts.push_back({"core.zip.001", "core.zip.001", 1, std::string(64, 'a')});
  const update_core::Manifest manifest{
      1, std::string(update_core::kManifestLayout), "0.2.18", "", {app, component}};
  test_support::MinisignKey key;
  const auto signed_manifest = key.envelope(update_core::manifest_to_json(manifest).dump(), "version:0.2.18");
  const fs::path installed = data / "updates" / "installed.json";
  // The installed state is the very manifest that is checked as the new one, so the plan should
  // find every layer current. This is the ordinary start, with nothing to update.
  if (!updater::write_signed_manifest_file(installed, signed_manifest)) return 1;

  std::size_t total_bytes = 0;
  for (const auto& f : files) total_bytes += fs::file_size(f);

  // Goes false as soon as any layer in any round has changes, and stays false. The printed line
  // then says so, because the time would no longer be that of a check that finds nothing to do.
  bool planned_nothing = true;
  const double check = best_seconds(5, [&] {
    auto verified = update_core::verify_signed_manifest(signed_manifest, key.public_key_text());
    auto state = updater::read_installed_state(installed, key.public_key_text());
    // The state is dereferenced twice: once for the result of the read and once for the optional
    // state inside it.
    auto plan = update_core::plan_layered_update(install, tools, "0.2.18", *verified, &**state);
    for (const auto& layer : *plan) planned_nothing = planned_nothing && layer.changes.empty();
  });

  std::string list = dir / "files.txt";
  {
    // The inner block closes the stream, so the whole list is on disk before xargs opens it.
    std::ofstream out(list);
    for (const auto& f : files) out << f.string() << '\n';
  }
  // Passing the list through xargs avoids one over-long command line. The newline delimiter keeps
  // a path with spaces in one piece.
  const std::string command = "xargs -d '\\n' sha256sum < '" + list + "' > /dev/null";
  // Takes the best of five like the check above, so both sides get the same chance of a warm page
  // cache.
  const double tool = best_seconds(5, [&] {
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "sha256sum failed\n");
  });

  // The ratio is the check over the tool: 30 ms against 20 ms prints 1.50, and a value under 1
  // means the check was faster.
  std::printf(
      "full update check (verify, installed state, plan) over the program (%.1f MiB) and 1,000 files, %.1f "
      "MiB "
      "in all: %.1f ms; sha256sum of the same files: %.1f ms; ratio %.2f%s\n",
      static_cast<double>(program.size()) / (1 << 20), static_cast<double>(total_bytes) / (1 << 20),
      check * 1e3, tool * 1e3, check / tool, planned_nothing ? "" : " (THE PLAN FOUND WORK)");
  fs::remove_all(dir);
  return 0;
}
