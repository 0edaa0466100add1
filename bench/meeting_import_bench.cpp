// The audio import of a 60-minute MP3 (lame) and a 60-minute M4A (AAC-LC, ffmpeg), both made from espeak-ng
// speech repeated for an hour: probe, copy through ".part" with its flush, second probe of the copy and the
// row. Beside it in the same run, what the import must at least do: ffmpeg decoding the same file twice
// (-f null) and a plain copy of it flushed to disk.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/clock.h"
#include "meeting/audio_import.h"
#include "meeting/meeting_recording_state.h"

namespace {

namespace fs = std::filesystem;
using namespace tavolet;

// Runs the command through the shell with its output dropped. Only exit status 0 gives true, so a
// chain of calls joined by && stops at the first failure.
bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}
// Single quotes keep spaces and other shell characters literal; the path itself must hold no
// single quote.
std::string quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

// The inputs and the recording state that the benchmarks share. Members initialize in declaration
// order, so root must stay first: the other paths are built from it. The process id keeps
// simultaneous runs in separate folders.
struct Files {
  fs::path root = fs::temp_directory_path() / ("tavolet-import-bench-" + std::to_string(::getpid()));
  fs::path recordings = root / "meeting-recordings";
  fs::path mp3 = root / "hour.mp3";
  fs::path m4a = root / "hour.m4a";
  std::shared_ptr<meeting::MeetingRecordingState> state;
  // True only when every tool succeeded and the state opened; the benchmarks skip themselves
  // otherwise.
  bool made = false;

  Files() {
    fs::remove_all(root);
    fs::create_directories(recordings);
    const auto speech = root / "speech.wav", hour = root / "hour.wav";
    // The order matters, as each step reads a file made before it. The endless loop of the short
    // speech is cut at 3600 seconds, and both encoders then start from that same hour.
    made = run("espeak-ng -w " + quoted(speech) +
               " 'the meeting goes on while the recorder keeps every word of it'") &&
           run("ffmpeg -nostdin -y -stream_loop -1 -i " + quoted(speech) + " -t 3600 " + quoted(hour)) &&
           run("lame --quiet " + quoted(hour) + " " + quoted(mp3)) &&
           run("ffmpeg -nostdin -y -i " + quoted(hour) + " -c:a aac " + quoted(m4a));
    // The uncompressed hour served only as the encoders' input, and no benchmark reads it.
    fs::remove(hour);
    auto opened = meeting::open_meeting_recording_state(root / "launcher.sqlite3", recordings,
                                                        core::system_clock_ptr());
    if (opened) state = *opened;
    made = made && state;
  }
  ~Files() { fs::remove_all(root); }
  static Files& get() {
    // Built on the first call and kept until the program exits, so the slow encoding happens once
    // for all benchmarks.
    static Files files;
    return files;
  }
};

void import_file(benchmark::State& bench, const fs::path& source) {
  auto& files = Files::get();
  if (!files.made) {
    bench.SkipWithError("the hour-long files could not be made (espeak-ng, ffmpeg, lame)");
    return;
  }
  for (auto _ : bench) {
    auto imported = meeting::import_dropped_audio(*files.state, source);
    if (!imported) {
      bench.SkipWithError(imported.error().code().c_str());
      return;
    }
    bench.PauseTiming();
    // The import's copy is found again by its id and extension and removed off the clock, so
    // hour-long files don't pile up. The recording state itself stays open across iterations.
    fs::remove(files.recordings / (imported->id + "." + imported->file_ext));
    bench.ResumeTiming();
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * fs::file_size(source)));
}

void ffmpeg_decode_twice(benchmark::State& bench, const fs::path& source) {
  if (!Files::get().made) {
    bench.SkipWithError("the hour-long files could not be made");
    return;
  }
  // The null muxer discards the decoded audio, so no output file is written.
  const std::string decode = "ffmpeg -nostdin -v error -i " + quoted(source) + " -f null -";
  for (auto _ : bench)
    if (!run(decode) || !run(decode)) bench.SkipWithError("ffmpeg failed");
  // The source's size counts once per iteration although it is decoded twice, which keeps the rate
  // comparable with the import's.
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * fs::file_size(source)));
}

void plain_copy(benchmark::State& bench, const fs::path& source) {
  auto& files = Files::get();
  if (!files.made) {
    bench.SkipWithError("the hour-long files could not be made");
    return;
  }
  const auto to = files.recordings / "plain-copy";
  for (auto _ : bench) {
    fs::copy_file(source, to, fs::copy_options::overwrite_existing);
    // copy_file leaves no descriptor to flush, so the copy is opened again; fsync works on the
    // file, whichever descriptor wrote it.
    const int fd = ::open(to.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) bench.SkipWithError("the copy could not be flushed");
    if (fd >= 0) ::close(fd);
    bench.PauseTiming();
    // Removing the copy untimed makes each iteration create a new file instead of overwriting the
    // last one.
    fs::remove(to);
    bench.ResumeTiming();
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * fs::file_size(source)));
}

// Files::get() is evaluated before import_file enters its loop, so making the inputs is never
// timed.
void BM_ImportMp3(benchmark::State& s) {
  import_file(s, Files::get().mp3);
}
void BM_FfmpegDecodeTwiceMp3(benchmark::State& s) {
  ffmpeg_decode_twice(s, Files::get().mp3);
}
void BM_PlainCopyMp3(benchmark::State& s) {
  plain_copy(s, Files::get().mp3);
}
void BM_ImportM4a(benchmark::State& s) {
  import_file(s, Files::get().m4a);
}
void BM_FfmpegDecodeTwiceM4a(benchmark::State& s) {
  ffmpeg_decode_twice(s, Files::get().m4a);
}
void BM_PlainCopyM4a(benchmark::State& s) {
  plain_copy(s, Files::get().m4a);
}

// Wall time is needed because CPU time of this process would leave out ffmpeg's child processes
// and the waits for the disk. The fixed 3 iterations bound the length of a run.
BENCHMARK(BM_ImportMp3)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_FfmpegDecodeTwiceMp3)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PlainCopyMp3)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ImportM4a)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_FfmpegDecodeTwiceM4a)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PlainCopyM4a)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
