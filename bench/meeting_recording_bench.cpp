// CPU time per recorded minute of a mixed meeting recording (the PulseAudio capture, the data handlers and
// the writer thread, in this process) beside two parec processes recording the same two sources into
// files, in the same run, on an isolated PulseAudio daemon with a tone playing into both.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/clock.h"
#include "core/wav.h"
#include "meeting/meeting_audio_capture.h"
#include "platform/linux/pulse/pulse_audio_input.h"

// Runs a private sound server in a temporary folder, plays one tone into its two null sinks and
// takes four measurements in turn: the in-process capture and the parec pair at 20 ms fragments,
// then both at the default fragment. PULSE_SERVER has to be set before the first child is spawned,
// because the children inherit it through environ. The in-process side is costed by the difference
// of two getrusage readings, the parec side by what wait4 reports for each child. Both are scaled
// to milliseconds of CPU per minute of sound.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tavolet;

// Starts a program found through PATH without waiting for it, its stdout and stderr both appended
// to the log. Returns the pid, which the caller must reap, or -1 if it could not start.
pid_t spawn(const std::vector<std::string>& argv, const fs::path& log) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // File actions run in the order they were added, so descriptor 1 is already the log when 2 is
  // made a copy of it.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  // posix_spawnp returns an error number and need not leave pid untouched on failure, so -1 is put
  // back.
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Returns the raw wait status, not the exit code: 0 means a normal exit with code 0, and -1 that
// the program did not start.
int run(const std::vector<std::string>& argv, const fs::path& log) {
  const pid_t pid = spawn(argv, log);
  int status = -1;
  if (pid > 0) waitpid(pid, &status, 0);
  return status;
}

