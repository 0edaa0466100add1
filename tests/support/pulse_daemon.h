// An isolated PulseAudio daemon for the audio tests, in a folder of the test's own: two null sinks, "test"
// (the default sink, whose monitor is the system audio) and "mic", and the virtual microphone "virtmic"
// fed by what is played into "mic" (the default source). Shared by dictation and meeting recording.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "support/x_harness.h"

namespace tavolet::test_support::pulse {

struct PulseTools {
  std::string pulseaudio;
  std::string pactl;
};

// Starts the daemon and waits until it answers; `env` gets its address (PULSE_SERVER). Null, with the
// reason in `error`, when it does not come up.
std::unique_ptr<x::ChildProcess> start_isolated_pulse(const std::filesystem::path& folder, const PulseTools& tools,
                                                      std::map<std::string, std::string>& env, std::string& error);

// Runs a tool to its end within the bound; true when it exits with 0.
bool run_to_end(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                const std::filesystem::path& log, std::chrono::milliseconds bound = std::chrono::seconds(30));

}  // namespace tavolet::test_support::pulse
