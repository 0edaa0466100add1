// Shared by the conversion tests: a component root in a temporary folder, a recording progress channel,
// small PNG files, and the scripted worker that stands in for pet-converter.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "conversion/catalog.h"
#include "conversion/conversion_state.h"
#include "core/clock.h"
#include "core/digest.h"
#include "core/png.h"
#include "platform/fake/fake_shell_services.h"
#include "support/temp_dir.h"

namespace tavolet::conversion::testing {

namespace fs = std::filesystem;
using nlohmann::json;

// The members of a value and their JSON types, all the way down (lists by their first element): what a
// page's fixture must share with the commands' real answers.
inline json shape_of(const json& value) {
  // Turns {"a": 1, "b": [true, false]} into {"a": "number", "b": ["boolean"]}, so two answers with
  // different values but the same structure compare equal.
  if (value.is_object()) {
    json out = json::object();
    for (const auto& [key, member] : value.items()) out[key] = shape_of(member);
    return out;
  }
  // An empty list stays empty and so differs in shape from a filled one. A fixture and a real
  // answer must both have elements, or both have none, to match.
  if (value.is_array()) return value.empty() ? json::array() : json::array({shape_of(value[0])});
  if (value.is_number()) return "number";
  return value.type_name();
}

// Creates missing parent folders and replaces what the file held, so tests can write anywhere
// under a fresh root.
inline void write_bytes(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A missing file reads as an empty string, so a comparison with expected content fails normally
// and does not throw.
inline std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The channel of one run: every message, parsed back from its compact text.
class Recorder {
 public:
  // The channel keeps a pointer to this recorder, which must therefore outlive every run that uses
  // it. The lock is needed because a run sends from its own thread while the test reads.
  shell::ProgressChannel channel() {
    return shell::ProgressChannel("launcher", 7, [this](const std::string&, std::uint64_t, const json& message) {
      std::lock_guard lock(mutex_);
      texts_.push_back(message.get<std::string>());
    });
  }
  // Parses on each call and returns copies, so the caller can look at them while further messages
  // arrive.
  std::vector<json> messages() const {
    std::lock_guard lock(mutex_);
    std::vector<json> out;
    for (const auto& text : texts_) out.push_back(json::parse(text));
    return out;
  }
  std::vector<std::string> texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }
  // Takes no lock of its own: messages() locks the mutex, and locking it twice on one thread is
  // not allowed. A message without a kind gives an empty string.
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& m : messages()) out.push_back(m.value("kind", ""));
    return out;
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
};