// User and system time together: 1.6 s of user and 0.7 s of system time add up as 1 s plus 1300000
// us, which is 2.3.
double cpu_seconds(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

fs::path write_tone(const fs::path& path, int seconds) {
  const std::uint32_t rate = 48000;
  // The count covers the samples of both channels, to match the two writes per frame below: 90
  // seconds make 48000 * 2 * 90 = 8640000 samples.
  auto header = core::wav_header(2, rate, static_cast<std::uint64_t>(rate) * 2 * seconds);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(header->data()), static_cast<std::streamsize>(header->size()));
  for (std::uint64_t i = 0; i < static_cast<std::uint64_t>(rate) * seconds; ++i) {
    // A peak of 12000 stays well inside the 16-bit range, so the tone cannot clip.
    const auto s = static_cast<std::int16_t>(12000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / rate));
    out.write(reinterpret_cast<const char*>(&s), 2);
    out.write(reinterpret_cast<const char*>(&s), 2);
  }
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, so such an argument falls back to 20 seconds, as
  // zero or a negative one does.
  const int seconds = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 20;
  const fs::path dir = fs::temp_directory_path() / ("tavolet-meeting-bench-" + std::to_string(getpid()));
  fs::create_directories(dir / "recordings");
  const std::string socket = (dir / "native").string();
  // The last argument overwrites an address inherited from the desktop session, which would
  // otherwise lead the tools to the user's own daemon.
  setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
  // With -n the daemon skips its default script and loads just the modules listed here. Each null
  // sink brings a monitor source, and the remap module presents the mic sink's monitor as an
  // ordinary source called virtmic.
  const pid_t daemon = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "-L",
                              "module-native-protocol-unix socket=" + socket + " auth-anonymous=1", "-L",
                              "module-null-sink sink_name=test", "-L", "module-null-sink sink_name=mic", "-L",
                              "module-remap-source source_name=virtmic master=mic.monitor"},
                             dir / "pulse.log");
  // The daemon needs a moment to open its socket, so pactl is tried up to 100 times with 100 ms
  // between, about ten seconds in all.
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    up = run({"pactl", "info"}, dir / "pactl.log") == 0;
    if (!up) std::this_thread::sleep_for(100ms);
  }
  if (daemon <= 0 || !up) {
    std::fprintf(stderr, "meeting_recording_bench: no PulseAudio daemon\n");
    return 1;
  }
  run({"pactl", "set-default-source", "virtmic"}, dir / "pactl.log");
  run({"pactl", "set-default-sink", "test"}, dir / "pactl.log");

  // A tone into both sinks for both measurements.
  const auto tone = write_tone(dir / "tone.wav", 4 * seconds + 10);
  const pid_t play_mic = spawn({"paplay", "--device=mic", tone.string()}, dir / "play.log");
  const pid_t play_sys = spawn({"paplay", "--device=test", tone.string()}, dir / "play.log");
  std::this_thread::sleep_for(1s);

  // The meeting capture, in this process, with the server's fragments of the given length.
  auto ours = [&](std::chrono::microseconds fragment, const std::string& id) {
    // env keeps a bare pointer to this input. It is declared before the capture, so it is
    // destroyed after it.
    auto input = platform::pulse::make_pulse_audio_input(fragment);
    meeting::CaptureEnvironment env;
    env.input = input.get();
    env.writer.clock = core::system_clock_ptr();
    // CPU is measured here, not the disk: a shared machine's nearly full disk must not end the run.
    env.writer.free_disk_bytes = [](const fs::path&) -> core::Result<std::uint64_t> { return 10'000'000'000; };
    // RUSAGE_SELF counts all threads of this process, which brings in the writer and the
    // PulseAudio threads but leaves out the daemon and the players, as they are children.
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    auto capture = meeting::start_meeting_audio(env, meeting::RecordingSource::mixed, std::nullopt,
                                                dir / "recordings", id);
    if (!capture) {
      std::fprintf(stderr, "meeting_recording_bench: %s\n", capture.error().text().c_str());
      return -1.0;
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // Read before the stop, whose own CPU time still falls inside the second reading.
    const double recorded_min = static_cast<double>((*capture)->elapsed_ms()) / 60000.0;
    (void)meeting::stop_meeting_audio(**capture);
    getrusage(RUSAGE_SELF, &after);
    // With 0.1 s of CPU over 20 recorded seconds this is 100 ms / 0.333 min = 300. A value of -1
    // marks a run that recorded nothing, as it does for a failed start above.
    return recorded_min > 0 ? (cpu_seconds(after) - cpu_seconds(before)) * 1000 / recorded_min : -1.0;
  };

  // Two parec processes recording the same sources for the same time at the same fragment length.
  auto two_parec = [&](int latency_ms) {
    std::vector<std::string> mic_args{"parec", "--device=virtmic", "--file-format=wav",
                                      "--latency-msec=" + std::to_string(latency_ms), (dir / "mic.wav").string()};
    std::vector<std::string> sys_args{"parec", "--device=test.monitor", "--file-format=wav",
                                      "--latency-msec=" + std::to_string(latency_ms), (dir / "sys.wav").string()};
    const pid_t mic = spawn(mic_args, dir / "parec.log");
    const pid_t sys = spawn(sys_args, dir / "parec.log");
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double cpu = 0;
    for (pid_t p : {mic, sys}) {
      kill(p, SIGINT);
      int status = 0;
      rusage r{};
      // wait4 reports this one child's usage, where RUSAGE_CHILDREN would mix in the pactl runs
      // reaped earlier.
      wait4(p, &status, 0, &r);
      cpu += cpu_seconds(r);
    }
    return cpu * 1000 / (seconds / 60.0);
  };
  const auto chosen_ms = static_cast<int>(platform::pulse::kDefaultFragment.count() / 1000);
  // The runs go one after another so they do not compete for the processor, and each recording has
  // its own id because both land in the same folder.
  const double ours_20 = ours(std::chrono::milliseconds(20), "m-1-1");
  const double parec_20 = two_parec(20);
  const double ours_chosen = ours(platform::pulse::kDefaultFragment, "m-1-2");
  const double parec_chosen = two_parec(chosen_ms);

  for (pid_t p : {play_mic, play_sys, daemon}) {
    kill(p, SIGKILL);
    waitpid(p, nullptr, 0);
  }
  // A ratio below 1 means the mixed recording took less CPU: 300 ms beside 400 ms prints 0.75x.
  for (auto [ms, mine, theirs] : {std::tuple{20, ours_20, parec_20}, std::tuple{chosen_ms, ours_chosen, parec_chosen}})
    std::printf("meeting_recording_bench: %d ms fragments: mixed recording %.1f ms CPU per recorded minute, "
                "two parec %.1f ms (%.2fx)\n",
                ms, mine, theirs, theirs > 0 ? mine / theirs : 0.0);
  std::error_code ec;
  // The error_code form does not throw when the folder cannot be removed, so the printed figures
  // still end in exit code 0.
  fs::remove_all(dir, ec);
  return 0;
}
