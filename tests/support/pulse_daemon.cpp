/*
 * Brings up a private PulseAudio daemon and points the caller's environment at it. The address
 * goes into env first, because the daemon and the pactl calls all receive that map. The defaults
 * are set once pactl has had an answer.
 */
#include "support/pulse_daemon.h"

namespace tavolet::test_support::pulse {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool run_to_end(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                const fs::path& log, std::chrono::milliseconds bound) {
  auto child = x::ChildProcess::start(argv, env, log);
  if (!child) return false;
  auto code = child->wait_for_exit(bound);
  // A missing exit code counts as failure, just like a non-zero one.
  return code && *code == 0;
}

std::unique_ptr<x::ChildProcess> start_isolated_pulse(const fs::path& folder, const PulseTools& tools,
                                                      std::map<std::string, std::string>& env, std::string& error) {
  const fs::path pulse = folder / "pulse";
  fs::create_directories(pulse);
  env["PULSE_SERVER"] = "unix:" + (pulse / "native").string();
  // With -n the default startup script is skipped, so the modules named here are the ones asked
  // for. Their order matters: virtmic needs mic.monitor, which exists once the "mic" sink is
  // loaded.
  auto daemon = x::ChildProcess::start(
      {tools.pulseaudio, "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "-L",
       "module-native-protocol-unix socket=" + (pulse / "native").string() + " auth-anonymous=1", "-L",
       "module-null-sink sink_name=test", "-L", "module-null-sink sink_name=mic", "-L",
       "module-remap-source source_name=virtmic master=mic.monitor"},
      env, folder / "pulse.log", &error);
  if (!daemon) return nullptr;
  if (!x::poll_until([&] { return run_to_end({tools.pactl, "info"}, env, pulse / "info.log", 5s); }, 20s)) {
    error = "the PulseAudio daemon did not answer: " + daemon->output();
    return nullptr;
  }
  if (!run_to_end({tools.pactl, "set-default-source", "virtmic"}, env, pulse / "source.log") ||
      !run_to_end({tools.pactl, "set-default-sink", "test"}, env, pulse / "sink.log")) {
    error = "the virtual microphone or the test sink could not become the default";
    return nullptr;
  }
  return daemon;
}

}  // namespace tavolet::test_support::pulse