// Waits (with a generous bound) until the slot is idle again.
inline bool wait_idle(JobRecord& job, std::chrono::seconds bound = std::chrono::seconds(60)) {
  // Uses the real steady clock and not the fixture's fake one, which stands still unless a test
  // moves it. A false result means that the bound ran out, so callers should assert on it.
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (!is_conversion_busy(job)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

inline std::string png_bytes(const core::PngImage& image) { return [&] {
    auto encoded = core::encode_png(image);
    EXPECT_TRUE(encoded.has_value());
    return std::string(encoded->begin(), encoded->end());
  }();
}

// The caller supplies four samples per pixel, so a picture of 2 by 1 takes 8 of them. The count is
// not checked here.
inline core::PngImage rgba_image(std::uint32_t width, std::uint32_t height, std::vector<std::uint16_t> samples) {
  core::PngImage image;
  image.width = width;
  image.height = height;
  image.channels = 4;
  image.bit_depth = 8;
  image.samples = std::move(samples);
  return image;
}

inline core::PngImage flat_image(std::uint32_t width, std::uint32_t height, int channels, int depth, std::uint16_t value) {
  core::PngImage image;
  image.width = width;
  image.height = height;
  image.channels = channels;
  image.bit_depth = depth;
  // Gives every channel of every pixel the same value, alpha included: 3 by 2 pixels with 4
  // channels hold 24 samples. Widening to size_t first keeps the product from wrapping at 32 bits.
  image.samples.assign(std::size_t{width} * height * static_cast<std::size_t>(channels), value);
  return image;
}

// The scripted worker: reads the request and behaves as its target says.
inline constexpr std::string_view kScriptedWorker = R"SH(#!/bin/sh
# A marker in the data folder makes it end before it reads anything.
root="$(dirname "$0")/../../../.."
[ -e "$root/worker-data/exit-early" ] && exit 0
read -r request
target=$(printf '%s' "$request" | sed -n 's/.*"target":"\([^"]*\)".*/\1/p')
first=$(printf '%s' "$request" | sed -n 's/.*"files":\["\([^"]*\)".*/\1/p')
# The first file's name without its extension: a number the test chose (a port, a marker).
n=$(basename "$first" | sed 's/\..*//')
case "$target" in
  echo) printf '{"kind":"complete","request":%s}\n' "$request" ;;
  progress_exit) printf '{"kind":"progress","progress":0.5,"files":[]}\n' ;;
  complete_then_progress) printf '{"kind":"complete","progress":1,"files":[]}\n{"kind":"progress","progress":0.25}\n' ;;
  error_line) printf '{"kind":"error","code":"conversion_engine_failed"}\n' ;;
  empty_line) printf '\n' ;;
  line_exact) printf '{"kind":"complete","p":"'; head -c 1048549 /dev/zero | tr '\0' x; printf '"}\n' ;;
  line_over) printf '{"kind":"complete","p":"'; head -c 1048550 /dev/zero | tr '\0' x; printf '"}\n' ;;
  obey_cancel) printf '{"kind":"progress","progress":0}\n'; read -r line; [ "$line" = cancel ] && exit 0 ;;
  ignore_cancel) printf '{"kind":"progress","progress":0}\n'; trap '' TERM; while :; do sleep 0.05; done ;;
  child) sleep "299.$n" </dev/null >/dev/null 2>&1 &
         kill -0 $! && printf '{"kind":"complete","started":true}\n' ;;
  setsid_child) setsid sleep "298.$n" </dev/null >/dev/null 2>&1 &
         sleep 0.2; kill -0 $! && printf '{"kind":"complete","started":true}\n' ;;
  connect) if bash -c "exec 3<>/dev/tcp/127.0.0.1/$n" 2>/dev/null; then c=true; else c=false; fi
         printf '{"kind":"complete","connected":%s}\n' "$c" ;;
  read_around) if cat "$(dirname "$first")/secret.txt" >/dev/null 2>&1; then b=true; else b=false; fi
         if ls "$HOME" >/dev/null 2>&1; then h=true; else h=false; fi
         if cat "$first" >/dev/null 2>&1; then s=true; else s=false; fi
         printf '{"kind":"complete","beside":%s,"home":%s,"source":%s}\n' "$b" "$h" "$s" ;;
  remount) mount -o remount,rw,bind "$first" >/dev/null 2>&1; printf 'changed' >> "$first" 2>/dev/null
         printf '{"kind":"complete"}\n' ;;
  descriptor) if cat "/proc/self/fd/$n/secret.txt" >/dev/null 2>&1; then t=true; else t=false; fi
         printf '{"kind":"complete","through":%s}\n' "$t" ;;
  allocate) if (x=$(head -c 16000000 /dev/zero | tr '\0' a)) 2>/dev/null; then s=true; else s=false; fi
         if (x=$(head -c 128000000 /dev/zero | tr '\0' a)) 2>/dev/null; then l=true; else l=false; fi
         printf '{"kind":"complete","small":%s,"large":%s}\n' "$s" "$l" ;;
  write_big) head -c 2000000 /dev/zero > "${TMPDIR:-/nonexistent}/big.bin" 2>/dev/null; w=$?
         size=$(wc -c < "${TMPDIR:-/nonexistent}/big.bin" 2>/dev/null || echo 0)
         printf '{"kind":"complete","status":%s,"size":%s}\n' "$w" "$size" ;;
  outputs) mkdir -p "$PWD/1"; printf 'made' > "$PWD/1/result.txt"; ln -s "$first" "$PWD/link.txt"
         entry='{"source":"'"$first"'","state":"done","outputs":["'"$PWD/1/result.txt"'","'"$PWD/link.txt"'","'"$first"'"]}'
         printf '{"kind":"progress","progress":0.5,"files":[%s]}\n{"kind":"complete","progress":1,"files":[%s]}\n' \
           "$entry" "$entry" ;;
  fill) mkdir -p "$PWD/1"; i=0
        while [ $i -lt 256 ]; do
          fallocate -l 1048576 "$PWD/1/$i" 2>/dev/null || head -c 1048576 /dev/zero > "$PWD/1/$i"; i=$((i+1))
        done
        # A moment for the host to look, however fast the disk took it all.
        sleep 1; printf '{"kind":"complete","progress":1,"files":[]}\n' ;;
  hold) mkdir -p "$PWD/1/unpacked" && printf 'from the archive' > "$PWD/1/unpacked/a.txt"
        sleep "297.$n" </dev/null >/dev/null 2>&1 &
        printf '{"kind":"progress","progress":0.1,"files":[]}\n'
        : > "$root/log/holding"; while :; do sleep 1; done ;;
  mark) : > "$root/log/ran"; printf '{"kind":"complete","progress":1,"files":[]}\n' ;;
  __inspect) printf '%s\n' "$request" >> "$root/log/inspections"
    case "$request" in
      *.fail*) printf '{"kind":"complete","progress":1,"files":[]}\n' ;;
      *.docx*.txt*|*.txt*.docx*) printf '{"kind":"formats","formats":[{"id":"zip","name":"ZIP"}]}\n' ;;
      *.pdf*) printf '{"kind":"formats","formats":[{"id":"docx","name":"DOCX"},{"id":"png","name":"PNG"}]}\n' ;;
      *.docx*) printf '{"kind":"formats","formats":[{"id":"pdf","name":"PDF"},{"id":"png","name":"PNG"},{"id":"txt","name":"TXT"}]}\n' ;;
      *) printf '{"kind":"formats","formats":[]}\n' ;;
    esac ;;
  *) printf '{"kind":"complete","progress":1,"files":[]}\n' ;;
