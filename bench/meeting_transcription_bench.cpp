// Transcription of a 30-minute recording (48 kHz mono, the resampler's path) through instant local fake
// providers (an OpenAI-compatible speech server and a chat-completions model on 127.0.0.1): decoding,
// resampling, writing 30 segment files, 30 speech requests, the checkpoints and 30 polishing requests, with
// the process's peak resident memory over the run. Beside it in the same run, ffmpeg cutting the same file
// into 16 kHz mono 60-second segments, with its own peak memory.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "ai/llm_gateway.h"
#include "ai/provider_settings.h"
#include "core/clock.h"
#include "core/wav.h"
#include "meeting/meeting_recording_state.h"
#include "meeting/recording_store.h"
#include "meeting/transcription_commands.h"
#include "platform/fake/fake_credential_protection.h"
#include "platform/fake/fake_platform.h"
#include "shell/app_context.h"
#include "support/fake_ai_provider.h"
#include "support/fake_speech_provider.h"
#include "voice/provider_profiles.h"
#include "voice/voice_store.h"

// Runs a whole transcription job and an ffmpeg segmenting of the same generated file, and reports
// time and peak memory for both. A single Desk, built on first use, owns the source file, the
// database, the fake servers and the app context that the job takes its stores and gateway from.
// Each transcription round links the source under a new recording id, starts the job and polls
// until the runtime is idle. Memory growth is read from /proc after resetting the kernel's
// high-water mark, and the bytes the fakes kept are then subtracted.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tavolet;

constexpr std::uint32_t kRate = 48000;
// 1800 seconds in one-minute segments make the 30 that transcribe() insists on, so a change here
// needs the same change there.
constexpr std::uint64_t kSeconds = 30 * 60;

// Peak resident memory of this process since the last reset, in MiB.
// Resident memory of this process now, in MiB.
double rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  // The label is six characters long, and stod skips the blanks after it and stops at the unit:
  // "VmRSS:  204800 kB" gives 204800 / 1024 = 200. Without such a line the result is 0.
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}
// VmHWM is the kernel's high-water mark for the whole process. It does not fall when memory is
// freed, so it tells about one round only after reset_peak_rss().
double peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}
// Writing 5 to clear_refs sets the high-water mark back to the present resident size. Without it
// an earlier, larger round would hide the peak of the current one.
void reset_peak_rss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// Member order matters: the paths are built from root, and the app and its state, declared after
// the fakes and the two servers, are destroyed before them.
struct Desk {
  fs::path root = fs::temp_directory_path() / ("tavolet-transcription-bench-" + std::to_string(::getpid()));
  fs::path recordings = root / "meeting-recordings";
  fs::path source = root / "source.wav";
  platform::fake::FakePlatform fakes;
  std::unique_ptr<test_support::FakeSpeechProvider> speech = test_support::FakeSpeechProvider::start();
  std::unique_ptr<test_support::FakeAiProvider> model = test_support::FakeAiProvider::start();
  std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>(1'760'000'000'000);
  std::unique_ptr<shell::AppContext> app;
  std::shared_ptr<meeting::MeetingRecordingState> state;
  int next = 0;

  Desk() {
    // A folder left by an earlier process with the same pid would bring an old database and
    // recordings into this run.
    fs::remove_all(root);
    fs::create_directories(recordings);
    // 48000 * 1800 = 86400000 mono samples, or 172.8 MB of 16-bit data.
    const std::uint64_t frames = kRate * kSeconds;
    auto header = *core::wav_header(1, kRate, frames);
    std::ofstream out(source, std::ios::binary);
    out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
    std::string block;
    for (std::uint64_t i = 0; i < frames; ++i) {
      const auto v = static_cast<std::int16_t>(8000 * std::sin(static_cast<double>(i) * 0.0575));
      // The low byte goes first, as WAV stores it, whatever the machine's own byte order; the
      // masks also hold for negative samples, so -2 becomes fe ff.
      block.push_back(static_cast<char>(v & 0xff));
      block.push_back(static_cast<char>((v >> 8) & 0xff));
      // Writing a block of 1 MiB (524288 samples) at a time keeps the 172.8 MB from being held in
      // memory at once, which would raise the resident size before measuring starts.
      if (block.size() >= (1 << 20)) {
        out << block;
        block.clear();
      }
    }
    out << block;
    // Closing flushes the last block, so the links made later and the size read through them cover
    // the complete file.
    out.close();
    // The recordings, the voice settings and the provider settings share this one database file,
    // as each store is opened on the same path.
    const auto db = root / "launcher.sqlite3";
    shell::AppServices services;
    services.platform = fakes.platform();
    services.clock = clock;
    app = std::make_unique<shell::AppContext>(std::move(services));
    state = *meeting::open_meeting_recording_state(db, recordings, clock);
    app->manage(state);
    auto voice = *voice::open_voice_store(db);
    voice::VoiceProviderProfileInput profile{std::nullopt, "self_hosted", speech->transcription_endpoint(),
                                             "w", ""};
    (void)voice::store_voice_provider_profile(*voice, *fakes.credentials, profile, clock->now_unix_ms());
    voice::VoiceSettings settings;
    // This selects the self-hosted engine, for which the profile pointing at the fake speech
    // server was stored just above; the polishing mode brings in the chat model as well.
    settings.engine_mode = voice::VoiceEngineMode::SelfHosted;
    settings.polishing_mode = voice::VoicePolishingMode::Translate;
    (void)voice::save_voice_settings(*voice, settings, clock->now_unix_ms());
    app->manage(voice);
    auto providers =
        *ai::open_provider_settings_store(db, {std::make_shared<platform::fake::FakeCredentialProtection>(),
                                               model->responses_endpoint(), model->chat_endpoint()});
    (void)ai::store_ai_provider_settings(*providers,
                                         {"custom", model->chat_endpoint(), "m", "", std::nullopt});
    app->manage(providers);
    app->manage(*ai::create_llm_gateway());
  }
  ~Desk() { fs::remove_all(root); }