esac
)SH";

// The worker script finds the root by going four folders up from its own, through bin, core,
// conversion and components. A path of another depth would break its marker and log files.
inline constexpr std::string_view kWorkerPath = "components/conversion/core/bin/pet-converter";

// Size and digest are computed from the bytes themselves, so an entry stays right when the
// scripted worker is edited, as long as the same constant is written to disk.
inline json file_entry(const std::string& path, std::string_view bytes) {
  std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
  return json{{"path", path}, {"bytes", bytes.size()}, {"sha256", core::sha256_hex(data)}};
}

// Describes a component whose archive is one part and which has no delta. The part's digest is 64
// times the letter "a" and its size is free to choose, so the entry suits tests that read the
// catalogue or find the component installed, not ones that download it.
inline json component_json(const std::string& id, const std::string& name, std::vector<json> files,
                           std::uint64_t part_bytes) {
  // Collected from the same entries as the layer's file list, so the two lists cannot disagree.
  std::vector<std::string> paths;
  for (const auto& f : files) paths.push_back(f["path"]);
  const std::string part = id + "-0123456789abcdef0123.zip.001";
  return json{{"id", id},
              {"name", name},
              {"version", "1.11.0-1"},
              {"layer",
               {{"id", "conversion-" + id},
                {"files", files},
                {"full",
                 {{"parts", json::array({json{{"name", part},
                                              {"url", "https://service.test/models/components/" + part},
                                              {"bytes", part_bytes},
                                              {"sha256", std::string(64, 'a')}}})},
                  {"files", paths}}},
                {"delta", nullptr}}}};
}

inline constexpr std::string_view kPandocBytes = "a program that is never run";

// The catalogue of these tests: "core" carries the scripted worker, "pandoc" one small file.
inline std::string scripted_catalog_text() {
  // The two sizes differ, so a sum tells which components were counted: 1000, 2500, or 3500 for
  // both. The number of entries matters too, since a test expects a request for three ids to be
  // refused.
  json catalog = json::array(
      {component_json("core", "高级转换核心", {file_entry(std::string(kWorkerPath), kScriptedWorker)}, 1000),
       component_json("pandoc", "标记文档转换", {file_entry("components/conversion/pandoc/bin/pandoc", kPandocBytes)},
                      2500)});
  return catalog.dump();
}

// Installs a component's files and receipt under the root.
inline void install_scripted_core(const fs::path& root) {
  // The same bytes from which the catalogue's size and digest are computed.
  write_bytes(root / kWorkerPath, kScriptedWorker);
  // A file written through a stream is not executable, and the launcher has to run this one as a
  // program.
  fs::permissions(root / kWorkerPath, fs::perms(0755));
  // Id and version must equal the catalogue's entry for "core", or the component would not count
  // as installed.
  write_bytes(root / "component-receipts/conversion-core.json", R"({"id":"core","version":"1.11.0-1"})");
}

// The real launcher with one more writable folder in its sandbox, "log" under the component root, where the
// scripted worker notes what the tests ask of it.
class LogFolderLauncher final : public platform::ChildLauncher {
 public:
  LogFolderLauncher(std::shared_ptr<platform::ChildLauncher> real, fs::path log) : real_(std::move(real)), log_(log) {}
  core::Result<std::shared_ptr<platform::ChildProcess>> launch(const platform::ChildLaunch& launch) override {
    // The request is const and belongs to the caller, so the extra folder is added to a copy.
    platform::ChildLaunch with_log = launch;
    // Made before the launch, so that the folder exists when the sandbox is set up and the script
    // can write into it at once. On later launches this does nothing.
    fs::create_directories(log_);
    with_log.sandbox.writable.push_back(log_);
    return real_->launch(with_log);
  }

 private:
  std::shared_ptr<platform::ChildLauncher> real_;
  fs::path log_;
};

// A conversion state over a fresh folder, with a recording opener and the real launcher.
struct StateFixture {
  // The order of these members matters. The launcher's default needs the folder's path and the
  // state needs all of them, so the folder comes first and the state last. Destruction runs the
  // other way and removes the folder at the end.
  test_support::TempDir dir;
  std::shared_ptr<platform::fake::FakeOpener> opener = std::make_shared<platform::fake::FakeOpener>();
  std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>();
  // The log folder must be the "log" folder under the state's root, because the script writes to
  // it there and the tests read it through state.root.
  std::shared_ptr<platform::ChildLauncher> launcher =
      std::make_shared<LogFolderLauncher>(platform::posix_child_launcher(), dir.path() / "managed-tools" / "log");
  // Shares the opener, the launcher and the clock with the members above, so a test can inspect or
  // move them while the state uses them.
  ConversionState state{dir.path(), ConversionDesktop{opener, launcher, clock}};
};

}  // namespace tavolet::conversion::testing