  // Sums what both fakes hold since they started, so a caller takes the difference of two calls to
  // get one round. A speech request is counted by its raw body and again by its parsed parts,
  // because it keeps both.
  std::uint64_t recorded_bytes() const {
    std::uint64_t total = 0;
    for (const auto& r : speech->requests()) {
      total += r.body.size();
      for (const auto& part : r.parts) total += part.content.size();
    }
    for (const auto& r : model->requests()) total += r.body.size();
    return total;
  }

  // One whole job over a new recording of the same file (a hard link), until the runtime is free again.
  bool transcribe() {
    const auto id = "m-bench-" + std::to_string(next++);
    // A link costs nothing per round where a copy would write 172.8 MB. Hard links need both names
    // on one filesystem, which holds because both lie under root.
    fs::create_hard_link(source, recordings / (id + ".wav"));
    if (!meeting::save_recording_record(*state->store, id, "bench", "wav", kSeconds * 1000,
                                        fs::file_size(source)))
      return false;
    if (!meeting::start_transcription_job(*app, state, id)) return false;
    // The job goes on after the start call returns. Polling every 5 ms can add about that much to
    // the measured time, little beside a whole job.
    while (*meeting::is_meeting_transcription_active(state->transcription_runtime))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // An idle runtime does not tell success from failure, so the stored status must say completed
    // and count all 30 segments.
    auto status = meeting::load_transcription_status(*state->transcription_store, id);
    return status && *status && (*status)->phase == meeting::TranscriptionPhase::Completed &&
           (*status)->completed_segments == 30;
  }
};

// Built on the first call and kept until the program exits, so both benchmarks read the same
// source file. Each benchmark calls it before its timed loop, which leaves the setup out of the
// figures.
Desk& desk() {
  static Desk d;
  return d;
}

void BM_TranscribeThirtyMinutes(benchmark::State& state) {
  auto& d = desk();
  double growth = 0;
  double held_by_fakes = 0;
  for (auto _ : state) {
    // The starting level is taken anew in each round, so memory kept from earlier rounds does not
    // count as growth.
    const double before = rss_mib();
    const auto recorded_before = d.recorded_bytes();
    reset_peak_rss();
    if (!d.transcribe()) state.SkipWithError("the job did not complete");
    growth = std::max(growth, peak_rss_mib() - before);
    held_by_fakes =
        std::max(held_by_fakes, static_cast<double>(d.recorded_bytes() - recorded_before) / 1048576.0);
  }
  // The fake servers keep every request they were sent; what they hold is theirs, not the job's.
  state.counters["peak_rss_growth_mib"] = growth;
  state.counters["fakes_recorded_mib"] = held_by_fakes;
  // If memory grew by 150 MiB while the fakes kept 110 MiB of requests, the job itself is charged
  // with 40 MiB.
  state.counters["job_peak_mib"] = growth - held_by_fakes;
}
// Real time is used because the work happens on other threads while this one mostly sleeps, and
// CPU time would show next to nothing.
BENCHMARK(BM_TranscribeThirtyMinutes)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);

void BM_FfmpegSixtySecondSegments(benchmark::State& state) {
  auto& d = desk();
  const auto out = d.root / "ffmpeg";
  double peak = 0;
  for (auto _ : state) {
    fs::remove_all(out);
    fs::create_directories(out);
    const std::string pattern = (out / "seg%03d.wav").string();
    const std::string input = d.source.string();
    // The array borrows the text of input and pattern, so both strings must live until the spawn.
    // ffmpeg fills in the number in the pattern itself, giving seg000.wav, seg001.wav and so on.
    const char* argv[] = {TAVOLET_FFMPEG, "-nostdin",      "-loglevel", "error",   "-i",
                          input.c_str(),  "-ac",           "1",         "-ar",     "16000",
                          "-c:a",         "pcm_s16le",     "-f",        "segment", "-segment_time",
                          "60",           pattern.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, TAVOLET_FFMPEG, nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      state.SkipWithError("ffmpeg cannot start");
      break;
    }
    // Its own high-water mark, read while it runs: the one the kernel reports at exit also counts what
    // the spawning process had mapped before the exec.
    int status = 0;
    double seen = 0;
    // With WNOHANG the call gives 0 while ffmpeg runs and reaps it once it has ended, which also
    // fills status for the check below. Growth in the last moments, after the final 2 ms sample,
    // is not seen.
    while (waitpid(pid, &status, WNOHANG) == 0) {
      std::ifstream proc("/proc/" + std::to_string(pid) + "/status");
      std::string line;
      while (std::getline(proc, line))
        if (line.rfind("VmHWM:", 0) == 0) seen = std::max(seen, std::stod(line.substr(6)) / 1024.0);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // WEXITSTATUS has a meaning only after a normal exit, so a death by signal is tested first.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("ffmpeg failed");
    peak = std::max(peak, seen);
  }
  state.counters["peak_rss_mib"] = peak;
}
BENCHMARK(BM_FfmpegSixtySecondSegments)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
